/*
 * Turns the speech in the library's clips into table rows, one per kept transcript segment, and
 * serves those rows from a cached copy in the AppState. A sweep compares the library with the
 * speech table by path and mtime, deletes the rows of vanished or changed files, then transcribes
 * the missing ones one after another. A file without usable speech gets a single row with empty
 * text, so it is not tried again until its mtime changes, while a set-up failure writes nothing
 * and is retried. Code that changes the table must also clear the cache, or searches keep seeing
 * the old rows.
 */
#include "speech/speech.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "index/text.hpp"
#include "media/media.hpp"
#include "util/json.hpp"
#include "index/removals.hpp"
#include "platform/sysinfo.hpp"

namespace tolvane::speech {
namespace {

namespace vecdb = platform::vecdb;

constexpr const char* kLogTarget = util::log_target::kIndexSpeech;
// Paths per DELETE, which bounds the length of the predicate: 450 stale paths go out as 200, 200
// and 50.
constexpr std::size_t kDeleteChunk = 200;
// Seconds two mtimes may lie apart and still count as equal: 100.0 against 100.4 is unchanged,
// 100.0 against 100.6 is changed.
constexpr double kMtimeSlack = 0.5;

std::shared_ptr<spdlog::logger> log() { return util::applog::logger(kLogTarget); }

struct ClipFile {
  std::string path, name, source_root;
  double mtime = 0;
};

bool mtime_differs(double stored, double current) { return std::fabs(stored - current) > kMtimeSlack; }

// The clip files of the `library` table, one per path: the first row read for a path decides.
std::vector<ClipFile> library_clip_files(const std::vector<vecdb::RecordBatch>& batches) {
  std::vector<ClipFile> files;
  std::unordered_map<std::string, std::size_t> seen;
  for (const auto& batch : batches) {
    const auto* path = settings::string_column(batch, "path");
    const auto* name = settings::string_column(batch, "name");
    const auto* kind = settings::string_column(batch, "kind");
    const auto* root = settings::string_column(batch, "source_root");
    const auto* mtime = settings::f64_column(batch, "mtime");
    // A batch without one of these columns is skipped whole; a missing mtime column only makes the
    // times 0.
    if (!path || !name || !kind || !root) continue;
    for (std::size_t i = 0; i < batch.num_rows(); ++i) {
      // Tested before the path is recorded, so a row of another kind does not use up the path for
      // a later clip row.
      if ((*kind)[i] != "clip") continue;
      if (!seen.emplace((*path)[i], files.size()).second) continue;
      files.push_back({(*path)[i], (*name)[i], (*root)[i], mtime ? (*mtime)[i] : 0.0});
    }
  }
  return files;
}

// Stored path → mtime, in order of first appearance; a later row of a path replaces the value.
struct StoredMap {
  std::vector<std::string> order;
  std::unordered_map<std::string, double> mtime;
};

StoredMap stored_paths(const std::vector<vecdb::RecordBatch>& batches) {
  StoredMap m;
  for (const auto& batch : batches) {
    const auto* path = settings::string_column(batch, "path");
    const auto* mtime = settings::f64_column(batch, "mtime");
    if (!path) continue;
    for (std::size_t i = 0; i < batch.num_rows(); ++i) {
      // A file has one row per segment, so its path usually repeats; `inserted` is true only the
      // first time, which keeps `order` free of duplicates.
      auto [it, inserted] = m.mtime.insert_or_assign((*path)[i], mtime ? (*mtime)[i] : 0.0);
      if (inserted) m.order.push_back(it->first);
    }
  }
  return m;
}

// Builds one file's rows as a single batch. Every row repeats the file's path, name, root and
// mtime, because the next sweep judges the file by the mtime stored here. The arrays must be
// handed over in the column order of speech_table_schema.
Result<vecdb::RecordBatch> build_rows(const ClipFile& f, const std::vector<transcribe::TranscriptSegment>& segments) {
  vecdb::Utf8Array path, name, root, text;
  vecdb::Float64Array mtime, start, end;
  auto add = [&](double s, double e, const std::string& t) {
    path.push(f.path);
    name.push(f.name);
    root.push(f.source_root);
    mtime.push(f.mtime);
    start.push(s);
    end.push(e);
    text.push(t);
  };
  for (const auto& s : segments) add(s.start, s.end, s.text);
  if (segments.empty()) add(0.0, 0.0, std::string());  // placeholder: the file counts as done
  return vecdb::RecordBatch::make(speech_table_schema(),
                                  {std::move(path), std::move(name), std::move(root), std::move(mtime),
                                   std::move(start), std::move(end), std::move(text)});
}

void emit_progress(const SpeechPassEnv& env, const SpeechProgressEvt& evt) {
  if (env.emit) env.emit("speech-progress", speech_progress_json(evt));
}

// Outcome of one file's job.
struct FileOutcome {
  // Empty without a failure means no sound or no speech was found; the file still gets its
  // placeholder row.
  std::vector<transcribe::TranscriptSegment> segments;
  std::optional<std::string> failure;
  bool retry_later = false;  // the set-up failed, not the file: write nothing
};

// Probes for sound first, so a silent clip never reaches the transcriber. Three results matter to
// the sweep: segments, nothing to write but a placeholder, or `retry_later`. A probe that could
// not answer counts as a set-up failure, because it says nothing about the file.
FileOutcome transcribe_one(const SpeechPassEnv& env, const std::string& text, unsigned threads) {
  FileOutcome r;
  // Stored paths are texts; a name that is not valid UTF-8 is read through its real bytes.
  const std::string path = media::real_path(text).native();
  try {
    Result<bool> audio = env.has_audio
                             ? env.has_audio(path)
                             : has_audio_stream(env.transcribe.runner ? *env.transcribe.runner
                                                                      : platform::system_process_runner(),
                                                env.ffprobe, path, env.probe_limit);
    if (!audio) {
      r.failure = audio.error();
      r.retry_later = true;
      return r;
    }
    if (!*audio) return r;
    // Starts as a fault of the file; only a reported Setup kind makes the sweep leave the file for
    // later. A file fault is recorded with a placeholder row instead.
    transcribe::FailureKind kind = transcribe::FailureKind::File;
    auto segments = transcribe::transcribe_file(env.transcribe, path, threads, &kind);
    if (segments) {
      r.segments = std::move(*segments);
    } else {
      r.failure = segments.error();
      r.retry_later = kind == transcribe::FailureKind::Setup;
    }
  } catch (const std::exception& e) {
    // `retry_later` stays false here, so a file whose job threw is stored as done rather than
    // failing again in every sweep.
    r.segments.clear();
    r.failure = std::string("transcription job failed: ") + e.what();
  }
  return r;
}

// The environment used by start_speech_pass when it is called without arguments.
index::RegisteredEnv<SpeechPassEnv> g_registered;

}  // namespace

// ---- The table ----

vecdb::SchemaPtr speech_table_schema() {
  using F = vecdb::Field;
  // build_rows fills its columns by position, so a change of order or type here must be made there
  // too.
  return std::make_shared<const vecdb::Schema>(std::vector<F>{
      F::utf8("path"), F::utf8("name"), F::utf8("source_root"), F::float64("mtime"), F::float64("start"),
      F::float64("end"), F::utf8("text")});
}

Result<std::optional<vecdb::Table>> open_speech_table(vecdb::Connection& conn) {
  return settings::open_table_if_exists(conn, kSpeechTable);
}

namespace {

// Every non-placeholder row of the table; a missing table reads as empty.
Result<std::shared_ptr<const SpeechRows>> read_speech_rows(const platform::AppDirs& dirs, settings::AppState& state) {
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
  TOLVANE_TRY_ASSIGN(auto table, open_speech_table(*conn));

  auto rows = std::make_shared<SpeechRows>();
  if (table) {
    // The mtime is left out because only the sweep compares it.
    TOLVANE_TRY_ASSIGN(auto batches, settings::query_rows(*table, {"path", "name", "start", "end", "text"}));
    settings::TextInterner files;  // the rows of a file share one block of its path and name
    settings::TextArena texts;
    for (const auto& batch : batches) {
      const auto* path = settings::string_column(batch, "path");
      const auto* name = settings::string_column(batch, "name");
      const auto* text = settings::string_column(batch, "text");
      const auto* start = settings::f64_column(batch, "start");
      const auto* end = settings::f64_column(batch, "end");
      if (!path || !name || !text) continue;
      // Normalised on all cores; the kept strings are laid out in the arena on this thread.
      const auto norms = index::normalize_search_texts(batch.num_rows(), [&](std::size_t i) -> std::string_view { return (*text)[i]; });
      for (std::size_t i = 0; i < batch.num_rows(); ++i) {
        if ((*text)[i].empty()) continue;  // placeholder of a file without speech
        rows->push_back({files.file((*path)[i], (*name)[i]), settings::SearchText::in(texts, (*text)[i], norms[i]),
                         start ? (*start)[i] : 0.0, end ? (*end)[i] : 0.0});
      }
    }
  }
  platform::sysinfo::release_free_heap();  // the rows read out of the table
  return std::shared_ptr<const SpeechRows>(std::move(rows));
}

}  // namespace

Result<std::shared_ptr<const SpeechRows>> query_speech_rows(const platform::AppDirs& dirs, settings::AppState& state) {
  // Reads the table only when the cache is empty; later callers share the same immutable rows
  // until clear_speech_rows_cache is called.
  return state.speech_rows.get_or_fill([&] { return read_speech_rows(dirs, state); });
}

Status delete_speech_rows(vecdb::Connection& conn, settings::AppState& state, std::string_view predicate) {
  auto deleted = settings::delete_rows_if_table(conn, kSpeechTable, predicate);
  // Cleared whether the delete succeeded or failed, so the next query reads what the table really
  // holds.
  clear_speech_rows_cache(state);
  return deleted;
}

void clear_speech_rows_cache(settings::AppState& state) { state.speech_rows.clear(); }

// ---- The pass ----

std::string speech_progress_json(const SpeechProgressEvt& evt) {
  util::ordered_json o;
  o["done"] = evt.done;
  o["total"] = evt.total;
  o["file"] = evt.file;
  return util::dump_compact(o);
}

Result<bool> has_audio_stream(platform::ProcessRunner& runner, const std::string& ffprobe, const std::string& path,
                              std::chrono::milliseconds limit) {
  platform::ProcessOptions opts;
  // The "file:" prefix keeps a path that begins with a dash or contains a colon from being read as
  // an option or another protocol, and the whitelist limits ffprobe to local files. The output is
  // one stream index per audio stream.
  opts.argv = {ffprobe, "-v", "quiet", "-protocol_whitelist", "file", "-select_streams", "a",
               "-show_entries", "stream=index", "-of", "csv=p=0", "file:" + path};
  opts.time_limit = limit;
  auto out = runner.run(opts);
  if (!out) return Error{"ffprobe failed to start: " + out.error()};
  // A stopped probe says nothing of the file (it is not silent for it).
  if (out->timed_out) return Error{platform::timed_out_text(opts, transcribe::utf8_lossy(path))};
  // Any printed index means sound: "1" gives true, an empty output gives false.
  return !out->out.empty();
}

// Takes half the logical processors, held between 2 and 8: 2 gives 2, 12 gives 6, 32 gives 8. An
// unknown count of 0 gives 2.
unsigned sweep_thread_count(unsigned logical) {
  if (logical == 0) return 2;
  return std::clamp(logical / 2, 2u, 8u);
}

// Decides whether a segment holds speech worth indexing. Text wrapped in round or square brackets,
// such as "[music]", is dropped as a sound note; of the rest, one letter or number in any script
// is enough. "42" is kept, "..." is dropped.
bool keep_segment(std::string_view text) {
  const std::string_view t = index::trim_unicode_space(text);
  if (t.empty()) return false;
  if (t.front() == '(' && t.back() == ')') return false;
  if (t.front() == '[' && t.back() == ']') return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(t.data());
  const auto len = static_cast<std::int32_t>(t.size());
  for (std::int32_t i = 0; i < len;) {
    UChar32 c;
    // Moves `i` past one whole code point; invalid UTF-8 yields a negative value, which is skipped
    // without rejecting the rest of the text.
    U8_NEXT(s, i, len, c);
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
  }
  return false;
}

// Brings the speech table in line with the library. Old rows are deleted before new ones are
// added, and each file is written as soon as it is done, so a sweep that ends early keeps its
// finished files and the next one picks up the remainder.
Status speech_sweep(const SpeechPassEnv& env) {
  settings::AppState& state = *env.state;
  // Must be taken before the library is read: a file removed at any point after that read then
  // shows up in the check before its rows are added.
  const std::uint64_t removals_seen = index::removal_log().mark();
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(env.dirs, state));
  vecdb::Connection& c = *conn;

