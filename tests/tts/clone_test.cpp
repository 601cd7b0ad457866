/*
 * Exercises voice samples from import to use, with a real ffmpeg that must be installed. Generated
 * recordings go through tts_set_clone, and the tests inspect the stored clone.wav, the exact error
 * texts and the folder contents afterwards. The fixture roots the application folders in a
 * temporary directory and puts a recording runner between the code and ffmpeg, so command lines
 * can be counted and examined. Later tests cover the choice of reference voice, its transcoding,
 * the built presets and the same operations called as commands.
 */
#include "tts/clone.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "helpers/temp_dir.hpp"
#include "app/commands.hpp"
#include "util/wav.hpp"
#include "helpers/dispatch.hpp"

namespace tolvane::tts {
namespace {

using util::json;

// Reads raw bytes for comparison. A file that cannot be opened gives an empty string, so a deleted
// clone would differ from the saved copy.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes a test recording with ffmpeg from lavfi sources ("-f lavfi -i <src>" pairs).
void make_media(const fs::path& out, std::vector<std::string> inputs, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  // ffmpeg applies options to the file that follows them. The extra arguments come after the
  // inputs and before the output path, so they act on the output.
  for (auto& i : inputs) argv.insert(argv.end(), {"-f", "lavfi", "-i", i});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(out.string());
  // This bypasses the fixture's runner, so making test media does not add to its recorded calls.
  auto r = platform::run_process({argv});
  // A failed ASSERT leaves only this helper. The calling test carries on and fails again where it
  // needs the file.
  ASSERT_TRUE(r.ok() && r->success()) << out << (r.ok() ? r->err : r.error());
}

std::string sine(double seconds, int rate) {
  return "sine=frequency=300:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds);
}

// Passes runs on to the real runner and records their argument vectors.
struct RecordingRunner : platform::ProcessRunner {
  std::vector<std::vector<std::string>> calls;
  // The arguments are stored before the process starts, so an attempt that fails to start is
  // recorded too.
  Result<platform::ProcessOutput> run(const platform::ProcessOptions& o) override {
    calls.push_back(o.argv);
    return platform::system_process_runner().run(o);
  }
};

// The member order matters: media is built from root, so root must be declared first. The context
// holds a plain pointer to runner, which lives as long as the fixture.
struct Voices : ::testing::Test {
  test::TempDir root;
  RecordingRunner runner;
  VoiceContext ctx;
  fs::path media = root.path() / "media";
  // Only the media folder is made here. The voices folder under res is left out, so a test can
  // begin without presets and create those it needs.
  Voices() {
    ctx.dirs = platform::AppDirs::rooted(root.path());
    ctx.resource_dir = root.path() / "res";
    ctx.runner = &runner;
    fs::create_directories(media);
  }
  fs::path tts_dir() const { return root.path() / "data" / "tts"; }
  // The error_code overload turns a missing folder into an empty listing instead of an exception.
  // The clone itself is skipped because it is meant to stay.
  std::vector<std::string> leftovers(const fs::path& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().filename() != "clone.wav") names.push_back(e.path().filename().string());
    return names;
  }
};

using Clone = Voices;

TEST_F(Clone, AcceptedSamplesBecomeMono24kSixteenBit) {
  struct Case {
    std::string name;
    std::vector<std::string> inputs, extra;
    // Expected length at 24 kHz, whatever the input rate: 3 s give 3 * 24000 = 72000 frames.
    std::uint64_t frames;
    std::uint64_t slack = 0;  // container padding of the video
  };
  // The cases include the shortest accepted length, exactly one second, and a silent recording,
  // which counts as audio. The video may run over by 480 frames, or 20 ms.
  const std::vector<Case> cases = {
      {"stereo48k.wav", {sine(3, 48000)}, {"-ac", "2"}, 72000},
      {"exactly1s.wav", {sine(1, 48000)}, {}, 24000},
      {"phone8k.wav", {sine(3, 8000)}, {"-ac", "2"}, 72000},
      {"silent.wav", {"anullsrc=r=22050:cl=mono"}, {"-t", "2"}, 48000},
      {"clip.mkv", {"testsrc=size=64x48:rate=5:duration=2", sine(2, 44100)}, {"-c:v", "mjpeg"}, 48000, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_media(media / c.name, c.inputs, c.extra);
    // Each import replaces the clone left by the case before it.
    ASSERT_TRUE(tts_set_clone(ctx, (media / c.name).string()).ok());
    auto stored = clone_voice_paths(ctx.dirs);
    ASSERT_TRUE(stored);
    auto info = util::inspect_wav(*stored);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->format.channels, 1);
    EXPECT_EQ(info->format.sample_rate, 24000u);
    EXPECT_EQ(info->format.bits, 16);
    EXPECT_GE(info->frames, c.frames);
    EXPECT_LE(info->frames, c.frames + c.slack);
    EXPECT_TRUE(leftovers(tts_dir()).empty());
  }
  // The conversion reads and writes through the file protocol only.
  const auto& argv = runner.calls.back();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "-protocol_whitelist"), argv.end());
  // The last call belongs to the last case, clip.mkv. The argument after "-i" must carry the
  // "file:" prefix, so a path is not taken for another protocol.
  EXPECT_EQ(argv[std::find(argv.begin(), argv.end(), "-i") - argv.begin() + 1], "file:" + (media / "clip.mkv").string());
}

