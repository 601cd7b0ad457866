/*
 * Checks how a free-text shot request is split into search phrases, either locally by punctuation
 * and linking words or by a chat service. The parser and request body are tested on plain strings
 * first, then the whole path runs against a local HTTP stub. Whatever goes wrong with the service,
 * the caller gets the local split and no error.
 */
#include "search/query.hpp"

#include <gtest/gtest.h>

#include "helpers/http_stub.hpp"

namespace tolvane::search {
namespace {

using Phrases = std::vector<std::string>;

TEST(LocalShotPhrases, Table) {
  struct Case {
    const char* text;
    Phrases phrases;
  } cases[] = {
      {"Open on a beach, then cut to a surfer. Finally a sunset.", {"a beach", "a surfer", "a sunset"}},
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"  X ", {"X"}},
      {"A red car at night.", {"a red car at night"}},
      {"A dog, a cat.", {"a dog, a cat"}},
      {"A dog, a cat. Then a bird.", {"a dog", "a cat", "a bird"}},
      {"We open on a beach", {"we", "a beach"}},
      {"A dog. A dog. A cat.", {"a dog", "a cat"}},
      {"One shot and then another", {"one shot", "another"}},
      {"ΟΔΟΣ ΚΑΙ ΘΑΛΑΣΣΑ", {"οδος και θαλασσα"}},
      {"s1. s2. s3. s4. s5. s6. s7. s8. s9. s10. s11. s12.", {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}},
  };
  // The rows fix these rules: linking words such as "then" and "cut to" are dropped, repeats are
  // removed and at most eight phrases remain. A comma alone does not split "A dog, a cat.", but it
  // does once the text has another break. Phrases are lowercased, Greek included, while the single
  // letter X is returned merely trimmed.
  for (const auto& c : cases) EXPECT_EQ(local_shot_phrases(c.text), c.phrases) << c.text;
}

TEST(ChatAnswer, ContentIsParsedAsAnArrayOrAsLines) {
  // Wraps the content in the smallest reply the parser accepts. Dumping through the JSON library
  // escapes the quotes and line breaks in it.
  auto answer = [](const std::string& content) {
    return util::dump_compact(util::json{{"choices", {{{"message", {{"content", content}}}}}}});
  };
  struct Case {
    std::string body;
    Phrases phrases;
  } cases[] = {
      {answer("```json\n[\"A dog running\", \"  \", \"a cat\"]\n```"), {"A dog running", "a cat"}},
      {answer("1. A dog running\n2) A cat sleeping\r\n"), {"A dog running", "A cat sleeping"}},
      {answer("Here are the shots:\n- \"x\"\n• A bird"), {"Here are the shots:", "A bird"}},
      {answer("[\"one\"]"), {"one"}},
      {answer("[]"), {}},
      {answer(R"(["a","b","c","d","e","f","g","h","i","j","k","l"])"), {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {R"({"error": {"message": "bad key"}})", {}},
      {"not json", {}},
      {R"({"choices": []})", {}},
      {R"({"choices": [{"message": {"content": 3}}]})", {}},
  };
  // Unlike the local split, the service's phrases keep their case. Fences, numbering and bullets
  // are stripped, blank entries are dropped and the list is cut to eight; an error reply or
  // malformed body gives an empty list.
  for (const auto& c : cases) EXPECT_EQ(phrases_from_chat_answer(c.body), c.phrases) << c.body;
}

TEST(ChatRequest, BodyHasSortedKeysAndTheTextUnchanged) {
  settings::Settings s;
  s.chat_model = "m-1";
  // The instruction is pasted in unescaped, so this comparison holds only while it contains no
  // character that JSON has to escape.
  EXPECT_EQ(chat_request_body(s, " Mixed Case "),
            std::string(R"({"messages":[{"content":")") + kShotPhraseInstruction +
                R"(","role":"system"},{"content":" Mixed Case ","role":"user"}],"model":"m-1","temperature":0.3})");
}

settings::Settings chat_settings(const std::string& url) {
  settings::Settings s;
  s.chat_mode = "openai";
  // The doubled slash tests the joining of the address: the request line below must still read
  // /chat/completions.
  s.chat_base_url = url + "//";
  s.chat_api_key = "sk-test";
  s.chat_model = "small";
  return s;
}

TEST(ShotPhrases, UsesTheServiceAndFallsBackSilently) {
  test::HttpStub ok(200, R"({"choices":[{"message":{"content":"[\"A Beach\",\"A Surfer\"]"}}]})");
  EXPECT_EQ(shot_phrases(chat_settings(ok.url()), "beach then surfer"), (Phrases{"A Beach", "A Surfer"}));
  const auto reqs = ok.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("POST /chat/completions HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find("Authorization: Bearer sk-test\r\n"), std::string::npos);

  test::HttpStub denied(401, R"({"error":{"message":"bad key"}})");
  // The lowercase phrases tell the local split apart from a service answer, which would keep its
  // capitals.
  EXPECT_EQ(shot_phrases(chat_settings(denied.url()), "A dog. A cat."), (Phrases{"a dog", "a cat"}));

  // Mode in another case, or a field missing: no request at all.
  auto off = chat_settings(ok.url());
  off.chat_mode = "OpenAI";
  EXPECT_EQ(shot_phrases(off, "A dog. A cat."), (Phrases{"a dog", "a cat"}));
  off = chat_settings(ok.url());
  off.chat_model.clear();
  shot_phrases(off, "x");
  // Still the one request from the first call, so neither incomplete setting reached the stub.
  EXPECT_EQ(ok.requests().size(), 1u);

  // Nothing listening: the local split.
  EXPECT_EQ(shot_phrases(chat_settings("http://127.0.0.1:1"), "A dog. A cat."), (Phrases{"a dog", "a cat"}));
}

}  // namespace
}  // namespace tolvane::search
