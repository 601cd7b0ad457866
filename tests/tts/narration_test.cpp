// `tts_generate` through the dispatcher, end to end: the generated model sets, the espeak-ng
// preset recordings of the build and a cloned voice imported with `tts_set_clone`.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <future>
#include <thread>

#include "helpers/dispatch.hpp"
#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
#include "tts/engine.hpp"
#include "tts/speech_fixture.hpp"
#include "tts/synth.hpp"
#include "util/wav.hpp"

namespace tolvane::tts {
namespace {

using util::json;

// Samples the fixture decoder gives per token: at 24000 Hz a token lasts 0.04 s, so the lengths
// expected below are whole multiples of 960.
constexpr std::size_t kPerToken = 960;
// Turbo fixture: 4 reference tokens, n + 1 speech tokens for n text bytes, three 4299s.
double turbo_seconds(std::size_t text_bytes) { return double((4 + text_bytes + 1 + 3) * kPerToken) / 24000; }

// One app's folders, a resource folder with the preset voices and the command context.
struct NarrationEnv {
  // Has to stay the first member: cache_dir's initializer reads root.path(), and members are
  // initialised in declaration order.
  test::TempDir root;
  app::CommandContext ctx;
  fs::path cache_dir = root.path() / "local" / "tts-cache";
  NarrationEnv() {
    ctx.dirs = platform::AppDirs::rooted(root.path());
    ctx.resource_dir = fs::path(TOLVANE_BUILD_DIR);  // voices/voice_<id>.wav made by espeak-ng
  }
  // The catalogue is rebuilt after each copy from the files then under data/models, so a second
  // install covers both sets. A file deleted through the returned folder was still present when
  // the sizes were taken.
  fs::path install(const std::string& id) {
    fs::path dir = test::install_speech_set(root.path() / "data", id);
    ctx.model_catalogue = test::catalogue_sized_like(root.path() / "data" / "models");
    return dir;
  }
  // Wraps the request under "req", the argument name the command expects. A request may be an
  // object or a positional array.
  Result<json> generate(json req) { return test::dispatch_json("tts_generate", {{"req", std::move(req)}}, ctx); }
  // Names in tts-cache other than finished narrations.
  std::vector<std::string> leftovers() const {
    // With the error code overload a cache folder that does not exist gives an empty loop, not an
    // exception. Names starting with "ref_" count as leftovers even when they end in .wav.
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir, ec))
      if (e.path().extension() != ".wav" || e.path().filename().string().starts_with("ref_"))
        names.push_back(e.path().filename().string());
    return names;
  }
};

// NarrationEnv is kept apart from the gtest base so that a test can also create further
// environments of its own, as RefusalsLeaveNothingBehind does for each case.
struct Narration : ::testing::Test, NarrationEnv {};

