#include "index/indexing.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "index/embedder.hpp"
#include "settings/db.hpp"
#include "index/frame_plan.hpp"
#include "index/passes.hpp"
#include "platform/events.hpp"
#include "settings/sources.hpp"
#include "settings/store.hpp"
#include "util/json.hpp"
#include "media/watch.hpp"

namespace tolvane::index {
namespace {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;
using Clock = std::chrono::steady_clock;

auto log() { return util::applog::logger(util::log_target::kIndexIndexing); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ffmpeg runs side by side that extract the first file's frames, while nothing else runs.
constexpr std::size_t kFirstFileRuns = 4;
// Files probed side by side before their results are taken in order.
constexpr std::size_t kProbeChunk = 32;

struct FileToEmbed {
  std::string path;  // the path text: rows, ids and messages
  fs::path source;   // the file itself: every read
  std::string kind;
  std::optional<double> duration;
  std::uint64_t estimated_frames = 0;
  double mtime = 0;
  // Frame times whose rows a cut-off pass already wrote: they are not made again.
  std::vector<double> done_times;
};

struct Pass {
  const IndexEnv& env;  // its helper programs yield the processor to inference
  // The same with helper programs at the usual priority, for preparation that nothing waits
  // beside: the first file, prepared while the model has nothing to do.
  const IndexEnv& idle_env;
  const std::string& root;
  const model::Embedder& embedder;
  std::int32_t embed_dim;
  fs::path frames_dir;
  vecdb::Table& table;
  std::uint64_t planned_total = 0;
  std::uint64_t done = 0;
  std::vector<LibraryRow> pending;
  Clock::time_point last_flush = Clock::now();
  fs::path partial_file;  // kPartialFileName in the app data folder; empty: none is kept
  double inference_seconds = 0;  // spent in the model's runs
  // Files found unreadable during the pass, for the probe cache.
  std::vector<std::pair<std::string, media::scan::Entry>> unreadable;
};

std::string file_name_text(const std::string& path, const char* fallback) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(fallback) : name;
}

std::string frame_file_name(const std::string& video_id, std::size_t k) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%03zu", k);
  return video_id + "_" + buf + ".jpg";
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

Status flush_pending(Pass& pass) {
  pass.last_flush = Clock::now();
  return flush_library_rows(pass.table, pass.pending, pass.embed_dim);
}

bool flush_due(const Pass& pass) {
  return !pass.pending.empty() &&
         (pass.pending.size() >= kFlushRows || seconds_since(pass.last_flush) >= pass.env.flush_seconds);
}

// The file of the root whose rows were written in part, as the partial-file record names it.
struct PartialFile {
  std::string path;
  double mtime = 0;
};

std::optional<PartialFile> read_partial_file(const fs::path& file, const std::string& root) {
  if (file.empty()) return std::nullopt;
  auto text = settings::read_bookkeeping(file);
  if (!text) return std::nullopt;
  auto j = util::parse_json_strict(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const auto r = j->find("root"), p = j->find("path"), m = j->find("mtime");
  if (r == j->end() || p == j->end() || m == j->end() || !r->is_string() || !p->is_string() || !m->is_number())
    return std::nullopt;
  if (r->get<std::string>() != root) return std::nullopt;
  return PartialFile{p->get<std::string>(), m->get<double>()};
}

Status write_partial_file(const Pass& pass, const FileToEmbed& f) {
  util::ordered_json j;
  j["root"] = pass.root;
  j["path"] = f.path;
  j["mtime"] = f.mtime;
  return settings::write_bookkeeping(pass.partial_file, util::dump_compact(j));
}

// The pass's helper programs yield the processor to inference: frames are prepared ahead, and
// the model's threads are what the pass waits on.
class HelperRunner final : public platform::ProcessRunner {
 public:
  explicit HelperRunner(platform::ProcessRunner& inner) : inner_(inner) {}
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& options) override {
    platform::ProcessOptions o = options;
    o.niceness = std::max(o.niceness, 10);
    return inner_.run(o);
  }

 private:
  platform::ProcessRunner& inner_;
};

// One file made ready for the model: its planned frame times, frame images and input tensors.
struct PreparedFile {
  std::vector<double> times;
  double plan_seconds = 0;
  std::vector<fs::path> images, sources;
  // Per frame; none when the frame could not be turned into a tensor.
  std::vector<std::optional<std::vector<float>>> tensors;
  bool any_image = false;
  bool replan = false;  // the rows a cut-off pass wrote do not fit the plan: they are replaced
  // A clip that gave no frame although ffmpeg runs: the file is at fault, not the tools.
  bool clip_without_frames = false;
  std::exception_ptr error;
};

// Plans a file's frames, extracts them and preprocesses them; with `parallel`, the frames of the
// file are extracted side by side on the data-parallel pool, and a clip's frames by up to
// `extraction_runs` ffmpeg runs side by side.
PreparedFile prepare_file(const IndexEnv& env, const fs::path& frames_dir, const model::Embedder& embedder,
                          const FileToEmbed& f, bool parallel, std::size_t extraction_runs = 1) {
  PreparedFile p;
  platform::StoppedRunWatch watch(*env.tools.runner);
  media::MediaTools tools = env.tools;
  tools.runner = &watch;
  const auto t0 = Clock::now();
  // A file the model waits for (the first, or every file when they are prepared in turn) is
  // scanned on as many threads as ffmpeg likes; files prepared ahead take two.
  const bool awaited = !parallel || extraction_runs > 1;
  const auto plan =
      plan_frame_times(*tools.runner, tools.ffmpeg, f.source, f.kind, f.duration, awaited ? 0 : 2, tools.stall_limit);
  p.plan_seconds = seconds_since(t0);
  const std::string video_id = settings::path_id(f.path);
  // Frames keep the image names of their place in the whole plan; those a cut-off pass already
  // wrote are left out, unless the plan no longer holds them all (then the file is made anew).
  auto in_plan = [&](double t) {
    return std::any_of(plan.begin(), plan.end(), [&](double x) { return std::fabs(t - x) < 1e-6; });
  };
  p.replan = !std::all_of(f.done_times.begin(), f.done_times.end(), in_plan);
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const bool done = !p.replan && std::any_of(f.done_times.begin(), f.done_times.end(),
                                               [&](double t) { return std::fabs(t - plan[k]) < 1e-6; });
    if (done) continue;
    p.times.push_back(plan[k]);
    p.images.push_back(frames_dir / frame_file_name(video_id, k));
  }
  const std::size_t n = p.times.size();
  p.sources.resize(n);
  p.tensors.resize(n);
  // A clip's frames come from one ffmpeg run where that gives the same images.
  std::vector<bool> made;
  if (f.kind == "clip")
    made = media::make_video_frames(tools, f.source, p.images, p.times, kFrameHeight, parallel ? extraction_runs : 1);
  std::atomic<bool> any_image{false};
  std::vector<char> have(n, 0);
  auto frame = [&](std::size_t k) {
    const bool ok = k < made.size()
                        ? made[k]
                        : media::make_frame_image(tools, f.source, f.kind, p.images[k], std::nullopt, kFrameHeight);
    if (ok) any_image = true;
    have[k] = ok;
    if (!ok && f.kind == "clip") return;  // no picture to embed: the frame is left out below
    // A frame image that could not be made is embedded from the file itself (works for photos).
    p.sources[k] = ok ? p.images[k] : f.source;
    if (auto t = embedder::image_to_tensor(embedder, p.sources[k])) p.tensors[k] = std::move(*t);
  };
  if (parallel && n > 1) {
    tbb::parallel_for(std::size_t{0}, n, frame);
  } else {
    for (std::size_t k = 0; k < n; ++k) frame(k);
  }
  p.any_image = any_image;
  if (f.kind == "clip") {
    // A very short clip may hold no frame at or after a planned time (one frame at 0 s, planned
    // at 0.02 s): it is indexed by its first frame.
    if (!p.any_image && n > 0 && media::ffmpeg_thumbnail(tools, f.source, p.images[0], std::nullopt, kFrameHeight)) {
      p.times = {0.0};
      p.images.resize(1);
      p.sources = {p.images[0]};
      p.tensors.assign(1, std::nullopt);
      if (auto t = embedder::image_to_tensor(embedder, p.images[0])) p.tensors[0] = std::move(*t);
      have.assign(1, 1);
      p.any_image = true;
    }
    // Frames without an image are left out: the video file itself is no picture to embed.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < p.times.size(); ++k) {
      if (!have[k]) continue;
      p.times[kept] = p.times[k];
      p.images[kept] = p.images[k];
      p.sources[kept] = p.sources[k];
      p.tensors[kept] = std::move(p.tensors[k]);
      ++kept;
    }
    p.times.resize(kept);
    p.images.resize(kept);
    p.sources.resize(kept);
    p.tensors.resize(kept);
    if (kept == 0 && n > 0) {  // a resumed file may have nothing left to make
      platform::ProcessOptions version;
      version.argv = {tools.ffmpeg, "-version"};
      version.time_limit = tools.probe_limit;
      auto ran = tools.runner->run(version);
      // Runs that stood still (a stalled share, a hung ffmpeg) say nothing about the file.
      p.clip_without_frames = ran && ran->exit_code == 0 && !watch.stopped();
    }
  }
  return p;
}

