// Transcription of one audio or video file: ffmpeg extracts 16 kHz mono PCM into a WAV file,
// whisper-cli recognises it and writes a JSON transcript, which is read into timed segments.
// Everything here blocks on child processes: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::speech::transcribe {

// One timed piece of speech: seconds from the start of the file, end > start, text trimmed and
// never empty.
struct TranscriptSegment {
  double start = 0;
  double end = 0;
  std::string text;

  bool operator==(const TranscriptSegment&) const = default;
};

// The catalogue model and file that transcription needs.
inline constexpr const char* kWhisperModelId = "whisper-base";
inline constexpr const char* kWhisperModelFile = "ggml-base.bin";

// What transcription needs of the application. The integrator fills it from the model catalogue
// (`model_file`) and the helper lookup (`sidecar_command`); tests use stand-ins.
struct TranscribeContext {
  // The local data folder; working files go to its folder "asr".
  platform::AppDirs dirs = platform::AppDirs::system();
  // The folder of the executable. Its "whisper-win" folder goes first on whisper-cli's PATH and is
  // its working folder (when it exists). Nothing: whisper-cli inherits our PATH and folder.
  std::optional<std::filesystem::path> resource_dir;
  // The path of "ggml-base.bin" of "whisper-base" when it is installed; asked on every use.
  std::function<std::optional<std::filesystem::path>()> model_file;
  // The helper programs: a path, or a bare name looked up on the child's PATH.
  std::string ffmpeg = "ffmpeg";
  std::string whisper_cli = "whisper-cli";
  // Starts the helpers; the system runner when null.
  platform::ProcessRunner* runner = nullptr;
  // Both helpers take as long as the file and are stopped only when they stand still: ffmpeg
  // writes the WAV file as it goes; whisper-cli prints each piece of speech as it recognises
  // it, but is silent while it works through a long stretch without speech.
  std::chrono::milliseconds extract_stall_limit = std::chrono::seconds(30);
  std::chrono::milliseconds whisper_stall_limit = std::chrono::minutes(5);
};

// Why a transcription failed: the file itself (worth remembering as done), or the set-up around
// it (the model, the working folder, a helper that could not be started or was stopped by its
// time limit), which may be mended before the next try.
enum class FailureKind { File, Setup };

// True when the model file is found.
bool whisper_model_installed(const TranscribeContext& ctx);

// The segments of `path` in transcript order, or a failure text. `threads` becomes whisper-cli's
// "-t". With `kind`, a failure also says whether it lies with the file or the set-up.
Result<std::vector<TranscriptSegment>> transcribe_file(const TranscribeContext& ctx, const std::string& path,
                                                       std::optional<unsigned> threads,
                                                       FailureKind* kind = nullptr);

// The body of the command `transcribe_audio`: transcribes `path` (no thread count) and answers
// the JSON array [{"start":…,"end":…,"text":…}, …] in segment order, or the failure text.
Result<std::string> transcribe_audio(const TranscribeContext& ctx, const std::string& path);

// Pieces of the above, exposed for tests.

// ffmpeg's arguments (without the program) for extracting `input` into `wav`. The input is given
// as "file:" + path with only the file protocol allowed, so no path can read as an option or
// another protocol.
std::vector<std::string> ffmpeg_extract_args(const std::string& input, const std::string& wav);

// whisper-cli's arguments (without the program).
std::vector<std::string> whisper_args(const std::string& model, const std::string& wav,
                                      const std::string& output_base, std::optional<unsigned> threads);

// The value of whisper-cli's PATH: the folder `whisper_win`, then ours after ":" (the folder
// alone when ours is empty, since an empty entry would mean the working folder).
std::string whisper_search_path(const std::filesystem::path& whisper_win, std::string_view own_path);

// The segments of a parsed transcript: entries of "transcription" with "offsets" "from"/"to" in
// milliseconds and "text"; entries with end <= start or an empty trimmed text are dropped.
std::vector<TranscriptSegment> transcript_segments(const util::json& transcript);

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tolvane::speech::transcribe