TEST_F(Clone, RefusedSamplesKeepThePreviousVoiceAndLeaveNoTemporaryFile) {
  make_media(media / "good.wav", {sine(2, 24000)});
  ASSERT_TRUE(tts_set_clone(ctx, (media / "good.wav").string()).ok());
  // Every refused sample below is compared with these bytes, so a failed import may not even
  // rewrite the stored voice.
  const std::string before = slurp(tts_dir() / "clone.wav");

  make_media(media / "short.wav", {sine(0.2, 44100)});
  make_media(media / "almost.wav", {sine(0.9, 24000)});
  // A readable video without an audio track gets the same message as a file that is no media at
  // all.
  make_media(media / "mute.mkv", {"testsrc=size=64x48:rate=5:duration=1"}, {"-c:v", "mjpeg"});
  // Two hours of an 8 kHz recording: only a little more than the limit is converted.
  make_media(media / "hours.flac", {"anullsrc=r=8000:cl=mono"}, {"-t", "7200"});
  // A valid WAV header with no samples has its own message, apart from both "too short" and
  // "unreadable".
  ASSERT_TRUE(util::write_wav_mono16(media / "empty.wav", {}, 24000).ok());
  std::ofstream(media / "notes.wav") << "not audio at all, only words\n";
  const std::string unreadable = "Could not read the voice sample. Please choose a valid audio file.";
  const std::string too_short = "The voice sample is too short. Use at least 1 second of speech.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"short.wav", too_short},
      {"almost.wav", too_short},
      {"empty.wav", "The voice sample contains no audio."},
      {"notes.wav", unreadable},
      {"mute.mkv", unreadable},
      {"hours.flac", "The voice sample is too long. Use at most 5 minutes of speech."},
  };
  for (const auto& [name, text] : cases) {
    auto st = tts_set_clone(ctx, (media / name).string());
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error(), text) << name;
    EXPECT_EQ(slurp(tts_dir() / "clone.wav"), before) << name;
    EXPECT_TRUE(leftovers(tts_dir()).empty()) << name;
  }

  const std::size_t runs = runner.calls.size();
  const std::string missing = (media / "nothing here.wav").string();
  EXPECT_EQ(tts_set_clone(ctx, missing).error(), "Voice sample not found: " + missing);
  // The length 10 keeps the zero byte and the "x" after "good.wav" in the path. Only the start of
  // the message is compared: rfind with position 0 finds the text there or not at all.
  EXPECT_EQ(tts_set_clone(ctx, std::string("good.wav\0x", 10)).error().rfind("Voice sample not found: ", 0), 0u);
  EXPECT_EQ(runner.calls.size(), runs);  // ffmpeg is not started for a missing sample

  // A program that cannot be started is reported differently from one that runs and rejects the
  // sample, and the stored voice has to survive this as well.
  ctx.ffmpeg = (root.path() / "no-ffmpeg").string();
  auto st = tts_set_clone(ctx, (media / "good.wav").string());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Could not start ffmpeg: ", 0), 0u) << st.error();
  EXPECT_EQ(slurp(tts_dir() / "clone.wav"), before);
}