// Embeds a prepared file's frames into pending rows, with its progress events. Rows are written
// as they become due; a file written in part is named in the partial-file record until its
// last rows are written.
Status embed_prepared(Pass& pass, const FileToEmbed& f, const PreparedFile& p) {
  bool partial = !f.done_times.empty();  // a resumed file is named in the record already
  if (p.replan) TOLVANE_TRY(pass.table.delete_rows("path = " + settings::quote_sql_literal(f.path)));
  const std::string video_id = settings::path_id(f.path);
  const std::string name = file_name_text(f.path, "未命名");
  emit_index_progress(pass.done, pass.planned_total, name);
  const auto& times = p.times;
  log()->info("index: {} ({}, dur={:.1f}s) -> {} frames, planned in {:.1f}s", f.path, f.kind, f.duration.value_or(0.0),
              times.size(), p.plan_seconds);
  pass.planned_total += times.size();
  pass.planned_total -= std::min<std::uint64_t>(f.estimated_frames, pass.planned_total);

  std::size_t rows_before = pass.pending.size();
  const std::size_t group = std::max<std::uint64_t>(pass.embedder.batch_size, 1);
  for (std::size_t first = 0; first < times.size(); first += group) {
    const std::size_t n = std::min(group, times.size() - first);
    std::vector<Result<std::vector<float>>> vectors;
    {
      std::vector<float> batch;
      bool tensors_ok = true;
      for (std::size_t i = 0; i < n && tensors_ok; ++i) {
        const auto& t = p.tensors[first + i];
        if (!t) tensors_ok = false;
        else batch.insert(batch.end(), t->begin(), t->end());
      }
      if (tensors_ok) {
        const auto t0 = Clock::now();
        auto out = embedder::embed_pixel_batch(pass.embedder, std::move(batch), n);
        pass.inference_seconds += seconds_since(t0);
        if (out && out->size() == n)
          for (auto& v : *out) vectors.emplace_back(std::move(v));
      }
    }
    if (vectors.size() != n) {
      vectors.clear();
      for (std::size_t i = 0; i < n; ++i) vectors.push_back(embedder::embed_image(pass.embedder, p.sources[first + i]));
    }

    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = first + i;
      if (!vectors[i]) {
        log()->warn("embed failed for {}: {}", f.path, vectors[i].error());
      } else {
        LibraryRow row;
        row.video_id = video_id;
        row.path = f.path;
        row.name = name;
        row.kind = f.kind;
        row.t = times[k];
        row.dur = f.duration;
        row.thumb = p.images[k].string();
        row.source_root = pass.root;
        row.vector = std::move(*vectors[i]);
        row.mtime = f.mtime;
        pass.pending.push_back(std::move(row));
      }
      ++pass.done;
      if (pass.done % 4 == 0 || pass.done == pass.planned_total) emit_index_progress(pass.done, pass.planned_total, name);
    }
    if (first + n < times.size() && flush_due(pass)) {
      // Rows of this file go only once the record names it (without one, whole files only).
      const bool mine = pass.pending.size() > rows_before;
      if (mine && !partial && !pass.partial_file.empty()) partial = write_partial_file(pass, f).ok();
      if (!mine || partial) {
        TOLVANE_TRY(flush_pending(pass));
        rows_before = 0;
      }
    }
  }
  if (partial) {
    TOLVANE_TRY(flush_pending(pass));
    std::error_code ec;
    fs::remove(pass.partial_file, ec);
  }
  // A photo whose header reads but whose picture does not decode (a truncated file) is
  // remembered like any other unreadable file. Videos are not: without ffmpeg no frame is made.
  if (f.kind == "image" && !p.any_image && pass.pending.size() == rows_before) {
    log()->warn("index: skipping {}: the picture cannot be decoded", f.path);
    pass.unreadable.emplace_back(f.path, media::scan::Entry{f.mtime, size_or_zero(f.source), 0, 0, std::nullopt});
  }
  // So is a clip of which ffmpeg (which runs) decodes no frame: it is tried again once it changes.
  if (p.clip_without_frames) {
    log()->warn("index: skipping {}: no frame of the video can be decoded", f.path);
    pass.unreadable.emplace_back(f.path, media::scan::Entry{f.mtime, size_or_zero(f.source), 0, 0, std::nullopt});
  }
  return {};
}

