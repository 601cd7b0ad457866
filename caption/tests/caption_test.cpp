/*
 * Checks the caption library's helpers and its request loop without loading a model. Tables of
 * inputs and expected results cover JSON escaping, trimming, the token limit and the choice of
 * device. The loop tests go through run_loop, which feeds text to run_caption_loop from a
 * memory-backed stream and returns the bytes written to another. A FakeCaptioner takes the model's
 * place: a test fills its answers first, runs the loop, then may read its asked list to see which
 * paths got as far as the captioner.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "caption.hpp"
#include "util/json.hpp"

namespace tolvane::caption {
namespace {

using namespace std::string_literals;

TEST(JsonEscape, EscapesControlBytesAndPassesEverythingElse) {
  // The s suffix on some literals keeps their full length: without it, the string built from
  // "nul\0here" would end at the NUL and hold just "nul".
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\t\n\r", "\\t\\n\\r"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\frames\\a.jpg", "C:\\\\frames\\\\a.jpg"},
      {"\x1b[0m", "\\u001b[0m"},
      {"a\x01\x1f"s, "a\\u0001\\u001f"},
      {"nul\0here"s, "nul\\u0000here"},
      {"\x7f", "\x7f"},
      {"caf\xc3\xa9 \xe7\x8c\xab", "caf\xc3\xa9 \xe7\x8c\xab"},  // UTF-8 unchanged
      {"\xff\xfe", "\xff\xfe"},                                   // so are stray high bytes
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

// The set is narrower than that of isspace, which also takes vertical tab and form feed. The blank
// and empty rows check that trimming from both ends stops when nothing is left.
TEST(TrimWhitespace, RemovesOnlySpaceTabCrLf) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  a.jpg\r\n", "a.jpg"},
      {"\t\r\n a b \n", "a b"},
      {" \r\n\t ", ""},
      {"", ""},
      {"\va\f", "\va\f"},                  // vertical tab and form feed stay
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // so does a no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

TEST(MaxNewTokens, ZeroOrLessMeans64) {
  EXPECT_EQ(max_new_tokens(0), 64);
  EXPECT_EQ(max_new_tokens(-1), 64);
  EXPECT_EQ(max_new_tokens(48), 48);
  EXPECT_EQ(max_new_tokens(1), 1);
}

TEST(ChooseDevice, PrefersDiscreteThenMemoryThenEnumerationOrder) {
  using K = DeviceKind;
  // Starting from std::size_t keeps products such as 64 * GiB (2^36) out of int, where they would
  // overflow.
  constexpr std::size_t GiB = std::size_t(1) << 30;
  const struct {
    const char* name;
    std::vector<DeviceInfo> devices;
    // An index into the whole list, CPUs and accelerators included: a GPU listed after one CPU is
    // 1, not 0. No GPU of either kind gives nullopt.
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"no devices", {}, std::nullopt},
      {"cpu only", {{K::cpu, 64 * GiB}}, std::nullopt},
      {"accelerator skipped", {{K::cpu, 0}, {K::accelerator, 8 * GiB}}, std::nullopt},
      {"gpu after cpu", {{K::cpu, 64 * GiB}, {K::gpu, 4 * GiB}}, 1},
      {"equal discrete: first stays", {{K::gpu, 8 * GiB}, {K::gpu, 8 * GiB}}, 0},
      {"discrete beats bigger integrated", {{K::integrated_gpu, 16 * GiB}, {K::gpu, 2 * GiB}}, 1},
      {"bigger discrete wins", {{K::gpu, 4 * GiB}, {K::integrated_gpu, 8 * GiB}, {K::gpu, 6 * GiB}},
       2},
      {"integrated when alone", {{K::cpu, 0}, {K::integrated_gpu, 1 * GiB}}, 1},
      {"bigger integrated wins", {{K::integrated_gpu, 1 * GiB}, {K::integrated_gpu, 2 * GiB}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_device(c.devices), c.chosen) << c.name;
}

// Answers from a table by path; records every path it was asked for.
class FakeCaptioner final : public Captioner {
 public:
  std::map<std::string, CaptionResult> answers;
  std::vector<std::string> asked;

  // The path is recorded before the lookup, so asked also holds paths without an answer. Those
  // fail with the same error as an unreadable image, which lets a test name a missing file by just
  // not adding it.
  CaptionResult caption(const std::string& image_path) override {
    asked.push_back(image_path);
    const auto it = answers.find(image_path);
    return it != answers.end() ? it->second : CaptionResult::failure(kCannotReadImage);
  }
};

// Runs the loop over `input` and returns everything it wrote.
std::string run_loop(FakeCaptioner& captioner, const std::string& input) {
  std::FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  // POSIX lets fmemopen fail for a size of zero, so empty input comes from /dev/null, which is at
  // its end at once.
  if (input.empty()) in = ::fopen("/dev/null", "r");
  char* out_data = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = ::open_memstream(&out_data, &out_size);
  CaptionLoopParams params = caption_loop_default_params();
  params.in = in;
  params.out = out;
  run_caption_loop(captioner, params);
  std::fclose(in);
  // open_memstream sets out_data and out_size reliably only on a flush or close, so this must come
  // before they are read. The buffer is then the caller's to free.
  std::fclose(out);
  std::string written(out_data, out_size);
  std::free(out_data);
  return written;
}

TEST(CaptionLoop, AnswersEachNonBlankLineInOrder) {
  FakeCaptioner fake;
  fake.answers["/f/a.jpg"] = CaptionResult::caption("A dog on a beach.");
  fake.answers["/f/b.jpg"] = CaptionResult::caption("  A cat.\n");
  // The second path has spaces before it and a carriage return after it; both the lookup and the
  // echoed "path" use the trimmed form.
  const std::string out = run_loop(fake, "/f/a.jpg\n\n  /f/b.jpg\r\n");
  EXPECT_EQ(out,
            "{\"path\":\"/f/a.jpg\",\"text\":\"A dog on a beach.\"}\n"
            "{\"path\":\"/f/b.jpg\",\"text\":\"A cat.\"}\n");
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"/f/a.jpg", "/f/b.jpg"}));
}

TEST(CaptionLoop, FailuresAreAnsweredAndTheLoopGoesOn) {
  FakeCaptioner fake;
  fake.answers["/f/bad.jpg"] = CaptionResult::failure(kEvalFailed);
  fake.answers["/f/ok.jpg"] = CaptionResult::caption("Fine.");
  const std::string out = run_loop(fake, "/f/missing.jpg\r\n/f/bad.jpg\n/f/ok.jpg");
  EXPECT_EQ(out,
            "{\"path\":\"/f/missing.jpg\",\"error\":\"cannot read image\"}\n"
            "{\"path\":\"/f/bad.jpg\",\"error\":\"eval failed\"}\n"
            "{\"path\":\"/f/ok.jpg\",\"text\":\"Fine.\"}\n");  // last line had no line feed
}

TEST(CaptionLoop, BlankInputGivesNoOutput) {
  FakeCaptioner fake;
  EXPECT_EQ(run_loop(fake, ""), "");
  EXPECT_EQ(run_loop(fake, "\n\r\n \t \n"), "");
  EXPECT_TRUE(fake.asked.empty());
}

// A caption that trims to nothing is still a success: the answer has "text", not "error".
TEST(CaptionLoop, WhitespaceCaptionBecomesEmptyText) {
  FakeCaptioner fake;
  fake.answers["x.png"] = CaptionResult::caption(" \n\t ");
  EXPECT_EQ(run_loop(fake, "x.png\n"), "{\"path\":\"x.png\",\"text\":\"\"}\n");
}

TEST(CaptionLoop, EscapedPathAndCaptionDecodeBackByteForByte) {
  // The tab and the 0x01 byte lie inside the path, so trimming must leave them and escaping must
  // carry them. The space and "\r\n" added around the path below must go.
  const std::string path = "C:\\clips\\say \"cheese\"\t\x01 \xe5\xbd\xb1.jpg";
  const std::string caption = "Two \"friends\"\nwave \\o/";
  FakeCaptioner fake;
  fake.answers[path] = CaptionResult::caption(caption);
  const std::string out = run_loop(fake, " " + path + "\r\n");
  ASSERT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // exactly one line
  const auto decoded = util::json::parse(out);
  EXPECT_EQ(decoded.at("path").get<std::string>(), path);
  EXPECT_EQ(decoded.at("text").get<std::string>(), caption);
}

TEST(CaptionLoop, PathWithNulIsRefusedWithoutOpeningAnything) {
  FakeCaptioner fake;
  // This is what the path would become if it were cut at its NUL, as a C string is. An answer
  // stands ready for it, so a cut path would show up as a caption instead of the error.
  fake.answers["/f/a.jpg"] = CaptionResult::caption("Should not be used.");
  const std::string out = run_loop(fake, "/f/a.jpg\0.png\n"s);
  EXPECT_EQ(out, "{\"path\":\"/f/a.jpg\\u0000.png\",\"error\":\"cannot read image\"}\n");
  EXPECT_TRUE(fake.asked.empty());
}

TEST(ReadyLine, IsExact) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&data, &size);
  write_ready_line(out);
  std::fclose(out);
  EXPECT_EQ(std::string(data, size), "{\"ready\":true}\n");
  std::free(data);
}

}  // namespace
}  // namespace tolvane::caption