TEST_F(Voices, ReferenceVoiceFallsBackToTheFirstPresetButNeverForTheClone) {
  const fs::path voices = *ctx.resource_dir / "voices";
  // No preset file exists yet, so there is nothing to fall back to, even for a known id.
  EXPECT_EQ(resolve_reference_voice(ctx, "aria").error(),
            "No usable reference voice (preset audio missing - reinstall the app or import a voice sample).");
  fs::create_directories(voices);
  make_media(voices / "voice_aria.wav", {sine(1, 24000)});
  make_media(voices / "voice_sage.wav", {sine(1, 24000)});
  // Only aria and sage have files. A preset without its file (nova), an id in other case, an
  // unknown or empty id, and one shaped like a path all end at the first preset, so an id is not
  // joined into a path unchecked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sage", "voice_sage.wav"}, {"nova", "voice_aria.wav"}, {"Sage", "voice_aria.wav"},
      {"unknown", "voice_aria.wav"}, {"../voices/voice_sage", "voice_aria.wav"}, {"", "voice_aria.wav"},
  };
  for (const auto& [id, file] : cases) {
    auto p = resolve_reference_voice(ctx, id);
    ASSERT_TRUE(p.ok()) << id;
    EXPECT_EQ(p->filename(), file) << id;
  }
  EXPECT_FALSE(voices_dir(ctx.resource_dir, "liam"));
  // Falling back here would speak in a preset voice where the user chose their own, so a missing
  // clone is an error.
  EXPECT_EQ(resolve_reference_voice(ctx, "clone").error(),
            "No cloned voice configured (import a voice sample in the voice picker first).");
}

TEST_F(Voices, TranscodeUsesItsOwnTemporaryFilesAndRemovesThem) {
  make_media(media / "ref.wav", {sine(1.5, 44100)}, {"-ac", "2"});
  for (int i = 0; i < 2; ++i) {
    auto s = transcode_reference(ctx, media / "ref.wav");
    ASSERT_TRUE(s.ok()) << s.error();
    // 1.5 s at 24000 Hz give 36000 samples. The stereo input must have been mixed to one channel,
    // or there would be twice as many.
    EXPECT_EQ(s->size(), 36000u);
    for (float v : *s) ASSERT_TRUE(v >= -1.0f && v < 1.0f);
  }
  // The same reference is converted again on the second call, so the samples are not cached
  // between calls.
  ASSERT_EQ(runner.calls.size(), 2u);
  // The last argument is the output path. It must differ between runs and contain the process id,
  // which keeps calls and processes from overwriting each other's files.
  const std::string a = runner.calls[0].back(), b = runner.calls[1].back();
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("/tts-cache/ref_" + std::to_string(::getpid()) + "_"), std::string::npos) << a;
  const fs::path cache = root.path() / "local" / "tts-cache";
  EXPECT_TRUE(leftovers(cache).empty());

  std::ofstream(media / "junk.wav") << "junk";
  EXPECT_EQ(transcode_reference(ctx, media / "junk.wav").error(), "参考音转码失败");
  // The temporary file must be gone after a failed conversion too.
  EXPECT_TRUE(leftovers(cache).empty());
  ctx.ffmpeg = (root.path() / "no-ffmpeg").string();
  EXPECT_EQ(transcode_reference(ctx, media / "ref.wav").error().rfind("ffmpeg 启动失败（确认已安装 ffmpeg）：", 0), 0u);
}