// Embeds every file in order, flushing whole files. With `ahead` > 0, the next `ahead` files
// are planned, extracted and preprocessed on the data-parallel pool while the current one is
// embedded (the model itself keeps its own threads); with 0 each file is prepared in turn.
Status embed_files(Pass& pass, const std::vector<FileToEmbed>& work, std::size_t ahead) {
  auto flush = [&]() -> Status {
    if (flush_due(pass)) return flush_pending(pass);
    return {};
  };
  // The pool's workers run the preparation while this thread waits: without a worker (a single
  // processor) the files are prepared in turn.
  if (tbb::this_task_arena::max_concurrency() < 2) ahead = 0;
  if (ahead == 0) {
    for (const auto& f : work) {
      TOLVANE_TRY(embed_prepared(pass, f, prepare_file(pass.env, pass.frames_dir, pass.embedder, f, false)));
      TOLVANE_TRY(flush());
    }
    return {};
  }

  struct Slot {
    std::optional<PreparedFile> value;
  };
  std::vector<Slot> slots(work.size());
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<bool> stopping{false};
  tbb::task_group tasks;
  // Every task is finished before the locals it uses go away, also on an early return.
  struct Join {
    tbb::task_group& tasks;
    std::atomic<bool>& stopping;
    ~Join() {
      stopping = true;
      tasks.wait();
    }
  } join{tasks, stopping};
  auto launch = [&](std::size_t i) {
    tasks.run([&, i] {
      PreparedFile p;
      if (!stopping) {
        try {
          // The first file is what the model waits for: its helpers run at the usual priority
          // and its frames come from several ffmpeg runs side by side.
          p = i == 0 ? prepare_file(pass.idle_env, pass.frames_dir, pass.embedder, work[i], true, kFirstFileRuns)
                     : prepare_file(pass.env, pass.frames_dir, pass.embedder, work[i], true);
        } catch (...) {
          p.error = std::current_exception();
        }
      }
      {
        std::lock_guard l(mu);
        slots[i].value = std::move(p);
      }
      ready.notify_all();
    });
  };
  std::size_t next = 0;
  double waited = 0;
  for (; next < std::min(ahead, work.size()); ++next) launch(next);
  for (std::size_t i = 0; i < work.size(); ++i) {
    PreparedFile p;
    {
      const auto t0 = Clock::now();
      std::unique_lock l(mu);
      ready.wait(l, [&] { return slots[i].value.has_value(); });
      waited += seconds_since(t0);
      p = std::move(*slots[i].value);
      slots[i].value.reset();
    }
    if (next < work.size()) launch(next++);
    if (p.error) std::rethrow_exception(p.error);
    TOLVANE_TRY(embed_prepared(pass, work[i], p));
    TOLVANE_TRY(flush());
  }
  log()->info("index: {} files embedded, {:.1f}s of it waiting for frames, {:.1f}s in inference", work.size(), waited,
              pass.inference_seconds);
  return {};
}

