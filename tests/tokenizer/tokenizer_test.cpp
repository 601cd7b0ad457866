/*
 * Checks the tokenizer against recorded reference encodings, then against hand-written
 * expectations for lookups, truncation, padding, broken text, threads and load errors. Fixtures
 * are parsed as JSON from the test data folder. Several tests change one part of that tree in
 * memory, dump it and hand the text to from_json, so a single fixture serves many configurations.
 * Loading and encoding both return results that hold either a value or an error, and the tests
 * rely on which of the two steps reports a given problem.
 */
#include "tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "util/files.hpp"
#include "util/json.hpp"

namespace tolvane::platform::tokenizer {
namespace {

using util::json;
namespace fs = std::filesystem;

const fs::path kData = fs::path(TOLVANE_TEST_DATA) / "tokenizers";

// Uses EXPECT because ASSERT returns nothing and so cannot stand in a function with a return
// value. An unreadable file is replaced by the text "null", which parses, so the failure is
// reported once and the caller gets a null value.
json load_json(const std::string& name) {
  auto text = util::read_file(kData / name);
  EXPECT_TRUE(text.ok()) << name;
  auto j = util::parse_json(text.ok() ? *text : "null");
  EXPECT_TRUE(j.ok()) << name;
  return j.ok() ? *j : json();
}

// On failure this returns an empty Tokenizer, whose encode gives an error, so the calling test
// goes on after the recorded failure.
Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(kData / name);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : Tokenizer{};
}

// cases.json lists tokenizers (a fixture, some of whose top-level keys a case may replace) and
// texts; expected.json holds what the reference implementation encodes them to.
TEST(Tokenizer, AgreesWithReferenceOnFixtures) {
  // Both trees are const, so operator[] cannot insert a missing key and must not be asked for one.
  // Each case therefore needs name, tokenizer, override, texts and add_special_tokens, even when
  // the override is empty.
  const json cases = load_json("cases.json");
  const json expected = load_json("expected.json");
  ASSERT_EQ(cases["cases"].size(), expected.size());
  std::size_t checked = 0;
  for (std::size_t c = 0; c < expected.size(); ++c) {
    const json& spec = cases["cases"][c];
    const std::string name = spec["name"];
    // The two files are paired by position alone. Comparing names stops the test when one list has
    // been reordered or regenerated without the other.
    ASSERT_EQ(name, expected[c]["name"].get<std::string>());
    json root = load_json(spec["tokenizer"]);
    for (const auto& [key, value] : spec["override"].items()) {
      // "model_fields" is merged into the model, so the vocabulary and the other model settings
      // survive. Another key replaces its whole top-level value.
      if (key == "model_fields") root["model"].update(value);
      else root[key] = value;
    }
    auto tok = Tokenizer::from_json(root.dump());
    ASSERT_TRUE(tok.ok()) << name << ": " << tok.error();
    // A case names one of the shared text lists, so several tokenizers can be run over the same
    // texts.
    const json& texts = cases["texts"][spec["texts"].get<std::string>()];
    const json& want = expected[c]["expected"];
    ASSERT_EQ(texts.size(), want.size()) << name;
    for (std::size_t t = 0; t < texts.size(); ++t) {
      const std::string text = texts[t];
      auto enc = tok->encode(text, spec["add_special_tokens"].get<bool>());
      ASSERT_TRUE(enc.ok()) << name << " / " << json(text).dump() << ": " << enc.error();
      const std::string where = name + " / " + json(text).dump();
      // The vectors are turned into JSON arrays, so they compare directly with the recorded ones
      // and a mismatch prints both sides.
      EXPECT_EQ(json(enc->ids), want[t]["ids"]) << where;
      EXPECT_EQ(json(enc->type_ids), want[t]["type_ids"]) << where;
      EXPECT_EQ(json(enc->attention_mask), want[t]["attention_mask"]) << where;
      EXPECT_EQ(json(enc->tokens), want[t]["tokens"]) << where;
      ++checked;
    }
  }
  // Two empty fixture lists would agree with each other and pass without one comparison. This
  // demands at least 1001 encoded texts.
  EXPECT_GT(checked, 1000u);
}

TEST(Tokenizer, VocabularyLookups) {
  const Tokenizer bert = load("bert.json");
  EXPECT_EQ(bert.token_to_id("[CLS]"), 2u);
  EXPECT_EQ(bert.token_to_id("##graph"), bert.token_to_id("##graph"));
  EXPECT_TRUE(bert.token_to_id("##graph").has_value());
  EXPECT_FALSE(bert.token_to_id("no-such-token").has_value());
  EXPECT_EQ(bert.id_to_token(*bert.token_to_id("photo")), "photo");
  // An id beyond the vocabulary gives an empty optional, not an error or an empty string.
  EXPECT_FALSE(bert.id_to_token(1'000'000).has_value());

  const Tokenizer clip = load("clip.json");
  EXPECT_EQ(clip.id_to_token(*clip.token_to_id("<|endoftext|>")), "<|endoftext|>");
  // The added tokens are part of the model vocabulary here, so they do not count twice.
  EXPECT_EQ(clip.vocab_size(), load_json("clip.json")["model"]["vocab"].size());
}

// The text encoder's use: a fixed-length row with an attention mask, padded with a pad id.
TEST(Tokenizer, CallerTruncationAndPadding) {
  Tokenizer clip = load("clip.json");
  auto plain = clip.encode("a photo of a cat");
  ASSERT_TRUE(plain.ok());
  // Five words plus the start and end tokens make seven.
  ASSERT_EQ(plain->size(), 7u);

  const uint32_t eot = *clip.token_to_id("<|endoftext|>");
  // Both setters change clip itself and can be chained, so the later encode calls use them too.
  // With both lengths at 10, shorter rows are filled and longer ones cut to the same size.
  clip.with_truncation(10).with_padding(10, eot);
  auto padded = clip.encode("a photo of a cat");
  ASSERT_TRUE(padded.ok());
  ASSERT_EQ(padded->size(), 10u);
  // The first seven ids must equal the unpadded encoding, and the remaining 10 - 7 = 3 places hold
  // the pad id.
  EXPECT_EQ(std::vector<uint32_t>(padded->ids.begin(), padded->ids.begin() + 7), plain->ids);
  EXPECT_EQ(std::vector<uint32_t>(padded->ids.begin() + 7, padded->ids.end()),
            std::vector<uint32_t>(3, eot));
  // The pad id equals the end token's id, so the ids alone do not show where the text stops. The
  // mask does.
  EXPECT_EQ(padded->attention_mask, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(padded->tokens.back(), "<|endoftext|>");
  EXPECT_EQ(padded->ids_i64().size(), 10u);

  // A long text is cut so that the special tokens still fit, and ends with the end token.
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "red car ";
  // The text has 60 words, but only 10 - 2 = 8 places remain beside the start and end tokens.
  // Nothing is padded, so the mask is all ones.
  auto cut = clip.encode(long_text);
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(cut->size(), 10u);
  EXPECT_EQ(cut->ids.front(), *clip.token_to_id("<|startoftext|>"));
  EXPECT_EQ(cut->ids.back(), eot);
  EXPECT_EQ(cut->attention_mask, std::vector<uint32_t>(10, 1));

  // Passing nullopt switches each setting off again, and the same long text then exceeds ten
  // tokens.
  clip.set_truncation(std::nullopt);
  clip.set_padding(std::nullopt);
  auto again = clip.encode(long_text);
  ASSERT_TRUE(again.ok());
  EXPECT_GT(again->size(), 10u);
}

TEST(Tokenizer, BadInputTextIsRepairedNotRejected) {
  const Tokenizer bert = load("bert.json");
  // In order: a two-byte sequence cut short, two bytes that cannot occur in UTF-8, an encoded
  // surrogate (U+D800), a four-byte sequence cut short, and an embedded zero byte. The literal is
  // split before "b" because the hex escape would otherwise take it as another digit, and the zero
  // byte needs the explicit length 3.
  for (const std::string& text : {std::string("caf\xC3"), std::string("\xFF\xFE a"),
                                 std::string("a\xED\xA0\x80" "b"), std::string("\xF0\x9F\x98"),
                                 std::string("x\0y", 3)}) {
    auto enc = bert.encode(text);
    ASSERT_TRUE(enc.ok()) << enc.error();
    // Two is the count of special tokens around the text, which remain even if cleaning removes
    // everything else.
    EXPECT_GE(enc->size(), 2u);
  }
  // U+FFFD is dropped by BERT's cleaning, so a bad byte costs nothing but itself.
  EXPECT_EQ(bert.encode("cat\xFF")->ids, bert.encode("cat")->ids);
}

TEST(Tokenizer, ConcurrentEncodingGivesTheSameResults) {
  const Tokenizer t5 = load("t5.json");
  const std::vector<std::string> texts = {"a photo of a cat", "ｋ\u0301 ﬁ™ Café", "unbelievable",
                                          "日本語 😀 x\u0301"};
  std::vector<std::vector<uint32_t>> want;
  // The expected ids are computed on one thread before the others start, so the workers only read
  // them.
  for (const auto& text : texts) want.push_back(t5.encode(text)->ids);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    // k is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 200; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i)
          if (t5.encode(texts[i])->ids != want[i]) ++mismatches[static_cast<std::size_t>(k)];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Tokenizer, UnigramWithoutUnknownTokenFailsOnUnknownText) {
  json root = load_json("t5.json");
  // A missing unk_id is accepted at load time. The error appears at encoding, and only for text
  // the vocabulary cannot cover.
  root["model"].erase("unk_id");
  auto tok = Tokenizer::from_json(root.dump());
  ASSERT_TRUE(tok.ok()) << tok.error();
  EXPECT_TRUE(tok->encode("a cat").ok());
  EXPECT_FALSE(tok->encode("a 中").ok());
}

TEST(Tokenizer, OlderMetaspaceWithoutPrependScheme) {
  json root = load_json("probe.json");
  // This form has add_prefix_space but no prepend_scheme, so the boolean alone decides whether the
  // first word gets the marker.
  root["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "▁"}, {"add_prefix_space", false}};
  auto never = Tokenizer::from_json(root.dump());
  ASSERT_TRUE(never.ok()) << never.error();
  // The space becomes the marker and starts the second word, which is why "b" is a continuation
  // piece. With the prefix on, "a" becomes one as well.
  EXPECT_EQ(never->encode("a b")->tokens, (std::vector<std::string>{"a", "▁", "##b"}));
  root["pre_tokenizer"]["add_prefix_space"] = true;
  auto always = Tokenizer::from_json(root.dump());
  ASSERT_TRUE(always.ok());
  EXPECT_EQ(always->encode("a b")->tokens, (std::vector<std::string>{"▁", "##a", "▁", "##b"}));
}

// A damaged character map must not read outside its arrays, whatever the text.
TEST(Tokenizer, DamagedPrecompiledMapIsReadSafely) {
  json root = load_json("probe.json");
  root["pre_tokenizer"] = {{"type", "WhitespaceSplit"}};
  // Trie size 8 (two units); the root's offset points far outside the array.
  const std::string blob_b64 = "CAAAAP////8AAQAAYQA=";
  root["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", blob_b64}};
  auto tok = Tokenizer::from_json(root.dump());
  // Loading has to succeed here, so the bad offset is met while encoding.
  ASSERT_TRUE(tok.ok()) << tok.error();
  EXPECT_TRUE(tok->encode("abc ｋ\u0301 日本").ok());

  root["normalizer"]["precompiled_charsmap"] = "CAAA";  // claims more trie than it has
  EXPECT_FALSE(Tokenizer::from_json(root.dump()).ok());
  root["normalizer"]["precompiled_charsmap"] = "not base64!";
  EXPECT_FALSE(Tokenizer::from_json(root.dump()).ok());
}

TEST(Tokenizer, LoadErrorsNameTheProblem) {
  const json probe = load_json("probe.json");
  const json clip = load_json("clip.json");
  struct Case {
    const char* what;
    json root;
    const char* message;
  };
  std::vector<Case> cases;
  // The tree is taken by value, so each case starts from an undamaged fixture and carries exactly
  // one change.
  auto with = [](json j, const json::json_pointer& ptr, json value) {
    j[ptr] = std::move(value);
    return j;
  };
  cases.push_back({"unknown model", with(probe, "/model/type"_json_pointer, "WordLevel"), "WordLevel"});
  cases.push_back({"unknown normalizer", with(probe, "/normalizer"_json_pointer, {{"type", "Nmt"}}), "Nmt"});
  cases.push_back({"unknown pre-tokenizer",
                   with(probe, "/pre_tokenizer"_json_pointer, {{"type", "UnicodeScripts"}}), "UnicodeScripts"});
  cases.push_back({"bad regex",
                   with(probe, "/pre_tokenizer"_json_pointer,
                        {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}),
                   "pattern"});
  cases.push_back({"bad behavior",
                   with(probe, "/pre_tokenizer"_json_pointer,
                        {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}}),
                   "Sideways"});
  // Neither half of the merge is in the vocabulary, and the message has to quote the merge itself.
  cases.push_back({"merge of unknown tokens", with(clip, "/model/merges/0"_json_pointer, "zz qq"), "zz qq"});
  cases.push_back({"merge not a pair", with(clip, "/model/merges/0"_json_pointer, "a b c"), "merge"});
  cases.push_back({"unk not in vocab", with(clip, "/model/unk_token"_json_pointer, "<nope>"), "<nope>"});
  cases.push_back({"template names an undefined token",
                   with(probe, "/post_processor"_json_pointer,
                        {{"type", "TemplateProcessing"},
                         {"single", {{{"SpecialToken", {{"id", "[X]"}, {"type_id", 0}}}}}},
                         {"special_tokens", json::object()}}),
                   "[X]"});
  // A string where a number is expected must come back as an error result and not as an exception
  // from the JSON library.
  cases.push_back({"type id of the wrong type",
                   with(probe, "/post_processor"_json_pointer,
                        {{"type", "TemplateProcessing"},
                         {"single", {{{"Sequence", {{"id", "A"}, {"type_id", "zero"}}}}}},
                         {"special_tokens", json::object()}}),
                   "malformed"});
  cases.push_back({"added token without id",
                   with(probe, "/added_tokens"_json_pointer, {{{"content", "x"}}}), "added token"});
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.root.dump());
    ASSERT_FALSE(tok.ok()) << c.what;
    // Only a fragment is compared, so the wording may change as long as the message still names
    // the culprit.
    EXPECT_NE(tok.error().find(c.message), std::string::npos) << c.what << ": " << tok.error();
  }
  // The first text is not JSON at all. The second is valid JSON whose root is not an object.
  EXPECT_FALSE(Tokenizer::from_json("{not json").ok());
  EXPECT_FALSE(Tokenizer::from_json("[]").ok());
  auto missing = Tokenizer::from_file(kData / "no-such-tokenizer.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no-such-tokenizer.json"), std::string::npos);
  EXPECT_FALSE(Tokenizer{}.encode("x").ok());
}

}  // namespace
}  // namespace tolvane::platform::tokenizer
