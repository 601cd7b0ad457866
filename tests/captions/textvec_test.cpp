/*
 * Checks loading of the text encoder and the vectors it computes, with a small model from the
 * fixtures folder. text_encoder finds the model and tokenizer files, loads them and keeps the
 * result in a slot; encode_text_vectors then tokenizes a batch, runs the session and pools the
 * output into one unit vector per text. Most checks compare a vector computed under special
 * conditions, such as in a batch, in parallel or after cutting, with one computed plainly.
 */
#include "captions/textvec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "inference/accel.hpp"
#include "helpers/log_capture.hpp"

namespace tolvane::captions::textvec {
namespace {

const fs::path kFixtures = TOLVANE_TEST_FIXTURES;
const fs::path kModel = kFixtures / "resources" / "models" / "text-e5-small";

inference::models::ModelLocations fixture_locations(const fs::path& app_data) { return {app_data, kFixtures}; }

// The slot is static, so tests that call this share one loaded encoder. The temp folder stands in
// for the app data and holds no model, which leaves the copy in the fixtures.
std::shared_ptr<const TextEncoder> fixture_encoder() {
  static TextEncoderSlot slot;
  static test::TempDir tmp;
  return text_encoder(fixture_locations(tmp.path()), slot);
}

// For unit vectors this is the cosine similarity, and a vector with itself gives its squared
// length.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

// Allows a small difference, since batching can change rounding. A failed ASSERT leaves only this
// helper, so the calling test goes on.
void expect_same(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << what << " at " << i;
}

std::string repeat(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s;
}

TEST(TextEncoder, LoadsOnceFromTheModelFolder) {
  test::TempDir tmp;
  TextEncoderSlot slot;
  auto a = text_encoder(fixture_locations(tmp.path()), slot);
  ASSERT_NE(a, nullptr);
  // The same pointer shows that the second call was answered from the slot.
  EXPECT_EQ(text_encoder(fixture_locations(tmp.path()), slot), a);
  auto files = text_encoder_files(fixture_locations(tmp.path()));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->first, kModel / "model.onnx");
  EXPECT_EQ(files->second, kModel / "tokenizer.json");
}

TEST(TextEncoder, MissingOrBrokenFilesGiveNoEncoder) {
  test::TempDir tmp;
  // A development copy, which is used whatever its files' sizes.
  const fs::path own = tmp.path() / "project" / "resources" / "models" / kTextModelId;
  fs::create_directories(own);
  // Only the model is copied at first; the tokenizer is added further down in a broken form.
  fs::copy_file(kModel / "model.onnx", own / "model.onnx");
  const inference::models::ModelLocations here{tmp.path(), tmp.path() / "project"};
  test::LogCapture log("tolvane_lib::index::textvec");
  TextEncoderSlot slot;

  // Without a tokenizer the files test fails first: nothing logged.
  EXPECT_FALSE(text_encoder_files(here));
  EXPECT_EQ(text_encoder(here, slot), nullptr);
  EXPECT_TRUE(log.lines().empty());

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next load.
  std::ofstream(own / "tokenizer.json") << "{ not json";
  EXPECT_EQ(text_encoder(here, slot), nullptr);
  EXPECT_EQ(text_encoder(here, slot), nullptr);
  // A failure is not remembered in the slot: both calls try to load and both log a warning.
  EXPECT_EQ(log.count_containing("warning text tokenizer failed to load: "), 2);

  // Opening the stream truncates the copied model. The tokenizer is still broken too, and the
  // model's failure must be reported all the same.
  std::ofstream(own / "model.onnx") << "not a model";
  EXPECT_EQ(text_encoder(here, slot), nullptr);
  EXPECT_EQ(log.count_containing("warning text model failed to load: "), 1);
}

// The texts differ in length, so the shorter ones are padded in the shared batch; encoding each
// one alone gives the vector to expect.
TEST(EncodeTextVectors, PoolsEachTextOverItsOwnTokensOnly) {
  auto enc = fixture_encoder();
  ASSERT_NE(enc, nullptr);
  const std::vector<std::string> batch = {"passage: red car", "query: a dog on the beach at sunset", "cat"};
  auto together = encode_text_vectors(*enc, batch);
  ASSERT_TRUE(together) << together.error();
  ASSERT_EQ(together->size(), 3u);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    ASSERT_EQ((*together)[i].size(), kTextVectorDim);
    EXPECT_NEAR(dot((*together)[i], (*together)[i]), 1.0f, 1e-5);
    auto alone = encode_text_vectors(*enc, std::vector<std::string>{batch[i]});
    ASSERT_TRUE(alone);
    expect_same((*together)[i], (*alone)[0], batch[i]);  // padding of the others does not leak in
  }
  // Sharing words brings texts closer.
  auto more = encode_text_vectors(*enc, std::vector<std::string>{"query: red car", "query: snow forest"});
  ASSERT_TRUE(more);
  // Both queries have the same prefix, so the difference comes from the words "red car", which the
  // first passage shares.
  EXPECT_GT(dot((*together)[0], (*more)[0]), dot((*together)[0], (*more)[1]));
  EXPECT_TRUE(encode_text_vectors(*enc, {})->empty());
}