// The settings file was found damaged and set aside, and nothing has been saved since: the
// selected model is a default, not the user's choice.
bool settings_recovered_from_damage(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return false;
  std::error_code ec;
  if (fs::exists(*dir / "settings.json", ec)) return false;
  for (const auto& e : fs::directory_iterator(*dir, ec))
    if (e.path().filename().string().starts_with("settings.json.damaged-")) return true;
  return false;
}

}  // namespace

void emit_index_progress(std::uint64_t done, std::uint64_t total, const std::string& file) {
  util::ordered_json o;
  o["done"] = done;
  o["total"] = total;
  o["file"] = file;
  platform::events::emit("index-progress", o);
}

namespace {

using Mtimes = std::unordered_map<std::string, double>;  // path text → mtime
using PathSet = std::unordered_set<std::string>;

// A stored table of another width is rebuilt, but not when the selected model is only a
// default standing in for a settings file that was damaged.
Status check_stored_width(vecdb::Connection& conn, std::int32_t embed_dim, const platform::AppDirs& dirs) {
  if (auto existing = settings::open_library_table(conn); existing && *existing) {
    auto schema = (*existing)->schema();
    if (schema && stored_vector_dim(*schema) != embed_dim) {
      if (settings_recovered_from_damage(dirs))
        return fail("设置文件已损坏并已备份；请先在「设置」中重新选择模型，再建立索引。");
      log()->warn("index: the library was built with another model; rebuilding it for width {}", embed_dim);
    }
  }
  return {};
}

// The folder is listed before the long work, so a pass that is cut off (or still running)
// leaves rows that belong to a listed folder, which can then be removed or indexed again.
Status list_source(const platform::AppDirs& dirs, const std::string& root) {
  auto sources = settings::read_sources(dirs);
  if (std::find(sources.begin(), sources.end(), root) == sources.end()) {
    sources.push_back(root);
    TOLVANE_TRY(settings::write_sources(dirs, sources));
  }
  return {};
}

// The media files under `root` but the excluded ones.
std::vector<media::scan::MediaFile> walk_root(const platform::AppDirs& dirs, const std::string& root) {
  const auto excluded = settings::load_excluded(dirs);
  auto files = media::scan::walk_media_files(root, {excluded.begin(), excluded.end()});
  log()->info("index: {} media files under {}", files.size(), root);
  return files;
}

Mtimes current_mtimes(const std::vector<media::scan::MediaFile>& files) {
  Mtimes current;
  for (const auto& f : files) current.emplace(f.text, settings::file_mtime_secs(f.path));
  return current;
}

// What the library table holds: the mtime of each stored file and the files stored for the root.
struct StoredFiles {
  std::int64_t rows = 0;
  Mtimes mtime;
  PathSet under_root;
};

// Stored rows. A failed count must not shrink the read to one row: every stored file would
// then look new and be embedded a second time.
Result<StoredFiles> read_stored_files(vecdb::Table& table, const std::string& root) {
  StoredFiles stored;
  TOLVANE_TRY_ASSIGN(auto count, table.count_rows());
  TOLVANE_TRY_ASSIGN(auto batches,
      table.query().select({"path", "mtime", "source_root"}).limit(std::max<std::int64_t>(count, 1)).execute());
  stored.rows = count;
  for (const auto& b : batches) {
    const auto* path = settings::string_column(b, "path");
    const auto* src_root = settings::string_column(b, "source_root");
    if (!path || !src_root) continue;
    const auto* mtime = settings::f64_column(b, "mtime");
    for (std::size_t i = 0; i < b.num_rows(); ++i) {
      stored.mtime.try_emplace((*path)[i], mtime ? (*mtime)[i] : 0.0);
      if ((*src_root)[i] == root) stored.under_root.insert((*path)[i]);
    }
  }
  return stored;
}

// The stored files of the root that left it, and the stored files that changed.
PathSet stale_paths(const StoredFiles& stored, const Mtimes& current) {
  PathSet to_delete;
  for (const auto& p : stored.under_root)
    if (!current.contains(p)) to_delete.insert(p);
  for (const auto& [p, m] : current)
    if (auto it = stored.mtime.find(p); it != stored.mtime.end() && std::abs(it->second - m) > 0.5) to_delete.insert(p);
  return to_delete;
}

// Takes the stale files out of the index: out of every index table through the environment,
// else out of the library table.
Status remove_stale_rows(const IndexEnv& env, vecdb::Table& table, const PathSet& to_delete) {
  if (env.remove_files) {
    if (!to_delete.empty()) TOLVANE_TRY(env.remove_files(std::vector<std::string>(to_delete.begin(), to_delete.end())));
    return {};
  }
  std::vector<std::string> list(to_delete.begin(), to_delete.end());
  for (std::size_t i = 0; i < list.size(); i += kDeleteChunk) {
    std::string pred = "path IN (";
    for (std::size_t k = i; k < std::min(list.size(), i + kDeleteChunk); ++k) {
      if (k > i) pred += ",";
      pred += settings::quote_sql_literal(list[k]);
    }
    TOLVANE_TRY(table.delete_rows(pred + ")"));  // kept, they would stand beside the new rows
  }
  return {};
}

fs::path partial_file_path(const platform::AppDirs& dirs) {
  if (auto app_data = dirs.app_data()) return *app_data / kPartialFileName;
  return {};
}

// The file a cut-off pass wrote only in part, with the frame times it has rows for.
struct ResumedFile {
  PartialFile file;
  std::vector<double> done_times;
};

// A file a cut-off pass wrote only in part is resumed from the frames it lacks; one that has
// changed or gone since is handled like any other file, and its record removed.
Result<std::optional<ResumedFile>> resumed_file(vecdb::Table& table, const fs::path& partial_path,
                                                const std::string& root, const Mtimes& current,
                                                const StoredFiles& stored, const PathSet& to_delete) {
  auto partial = read_partial_file(partial_path, root);
  if (!partial) return std::optional<ResumedFile>{};
  const auto cur = current.find(partial->path);
  const bool unchanged = cur != current.end() && stored.mtime.contains(partial->path) &&
                         !to_delete.contains(partial->path) && !(std::abs(cur->second - partial->mtime) > 0.5);
  if (!unchanged) {
    std::error_code gone;
    fs::remove(partial_path, gone);
    return std::optional<ResumedFile>{};
  }
  ResumedFile resumed{*partial, {}};
  TOLVANE_TRY_ASSIGN(auto times, table.query()
                                     .select({"t"})
                                     .where("path = " + settings::quote_sql_literal(partial->path))
                                     .limit(static_cast<std::size_t>(stored.rows) + 1)
                                     .execute());
  for (const auto& b : times)
    if (const auto* t = settings::f64_column(b, "t"))
      for (std::size_t i = 0; i < b.num_rows(); ++i) resumed.done_times.push_back((*t)[i]);
  log()->info("index: resuming {}: {} frames were written before the last pass stopped", partial->path,
              resumed.done_times.size());
  return std::optional<ResumedFile>{std::move(resumed)};
}

// The files to embed in walk order, the frames planned for them, and the files found unreadable.
struct EmbedPlan {
  std::vector<FileToEmbed> work;
  std::vector<std::pair<std::string, media::scan::Entry>> unreadable;
  std::uint64_t planned_total = 0;
};

struct ProbedFile {
  media::scan::MediaCheck check;
  std::uint64_t size = 0;
  double mtime = 0;
  double seconds = 0;
};

// Probes `files` side by side, each through the probe cache.
std::vector<ProbedFile> probe_files(const IndexEnv& env, const std::vector<const media::scan::MediaFile*>& files,
                                    const Mtimes& current) {
  std::vector<ProbedFile> probed(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t k) {
    const media::scan::MediaFile& f = *files[k];
    const auto tf = Clock::now();
    ProbedFile& out = probed[k];
    out.size = size_or_zero(f.path);
    out.mtime = current.at(f.text);
    std::optional<media::scan::Entry> cached;
    {
      auto locked = media::scan::lock_probe_cache(*env.probe_cache);
      if (auto it = locked.cache().find(f.text); it != locked.cache().end()) cached = it->second;
    }
    out.check = media::scan::check_media_file(env.tools, f, out.size, out.mtime, cached ? &*cached : nullptr);
    out.seconds = seconds_since(tf);
  });
  return probed;
}

