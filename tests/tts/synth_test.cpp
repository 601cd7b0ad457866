#include "tts/synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "helpers/temp_dir.hpp"
#include "tts/speech_fixture.hpp"

namespace tolvane::tts {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The fixture sets: four conditioning frames, the reference tokens 11, 22, 33, 44, 960 samples
// per decoded token, one text token per UTF-8 byte.
constexpr std::size_t kFrames = 4;
constexpr std::size_t kPerToken = 960;
const std::vector<std::int64_t> kAudioTokens = {11, 22, 33, 44};

TEST(SpeechTokens, RepetitionPenaltyCountsEveryEntry) {
  std::vector<float> row = {2.4f, -1.0f, 3.0f, 0.0f};
  // Token 0 three times, 1 once, the start token and an id beyond the row skipped.
  apply_repetition_penalty(row, std::vector<std::int64_t>{kSpeechStartToken, 0, 1, 0, 0, 99, -3});
  EXPECT_FLOAT_EQ(row[0], 2.4f / 1.2f / 1.2f / 1.2f);
  EXPECT_FLOAT_EQ(row[1], -1.2f);
  EXPECT_EQ(row[2], 3.0f);
  EXPECT_EQ(row[3], 0.0f);
}

TEST(SpeechTokens, GreedyChoice) {
  struct Case {
    std::vector<float> row;
    std::int64_t token;
  };
  const std::vector<Case> cases = {
      {{0.1f, 0.5f, 0.5f, 0.2f}, 1},  // ties go to the lowest id
      {{kNaN, 0.3f, kNaN}, 1},
      {{-kInf, -kInf}, 0},
      {{kNaN, kNaN}, 0},
      {{}, 0},
      {{-5.0f, -kInf, -4.0f}, 2},
      {{-kInf, kInf, kInf}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(greedy_token(c.row), c.token) << ::testing::PrintToString(c.row);
}

TEST(SpeechTokens, MultilingualIdsAndPositions) {
  EXPECT_EQ(remap_text_ids({2351, 2352, 4000, 6560, 6561, 0}), (std::vector<std::int64_t>{2351, 1, 1, 1, 6561, 0}));
  EXPECT_EQ(text_position_ids(std::vector<std::int64_t>{5, 7, 9, 6561}), (std::vector<std::int64_t>{-1, 0, 1, 0}));
  EXPECT_TRUE(text_position_ids(std::vector<std::int64_t>{}).empty());
}

// A set installed in a temporary app data folder and loaded by a cache of its own.
struct Speech : ::testing::Test {
  test::TempDir root;
  fs::path data = root.path() / "data";
  TtsEngineCache cache;
  std::vector<float> reference = std::vector<float>(24000, 0.1f);

  // The set with `file` replaced by `variant`, loaded by a fresh cache: the cache would keep an
  // engine of the same folder.
  std::shared_ptr<TtsEngine> load(const std::string& id, const std::string& file = {}, const std::string& variant = {}) {
    const auto dir = test::install_speech_set(data, id);
    if (!file.empty()) test::replace_speech_model(dir, file, variant);
    TtsEngineCache fresh;
    auto e = (file.empty() ? cache : fresh).load(test::speech_locations(data));
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : nullptr;
  }
};

std::vector<std::int64_t> countdown(std::int64_t from) {
  std::vector<std::int64_t> out;
  for (std::int64_t t = from; t >= 0; --t) out.push_back(t);
  return out;
}

TEST_F(Speech, TurboLoopFeedsMaskPositionsAndCachesThatFit) {
  auto e = load(kTurboModelId);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->multilingual);
  // The fixture model counts down from the text length and stops after 0; a mask, position ids
  // or caches that do not fit the fed positions would shift its choices by thousands.
  for (const std::string text : {"Hello", "", "Grüße 👋"}) {
    auto s = synthesize_speech(*e, text, reference);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->speech_tokens, countdown(static_cast<std::int64_t>(text.size()))) << text;
    EXPECT_EQ(s->audio_tokens, kAudioTokens);
    EXPECT_EQ(s->speaker_features.size(), 2400u);
    ASSERT_EQ(s->speaker_embeddings.size(), 192u);
    EXPECT_FLOAT_EQ(s->speaker_embeddings[0], 1.0f);  // the whole reference reached the encoder
  }
  // The task decodes the reference's tokens, the speech tokens and three 4299s.
  auto wave = tts_synthesis_task(e, "Hi", reference, false);
  ASSERT_TRUE(wave.ok()) << wave.error();
  ASSERT_EQ(wave->size(), (kFrames + 3 + 3) * kPerToken);
  EXPECT_FLOAT_EQ((*wave)[0], 0.5f * std::sin(11.0f));
  EXPECT_FLOAT_EQ((*wave)[4 * kPerToken], 0.5f * std::sin(2.0f));
  EXPECT_FLOAT_EQ(wave->back(), 0.5f * std::sin(4299.0f));
}

TEST_F(Speech, TurboStopRules) {
  {
    auto e = load(kTurboModelId, "language_model_q4f16.onnx", "turbo_lm_stop.onnx");
    ASSERT_TRUE(e);
    auto s = synthesize_speech(*e, "Hello", reference);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(s->speech_tokens.empty());
    auto wave = tts_synthesis_task(e, "Hello", reference, false);
    ASSERT_TRUE(wave.ok()) << wave.error();
    EXPECT_EQ(wave->size(), (kFrames + 3) * kPerToken);
  }
  // A model that never stops chooses the mask length: 1024 steps, the mask growing by one.
  auto e = load(kTurboModelId, "language_model_q4f16.onnx", "turbo_lm_endless.onnx");
  ASSERT_TRUE(e);
  auto s = synthesize_speech(*e, "abc", reference);
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->speech_tokens.size(), 1024u);
  for (std::size_t k = 0; k < 1024; ++k) ASSERT_EQ(s->speech_tokens[k], std::int64_t(kFrames + 3 + k)) << k;
}

