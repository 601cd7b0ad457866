// The caption program's client: its command line, the answer lines it accepts, and children
// that answer out of order, die early or stop answering.
#include "captions/sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::captions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CaptionClient, ThreadsAndArguments) {
  // Half the logical processors, held between 2 and 8: 6 gives 3 and 12 gives 6, while 0 and 1 are
  // raised to 2 and 64 is cut to 8.
  for (auto [logical, threads] : {std::pair{0u, 2u}, {1u, 2u}, {4u, 2u}, {6u, 3u}, {12u, 6u}, {16u, 8u}, {64u, 8u}})
    EXPECT_EQ(caption_thread_count(logical), threads) << logical;
  EXPECT_EQ(std::string(kCaptionPrompt).size(), 78u);
  EXPECT_EQ(caption_arguments("/m/model.gguf", "/m/mmproj.gguf", 8),
            (std::vector<std::string>{"-m", "/m/model.gguf", "--mmproj", "/m/mmproj.gguf", "-p", kCaptionPrompt, "-n",
                                      "48", "--temp", "0", "-c", "4096", "-t", "8"}));
}

TEST(CaptionClient, AnswerLines) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string line;
    bool parsed;
    std::string path = "", text = "";
    bool has_text = false;
    std::string error = "";
    bool ready = false;
  };
  // A closing carriage return, spaces after the text and a run of U+FFFD at its very end are
  // dropped, while leading spaces stay. With "ab", U+FFFD and a space, just the space goes, so the
  // replacement characters are stripped before the spaces. Unknown keys are ignored; a repeated
  // key, a value of the wrong type, trailing text or a non-object rejects the whole line.
  const std::vector<Case> cases = {
      {R"({"ready":true})", true, "", "", false, "", true},
      {"{\"path\":\"/t/a.jpg\",\"text\":\"A man walks.\"}\r", true, "/t/a.jpg", "A man walks.", true},
      {R"({"path":"/t/a.jpg","text":"A dog runs. "})", true, "/t/a.jpg", "A dog runs.", true},
      {"{\"path\":\"p\",\"text\":\"ab" + fffd + fffd + "\"}", true, "p", "ab", true},
      {"{\"path\":\"p\",\"text\":\"ab" + fffd + " \"}", true, "p", "ab" + fffd, true},
      {R"({"path":"p","text":"  lead stays"})", true, "p", "  lead stays", true},
      {R"({"path":"p","error":"cannot read image"})", true, "p", "", false, "cannot read image"},
      {R"({"path":"C:\\frames\\a.jpg","text":"x"})", true, "C:\\frames\\a.jpg", "x", true},
      {R"({"path":"p","text":"x","other":[1,2]})", true, "p", "x", true},
      {"", false},
      {"plain text", false},
      {R"({"path":"p","path":"q"})", false},
      {R"({"path":5})", false},
      {R"({"ready":"yes"})", false},
      {R"({"path":"p"} trailing)", false},
      {R"(["path"])", false},
  };
  for (const auto& c : cases) {
    auto line = parse_tool_line(c.line);
    ASSERT_EQ(line.has_value(), c.parsed) << c.line;
    if (!line) continue;
    EXPECT_EQ(line->ready, c.ready) << c.line;
    EXPECT_EQ(line->path, c.path) << c.line;
    // Presence is compared apart from content, so a missing text cannot pass for an empty one.
    EXPECT_EQ(line->text.has_value(), c.has_text) << c.line;
    if (line->text) {
      EXPECT_EQ(*line->text, c.text) << c.line;
    }
    EXPECT_EQ(line->error.value_or(""), c.error) << c.line;
  }
  // Bytes that are not UTF-8 are read as U+FFFD and reported.
  auto bad = parse_tool_line("{\"path\":\"p\",\"text\":\"caf\xE9 ok\"}");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->invalid_utf8);
  // The bad byte sits inside the text, so its replacement stays; only a run at the end is dropped.
  EXPECT_EQ(*bad->text, "caf" + fffd + " ok");
}

// Fake caption programs: shell scripts that ignore the model arguments.
class FakeChild : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = tmp.path() / name;
    EXPECT_TRUE(util::write_file(p, "#!/bin/sh\n" + body).ok());
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // Frame i has the thumbnail prefix + i + ".jpg" and the time i, so the tests can name the frame
  // they expect by its number.
  std::vector<PendingFrame> frames(int n, const std::string& prefix = "/t/f") {
    std::vector<PendingFrame> out;
    for (int i = 0; i < n; ++i) out.push_back({"/v.mp4", "v.mp4", "/lib", prefix + std::to_string(i) + ".jpg", 1, double(i)});
    return out;
  }
  // Loading and answering get the same time limit here; a test that needs them to differ fills in
  // SidecarOptions itself.
  Result<std::unique_ptr<CaptionSidecar>> start(const std::string& program, std::vector<PendingFrame> f,
                                                std::chrono::milliseconds timeout = 60s) {
    SidecarOptions o;
    o.program = program;
    o.model = "/m/model.gguf";
    o.mmproj = "/m/mmproj.gguf";
    o.answer_timeout = timeout;
    o.load_timeout = timeout;
    return CaptionSidecar::start(o, std::move(f));
  }
  // Every answer until the end: path → text.
  std::map<std::string, std::string> drain(CaptionSidecar& s) {
    // A second answer for a path would overwrite the first in this map, so the comparisons also
    // notice repeated answers. The loop ends at an error or at the empty value that marks the end.
    std::map<std::string, std::string> got;
    for (;;) {
      auto a = s.next();
      EXPECT_TRUE(a) << a.error();
      if (!a || !*a) break;
      EXPECT_EQ((*a)->frame.thumb, (*a)->line.path);
      got[(*a)->line.path] = (*a)->line.text.value_or("<error:" + (*a)->line.error.value_or("") + ">");
    }
    return got;
  }
  test::TempDir tmp;
};

