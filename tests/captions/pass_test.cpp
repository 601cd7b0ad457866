// The captions pass end to end through the real caption program and its tiny test model, which
// captions every readable image "x" × 48.
#include "captions/pass.hpp"

#include <gtest/gtest.h>

#include "helpers/model_catalogue.hpp"
#include "helpers/sanitizer.hpp"
#include "helpers/frame_library.hpp"
#include "helpers/log_capture.hpp"
#include "captions/textvec_pass.hpp"
#include "util/json.hpp"

namespace tolvane::captions {
namespace {

namespace fs = std::filesystem;

const std::string kCaption(48, 'x');

class CaptionsPass : public ::testing::Test, public test::FrameLibrary {
 protected:
  void SetUp() override {
    const fs::path folder = tmp.path() / "data" / "models" / kCaptionModelId;
    fs::create_directories(folder);
    fs::copy_file(fs::path(TOLVANE_CAPTION_FIXTURES) / "tiny-llm.gguf", folder / "model.gguf", fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(TOLVANE_CAPTION_FIXTURES) / "tiny-mmproj.gguf", folder / "mmproj.gguf", fs::copy_options::overwrite_existing);
    env = std::make_shared<CaptionsPassEnv>();
    env->dirs = dirs;
    env->state = state.get();
    env->models = {tmp.path() / "data", tmp.path() / "no-project", test::catalogue_sized_like(folder.parent_path())};
    env->program = TOLVANE_CAPTION_EXE;
    env->emit = [this](std::string_view n, std::string_view j) { emit(n, j); };
    env->spawn = [](std::function<void()> task) { task(); };
    env->start_textvec = [this] { ++textvec_starts; };
    env->logical_processors = [] { return 4u; };
  }
  std::shared_ptr<CaptionsPassEnv> env;
  int textvec_starts = 0;
};

std::string progress(std::uint64_t done, std::uint64_t total) {
  return "caption-progress " + progress_json(done, total);
}

TEST_F(CaptionsPass, CaptionsEveryFrameInBatchesAndTheCaptionsReachSearchAndTextVectors) {
  std::vector<std::string> thumbs = add("/v/walk.mp4", [] {
    std::vector<double> t;
    for (int i = 0; i < 69; ++i) t.push_back(i);
    return t;
  }());
  const auto junk = add("/v/junk.mp4", {0}, 1000, "this is not an image", ".jpg");
  test::LogCapture log("tolvane_lib::index::captions");
  state->caption_rows.set(std::make_shared<const std::vector<settings::TextRow>>());

  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_EQ(textvec_starts, 1);
  EXPECT_FALSE(captions_pass_flags().running.load());

  const auto events = take_events();
  std::vector<std::string> want{progress(0, 70)};
  for (int i = 1; i <= 70; ++i) want.push_back(progress(i, 70));
  want.push_back(progress(70, 70));
  EXPECT_EQ(events, want);

  const auto stored = rows(kCaptionsTable);
  ASSERT_EQ(stored.size(), 70u);
  for (const auto& t : thumbs) EXPECT_EQ(stored.find(t)->second, kCaption);
  EXPECT_EQ(stored.find(junk[0])->second, "");  // answered with an error: a row, no caption
  EXPECT_EQ(log.count_containing("captions: " + junk[0] + ": cannot read image"), 1);
  EXPECT_EQ(log.count_containing("captions: 70/70 frames in "), 1);
  EXPECT_FALSE(state->caption_rows.get());

  // Text search through the dispatcher finds the captioned file, and not the junk one.
  auto found = command("search_text", {{"query", kCaption}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_NE(found->find("/v/walk.mp4"), std::string::npos) << *found;
  EXPECT_EQ(found->find("/v/junk.mp4"), std::string::npos) << *found;

  // The text-vector pass embeds the captions (one distinct text).
  textvec::TextEncoderSlot slot;
  textvec::TextvecEnv tv;
  tv.dirs = dirs;
  tv.locations = {tmp.path() / "app-models", TOLVANE_TEST_FIXTURES};
  tv.state = state.get();
  tv.encoder_slot = &slot;
  ASSERT_TRUE(textvec::textvec_run(tv).ok());
  auto vectors = textvec::load_text_vectors(dirs, *state);
  ASSERT_TRUE(vectors);
  EXPECT_TRUE((*vectors)->contains(settings::path_hash(kCaption)));

  // Everything is up to date: no child, no event.
  env->program = (tmp.path() / "must-not-start").string();
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(rows(kCaptionsTable).size(), 70u);
  EXPECT_EQ(textvec_starts, 2);
}

// Captions are stored once the flush interval has passed, not only 32 at a time: with an
// interval of 0 every frame's caption is in the table before its progress event, so a kill at
// any moment loses no finished caption.
TEST_F(CaptionsPass, FinishedCaptionsAreStoredWithinTheFlushInterval) {
  add("/v/a.mp4", {0, 1, 2, 3, 4});
  env->flush_seconds = 0;
  std::vector<std::pair<std::string, std::size_t>> seen;  // event, rows stored at that moment
  env->emit = [&](std::string_view n, std::string_view j) {
    seen.emplace_back(std::string(n) + " " + std::string(j), rows(kCaptionsTable).size());
  };
  ASSERT_TRUE(start_captions_pass(env));
  std::vector<std::pair<std::string, std::size_t>> want{{progress(0, 5), 0}};
  for (std::size_t i = 1; i <= 5; ++i) want.emplace_back(progress(i, 5), i);
  want.emplace_back(progress(5, 5), 5);
  EXPECT_EQ(seen, want);
}

TEST_F(CaptionsPass, WithoutModelOrLibraryNothingHappensButTheTextVectorPassStillStarts) {
  fs::remove(tmp.path() / "data" / "models" / kCaptionModelId / "mmproj.gguf");
  EXPECT_FALSE(start_captions_pass(env));
  EXPECT_FALSE(captions_pass_flags().running.load());
  EXPECT_FALSE(captions_pass_flags().run_again.load());
  EXPECT_EQ(textvec_starts, 0);

  SetUp();  // the model again; still no `library` table
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(textvec_starts, 1);
  EXPECT_TRUE(rows(kCaptionsTable).empty());
}

TEST_F(CaptionsPass, AProgramThatCannotStartFailsTheRunWithItsReason) {
  if (test::kVforkIsFork) GTEST_SKIP() << "the sanitizer runs vfork as fork: a failed start looks like exit 127";
  add("/v/a.mp4", {0, 1});
  env->program = (tmp.path() / "no-such-program").string();
  test::LogCapture log("tolvane_lib::index::captions");
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_EQ(take_events(), (std::vector<std::string>{progress(0, 2), progress(0, 0)}));
  EXPECT_EQ(log.count_containing("caption pass failed: tolvane-caption failed to start: "), 1);
  EXPECT_TRUE(rows(kCaptionsTable).empty());
  EXPECT_EQ(textvec_starts, 1);
}

TEST_F(CaptionsPass, FramesAChildNeverAnsweredGetNoRowAndComeBackNextRun) {
  // A program that answers the first half of its input, with a byte that is not UTF-8, and exits.
  const fs::path prog = tmp.path() / "half.sh";
  ASSERT_TRUE(util::write_file(prog, "#!/bin/sh\necho '{\"ready\":true}'\nn=0\nwhile IFS= read -r l; do\n"
                                     "  n=$((n+1)); [ $n -gt 3 ] && exit 0\n"
                                     "  printf '{\"path\":\"%s\",\"text\":\"half \\351\"}\\n' \"$l\"\ndone\n")
                  .ok());
  fs::permissions(prog, fs::perms::owner_all);
  add("/v/a.mp4", {0, 1, 2, 3, 4, 5});
  env->program = prog.string();
  test::LogCapture log("tolvane_lib::index::captions");
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_EQ(rows(kCaptionsTable).size(), 3u);
  EXPECT_EQ(take_events().back(), progress(6, 6));
  EXPECT_EQ(log.count_containing("captions: 3/6 frames in "), 1);
  EXPECT_EQ(log.count_containing("the answer held bytes that are not UTF-8"), 3);
  for (const auto& [thumb, text] : rows(kCaptionsTable)) EXPECT_EQ(text, "half");

  env->program = TOLVANE_CAPTION_EXE;
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_EQ(take_events().front(), progress(0, 3));
  const auto stored = rows(kCaptionsTable);
  EXPECT_EQ(stored.size(), 6u);
  std::size_t real = 0;
  for (const auto& [thumb, text] : stored) real += text == kCaption;
  EXPECT_EQ(real, 3u);
}

// A program that crashes on one frame: that frame gets its empty row and a Warn line, the
// frames after it are captioned by a fresh program, and nothing is left for the next run.
TEST_F(CaptionsPass, AProgramThatCrashesOnAFrameIsRestartedForTheRest) {
  const fs::path prog = tmp.path() / "crash-once.sh";
  const fs::path marker = tmp.path() / "crashed";
  ASSERT_TRUE(util::write_file(prog, R"(#!/bin/sh
echo '{"ready":true}'
n=0
while IFS= read -r l; do
  n=$((n+1)); [ $n -eq 2 ] && [ ! -e ')" + marker.string() + "' ] && : > '" + marker.string() + R"(' && kill -SEGV $$
  printf '{"path":"%s","text":"seen"}\n' "$l"
done
)")
                  .ok());
  fs::permissions(prog, fs::perms::owner_all);
  const auto thumbs = add("/v/a.mp4", {0, 1, 2, 3, 4});
  env->program = prog.string();
  test::LogCapture log("tolvane_lib::index::captions");
  ASSERT_TRUE(start_captions_pass(env));
  const auto stored = rows(kCaptionsTable);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.find(thumbs[1])->second, "");
  std::size_t seen = 0;
  for (const auto& [thumb, text] : stored) seen += text == "seen";
  EXPECT_EQ(seen, 4u);
  EXPECT_EQ(log.count_containing("captions: " + thumbs[1] + ": the caption program crashed on this frame"), 1);
  EXPECT_EQ(log.count_containing("captions: 5/5 frames in "), 1);
  EXPECT_EQ(take_events().back(), progress(5, 5));
}

// A damaged model: the real program cannot load it, which gives one Warn line and no rows, so
// the frames are captioned once the model is sound again.
TEST_F(CaptionsPass, AModelThatCannotLoadLeavesTheFramesForLater) {
  const fs::path model = tmp.path() / "data" / "models" / kCaptionModelId / "model.gguf";
  // Damaged in place: the size stays, so the file still counts as installed.
  ASSERT_TRUE(util::write_file(model, std::string(fs::file_size(model), 'x')).ok());
  add("/v/a.mp4", {0, 1, 2});
  test::LogCapture log("tolvane_lib::index::captions");
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_TRUE(rows(kCaptionsTable).empty());
  EXPECT_EQ(log.count_containing("captions: the caption program ended before it had loaded its model (exit code 1); "
                                 "3 frames are described in a later run"),
            1);
  EXPECT_EQ(take_events().back(), progress(3, 3));

  SetUp();  // the sound model again
  ASSERT_TRUE(start_captions_pass(env));
  EXPECT_EQ(rows(kCaptionsTable).size(), 3u);
}

}  // namespace
}  // namespace tolvane::captions