// The files new, changed or resumed, probed and planned.
EmbedPlan plan_files(const IndexEnv& env, const std::vector<media::scan::MediaFile>& files, const Mtimes& current,
                     const StoredFiles& stored, const PathSet& to_delete, const std::optional<ResumedFile>& resumed) {
  auto is_resumed = [&](const std::string& path) { return resumed && path == resumed->file.path; };
  std::vector<const media::scan::MediaFile*> todo;
  for (const auto& f : files)
    if (!stored.mtime.contains(f.text) || to_delete.contains(f.text) || is_resumed(f.text)) todo.push_back(&f);
  {
    auto locked = media::scan::lock_probe_cache(*env.probe_cache);
    media::scan::ensure_probe_cache_loaded(env.dirs, locked);
  }
  // Files are probed side by side a chunk at a time; their events and results follow file
  // order, so progress reads as before while the probes overlap.
  EmbedPlan plan;
  for (std::size_t first = 0; first < todo.size(); first += kProbeChunk) {
    const std::size_t n = std::min(kProbeChunk, todo.size() - first);
    const std::vector<const media::scan::MediaFile*> chunk(todo.begin() + static_cast<std::ptrdiff_t>(first),
                                                           todo.begin() + static_cast<std::ptrdiff_t>(first + n));
    const std::vector<ProbedFile> probed = probe_files(env, chunk, current);
    for (std::size_t k = 0; k < n; ++k) {
      const media::scan::MediaFile& f = *chunk[k];
      const ProbedFile& r = probed[k];
      emit_index_progress(0, 0, file_name_text(f.text, ""));
      // Files that cannot be read are skipped, and remembered so that the next pass skips them
      // without probing until they change.
      if (r.check.state == media::MediaProbe::State::Unreadable) {
        if (r.check.probed) plan.unreadable.emplace_back(f.text, r.check.entry);
        continue;
      }
      const std::optional<double> duration = r.check.entry.dur;
      if (r.seconds > 5.0) log()->warn("index: ffprobe took {:.1f}s for {}", r.seconds, f.text);
      const std::uint64_t estimate = uniform_frame_times(f.kind, duration).size();
      plan.planned_total += estimate;
      plan.work.push_back({f.text, f.path, f.kind, duration, estimate, r.mtime, {}});
      if (is_resumed(f.text)) plan.work.back().done_times = resumed->done_times;
    }
  }
  return plan;
}