TEST_F(Speech, MultilingualLoopAndDecoderTokens) {
  auto e = load(kMultilingualModelId);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->multilingual);
  ASSERT_TRUE(e->cangjie);
  auto wave = synthesize_speech_ml(*e, "[en]Hi", reference);
  ASSERT_TRUE(wave.ok()) << wave.error();
  // Reference tokens, then the six generated ones without the stop token.
  ASSERT_EQ(wave->size(), (kFrames + 7) * kPerToken);
  EXPECT_FLOAT_EQ((*wave)[4 * kPerToken], 0.5f * std::sin(6.0f));
  EXPECT_FLOAT_EQ(wave->back(), 0.0f);  // token 0

  auto endless = load(kMultilingualModelId, "language_model_q4f16.onnx", "ml_lm_endless.onnx");
  ASSERT_TRUE(endless);
  auto w = tts_synthesis_task(endless, "[en]x", reference, true);
  ASSERT_TRUE(w.ok()) << w.error();
  // The last of the 1024 tokens is dropped like a stop token.
  EXPECT_EQ(w->size(), (kFrames + 1023) * kPerToken);
}

TEST_F(Speech, FaultyModelsAndInputsEndWithAText) {
  struct Case {
    std::string id, file, variant, text, error;
  };
  const std::vector<Case> cases = {
      {kTurboModelId, "language_model_q4f16.onnx", "turbo_lm_no_logits.onnx", "Hi",
       "the language_model model has no output named \"logits\""},
      {kTurboModelId, "speech_encoder_q4f16.onnx", "encoder_wide.onnx", "Hi",
       "the speech encoder's conditioning width 9 differs from the text embedding width 8"},
      {kTurboModelId, "speech_encoder_q4f16.onnx", "encoder_odd_features.onnx", "Hi",
       "the speaker features hold 2401 values, not whole frames of 80"},
      {kTurboModelId, "conditional_decoder_q4f16.onnx", "decoder_no_waveform.onnx", "Hi",
       "the conditional_decoder model has no output named \"waveform\""},
      {kMultilingualModelId, "conditional_decoder.onnx", "decoder_no_waveform.onnx", "[en]Hi",
       "the conditional_decoder model has no output named \"waveform\""},
      {kTurboModelId, "", "", std::string(1025, 'a'),
       "The narration text is too long for one clip (1025 tokens, at most 1024). Split it into shorter narrations."},
  };
  for (const auto& c : cases) {
    test::TempDir fresh;
    const fs::path d = fresh.path() / "data";
    const auto dir = test::install_speech_set(d, c.id);
    if (!c.file.empty()) test::replace_speech_model(dir, c.file, c.variant);
    TtsEngineCache own;
    auto e = own.load(test::speech_locations(d));
    ASSERT_TRUE(e.ok()) << e.error();
    auto r = tts_synthesis_task(*e, c.text, reference, (*e)->multilingual);
    ASSERT_FALSE(r.ok()) << c.variant;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Speech, DecoderFailureReleasesItsLock) {
  auto e = load(kTurboModelId);
  ASSERT_TRUE(e);
  // 191 speaker-embedding values do not fit the decoder's [1, 192]: the runtime's own text.
  auto bad = decode_speech(*e, {1, 2}, std::vector<float>(191), std::vector<float>(2400));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("speaker_embeddings"), std::string::npos) << bad.error();
  auto good = decode_speech(*e, {1, 2}, std::vector<float>(192), std::vector<float>(2400));
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->size(), 2 * kPerToken);
}