TEST_F(FakeChild, AnswersInAnyOrderAreMatchedAndStrayLinesSkipped) {
  // The script reads until its input ends, so it answers only if the client closes the pipe after
  // the last path. It puts each new path in front, which makes the answers come back as f3, f2,
  // f1, f0.
  const auto prog = script("reverse.sh", R"(echo '{"ready":true}'
all=""
while IFS= read -r l; do all="$l
$all"; done
printf 'not json\n\n{"path":"/never/sent.jpg","text":"stray"}\n'
printf '%s\n' "$all" | while IFS= read -r l; do
  [ -n "$l" ] || continue
  case "$l" in
    */f1.jpg) printf '{"path":"%s","error":"cannot read image"}\n' "$l" ;;
    *) printf '{"path":"%s","text":"seen %s. "}\r\n{"path":"%s","text":"again"}\n' "$l" "$l" "$l" ;;
  esac
done
echo '{"path":"/t/f0.jpg","text":"after all answers"}'
)");
  auto s = start(prog, frames(4));
  ASSERT_TRUE(s) << s.error();
  const auto got = drain(**s);
  // The first answer for a path wins: neither "again" nor the late line for f0 shows up, and the
  // stray path is absent. The space after the text is trimmed.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"/t/f0.jpg", "seen /t/f0.jpg."},
                                                      {"/t/f1.jpg", "<error:cannot read image>"},
                                                      {"/t/f2.jpg", "seen /t/f2.jpg."},
                                                      {"/t/f3.jpg", "seen /t/f3.jpg."}}));
  (*s)->finish();
}

TEST_F(FakeChild, ChildThatDiesOrPrintsOnlyReadyEndsTheAnswers) {
  // The 3000 paths of over 200 bytes come to more than 600,000 bytes. An exit with code 0 after
  // the ready line is not taken for a crash, so no frame is answered with an error and all 3000
  // stay pending.
  for (const char* body : {"exit 0\n", "echo '{\"ready\":true}'\nexit 0\n"}) {
    // Far more path bytes than a pipe holds: the writer meets a closed pipe, which must not end
    // this process.
    auto s = start(script("dies.sh", body), frames(3000, "/t/" + std::string(200, 'p') + "/f"));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(drain(**s).empty());
    EXPECT_EQ((*s)->pending(), 3000u);
    (*s)->finish();
  }
}

TEST_F(FakeChild, MissingProgramFailsToStart) {
  auto s = start((tmp.path() / "no-such-program").string(), frames(1));
  ASSERT_FALSE(s);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.error().rfind("tolvane-caption failed to start: ", 0), 0u) << s.error();
}

TEST_F(FakeChild, HungChildIsRestartedAndItsFrameGetsNoAnswer) {
  // The first child answers one path and then hangs; the next one answers everything.
  const std::string marker = (tmp.path() / "started-once").string();
  // The marker file tells the second run from the first. exec turns the shell into the sleep, so
  // ending the child leaves no sleeping process behind.
  const auto prog = script("hangs.sh", "if [ -e " + marker + " ]; then\n"
                                       "  while IFS= read -r l; do printf '{\"path\":\"%s\",\"text\":\"ok\"}\\n' \"$l\"; done\n"
                                       "  exit 0\nfi\n"
                                       ": > " + marker + "\n"
                                       "IFS= read -r l; printf '{\"path\":\"%s\",\"text\":\"first\"}\\n' \"$l\"\n"
                                       "exec sleep 600\n");
  auto s = start(prog, frames(4), 700ms);
  ASSERT_TRUE(s) << s.error();
  const auto got = drain(**s);
  // The first child answered f0 and hung with f1 next in line. f1 is given up after 700 ms of
  // silence, and the new child is sent f2 and f3.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"/t/f0.jpg", "first"}, {"/t/f2.jpg", "ok"}, {"/t/f3.jpg", "ok"}}));
  EXPECT_EQ((*s)->restarts(), 1u);
  auto given_up = (*s)->take_given_up();
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].thumb, "/t/f1.jpg");
  (*s)->finish();
}