  TOLVANE_TRY_ASSIGN(auto library, settings::open_library_table(c));
  if (!library) return {};  // nothing indexed: leave the speech table alone
  TOLVANE_TRY_ASSIGN(auto lib_batches,
      settings::query_rows(*library, {"path", "name", "kind", "source_root", "mtime"}));
  const std::vector<ClipFile> files = library_clip_files(lib_batches);
  std::unordered_map<std::string_view, const ClipFile*> by_path;
  for (const auto& f : files) by_path.emplace(f.path, &f);

  TOLVANE_TRY_ASSIGN(auto opened, open_speech_table(c));
  std::optional<vecdb::Table> table = std::move(opened);
  if (!table) {
    TOLVANE_TRY_ASSIGN(auto created, c.create_table(kSpeechTable, *speech_table_schema()));
    table = std::move(created);
  }

  TOLVANE_TRY_ASSIGN(auto speech_batches, settings::query_rows(*table, {"path", "mtime"}));
  const StoredMap stored = stored_paths(speech_batches);

  // Rows of files gone from the library or changed since they were transcribed.
  std::vector<const std::string*> stale;
  // `stale` points into `stored.order`. A path no longer in the library is dropped for good; one
  // with a new mtime is deleted here and transcribed again below.
  for (const auto& p : stored.order) {
    const auto it = by_path.find(p);
    if (it == by_path.end() || mtime_differs(stored.mtime.at(p), it->second->mtime)) stale.push_back(&p);
  }
  for (std::size_t i = 0; i < stale.size(); i += kDeleteChunk) {
    std::string predicate = "path IN (";
    for (std::size_t j = i; j < std::min(stale.size(), i + kDeleteChunk); ++j) {
      if (j > i) predicate += ',';
      predicate += settings::quote_sql_literal(*stale[j]);
    }
    predicate += ')';
    // Kept stale rows would stand beside the new ones of a changed file.
    if (auto st = table->delete_rows(predicate); !st) {
      // Earlier chunks may already be deleted when a later one fails, so the cache is out of date
      // on this path as well.
      clear_speech_rows_cache(state);
      return st;
    }
  }
  if (!stale.empty()) clear_speech_rows_cache(state);