TEST(EncodeTextVectors, RunsSideBySideOnOneEncoderGiveEachTextsOwnVector) {
  auto enc = fixture_encoder();
  ASSERT_NE(enc, nullptr);
  const std::vector<std::string> texts = {"query: red car", "query: a dog on the beach at sunset", "passage: snow forest",
                                          "query: cat"};
  std::vector<std::vector<float>> alone;
  // Computed one after another before any thread starts, as the reference for the parallel runs.
  for (const auto& t : texts) alone.push_back(encode_text_vectors(*enc, std::vector<std::string>{t}).value()[0]);
  // Eight threads at once, each text twice, many rounds: the session runs them side by side.
  std::vector<std::vector<std::vector<float>>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k)
    threads.emplace_back([&, k] {
      for (int round = 0; round < 10; ++round) {
        auto v = encode_text_vectors(*enc, std::vector<std::string>{texts[k % texts.size()]});
        // A failed run is stored as an empty vector, which the size check in expect_same reports
        // later. Each thread appends only to its own element of got, whose size is fixed, so no
        // lock is needed.
        got[k].push_back(v ? (*v)[0] : std::vector<float>());
      }
    });
  // All threads must have ended before their results are read.
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < got.size(); ++k)
    for (const auto& v : got[k]) expect_same(v, alone[k % texts.size()], texts[k % texts.size()]);
}

TEST(EncodeTextVectors, ALongTextKeepsItsFirstTokensAndItsClosingToken) {
  auto enc = fixture_encoder();
  ASSERT_NE(enc, nullptr);
  // [CLS] red + 297 words + cat [SEP] = 300 tokens, cut to [CLS] red + 125 words + [SEP]: the
  // same ids as the second text (pooling does not depend on their order).
  auto vs = encode_text_vectors(*enc, std::vector<std::string>{"red " + repeat("dog", 297) + "cat",
                                                               "red " + repeat("dog", 125), "cat"});
  ASSERT_TRUE(vs) << vs.error();
  // The second text has 1 + 1 + 125 + 1 = 128 tokens. Equal vectors show that the final "cat" of
  // the first text was dropped and the closing token kept.
  expect_same((*vs)[0], (*vs)[1], "cut text");
}

TEST(EncodeTextVectors, AnOutputOfAnotherWidthIsAnError) {
  // The runtime has to be ready before a session is created directly, without text_encoder.
  ASSERT_TRUE(inference::accel::ensure_onnx_runtime());
  auto session = cpu_session(kFixtures / "e5_narrow.onnx", 1);
  ASSERT_TRUE(session) << session.error();
  auto tok = platform::tokenizer::Tokenizer::from_file(kModel / "tokenizer.json");
  ASSERT_TRUE(tok);
  // Built by hand to pair the normal tokenizer with a model whose output is too narrow.
  TextEncoder narrow(std::move(*tok), std::move(*session));
  auto vs = encode_text_vectors(narrow, std::vector<std::string>{"red car", "dog"});
  ASSERT_FALSE(vs);
  // "red car" takes 4 tokens with the opening and closing ones, and "dog" is padded to 4, so 2 x 4
  // x 384 = 3072 values are needed. Checking the count first avoids reading past the end of the
  // output.
  EXPECT_NE(vs.error().find("2 texts of 4 tokens need 3072"), std::string::npos) << vs.error();
}

// The runtime's failure must come back as an error value with a message, not as an exception.
TEST(CpuSession, AnswersTheRuntimeErrorForAMissingFile) {
  ASSERT_TRUE(inference::accel::ensure_onnx_runtime());
  auto s = cpu_session(kFixtures / "no-such-model.onnx", 4);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
}

}  // namespace
}  // namespace tolvane::captions::textvec
