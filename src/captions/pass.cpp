/*
 * Runs one captioning pass from listing to storage: the frames that need a row go to a
 * CaptionSidecar, and its answers come back one by one and are appended in batches, each append
 * dropping the cached caption rows. start_captions_pass wraps such runs in a spawned task, where a
 * standard exception becomes a failed Status and then a warning. Registration keeps one
 * environment in g_registered, which the overload without arguments reads when it is called.
 */
#include "captions/pass.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/db.hpp"
#include "util/json.hpp"
#include "index/removals.hpp"

namespace tolvane::captions {
namespace {

namespace vecdb = platform::vecdb;

std::shared_ptr<spdlog::logger> log() { return util::applog::logger(util::log_target::kIndexCaptions); }

void emit_progress(const CaptionsPassEnv& env, std::uint64_t done, std::uint64_t total) {
  if (!env.emit) return;
  try {
    env.emit("caption-progress", progress_json(done, total));
  } catch (...) {  // a failed event never stops the pass
  }
}

// Taking the list empties it, so calling this after start and after each answer logs every reason
// once.
void log_given_up(CaptionSidecar& sidecar) {
  for (const auto& g : sidecar.take_given_up()) log()->warn("captions: {}: {}", g.thumb, g.reason);
}

index::RegisteredEnv<CaptionsPassEnv> g_registered;

}  // namespace

std::string progress_json(std::uint64_t done, std::uint64_t total) {
  util::ordered_json o;
  o["done"] = done;
  o["total"] = total;
  return util::dump_compact(o);
}

Status captions_run(const CaptionsPassEnv& env) {
  const auto files = caption_model_files(env.models);
  if (!files) return {};
  settings::AppState& state = *env.state;
  // The mark is taken before the library is read, so a file removed while the captions are being
  // made counts as removed after it, and its rows are dropped at the write.
  const std::uint64_t removals_seen = index::removal_log().mark();
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(env.dirs, state));
  TOLVANE_TRY_ASSIGN(auto library, settings::open_library_table(*conn));
  if (!library) return {};
  TOLVANE_TRY_ASSIGN(auto table, open_or_create_text_table(*conn, kCaptionsTable));

  auto listed = frames_to_process(*library, table);
  if (!listed || listed->stale_found) clear_caption_rows_cache(state);  // a failed delete may follow others
  TOLVANE_TRY(listed);
  // Read before the frames are moved into the sidecar. It also counts frames that are later given
  // up, so done can end below total.
  const std::uint64_t total = listed->frames.size();
  if (total == 0) return {};

  log()->info("captions: {} frames to describe", total);
  emit_progress(env, 0, total);
  const auto started = std::chrono::steady_clock::now();

  SidecarOptions options;
  options.program = env.program;
  options.model = files->first;
  options.mmproj = files->second;
  options.threads = caption_thread_count(env.logical_processors ? env.logical_processors()
                                                                : std::thread::hardware_concurrency());
  options.answer_timeout = env.answer_timeout;
  options.load_timeout = env.load_timeout;
  TOLVANE_TRY_ASSIGN(auto sidecar, CaptionSidecar::start(std::move(options), std::move(listed->frames)));
  CaptionSidecar& s = *sidecar;
  log_given_up(s);

  std::vector<FrameText> batch;
  std::uint64_t done = 0;
  auto last_write = std::chrono::steady_clock::now();
  auto write_batch = [&]() -> Status {
    TOLVANE_TRY(write_live_text_rows(removals_seen, table, batch));
    last_write = std::chrono::steady_clock::now();
    clear_caption_rows_cache(state);
    return {};
  };
  for (;;) {
    auto answer = s.next();
    // Logged before the answer is checked, so the reasons are not lost when next() fails.
    log_given_up(s);
    TOLVANE_TRY(answer);
    if (!*answer) break;
    const ToolLine& line = (*answer)->line;
    if (line.error) log()->warn("captions: {}: {}", line.path, *line.error);
    if (line.invalid_utf8) log()->warn("captions: {}: the answer held bytes that are not UTF-8 (read as U+FFFD)", line.path);
    // An answer without text, such as one for a crash, still becomes a row with an empty text.
    // That row counts as up to date, so the frame is not listed again, while text search skips it.
    batch.push_back(FrameText::of((*answer)->frame, line.text.value_or(std::string())));
    ++done;
    // A slow model answers a frame every few seconds: waiting for 32 would put minutes of
    // finished captions at risk of a kill.
    const double since_write = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_write).count();
    // The matched frame has already left the pending set, so pending() is 0 on the last answer.
    // With 70 answers in quick succession the writes hold 32, 32 and 6 rows.
    if (batch.size() >= kCaptionBatch || s.pending() == 0 || since_write >= env.flush_seconds) TOLVANE_TRY(write_batch());
    emit_progress(env, done, total);
  }
  // Rows are left here only when the answers ended while frames were still pending, for example
  // after a child stopped early.
  if (!batch.empty()) TOLVANE_TRY(write_batch());
  if (const auto& why = s.load_failure())
    log()->warn("captions: {}; {} frames are described in a later run", *why, s.pending());
  s.finish();
  (void)table.optimize();  // only compacts: the rows are written
  clear_caption_rows_cache(state);
  emit_progress(env, total, total);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log()->info("captions: {}/{} frames in {:.1f}s", done, total, secs);
  return {};
}

index::PassFlags& captions_pass_flags() {
  // One static object, so all callers that use the default argument see the same running state.
  static index::PassFlags flags;
  return flags;
}

bool start_captions_pass(std::shared_ptr<const CaptionsPassEnv> env, index::PassFlags& flags) {
  if (!env || !env->spawn || !caption_model_files(env->models)) return false;
  // The text-vector pass starts after the task's last run, once running is clear.
  index::Spawn spawn = [env](std::function<void()> task) {
    // The task holds the shared environment, so it outlives the caller. A failed run also reaches
    // start_textvec, because the run reports its error as a Status.
    env->spawn([env, task = std::move(task)] {
      task();
      if (env->start_textvec) env->start_textvec();
    });
  };
  return index::start_pass(flags, spawn, [env] {
    Status s;
    try {
      s = captions_run(*env);
    } catch (const std::exception& e) {
      s = fail(e.what());
    }
    if (!s) {
      log()->warn("caption pass failed: {}", s.error());
      // Ends the progress display after a failure with 0 of 0, which a successful run does not
      // send.
      emit_progress(*env, 0, 0);
    }
  });
}

void register_captions_pass(std::shared_ptr<const CaptionsPassEnv> env) {
  // Set before the pass is added, so that the registered starter finds its environment.
  g_registered.set(std::move(env));
  index::analysis_passes().add("captions", [] { return start_captions_pass(); });
}

bool start_captions_pass() {
  return start_captions_pass(g_registered.get());
}

}  // namespace tolvane::captions
