// Voices of the narration: the preset table and the lookups of the preset recordings (in the
// resource folder "voices") and of the one cloned voice ("tts/clone.wav" in the app data folder),
// the reference-voice preparation through ffmpeg, and the import of a user's sample as the
// cloned voice.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/models.hpp"
#include "platform/dirs.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::tts {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kSampleRate = 24000;

struct Preset {
  std::string_view id, name, gender;
};
// The four presets, in picker order; "aria" first.
std::span<const Preset> presets();

// Where the voice files live and how ffmpeg is started; tests root the folders and may replace
// the runner.
struct VoiceContext {
  platform::AppDirs dirs = platform::AppDirs::system();
  std::optional<fs::path> resource_dir;  // the resource folder installed beside the executable
  std::string ffmpeg = "ffmpeg";         // program path or bare name
  platform::ProcessRunner* runner = &platform::system_process_runner();
  // A conversion takes as long as the recording: it is stopped only when it stands still.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
  // The folders of `dirs`, the resource folder (the executable's folder when none) and the
  // ffmpeg helper.
  static VoiceContext with_dirs(platform::AppDirs dirs, std::optional<fs::path> resource_dir = std::nullopt);
};

// The preset's recording "voices/voice_<id>.wav" when it exists; nothing for an id that is not
// a plain file-name part (holds "/" or a NUL byte).
std::optional<fs::path> voices_dir(const std::optional<fs::path>& resource_dir, std::string_view id);
// "tts/clone.wav" of the app data folder when it exists.
std::optional<fs::path> clone_voice_paths(const platform::AppDirs& dirs);

// Command `tts_voices`: {presets, clone_ready, installed, multilingual}.
util::ordered_json tts_voices(const platform::AppDirs& dirs, const inference::models::ModelLocations& models);

// The recording a voice id synthesises with: the cloned voice for "clone", else the preset,
// else the first preset.
Result<fs::path> resolve_reference_voice(const VoiceContext& ctx, std::string_view voice_id);
// The recording as mono 24 kHz float samples, converted by ffmpeg through a temporary file of
// its own in "tts-cache" of the local data folder, removed afterwards.
Result<std::vector<float>> transcode_reference(const VoiceContext& ctx, const fs::path& source);

// The `req` argument of `tts_set_clone` ({"refAudioPath": text} or [text]): the path, or the
// argument error text.
Result<std::string> read_clone_request(const util::json& req);
// Command `tts_set_clone`: converts the sample to "tts/clone.wav"; on failure the previous
// cloned voice stays and no temporary file remains.
Status tts_set_clone(const VoiceContext& ctx, const std::string& ref_audio_path);

}  // namespace tolvane::tts