  std::vector<const ClipFile*> todo;
  // Compares with the state read before the deletion. A file stored at 100.0 and now at 107.0
  // therefore lands in both lists: its old rows are gone by now and it is transcribed anew.
  for (const auto& f : files) {
    const auto it = stored.mtime.find(f.path);
    if (it == stored.mtime.end() || mtime_differs(it->second, f.mtime)) todo.push_back(&f);
  }
  std::sort(todo.begin(), todo.end(), [](const ClipFile* a, const ClipFile* b) { return a->path < b->path; });
  if (todo.empty()) return {};

  log()->info("speech index: {} videos to transcribe", todo.size());
  const unsigned threads = sweep_thread_count(env.logical_processors ? env.logical_processors()
                                                                     : std::thread::hardware_concurrency());
  const std::uint64_t total = todo.size();
  for (std::size_t i = 0; i < todo.size(); ++i) {
    const ClipFile& f = *todo[i];
    // Asked again before each file, since a pass can run long and the model may disappear
    // meanwhile.
    if (!transcribe::whisper_model_installed(env.transcribe)) break;  // the rest waits for a later pass
    // `i` counts the files already finished, so the first of three is announced as 0 of 3.
    emit_progress(env, {i, total, f.name});
    const auto t0 = std::chrono::steady_clock::now();

    FileOutcome outcome = transcribe_one(env, f.path, threads);
    if (outcome.failure) log()->warn("speech index: {}: {}", f.path, *outcome.failure);

    std::vector<transcribe::TranscriptSegment> kept;
    for (auto& s : outcome.segments)
      if (keep_segment(s.text)) kept.push_back(std::move(s));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    log()->info("speech index: {} -> {} segments in {:.1f}s", f.path, kept.size(), secs);
    if (outcome.retry_later) continue;  // no row: the next sweep tries again

    // An empty `kept` gives the placeholder row, also when segments were found but all of them
    // were filtered out.
    TOLVANE_TRY_ASSIGN(auto batch, build_rows(f, kept));
    {
      std::lock_guard removing(index::removal_log().mutex);  // a file removed meanwhile gets no rows
      // Checked under the same lock as the add, so no removal that takes this mutex can fall
      // between the two. The slow transcription stays outside the lock.
      if (index::removal_log().removed_since(removals_seen, f.path, f.source_root)) continue;
      TOLVANE_TRY(table->add(batch));
    }
    // Cleared after each file, so searches find its text while the pass is still running.
    clear_speech_rows_cache(state);
  }
  (void)table->optimize();  // only compacts: the rows are written
  // An empty file name with `done` equal to `total` is the closing event.
  emit_progress(env, {total, total, ""});
  return {};
}