TEST(PresetVoices, BuiltBesideTheExecutableInFourDifferentVoices) {
  // Unlike the other tests, this one reads the voices the build produced, so they must exist
  // before it runs.
  const fs::path res = TOLVANE_BUILD_DIR;
  std::vector<std::vector<float>> all;
  for (const auto& p : presets()) {
    auto path = voices_dir(res, p.id);
    ASSERT_TRUE(path) << p.id;
    auto info = util::inspect_wav(*path);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->format.channels, 1);
    EXPECT_EQ(info->format.sample_rate, 24000u);
    EXPECT_EQ(info->format.bits, 16);
    // Five seconds, or 120000 frames, is the least a preset may have.
    EXPECT_GE(info->frames, 5u * 24000u) << p.id;
    all.push_back(*util::read_wav_samples(*path));
  }
  // Every pair is compared once, so one recording copied under two ids fails.
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]);
}

// Through the dispatcher, with the folders rooted in a temporary folder.
Result<std::string> call(const app::CommandContext& ctx, const std::string& name, json payload) {
  // An empty answer means that no command has this name. It becomes a failed result, so callers
  // handle one type.
  auto answer = test::dispatch(name, std::move(payload), ctx);
  EXPECT_TRUE(answer) << name << " not handled";
  return answer ? std::move(*answer) : Result<std::string>(fail("not handled: " + name));
}

TEST_F(Voices, CommandsListVoicesAndImportAClone) {
  app::CommandContext c{nullptr, ctx.dirs};
  // The answers are compared as exact text, so the order of presets and keys is part of what is
  // checked.
  const std::string presets_json =
      R"({"presets":[{"id":"aria","name":"Aria","gender":"f"},{"id":"liam","name":"Liam","gender":"m"},)"
      R"({"id":"sage","name":"Sage","gender":"f"},{"id":"nova","name":"Nova","gender":"m"}],)";
  EXPECT_EQ(call(c, "tts_voices", json::object()).value(),
            presets_json + R"("clone_ready":false,"installed":false,"multilingual":false})");

  // Catalogue files of the turbo set (sparse, at their catalogue sizes).
  const auto* turbo = inference::models::find_model("chatterbox-turbo");
  ASSERT_NE(turbo, nullptr);
  const fs::path dir = root.path() / "data" / "models" / "chatterbox-turbo";
  fs::create_directories(dir);
  for (const auto& f : turbo->files) {
    std::ofstream(dir / f.name).close();
    fs::resize_file(dir / f.name, f.size);
  }
  make_media(media / "me.wav", {sine(2, 16000)});
  // The request may be an array with its fields by position. The object form further down works as
  // well and ignores the unknown key "x".
  EXPECT_EQ(call(c, "tts_set_clone", {{"req", json::array({(media / "me.wav").string()})}}).value(), "null");
  EXPECT_EQ(call(c, "tts_voices", json::object()).value(),
            presets_json + R"("clone_ready":true,"installed":true,"multilingual":false})");
  // clone_ready follows the file on disk at each call, so removing the clone is noticed without a
  // restart.
  fs::remove(tts_dir() / "clone.wav");
  EXPECT_NE(call(c, "tts_voices", json::object()).value().find(R"("clone_ready":false)"), std::string::npos);
  EXPECT_EQ(call(c, "tts_set_clone", {{"req", {{"refAudioPath", (media / "me.wav").string()}, {"x", 1}}}}).value(), "null");

  const std::string prefix = "invalid args `req` for command `tts_set_clone`: ";
  const std::vector<std::pair<json, std::string>> bad = {
      {json::object(), "invalid args `req` for command `tts_set_clone`: command tts_set_clone missing required key req"},
      {{{"req", json::object()}}, prefix + "missing field `refAudioPath`"},
      {{{"req", json::array()}}, prefix + "invalid length 0, expected struct TtsCloneRequest with 1 element"},
      {{{"req", 5}}, prefix + "invalid type: integer `5`, expected struct TtsCloneRequest"},
      {{{"req", {{"refAudioPath", 1}}}}, prefix + "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [payload, text] : bad) EXPECT_EQ(call(c, "tts_set_clone", payload).error(), text) << payload;
  // This request is well formed, so the error comes from the import itself and lacks the "invalid
  // args" prefix.
  EXPECT_EQ(call(c, "tts_set_clone", {{"req", {{"refAudioPath", "/nope.wav"}}}}).error(),
            "Voice sample not found: /nope.wav");
}

}  // namespace
}  // namespace tolvane::tts
