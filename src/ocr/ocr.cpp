/*
 * Keeps the table of on-screen text in step with the indexed frames and serves its rows through a
 * cache in the application state. ocr_run does the work on the calling thread: it lists the frames
 * that need reading, loads the engine, then reads, writes and reports batch by batch.
 * start_ocr_pass wraps it in a spawned task, and start_ocr_at_startup chooses between that and a
 * model download. Code here that changes the table clears the row cache afterwards. The overloads
 * without an environment use the one kept by register_ocr_pass, which therefore has to be called
 * first.
 */
#include "ocr/ocr.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include "inference/accel.hpp"
#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "captions/pass.hpp"
#include "settings/db.hpp"
#include "index/removals.hpp"

namespace tolvane::ocr {
namespace {

namespace fs = std::filesystem;
namespace vecdb = platform::vecdb;

std::shared_ptr<spdlog::logger> log() { return util::applog::logger(util::log_target::kIndexOcr); }

void emit_progress(const OcrPassEnv& env, std::uint64_t done, std::uint64_t total) {
  if (!env.emit) return;
  try {
    env.emit("ocr-progress", captions::progress_json(done, total));
  } catch (...) {  // a failed event never stops the pass
  }
}

index::RegisteredEnv<OcrPassEnv> g_registered;

}  // namespace

// Connecting and reading both happen inside the callback, so a call answered from the cache opens
// no connection.
Result<captions::TextRows> query_ocr_rows(const platform::AppDirs& dirs, settings::AppState& state) {
  return state.ocr_rows.get_or_fill([&]() -> Result<captions::TextRows> {
    TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(dirs, state));
    return captions::read_text_rows(*conn, captions::kOcrTable);
  });
}

void clear_ocr_rows_cache(settings::AppState& state) { state.ocr_rows.clear(); }

Status delete_ocr_rows(vecdb::Connection& conn, settings::AppState& state, std::string_view predicate) {
  // The outcome is held back until the cache is cleared, so a deletion that fails clears it too.
  auto deleted = settings::delete_rows_if_table(conn, captions::kOcrTable, predicate);
  clear_ocr_rows_cache(state);
  return deleted;
}

std::optional<std::pair<fs::path, fs::path>> ocr_model_files(const inference::models::ModelLocations& where) {
  auto det = inference::models::installed_model_file(where, kOcrModelId, "det.onnx");
  if (!det) return std::nullopt;
  auto rec = inference::models::installed_model_file(where, kOcrModelId, "rec.onnx");
  if (!rec) return std::nullopt;
  return std::pair{*det, *rec};
}

std::optional<std::string> recognize_frame_text(OcrEngine& engine, const captions::PendingFrame& frame) {
  const fs::path path(frame.thumb);
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as missing instead of throwing.
  if (!fs::exists(path, ec)) {
    log()->warn("ocr: {}: the frame image is missing; it is read again later", frame.thumb);
    return std::nullopt;
  }
  // The size is checked before decoding, so an oversized picture is never unpacked into memory.
  // The product is taken in 64 bits, as 70000 × 70000 would not fit in 32. A size that cannot be
  // read falls through to the decoder, whose error is logged.
  if (auto size = index::embedder::image_size(path);
      size && static_cast<std::uint64_t>(size->first) * size->second > kMaxFramePixels) {
    log()->warn("ocr: {}: the frame of {}x{} pixels is larger than the {} pixels that are read", frame.thumb,
                size->first, size->second, kMaxFramePixels);
    // An empty text rather than nothing: ocr_run writes a row for it, so the same frame does not
    // come up again in each pass.
    return std::string();
  }
  auto image = index::embedder::decode_rgb(path);
  if (!image) {
    log()->warn("ocr: {}: {}", frame.thumb, image.error());
    return std::string();
  }
  auto lines = run_ocr(engine, *image);
  if (!lines) {
    log()->warn("ocr: {}: {}", frame.thumb, lines.error());
    return std::string();
  }
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (i) text += kLineSeparator;
    text += (*lines)[i];
  }
  return text;
}