index::PassFlags& speech_pass_flags() {
  // One set of flags for the whole process, created on first use.
  static index::PassFlags flags;
  return flags;
}

// Starts a sweep in the background and returns false at once when the environment, its spawn
// function or the model is missing. Errors of the sweep do not reach the caller; they end up in
// the log.
bool start_speech_pass(std::shared_ptr<const SpeechPassEnv> env, index::PassFlags& flags) {
  if (!env || !env->spawn || !transcribe::whisper_model_installed(env->transcribe)) return false;
  // The task of start_pass ends once no sweep is asked for any more; the text-vector pass
  // starts after that, when running is already clear.
  index::Spawn spawn = [env](std::function<void()> task) {
    // The task is wrapped rather than changed, so the text-vector start follows on the same
    // spawned job; `env` is captured by value to stay alive until then.
    env->spawn([env, task = std::move(task)] {
      task();
      if (env->start_textvec) env->start_textvec();
    });
  };
  return index::start_pass(flags, spawn, [env] {
    // Both failure paths end here as warnings, so the wrapper above still goes on to the
    // text-vector pass after a failed sweep.
    try {
      if (Status s = speech_sweep(*env); !s) log()->warn("speech index pass failed: {}", s.error());
    } catch (const std::exception& e) {
      log()->warn("speech index pass failed: {}", e.what());
    }
  });
}

void register_speech_pass(std::shared_ptr<const SpeechPassEnv> env) {
  // Set before the pass is listed, so a start through the list already finds its environment.
  g_registered.set(std::move(env));
  index::analysis_passes().add("speech", [] { return start_speech_pass(); });
}

bool start_speech_pass() {
  return start_speech_pass(g_registered.get());
}

}  // namespace tolvane::speech