TEST_F(Narration, EveryPresetAndTheClonedVoiceSpeak) {
  install(kTurboModelId);
  const fs::path sample = root.path() / "sample.wav";
  // The sample is 48 kHz stereo on purpose unlike the 24 kHz mono output checked below. ffmpeg
  // must be available to run this test.
  auto made = platform::run_process({{"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "sine=frequency=220:sample_rate=48000:duration=2", "-ac", "2", sample.string()}});
  ASSERT_TRUE(made.ok() && made->success());
  ASSERT_TRUE(test::dispatch_json("tts_set_clone", {{"req", {{"refAudioPath", sample.string()}}}}, ctx).ok());

  // Collects the output paths: two voices sharing a file would leave fewer than five entries.
  std::set<std::string> paths;
  for (const char* voice : {"aria", "liam", "sage", "nova", "clone"}) {
    auto r = generate({{"text", "Hello there."}, {"voiceId", voice}});
    ASSERT_TRUE(r.ok()) << voice << ": " << r.error();
    const fs::path out = (*r)["audio_path"].get<std::string>();
    EXPECT_EQ(out.parent_path(), cache_dir);
    EXPECT_DOUBLE_EQ((*r)["dur"].get<double>(), turbo_seconds(12));
    auto info = util::inspect_wav(out);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->format.channels, 1);
    EXPECT_EQ(info->format.sample_rate, 24000u);
    EXPECT_EQ(info->format.bits, 16);
    // "Hello there." has 12 bytes, hence 13 speech tokens: 4 + 13 + 3 = 20 tokens, 19200 frames or
    // 0.8 s.
    EXPECT_EQ(info->frames, (4 + 13 + 3) * kPerToken);
    paths.insert(out.string());
  }
  EXPECT_EQ(paths.size(), 5u);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(Narration, ARepeatIsServedFromTheCacheAndADamagedOneIsRemade) {
  install(kTurboModelId);
  const json req = {{"text", "Cached"}, {"voiceId", "aria"}, {"language", nullptr}};
  auto first = generate(req);
  ASSERT_TRUE(first.ok()) << first.error();
  // Read after the first narration, so that an unchanged value after the repeats shows they were
  // answered without a model.
  const auto ran = tts_session_run_time();
  // Three spellings of one request: a null language, a positional array without one, and "EN".
  // They match only if the language defaults to English and its case is ignored.
  for (const json& same : {req, json::array({"Cached", "aria"}), json{{"text", "Cached"}, {"voiceId", "aria"}, {"language", "EN"}}}) {
    auto again = generate(same);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(tts_session_run_time(), ran);  // no model ran

  // Another language is another narration, even on the English set.
  auto german = generate({{"text", "Cached"}, {"voiceId", "aria"}, {"language", "de"}});
  ASSERT_TRUE(german.ok());
  EXPECT_NE((*german)["audio_path"], (*first)["audio_path"]);

  const fs::path out = (*first)["audio_path"].get<std::string>();
  // The temporary stream closes at the end of this statement, so the damaged bytes are on disk
  // before the next request. The file still exists under its cached name, so existence alone must
  // not count as a hit.
  std::ofstream(out, std::ios::trunc) << "damaged";
  auto remade = generate(req);
  ASSERT_TRUE(remade.ok()) << remade.error();
  // Equality covers the path too: the new narration replaces the damaged file under the same name.
  EXPECT_EQ(*remade, *first);
  EXPECT_TRUE(util::inspect_wav(out).ok());
}

TEST_F(Narration, IdenticalRequestsAtOnceEachWriteTheirOwnFile) {
  install(kTurboModelId);
  std::vector<std::future<Result<json>>> calls;
  // std::launch::async gives every call a thread of its own. The futures wait in their
  // destructors, so even a failed assertion below cannot end the test while a call still uses the
  // fixture.
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return generate({{"text", "Together"}, {"voiceId", "sage"}}); }));
  std::set<std::string> paths;
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error();
    paths.insert((*r)["audio_path"].get<std::string>());
  }
  // Equal requests share one final path, so the calls compete for it. "Together" has 8 bytes: 4 +
  // 9 + 3 = 16 tokens, 15360 frames, which a mixed or cut file would miss.
  ASSERT_EQ(paths.size(), 1u);
  auto info = util::inspect_wav(*paths.begin());
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->frames, (4 + 9 + 3) * kPerToken);
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(Narration, NarrationTexts) {
  install(kTurboModelId);
  struct Case {
    std::string text;
    std::string language;
    std::string error;  // empty: generated
  };
  const std::vector<Case> cases = {
      {"", "en", ""},
      {"😀🎬🎉", "en", ""},
      {"Hello 世界, привет, 안녕, مرحبا", "en", ""},
      {"Any language", "xx", ""},  // the English set does not read the language
      {std::string(20000, 'a'), "en",
       "The narration text is too long for one clip (20000 tokens, at most 1024). Split it into shorter narrations."},
  };
  for (const auto& c : cases) {
    auto r = generate({{"text", c.text}, {"voiceId", "aria"}, {"language", c.language}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // size() counts bytes, not characters: the three emoji are 12 bytes and last 0.8 s, while
      // the empty text still gives 4 + 1 + 3 = 8 tokens, 0.32 s.
      EXPECT_DOUBLE_EQ((*r)["dur"].get<double>(), turbo_seconds(c.text.size()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

TEST_F(Narration, TheMultilingualSetChecksTheLanguage) {
  install(kTurboModelId);
  // With both sets installed the multilingual one is chosen. Turbo would accept "xx", as
  // NarrationTexts shows.
  install(kMultilingualModelId);
  // prepare_tts_text itself refuses upper-case codes, so this passes only if the command lowers
  // the case first. The length is 4 + 34 + 1 = 39 tokens, 1.56 s, without turbo's three 4299s.
  auto ok = generate({{"text", "明日"}, {"voiceId", "liam"}, {"language", "ZH"}});
  ASSERT_TRUE(ok.ok()) << ok.error();
  // "[zh]" and the spelled characters [cj_a][cj_b][cj_.] and [cj_a][cj_.]: 34 bytes.
  EXPECT_DOUBLE_EQ((*ok)["dur"].get<double>(), double((4 + 34 + 1) * kPerToken) / 24000);
  // "zh-cn" is refused although "zh" is known: a region suffix is not stripped.
  for (const char* language : {"xx", "zh-cn"}) {
    auto r = generate({{"text", "明日"}, {"voiceId", "liam"}, {"language", language}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Unsupported language '" + std::string(language) + "' for the multilingual voice model.");
  }
}

TEST_F(Narration, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(NarrationEnv&)> setup;
    json req;
    std::string error;
  };
  // The last case installs no model and still expects the argument error, so the request has to be
  // parsed before the model is looked up.
  const std::vector<Case> cases = {
      {"no model", [](NarrationEnv&) {}, {{"text", "a"}, {"voiceId", "aria"}}, kVoiceModelMissing},
      // A set with a file missing is not installed: it is not loaded at all.
      {"file missing",
       [](NarrationEnv& n) { fs::remove(n.install(kTurboModelId) / "embed_tokens_q4f16.onnx"); },
       {{"text", "a"}, {"voiceId", "aria"}},
       kVoiceModelMissing},
      {"no clone", [](NarrationEnv& n) { n.install(kTurboModelId); }, {{"text", "a"}, {"voiceId", "clone"}},
       "No cloned voice configured (import a voice sample in the voice picker first)."},
      {"no presets",
       [](NarrationEnv& n) {
         n.install(kTurboModelId);
         // This folder is never created, so no preset recording can be found.
         n.ctx.resource_dir = n.root.path() / "empty";
       },
       {{"text", "a"}, {"voiceId", "nova"}},
       "No usable reference voice (preset audio missing - reinstall the app or import a voice sample)."},
      {"bad request", [](NarrationEnv&) {}, {{"voiceId", "aria"}},
       "invalid args `req` for command `tts_generate`: missing field `text`"},
  };
  for (const auto& c : cases) {
    // A fresh environment per case keeps one case's installed set from hiding the next one's
    // refusal.
    NarrationEnv n;
    c.setup(n);
    auto r = n.generate(c.req);
    ASSERT_FALSE(r.ok()) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, n.root.path().string());
    EXPECT_EQ(r.error(), expected) << c.name;
    std::error_code ec;
    // Stricter than leftovers(): even a finished .wav fails here. A folder that was never created
    // passes.
    EXPECT_TRUE(!fs::exists(n.cache_dir, ec) || fs::is_empty(n.cache_dir, ec)) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::tts