// What one pass over a root embeds with.
struct PassInputs {
  const std::string& root;
  const model::Embedder& embedder;
  std::int32_t embed_dim;
  const fs::path& frames_dir;
  vecdb::Table& table;
  const fs::path& partial_file;
};

// Embeds the planned files, its helper programs yielding the processor to inference, and
// remembers the files found unreadable in the probe cache.
Status embed_plan(const IndexEnv& env, const PassInputs& in, EmbedPlan& plan) {
  HelperRunner helpers(*env.tools.runner);
  IndexEnv pass_env = env;
  pass_env.tools.runner = &helpers;
  Pass pass{pass_env, env, in.root, in.embedder, in.embed_dim, in.frames_dir, in.table};
  pass.partial_file = in.partial_file;
  pass.planned_total = plan.planned_total;
  pass.pending.reserve(kFlushRows);
  TOLVANE_TRY(embed_files(pass, plan.work, env.files_ahead));
  if (!pass.pending.empty()) TOLVANE_TRY(flush_pending(pass));
  plan.unreadable.insert(plan.unreadable.end(), pass.unreadable.begin(), pass.unreadable.end());
  if (!plan.unreadable.empty()) media::scan::merge_probe_entries(env.dirs, plan.unreadable, *env.probe_cache);
  return {};
}

