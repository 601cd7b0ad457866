/*
 * Finds the reference audio for a voice and imports a user's sample as the cloned voice.
 * read_clone_request takes the sample's path out of a request; tts_set_clone converts the file at
 * a path, measures it and installs it where clone_voice_paths looks, which serves both the voice
 * list and resolve_reference_voice. The import and transcode_reference share convert, each writing
 * to a temporary file of its own. Whether a clone exists is not remembered in memory but read from
 * disk on each call.
 */
#include "tts/clone.hpp"

#include <unistd.h>

#include <array>
#include <atomic>

#include "media/media.hpp"
#include "util/wav.hpp"

namespace tolvane::tts {
namespace {

// The id is also part of the file name (voice_aria.wav), and the first entry is the fallback of
// resolve_reference_voice, so the order matters.
constexpr std::array<Preset, 4> kPresets = {{
    {"aria", "Aria", "f"},
    {"liam", "Liam", "m"},
    {"sage", "Sage", "f"},
    {"nova", "Nova", "m"},
}};

constexpr std::uint64_t kMinCloneFrames = kSampleRate;  // one second
constexpr const char* kTooShort = "The voice sample is too short. Use at least 1 second of speech.";
// Every narration feeds the whole cloned voice to the speech encoder: hours of audio would take
// gigabytes there. The import converts a little more than the limit, enough to tell.
constexpr int kMaxCloneSeconds = 300;
constexpr const char* kTooLong = "The voice sample is too long. Use at most 5 minutes of speech.";

// Together with the process id, these counters keep temporary names apart across threads and
// processes, so parallel runs do not overwrite each other's files.
std::atomic<std::uint64_t> clone_counter{0};
std::atomic<std::uint64_t> reference_counter{0};

// Errors are dropped because the callers already have their own result to report; a file that does
// not exist is not an error.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// ffmpeg's conversion of `source` to mono 16-bit 24 kHz WAV at `out`, file protocol only.
// With `max_seconds`, no more than that much of the source is converted. A run its limit
// stopped says so in its error text, naming ffmpeg and the source.
Result<platform::ProcessOutput> convert(const VoiceContext& ctx, const fs::path& source, const fs::path& out,
                                        std::optional<int> max_seconds = std::nullopt) {
  platform::ProcessOptions o;
  o.argv = {ctx.ffmpeg, "-v", "error", "-y", "-protocol_whitelist", "file", "-i", media::ffmpeg_input(source),
            "-ac", "1", "-ar", "24000", "-c:a", "pcm_s16le"};
  // Placed after -i, -t limits the output: writing stops once that many seconds are converted.
  if (max_seconds) o.argv.insert(o.argv.end(), {"-t", std::to_string(*max_seconds)});
  o.argv.push_back(media::ffmpeg_input(out));
  o.stall_limit = ctx.stall_limit;
  auto run = ctx.runner->run(o);
  // A stopped run is still a value and not an error, so callers must look at success() and
  // timed_out as well.
  if (run && run->timed_out) run->err = platform::timed_out_text(o, media::lossy_utf8(source.native()));
  return run;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::span<const Preset> presets() { return kPresets; }

VoiceContext VoiceContext::with_dirs(platform::AppDirs dirs, std::optional<fs::path> resource_dir) {
  VoiceContext c;
  c.dirs = std::move(dirs);
  c.resource_dir = resource_dir ? std::move(resource_dir) : std::optional<fs::path>(platform::executable_dir());
  c.ffmpeg = inference::models::sidecar_command("ffmpeg").argv.at(0);
  return c;
}

std::optional<fs::path> voices_dir(const std::optional<fs::path>& resource_dir, std::string_view id) {
  if (!resource_dir) return std::nullopt;
  // A slash would let the id name a file in another folder, and a NUL would cut the path short at
  // the system call.
  if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p = *resource_dir / "voices" / ("voice_" + std::string(id) + ".wav");
  if (!present(p)) return std::nullopt;
  return p;
}

std::optional<fs::path> clone_voice_paths(const platform::AppDirs& dirs) {
  auto data = dirs.app_data();
  if (!data) return std::nullopt;
  fs::path p = *data / "tts" / "clone.wav";
  if (!present(p)) return std::nullopt;
  return p;
}

util::ordered_json tts_voices(const platform::AppDirs& dirs, const inference::models::ModelLocations& models) {
  const bool multilingual = inference::models::model_files_installed(models, "chatterbox-multilingual");
  const bool turbo = inference::models::model_files_installed(models, "chatterbox-turbo");
  util::ordered_json list = util::ordered_json::array();
  for (const auto& p : kPresets) {
    util::ordered_json o;
    o["id"] = p.id;
    o["name"] = p.name;
    o["gender"] = p.gender;
    list.push_back(std::move(o));
  }
  util::ordered_json reply;
  reply["presets"] = std::move(list);
  reply["clone_ready"] = clone_voice_paths(dirs).has_value();
  reply["installed"] = multilingual || turbo;
  reply["multilingual"] = multilingual;
  return reply;
}

Result<fs::path> resolve_reference_voice(const VoiceContext& ctx, std::string_view voice_id) {
  // A missing clone is an error, while any other id without a file falls back to the first preset.
  if (voice_id == "clone") {
    if (auto p = clone_voice_paths(ctx.dirs)) return *p;
    return fail("No cloned voice configured (import a voice sample in the voice picker first).");
  }
  if (auto p = voices_dir(ctx.resource_dir, voice_id)) return *p;
  if (auto p = voices_dir(ctx.resource_dir, kPresets[0].id)) return *p;
  return fail("No usable reference voice (preset audio missing - reinstall the app or import a voice sample).");
}

Result<std::vector<float>> transcode_reference(const VoiceContext& ctx, const fs::path& source) {
  TOLVANE_TRY_ASSIGN(auto local, ctx.dirs.local_data());
  const fs::path cache = local / "tts-cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return fail(ec.message());
  const fs::path tmp = cache / ("ref_" + std::to_string(::getpid()) + "_" +
                                std::to_string(reference_counter.fetch_add(1)) + ".wav");
  // No time limit is passed, so the whole source is converted and then loaded; the five-minute
  // limit applies only to imported clones.
  auto run = convert(ctx, source, tmp);
  if (!run) return fail("ffmpeg 启动失败（确认已安装 ffmpeg）：" + run.error());
  if (!run->success() || !present(tmp)) {
    remove_quietly(tmp);  // a partial conversion is never left behind
    return fail(run->timed_out ? "参考音转码失败：" + run->err : std::string("参考音转码失败"));
  }
  auto samples = util::read_wav_samples(tmp);
  // The samples are already in memory, and a read error also waits in the result until the file is
  // gone.
  remove_quietly(tmp);
  return samples;
}

// Both {"refAudioPath": "/a.wav"} and ["/a.wav"] give /a.wav, while an empty array fails with
// "invalid length 0". Other fields of the object are ignored.
Result<std::string> read_clone_request(const util::json& req) {
  const std::string prefix = "invalid args `req` for command `tts_set_clone`: ";
  const util::json* value = nullptr;
  if (req.is_object()) {
    auto it = req.find("refAudioPath");
    if (it == req.end()) return fail(prefix + "missing field `refAudioPath`");
    value = &*it;
  } else if (req.is_array()) {
    if (req.size() != 1)
      return fail(prefix + "invalid length " + std::to_string(req.size()) +
                  ", expected struct TtsCloneRequest with 1 element");
    value = &req[0];
  } else {
    return fail(prefix + "invalid type: " + util::describe_json_value(req) + ", expected struct TtsCloneRequest");
  }
  if (!value->is_string())
    return fail(prefix + "invalid type: " + util::describe_json_value(*value) + ", expected a string");
  return value->get<std::string>();
}

Status tts_set_clone(const VoiceContext& ctx, const std::string& ref_audio_path) {
  const std::string not_found = "Voice sample not found: " + ref_audio_path;
  // Must come before the path is used: the system would stop at the NUL and check a different,
  // shorter path.
  if (ref_audio_path.find('\0') != std::string::npos) return fail(not_found);
  const fs::path source(ref_audio_path);
  std::error_code ec;
  const auto st = fs::status(source, ec);
  if (ec || !fs::exists(st)) return fail(not_found);

  TOLVANE_TRY_ASSIGN(auto data, ctx.dirs.app_data());
  const fs::path dir = data / "tts";
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  const fs::path final_path = dir / "clone.wav";
  // Lies in the target folder so that the final rename stays within one file system. The name
  // still ends in .wav because ffmpeg picks the output format by extension.
  const fs::path tmp = dir / ("clone." + std::to_string(::getpid()) + "." +
                              std::to_string(clone_counter.fetch_add(1)) + ".part.wav");

  // One second over the limit is enough to tell: an hour-long file comes out as 301 seconds and is
  // refused below, while a result of exactly 300 passes.
  auto run = convert(ctx, source, tmp, kMaxCloneSeconds + 1);
  if (!run) {
    remove_quietly(tmp);
    return fail("Could not start ffmpeg: " + run.error());
  }
  if (!run->success()) {
    remove_quietly(tmp);
    // A stopped conversion says nothing of the sample.
    if (run->timed_out) return fail("Could not convert the voice sample: " + run->err);
    return fail("Could not read the voice sample. Please choose a valid audio file.");
  }
  // The header tells the sample count; a long sample is not loaded into memory to count it.
  auto info = util::inspect_wav(tmp);
  if (!info) {
    remove_quietly(tmp);
    return fail("Could not process the voice sample: " + info.error());
  }
  if (info->frames == 0) {
    remove_quietly(tmp);
    return fail("The voice sample contains no audio.");
  }
  if (info->frames < kMinCloneFrames) {
    remove_quietly(tmp);
    return fail(kTooShort);
  }
  if (info->frames > std::uint64_t(kMaxCloneSeconds) * kSampleRate) {
    remove_quietly(tmp);
    return fail(kTooLong);
  }
  // Reached only after every check has passed. The rename replaces an earlier clone in one step,
  // so a reader finds either the old file or the new one, and a failed import leaves the old one
  // in place.
  fs::rename(tmp, final_path, ec);
  if (ec) {
    remove_quietly(tmp);
    return fail(ec.message());
  }
  return {};
}

}  // namespace tolvane::tts
