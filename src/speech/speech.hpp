// The `speech` table (timed transcript segments of the library's videos), its row cache for text
// search, and the speech pass that keeps the table in step with the `library` table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/app_state.hpp"
#include "settings/text_rows.hpp"
#include "index/passes.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "vecdb/vecdb.hpp"
#include "speech/transcribe.hpp"
#include "util/result.hpp"

namespace tolvane::speech {

inline constexpr const char* kSpeechTable = "speech";

// One segment as read for text search and the text-vector pass. Placeholder rows (empty text)
// are never read into one.
// A transcript segment as text search reads it (index/text_rows.hpp).
using SpeechRow = settings::SpeechRow;

using SpeechRows = std::vector<SpeechRow>;

// ---- The table ----

// path, name, source_root (text), mtime, start, end (64-bit float), text (text); no nulls.
platform::vecdb::SchemaPtr speech_table_schema();

// The `speech` table, or nothing when the database has none. Never creates it.
Result<std::optional<platform::vecdb::Table>> open_speech_table(platform::vecdb::Connection& conn);

// Every non-placeholder row of the table, shared and read-only; cached in `state.speech_rows`
// until a writer or deleter clears it. A missing table reads (and is cached) as empty.
Result<std::shared_ptr<const SpeechRows>> query_speech_rows(const platform::AppDirs& dirs, settings::AppState& state);

// Deletes the rows matching `predicate` (built with quote_sql_literal) when the table exists,
// then empties the row cache (also after a failure).
Status delete_speech_rows(platform::vecdb::Connection& conn, settings::AppState& state, std::string_view predicate);

// Empties the row cache; readers holding the old list keep it.
void clear_speech_rows_cache(settings::AppState& state);

// ---- The pass ----

// Payload of "speech-progress": {"done":…, "total":…, "file":…} in this order.
struct SpeechProgressEvt {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string file;
};
std::string speech_progress_json(const SpeechProgressEvt& evt);

// Sends a named event with a JSON payload to the interface; failures are the sender's to ignore.
using EmitEvent = std::function<void(std::string_view name, std::string_view json)>;

// Whether a file has an audio stream; a failure when the prober could not run at all (the file
// is then left for a later pass instead of being marked as silent).
using AudioProbe = std::function<Result<bool>(const std::string& path)>;

// Asks ffprobe (through `runner`) whether `path` has any audio stream: true when it prints
// anything. The path is passed as "file:" + path with only the file protocol allowed. Fails
// when ffprobe cannot be started or is still running after `limit`.
Result<bool> has_audio_stream(platform::ProcessRunner& runner, const std::string& ffprobe, const std::string& path,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

// Everything the pass needs from the application.
struct SpeechPassEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  settings::AppState* state = nullptr;
  transcribe::TranscribeContext transcribe;
  // Null: has_audio_stream with `transcribe.runner` and `ffprobe`.
  AudioProbe has_audio;
  std::string ffprobe = "ffprobe";
  std::chrono::milliseconds probe_limit = std::chrono::seconds(30);  // of has_audio_stream
  EmitEvent emit;                      // may be null
  std::function<void()> start_textvec;  // started when the pass ends; may be null
  // Runs the pass's task. It waits on child processes, so it belongs on the blocking pool.
  index::Spawn spawn;
  // Logical processors; null: std::thread::hardware_concurrency().
  std::function<unsigned()> logical_processors;
};

// whisper-cli's thread count for a machine with `logical` processors (0: unknown): half of
// them, clamped to 2…8.
unsigned sweep_thread_count(unsigned logical);

// Whether a segment text is worth storing: not blank, not wholly a "(…)" or "[…]" note, and
// holding at least one letter or digit.
bool keep_segment(std::string_view text);

// One sweep: drops rows of files gone or changed, transcribes the clip files without rows, one
// at a time, appending each file's rows as one batch. Runs on the calling thread.
Status speech_sweep(const SpeechPassEnv& env);

// The speech pass's process-wide flags.
index::PassFlags& speech_pass_flags();

// Starts the pass when the model is installed: spawns its task, or asks a running pass for one
// more sweep. Returns whether a task was started. When the task ends it starts the text-vector
// pass.
bool start_speech_pass(std::shared_ptr<const SpeechPassEnv> env, index::PassFlags& flags = speech::speech_pass_flags());

// Keeps `env` for start_speech_pass() and registers the pass as "speech" with analysis_passes().
// Called once at start-up, before the other analysis passes are registered.
void register_speech_pass(std::shared_ptr<const SpeechPassEnv> env);
// start_speech_pass with the registered environment; false when none was registered.
bool start_speech_pass();

}  // namespace tolvane::speech