// The frames in the table, whose vector index is made once it is large enough: without the
// index a search loads the matrix itself.
std::uint64_t count_and_index_frames(vecdb::Table& table) {
  auto frames = table.count_rows();
  if (!frames) return 0;
  if (*frames >= kVectorIndexRows) (void)table.create_index("vector");
  return static_cast<std::uint64_t>(*frames);
}

}  // namespace

Result<LibraryCounts> index_library(const IndexEnv& env, const std::string& root, settings::AppState& state) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("不是有效目录: " + root);
  emit_index_progress(0, 0, "");

  auto t0 = Clock::now();
  TOLVANE_TRY_ASSIGN(auto embedder, model::load_embedder(env.model, model::embedder_slot(state)));
  log()->info("index: embedder ready in {:.1f}s", seconds_since(t0));
  const auto embed_dim = static_cast<std::int32_t>(embedder->config.embed_dim);

  TOLVANE_TRY_ASSIGN(auto local, env.dirs.local_data());
  const fs::path frames_dir = local / "frames";
  fs::create_directories(frames_dir, ec);

  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(env.dirs, state));
  TOLVANE_TRY(check_stored_width(*conn, embed_dim, env.dirs));
  TOLVANE_TRY_ASSIGN(auto table, prepare_library_table(*conn, embed_dim, env.dirs));
  TOLVANE_TRY(list_source(env.dirs, root));

  const auto files = walk_root(env.dirs, root);
  const Mtimes current = current_mtimes(files);
  TOLVANE_TRY_ASSIGN(const StoredFiles stored, read_stored_files(table, root));
  const PathSet to_delete = stale_paths(stored, current);
  TOLVANE_TRY(remove_stale_rows(env, table, to_delete));

  const fs::path partial_path = partial_file_path(env.dirs);
  TOLVANE_TRY_ASSIGN(const auto resumed, resumed_file(table, partial_path, root, current, stored, to_delete));
  EmbedPlan plan = plan_files(env, files, current, stored, to_delete, resumed);
  log()->info("index: {} files to embed (~{} frames), {} unchanged, {} removed or changed", plan.work.size(),
              plan.planned_total, files.size() - plan.work.size(), to_delete.size());
  emit_index_progress(0, plan.planned_total, "");
  TOLVANE_TRY(embed_plan(env, {root, *embedder, embed_dim, frames_dir, table, partial_path}, plan));

  if (env.sync_watched_folders) env.sync_watched_folders();
  LibraryCounts counts;
  counts.frames = count_and_index_frames(table);
  if (env.start_analysis_passes) env.start_analysis_passes();
  counts.videos = table_paths(table);
  emit_index_progress(plan.planned_total, plan.planned_total, "完成");
  return counts;
}

IndexEnv application_index_env() {
  IndexEnv env;
  env.sync_watched_folders = [dirs = env.dirs] { media::watch::sync_watched_folders(dirs); };
  env.start_analysis_passes = [] { analysis_passes().start_all(); };
  return env;
}

platform::runtime::Task<Result<LibraryCounts>> index_folder(IndexEnv env, std::string root,
                                                           std::shared_ptr<settings::AppState> state) {
  const auto t0 = Clock::now();
  log()->info("index start: {}", root);
  auto guard = co_await state->index_lock.lock();
  settings::set_pending_import(env.dirs, root, settings::PendingStage::Index);
  // The pass blocks on walks, helper programs and inference: it runs on the blocking pool so
  // the runtime's workers stay free.
  Result<LibraryCounts> result =
      co_await platform::runtime::blocking([&env, &root, &state] { return index_library(env, root, *state); });
  if (result) {
    settings::clear_pending_import(env.dirs, root);
    log()->info("index done in {:.1f}s: {} videos, {} frames", seconds_since(t0), result->videos, result->frames);
  } else {
    log()->error("index failed after {:.1f}s: {}", seconds_since(t0), result.error());
  }
  co_return result;
}

}  // namespace tolvane::index