// A child that crashes on one frame: that frame is answered with an error (so it gets its row),
// and a fresh child takes the frames after it.
TEST_F(FakeChild, ChildThatCrashesOnAFrameIsRestartedForTheFramesAfterIt) {
  // A signal and a non-zero exit code after the ready line both count as a crash.
  for (const char* crash : {"kill -SEGV $$", "exit 3"}) {
    const std::string marker = (tmp.path() / "crashed-once").string();
    std::error_code ec;
    // Without this the second round would find the marker of the first and not crash.
    fs::remove(marker, ec);
    const auto prog = script("crashes.sh", R"(echo '{"ready":true}'
while IFS= read -r l; do
  case "$l" in */f1.jpg) [ -e )" + marker + " ] || { : > " + marker + "; " + crash + R"(; } ;; esac
  printf '{"path":"%s","text":"ok"}\n' "$l"
done
)");
    auto s = start(prog, frames(4));
    ASSERT_TRUE(s) << s.error();
    const auto got = drain(**s);
    ASSERT_EQ(got.size(), 4u) << crash;
    EXPECT_EQ(got.at("/t/f0.jpg"), "ok");
    // The text in the brackets depends on how the child ended, so just the part before it is
    // compared.
    EXPECT_EQ(got.at("/t/f1.jpg").rfind("<error:the caption program crashed on this frame (", 0), 0u) << got.at("/t/f1.jpg");
    EXPECT_EQ(got.at("/t/f2.jpg"), "ok");
    EXPECT_EQ(got.at("/t/f3.jpg"), "ok");
    EXPECT_EQ((*s)->restarts(), 1u);
    EXPECT_FALSE((*s)->load_failure());
    (*s)->finish();
  }
  // One that crashes on every frame is given up after three in a row: the rest stays pending.
  auto s = start(script("always.sh", "echo '{\"ready\":true}'\nkill -ABRT $$\n"), frames(10));
  ASSERT_TRUE(s) << s.error();
  // Each crash uses up one frame with an error answer: three answers, and 10 - 3 = 7 frames left.
  EXPECT_EQ(drain(**s).size(), 3u);
  EXPECT_EQ((*s)->pending(), 7u);
  (*s)->finish();
}

// The answer time-out counts from the ready line: a slow model load is no hang, and a program
// that ends before its ready line could not load its model, leaving every frame pending.
TEST_F(FakeChild, LoadingIsTimedApartFromAnswers) {
  // 1.5 seconds of loading is longer than the 700 ms answer limit but well within the 20 seconds
  // for loading, so a clock started at launch would show up as a restart below.
  const auto slow = script("slow-load.sh", R"(sleep 1.5
echo '{"ready":true}'
while IFS= read -r l; do printf '{"path":"%s","text":"ok"}\n' "$l"; done
)");
  SidecarOptions o;
  o.program = slow;
  o.answer_timeout = 700ms;
  o.load_timeout = 20s;
  auto s = CaptionSidecar::start(o, frames(3));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(drain(**s).size(), 3u);
  EXPECT_EQ((*s)->restarts(), 0u);
  EXPECT_TRUE((*s)->take_given_up().empty());
  (*s)->finish();

  auto broken = start(script("no-model.sh", "echo 'failed to load model' >&2\nexit 1\n"), frames(5));
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_TRUE(drain(**broken).empty());
  EXPECT_EQ((*broken)->pending(), 5u);
  // The failure is kept apart from the answers: next() just ends, and load_failure() holds the
  // reason. It must be set before it is read on the next line.
  ASSERT_TRUE((*broken)->load_failure());
  EXPECT_EQ(*(*broken)->load_failure(), "the caption program ended before it had loaded its model (exit code 1)");
  (*broken)->finish();
}

TEST_F(FakeChild, ChildThatNeverAnswersIsGivenUpAfterAFewRestarts) {
  auto s = start(script("silent.sh", "exec sleep 600\n"), frames(10), 300ms);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(drain(**s).empty());
  // Silence costs one frame per child. After three in a row the client stops, so 7 of the 10
  // frames are still pending.
  EXPECT_EQ((*s)->take_given_up().size(), 3u);
  EXPECT_EQ((*s)->pending(), 7u);  // listed again by the next run
  (*s)->finish();
}

TEST_F(FakeChild, PathsThatCannotTravelAsOneLineAreGivenUpAtOnce) {
  auto f = frames(1);
  // Paths are sent one per line, so a line break inside one would arrive as two paths. The next
  // frame is refused for its leading space.
  f.push_back({"/v.mp4", "v.mp4", "/lib", "/t/two\nlines.jpg", 1, 0});
  f.push_back({"/v.mp4", "v.mp4", "/lib", " /t/lead.jpg", 1, 0});
  const auto prog = script("echo.sh", "while IFS= read -r l; do printf '{\"path\":\"%s\",\"text\":\"ok\"}\\n' \"$l\"; done\n");
  auto s = start(prog, f);
  ASSERT_TRUE(s) << s.error();
  // Read before the first answer is fetched: both frames were set aside when the client started,
  // and the good one is still sent.
  EXPECT_EQ((*s)->take_given_up().size(), 2u);
  EXPECT_EQ(drain(**s), (std::map<std::string, std::string>{{"/t/f0.jpg", "ok"}}));
  (*s)->finish();
}

}  // namespace
}  // namespace tolvane::captions
