// The real tolvane-caption binary: command-line failures, and the whole protocol on a tiny
// generated model (tests/make_tiny_gguf.py) that always answers "x" tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"

namespace tolvane::caption {
namespace {

namespace fs = std::filesystem;

// Both macros must be defined as string literals when this file is compiled: the program to run,
// and the directory with the generated tiny models.
const std::string kExe = TOLVANE_CAPTION_EXE;
const fs::path kFixtures = TOLVANE_CAPTION_FIXTURES;

// Runs the program to its end with `input` as its whole standard input. If it cannot be started,
// the test is marked as failed and an empty result is returned, so callers need no check of their
// own.
platform::ProcessOutput run(std::vector<std::string> args, std::string input = "") {
  platform::ProcessOptions options;
  options.argv = {kExe};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_data = std::move(input);
  auto result = platform::run_process(options);
  EXPECT_TRUE(result.ok()) << kExe;
  return result.ok() ? result.value() : platform::ProcessOutput{};
}

// Compares whole lines without their line feed: the message inside a longer line does not count,
// while other log lines around it do no harm.
bool has_line(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (l == line) return true;
  }
  return false;
}

// A 28x28 binary PPM (stb_image reads PNM): one frame for the tiny projector.
void write_ppm(const fs::path& path) {
  // The header gives width, height and the largest sample value; 28 * 28 = 784 pixels of three
  // bytes follow, 2352 bytes in all. Red runs from 0 to 255 and starts again, green and blue stay
  // fixed.
  std::string data = "P6\n28 28\n255\n";
  for (int i = 0; i < 28 * 28; ++i) data += std::string{char(i % 256), char(40), char(200)};
  ASSERT_TRUE(util::write_file(path, data).ok());
}

class CaptionProgram : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own directory and junk file.
  // The junk file exists and can be read, which makes a load fail on its content and not on a
  // missing path.
  void SetUp() override {
    junk_ = (dir_.path() / "junk.gguf").string();
    ASSERT_TRUE(util::write_file(junk_, "this is not a gguf file\n").ok());
  }
  test::TempDir dir_;
  std::string junk_;
  const std::string llm_ = (kFixtures / "tiny-llm.gguf").string();
  const std::string mmproj_ = (kFixtures / "tiny-mmproj.gguf").string();
};

TEST_F(CaptionProgram, StartUpFailuresExitOneWithoutReadyLine) {
  // The expected line names the program by the same path that run puts in argv[0].
  const std::string usage =
      "usage: " + kExe + " -m model.gguf --mmproj mmproj.gguf -p prompt < image_paths";
  const std::string missing = (dir_.path() / "missing.gguf").string();
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // a whole line of standard error; empty: not checked
  } cases[] = {
      {"no arguments", {}, ""},  // llama.cpp's parser refuses a missing "-m" itself
      {"no prompt", {"-m", junk_, "--mmproj", junk_}, usage},
      {"empty prompt", {"-m", junk_, "--mmproj", junk_, "-p", ""}, usage},
      {"no projector", {"-m", junk_, "-p", "Describe."}, usage},
      {"unknown option", {"--no-such-option"}, ""},
      {"junk model", {"-m", junk_, "--mmproj", junk_, "-p", "Describe."}, "failed to load model"},
      {"missing model", {"-m", missing, "--mmproj", junk_, "-p", "Describe."},
       "failed to load model"},
      {"junk projector", {"-m", llm_, "--mmproj", junk_, "-p", "Describe.", "-c", "512"},
       "failed to load mmproj"},
  };
  for (const auto& c : cases) {
    // A path waits on standard input in every case, so empty output shows that the program stopped
    // before both the ready line and any answer.
    const auto out = run(c.args, "/tmp/a.png\n");
    EXPECT_EQ(out.exit_code, 1) << c.name << "\n" << out.err;
    EXPECT_EQ(out.out, "") << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(has_line(out.err, c.message)) << c.name << "\n" << out.err;
    }
    // Only the CPU here: no GPU is chosen, so no "using" line.
    EXPECT_EQ(out.err.find("tolvane-caption: using"), std::string::npos) << c.name;
  }
}

TEST_F(CaptionProgram, CaptionsEveryNonBlankLineInOrder) {
  // The quotes in the file name make the echoed path need escaping.
  const fs::path frame = dir_.path() / "frame \"1\".ppm";
  write_ppm(frame);
  const fs::path not_an_image = dir_.path() / "notes.ppm";
  ASSERT_TRUE(util::write_file(not_an_image, "hello").ok());
  const std::string f = frame.string();
  // Only the file name is escaped by hand. The directory's path goes into the expected text as it
  // is, so it must hold no character that JSON escapes.
  const std::string escaped = dir_.path().string() + "/frame \\\"1\\\".ppm";

  // Six lines give five answers: the blank one is skipped, the missing file, the text file and the
  // directory each get an error, and the last line shows that the program still captions after
  // three failures.
  const std::string input = f + "\n\n" + (dir_.path() / "missing.ppm").string() + "\r\n" +
                            not_an_image.string() + "\n" + dir_.path().string() + "\n" + "  " +
                            f + "\r";  // the last line has no line feed
  // With "-n 5" the model stops after five tokens of one "x" each, hence "xxxxx".
  const auto out = run({"-m", llm_, "--mmproj", mmproj_, "-p", "Describe.", "-n", "5", "--temp",
                        "0", "-c", "512", "-t", "2"},
                       input);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "{\"ready\":true}\n"
            "{\"path\":\"" + escaped + "\",\"text\":\"xxxxx\"}\n"
            "{\"path\":\"" + dir_.path().string() + "/missing.ppm\",\"error\":\"cannot read image\"}\n"
            "{\"path\":\"" + not_an_image.string() + "\",\"error\":\"cannot read image\"}\n"
            "{\"path\":\"" + dir_.path().string() + "\",\"error\":\"cannot read image\"}\n"
            "{\"path\":\"" + escaped + "\",\"text\":\"xxxxx\"}\n");
}

TEST_F(CaptionProgram, TokenLimitOfZeroMeans64) {
  const fs::path frame = dir_.path() / "a.ppm";
  write_ppm(frame);
  // The model does not end by itself before the limit, so the number of "x" characters in the
  // answer is the limit in force.
  const auto out = run({"-m", llm_, "--mmproj", mmproj_, "-p", "Describe.", "-n", "0", "--temp",
                        "0", "-c", "512", "-t", "2"},
                       frame.string() + "\n");
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "{\"ready\":true}\n{\"path\":\"" + frame.string() + "\",\"text\":\"" +
                         std::string(64, 'x') + "\"}\n");
}

}  // namespace
}  // namespace tolvane::caption