TEST_F(Speech, EngineChoiceAndCache) {
  // Nothing installed; then the multilingual set without its Cangjie table counts as absent.
  EXPECT_EQ(cache.load(test::speech_locations(data)).error(), kVoiceModelMissing);
  const auto ml_dir = test::install_speech_set(data, kMultilingualModelId);
  fs::remove(ml_dir / "Cangjie5_TC.json");
  EXPECT_EQ(cache.load(test::speech_locations(data)).error(), kVoiceModelMissing);

  auto turbo = load(kTurboModelId);
  ASSERT_TRUE(turbo);
  EXPECT_FALSE(turbo->multilingual);
  auto again = cache.load(test::speech_locations(data));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), turbo.get());  // loaded once

  // A multilingual set whose table is not an array fails to load and the cache keeps turbo.
  test::install_speech_set(data, kMultilingualModelId);
  std::ofstream(ml_dir / "Cangjie5_TC.json", std::ios::trunc) << "{\"a\": 1}";
  auto refused = cache.load(test::speech_locations(data));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "invalid type: map, expected a sequence");
  fs::remove_all(ml_dir);
  auto kept = cache.load(test::speech_locations(data));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->get(), turbo.get());

  // The complete multilingual set wins over turbo.
  auto ml = load(kMultilingualModelId);
  ASSERT_TRUE(ml);
  EXPECT_TRUE(ml->multilingual);
  EXPECT_EQ(ml->model_dir, ml_dir);

  // Once it is removed, turbo is loaded anew; the replaced engine still serves its holder.
  fs::remove_all(ml_dir);
  auto back = cache.load(test::speech_locations(data));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE((*back)->multilingual);
  EXPECT_NE(back->get(), turbo.get());
  EXPECT_TRUE(synthesize_speech_ml(*ml, "[en]a", reference).ok());
}

TEST_F(Speech, BrokenModelFoldersFailToLoad) {
  struct Case {
    std::string file;  // removed or damaged in the turbo set
    bool remove;
    std::string error_start;
  };
  const auto dir = data / "models" / kTurboModelId;
  const std::vector<Case> cases = {
      // A missing file leaves the set not installed: it is not loaded at all.
      {"speech_encoder_q4f16.onnx", true, kVoiceModelMissing},
      {"conditional_decoder_q4f16.onnx", false, "load conditional_decoder_q4f16.onnx failed: "},
      {"tokenizer.json", false, "load tokenizer failed: "},
  };
  for (const auto& c : cases) {
    test::install_speech_set(data, kTurboModelId);
    if (c.remove) {
      fs::remove(dir / c.file);
    } else {
      std::ofstream(dir / c.file, std::ios::trunc) << "not a model";
    }
    TtsEngineCache own;
    auto e = own.load(test::speech_locations(data));
    ASSERT_FALSE(e.ok()) << c.file;
    if (c.remove) {
      EXPECT_EQ(e.error(), c.error_start);
    } else {
      // The library's own message follows.
      EXPECT_TRUE(e.error().starts_with(c.error_start)) << e.error();
      EXPECT_GT(e.error().size(), c.error_start.size()) << e.error();
    }
  }
}

}  // namespace
}  // namespace tolvane::tts
