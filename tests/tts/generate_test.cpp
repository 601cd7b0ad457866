/*
 * Checks the key under which narration is cached and the reading of narration requests. The key
 * must change with whatever changes the sound and stay equal for spellings of one language, which
 * effective_language evens out beforehand. Request errors are compared word for word.
 */
#include "tts/generate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "helpers/temp_dir.hpp"

namespace tolvane::tts {
namespace {

using util::json;

TEST(NarrationKey, CoversTextVoiceLanguageSetAndReference) {
  const ReferenceStamp ref{1000, 5};
  // A fixed value catches any change in how the key is built, which would leave entries cached
  // under the old keys unfound.
  EXPECT_EQ(tts_cache_key("Hello", "aria", "en", false, ref), "0261a2d9f5085d10");
  const std::string base = tts_cache_key("Hello", "aria", effective_language(std::nullopt), false, ref);
  // A missing language counts as "en", and letter case is folded before the key is made.
  for (const char* same : {"en", "EN", "En"}) EXPECT_EQ(tts_cache_key("Hello", "aria", effective_language(same), false, ref), base);
  EXPECT_EQ(tts_cache_key("x", "aria", effective_language("ZH"), true, ref), tts_cache_key("x", "aria", "zh", true, ref));
  EXPECT_EQ(effective_language("ÄÖ"), "äö");
  // Nothing is trimmed: a trailing space in the text or language gives another key, and the voice
  // id keeps its case.
  const std::vector<std::string> different = {
      tts_cache_key("Hello", "aria", effective_language("en "), false, ref),
      tts_cache_key("Hello ", "aria", "en", false, ref),
      tts_cache_key("Hello", "Aria", "en", false, ref),
      tts_cache_key("Hello", "aria", "en", true, ref),
      tts_cache_key("Hello", "aria", "de", false, ref),
      tts_cache_key("Hello", "aria", "en", false, {1001, 5}),
      tts_cache_key("Hello", "aria", "en", false, {1000, 6}),
      // The zero bytes keep the fields apart.
      tts_cache_key("Hell", "oaria", "en", false, ref),
  };
  for (const auto& k : different) {
    EXPECT_NE(k, base);
    EXPECT_EQ(k.size(), 16u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(NarrationKey, ReferenceStampFollowsAReplacedRecording) {
  test::TempDir dir;
  const auto p = dir.path() / "clone.wav";
  std::ofstream(p) << "one";
  auto a = reference_stamp(p);
  ASSERT_TRUE(a.ok());
  // Five bytes replace three, so the files differ in size even if both writes fall within one tick
  // of the file clock.
  std::ofstream(p) << "other";
  auto b = reference_stamp(p);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(tts_cache_key("t", "clone", "en", false, *a), tts_cache_key("t", "clone", "en", false, *b));
  EXPECT_FALSE(reference_stamp(dir.path() / "none.wav").ok());
}

TEST(NarrationRequest, ReadsObjectsAndArrays) {
  // The text keeps its outer spaces, and the unknown key is ignored.
  auto r = read_tts_request({{"text", " hi "}, {"voiceId", "sage"}, {"extra", 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, " hi ");
  EXPECT_EQ(r->voice_id, "sage");
  EXPECT_FALSE(r->language);
  EXPECT_FALSE(read_tts_request({{"text", ""}, {"voiceId", "a"}, {"language", nullptr}})->language);
  // Array items are read as text, voice and language. The third may be left out, although the
  // length error speaks of three elements.
  EXPECT_EQ(*read_tts_request(json::array({"t", "clone", "ZH"}))->language, "ZH");
  EXPECT_FALSE(read_tts_request(json::array({"t", "clone"}))->language);

  const std::string p = "invalid args `req` for command `tts_generate`: ";
  // Lengths 1 and 4 lie just outside the accepted two or three items.
  const std::vector<std::pair<json, std::string>> bad = {
      {{{"voiceId", "a"}}, p + "missing field `text`"},
      {{{"text", "a"}}, p + "missing field `voiceId`"},
      {json::array({"t"}), p + "invalid length 1, expected struct TtsRequest with 3 elements"},
      {json::array({"t", "v", "en", 1}), p + "invalid length 4, expected struct TtsRequest with 3 elements"},
      {{{"text", 1}, {"voiceId", "a"}}, p + "invalid type: integer `1`, expected a string"},
      {{{"text", "a"}, {"voiceId", "a"}, {"language", false}}, p + "invalid type: boolean `false`, expected a string"},
      {"text", p + "invalid type: string \"text\", expected struct TtsRequest"},
  };
  for (const auto& [req, text] : bad) {
    auto e = read_tts_request(req);
    ASSERT_FALSE(e.ok()) << req;
    EXPECT_EQ(e.error(), text) << req;
  }
}

}  // namespace
}  // namespace tolvane::tts