Status ocr_run(const OcrPassEnv& env) {
  const auto files = ocr_model_files(env.models);
  if (!files) return {};
  settings::AppState& state = *env.state;
  // Taken before the library is listed and handed to each write below. A mark taken later would
  // not cover removals made between the listing and the mark.
  const std::uint64_t removals_seen = index::removal_log().mark();
  TOLVANE_TRY_ASSIGN(auto conn, settings::connect_db(env.dirs, state));
  TOLVANE_TRY_ASSIGN(auto library, settings::open_library_table(*conn));
  if (!library) return {};
  TOLVANE_TRY_ASSIGN(auto table, captions::open_or_create_text_table(*conn, captions::kOcrTable));

  auto listed = captions::frames_to_process(*library, table);
  // Has to come before the next line, which returns on an error and would leave the old rows
  // cached.
  if (!listed || listed->stale_found) clear_ocr_rows_cache(state);  // a failed delete may follow others
  TOLVANE_TRY(listed);
  const std::vector<captions::PendingFrame>& frames = listed->frames;
  const std::uint64_t total = frames.size();
  // With nothing to read, the pass ends before the runtime and the models are loaded and without a
  // progress event.
  if (total == 0) return {};

  log()->info("ocr: {} frames to read", total);
  emit_progress(env, 0, total);
  const auto started = std::chrono::steady_clock::now();

  // The runtime must be ready before load_ocr_engine creates its sessions.
  TOLVANE_TRY(env.ensure_runtime ? env.ensure_runtime() : inference::accel::ensure_onnx_runtime());
  Result<OcrEngine> loaded = fail("the engine loader did not run");
  try {
    loaded = load_ocr_engine(files->first, files->second);
  } catch (const std::exception& e) {
    return fail(std::string("loading the OCR engine failed: ") + e.what());
  }
  TOLVANE_TRY_ASSIGN(OcrEngine engine, std::move(loaded));

  std::uint64_t done = 0, with_text = 0;
  bool warned_dictionary = false;
  std::vector<captions::FrameText> rows;
  auto last_write = std::chrono::steady_clock::now();
  // `next` is advanced by the inner loop only. Unless the flush interval cuts a batch short, 70
  // frames are read as 32, 32 and 6.
  for (std::size_t next = 0; next < frames.size();) {
    const std::size_t end = std::min(frames.size(), next + kOcrBatch);
    rows.clear();
    try {
      // Large frames take seconds each: a batch ends early once the flush interval has passed,
      // so a kill loses little finished work.
      while (next < end) {
        auto text = recognize_frame_text(engine, frames[next]);
        if (text) rows.push_back(captions::FrameText::of(frames[next], std::move(*text)));
        // Advances for a frame without a row too, so a missing image cannot hold up the loop. The
        // time is checked only after this, so a batch handles at least one frame even with a flush
        // interval of 0.
        ++next;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - last_write).count() >= env.flush_seconds)
          break;
      }
    } catch (const std::exception& e) {
      return fail(std::string("reading a batch of frames failed: ") + e.what());
    }
    // classes_seen is filled in by recognition runs, so the check can only follow a batch; the
    // flag keeps it to one warning per pass.
    if (!warned_dictionary && engine.classes_seen > engine.dictionary.size()) {
      warned_dictionary = true;
      log()->warn("ocr: the recognition model gives {} classes but its dictionary has {} entries; the others are "
                  "read as blanks",
                  engine.classes_seen, engine.dictionary.size());
    }
    // Frames whose image is missing are not counted. With 2 of 70 missing, `done` stops at 68, and
    // the closing event still reports 70 of 70.
    done += rows.size();
    for (const auto& r : rows) with_text += r.text.empty() ? 0 : 1;
    // A failed write ends the pass; batches written earlier stay. The cache is cleared and
    // progress sent only after the rows are in the table.
    TOLVANE_TRY(write_live_text_rows(removals_seen, table, rows));
    last_write = std::chrono::steady_clock::now();
    clear_ocr_rows_cache(state);
    emit_progress(env, done, total);
  }
  (void)table.optimize();  // only compacts: the rows are written
  clear_ocr_rows_cache(state);
  emit_progress(env, total, total);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log()->info("ocr: {}/{} frames, {} with text, in {:.1f}s", done, total, with_text, secs);
  return {};
}

index::PassFlags& ocr_pass_flags() {
  static index::PassFlags flags;
  return flags;
}

// Returns false without an environment, a spawner or both model files.
bool start_ocr_pass(std::shared_ptr<const OcrPassEnv> env, index::PassFlags& flags) {
  if (!env || !env->spawn || !ocr_model_files(env->models)) return false;
  // The task holds its own share of `env`, so the environment outlives the caller. Exceptions are
  // turned into a failed Status here so that both kinds of failure reach the same log line and
  // closing event.
  return index::start_pass(flags, env->spawn, [env] {
    Status s;
    try {
      s = ocr_run(*env);
    } catch (const std::exception& e) {
      s = fail(e.what());
    }
    if (!s) {
      log()->warn("ocr pass failed: {}", s.error());
      emit_progress(*env, 0, 0);  // the interface stops showing the pass
    }
  });
}

void start_ocr_at_startup(std::shared_ptr<const OcrPassEnv> env, index::PassFlags& flags) {
  if (!env) return;
  if (ocr_model_files(env->models)) {
    (void)start_ocr_pass(env, flags);  // false: it runs once more
    return;
  }
  if (!env->spawn || !env->download_model) return;
  // The task only downloads; starting the pass afterwards is left to download_model.
  env->spawn([env] {
    log()->info("ocr: downloading {}", kOcrModelId);
    Status s;
    try {
      s = env->download_model();
    } catch (const std::exception& e) {
      s = fail(e.what());
    }
    // No retry while the program runs: the next start tries again.
    if (!s) log()->warn("ocr: model download failed (will retry next launch): {}", s.error());
  });
}

void register_ocr_pass(std::shared_ptr<const OcrPassEnv> env) {
  // Set before the pass is registered, so a start through analysis_passes() finds its environment.
  g_registered.set(std::move(env));
  index::analysis_passes().add("ocr", [] { return start_ocr_pass(); });
}

bool start_ocr_pass() { return start_ocr_pass(g_registered.get()); }

void start_ocr_at_startup() { start_ocr_at_startup(g_registered.get()); }

}  // namespace tolvane::ocr
