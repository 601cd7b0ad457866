// The text-recognition pass: batches, events, rows, frames it cannot read, the start-up
// download, and real weights end to end up to text search and the local API's search.
#include "ocr/ocr.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "inference/accel.hpp"
#include "api/library.hpp"
#include "api/api_test_support.hpp"
#include "captions/pass.hpp"
#include "helpers/frame_library.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/log_capture.hpp"
#include "library/purge.hpp"

namespace tolvane::ocr {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = TOLVANE_TEST_FIXTURES;

// A binary PPM of w x h: black with a green bar in the middle (the tiny models read it "g").
std::string green_bar(int w, int h) {
  std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool bar = y > h / 3 && y < 2 * h / 3 && x > w / 8 && x < 7 * w / 8;
      data += std::string{0, char(bar ? 255 : 0), 0};
    }
  return data;
}

class OcrPass : public ::testing::Test, public test::FrameLibrary {
 protected:
  void SetUp() override {
    ASSERT_TRUE(inference::accel::ensure_onnx_runtime());
    use_models(kFixtures / "ocr-tiny" / "det.onnx", kFixtures / "ocr-tiny" / "rec.onnx");
    env = std::make_shared<OcrPassEnv>();
    env->dirs = dirs;
    env->state = state.get();
    env->models = {tmp.path() / "data", tmp.path() / "no-project", table};
    env->emit = [this](std::string_view n, std::string_view j) { emit(n, j); };
    env->spawn = [](std::function<void()> task) { task(); };
  }
  void use_models(const fs::path& det, const fs::path& rec) {
    const fs::path folder = tmp.path() / "data" / "models" / kOcrModelId;
    fs::create_directories(folder);
    fs::copy_file(det, folder / "det.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(rec, folder / "rec.onnx", fs::copy_options::overwrite_existing);
    // The catalogue with these files' sizes, so that they count as installed.
    const std::string id = kOcrModelId;
    table = test::catalogue_with_sizes({{id + "/det.onnx", fs::file_size(det)}, {id + "/rec.onnx", fs::file_size(rec)}});
    if (env) env->models.table = table;
  }
  std::span<const inference::models::ModelSpec> table;
  std::shared_ptr<OcrPassEnv> env;
};

std::string progress(std::uint64_t done, std::uint64_t total) {
  return "ocr-progress " + captions::progress_json(done, total);
}

TEST_F(OcrPass, ReadsEveryFrameInBatchesOfThirtyTwo) {
  std::vector<double> times;
  for (int i = 0; i < 70; ++i) times.push_back(i);
  const auto thumbs = add("/v/bars.mp4", times, 1000, green_bar(160, 90));
  test::LogCapture log("tolvane_lib::index::ocr");
  env->flush_seconds = std::numeric_limits<double>::infinity();  // batches by count alone
  ASSERT_TRUE(start_ocr_pass(env));
  EXPECT_EQ(take_events(), (std::vector<std::string>{progress(0, 70), progress(32, 70), progress(64, 70),
                                                     progress(70, 70), progress(70, 70)}));
  const auto stored = rows(captions::kOcrTable);
  ASSERT_EQ(stored.size(), 70u);
  for (const auto& [thumb, text] : stored) EXPECT_EQ(text, "g") << thumb;
  EXPECT_EQ(log.count_containing("ocr: 70 frames to read"), 1);
  EXPECT_EQ(log.count_containing("ocr: 70/70 frames, 70 with text, in "), 1);
  EXPECT_FALSE(state->ocr_rows.get());

  // Up to date: no engine, no event.
  fs::remove(tmp.path() / "data" / "models" / kOcrModelId / "rec.onnx");
  use_models(kFixtures / "ocr-tiny" / "det.onnx", kFixtures / "ocr-tiny" / "rec_no_charset.onnx");
  ASSERT_TRUE(start_ocr_pass(env));
  EXPECT_TRUE(take_events().empty());
}

// Slow frames are stored once the flush interval has passed, before their batch of 32 is full:
// with an interval of 0 each frame's row is in the table at its progress event.
TEST_F(OcrPass, FramesReadAreStoredWithinTheFlushInterval) {
  add("/v/bars.mp4", {0, 1, 2}, 1000, green_bar(160, 90));
  env->flush_seconds = 0;
  std::vector<std::pair<std::string, std::size_t>> seen;  // event, rows stored at that moment
  env->emit = [&](std::string_view n, std::string_view j) {
    seen.emplace_back(std::string(n) + " " + std::string(j), rows(captions::kOcrTable).size());
  };
  ASSERT_TRUE(start_ocr_pass(env));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{
                      {progress(0, 3), 0}, {progress(1, 3), 1}, {progress(2, 3), 2}, {progress(3, 3), 3}, {progress(3, 3), 3}}));
}

TEST_F(OcrPass, FramesItCannotReadAreLoggedAndOnlyMissingOnesComeBack) {
  const auto good = add("/v/a.mp4", {0}, 1000, green_bar(160, 90));
  const auto junk = add("/v/b.mp4", {0}, 1000, "not an image at all", ".jpg");
  const auto huge = add("/v/c.mp4", {0}, 1000, "P6\n10000 10000\n255\n");
  const auto tiny = add("/v/d.mp4", {0}, 1000, "P6\n1 1\n255\n\x10\x20\x30");
  const auto gone = add("/v/e.mp4", {0}, 1000, green_bar(160, 90));
  // The thumbnail disappears after the listing: a listing that sees it, a read that does not.
  auto real_env = *env;
  real_env.ensure_runtime = [&] {
    fs::remove(gone[0]);
    return inference::accel::ensure_onnx_runtime();
  };
  test::LogCapture log("tolvane_lib::index::ocr");
  ASSERT_TRUE(ocr_run(real_env).ok());
  const auto stored = rows(captions::kOcrTable);
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.find(good[0])->second, "g");
  for (const auto* t : {&junk, &huge, &tiny}) EXPECT_EQ(stored.find((*t)[0])->second, "") << (*t)[0];
  EXPECT_EQ(stored.count(gone[0]), 0u);
  EXPECT_EQ(log.count_containing("ocr: " + junk[0] + ": "), 1);
  EXPECT_EQ(log.count_containing("ocr: " + huge[0] + ": the frame of 10000x10000 pixels"), 1);
  EXPECT_EQ(log.count_containing("ocr: " + gone[0] + ": the frame image is missing"), 1);
  EXPECT_EQ(log.count_containing("ocr: 4/5 frames, 1 with text, in "), 1);
}

// A file removed from the library while the run reads it gets no rows afterwards.
TEST_F(OcrPass, FilesRemovedDuringTheRunGetNoRows) {
  const auto kept = add("/v/a.mp4", {0, 1}, 1000, green_bar(160, 90));
  add("/v/b.mp4", {0, 1}, 1000, green_bar(160, 90));
  bool removed = false;
  env->emit = [&](std::string_view n, std::string_view j) {
    emit(n, j);
    if (!removed) {
      removed = true;  // at the first event, before any frame is read
      ASSERT_TRUE(library::purge_paths(dirs, *state, {"/v/b.mp4"}));
    }
  };
  ASSERT_TRUE(start_ocr_pass(env));
  const auto stored = rows(captions::kOcrTable);
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& thumb : kept) EXPECT_EQ(stored.count(thumb), 1u);
}

TEST_F(OcrPass, ModelFaultsFailTheRunOrAreReportedOnce) {
  add("/v/a.mp4", {0, 1}, 1000, green_bar(160, 90));
  test::LogCapture log("tolvane_lib::index::ocr");
  use_models(kFixtures / "ocr-tiny" / "det.onnx", kFixtures / "ocr-tiny" / "rec_no_charset.onnx");
  ASSERT_TRUE(start_ocr_pass(env));
  // The failed run ends with the event that takes the pass off the status bar.
  EXPECT_EQ(take_events(), (std::vector<std::string>{progress(0, 2), progress(0, 0)}));
  EXPECT_EQ(log.count_containing("ocr pass failed: OCR model has no charset"), 1);
  EXPECT_TRUE(rows(captions::kOcrTable).empty());

  // A detection output of the wrong rank: each frame is logged and stored empty.
  use_models(kFixtures / "ocr-tiny" / "det_rank3.onnx", kFixtures / "ocr-tiny" / "rec.onnx");
  ASSERT_TRUE(start_ocr_pass(env));
  EXPECT_EQ(log.count_containing("the detection model gave an output of shape [1, 480, 864]"), 2);
  EXPECT_EQ(rows(captions::kOcrTable).size(), 2u);

  // A dictionary shorter than the model's classes: one warning for the run.
  add("/v/b.mp4", {0, 1}, 1000, green_bar(160, 90));
  use_models(kFixtures / "ocr-tiny" / "det.onnx", kFixtures / "ocr-tiny" / "rec_short_dict.onnx");
  ASSERT_TRUE(start_ocr_pass(env));
  EXPECT_EQ(log.count_containing("classes but its dictionary has 3 entries"), 1);
}

TEST_F(OcrPass, StartUpWithoutTheModelTriesOneDownloadAndCostsOneWarning) {
  fs::remove_all(tmp.path() / "data" / "models" / kOcrModelId);
  int downloads = 0;
  env->download_model = [&]() -> Status {
    ++downloads;
    inference::models::DownloadOptions o;
    o.locations = env->models;
    o.base_url = [] { return std::string(); };
    o.emit = [this](std::string_view n, const std::string& p) { emit(n, p); };
    inference::models::DownloadCancels cancels;
    return inference::models::models_download(o, cancels, kOcrModelId);
  };
  test::LogCapture log("tolvane_lib::index::ocr");
  EXPECT_FALSE(start_ocr_pass(env));
  start_ocr_at_startup(env);
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(log.count_containing("info ocr: downloading ocr-ppocrv6-tiny"), 1);
  EXPECT_EQ(log.count_containing("warning ocr: model download failed (will retry next launch): "), 1);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(ocr_pass_flags().running.load());
}

TEST_F(OcrPass, RealWeightsReadRenderedTextThatSearchFinds) {
  use_models(kFixtures / "ocr-real" / "det.onnx", kFixtures / "ocr-real" / "rec.onnx");
  const auto frame = [](const char* name) { return *util::read_file(kFixtures / "ocr-real" / "frames" / name); };
  const auto sign = add("/v/station.mp4", {3}, 1000, frame("sizes.png"), ".png");
  const auto blank = add("/v/empty.mp4", {0}, 1000, frame("blank.png"), ".png");
  const auto welcome = add("/v/seafront.mp4", {1}, 1000, frame("welcome.png"), ".png");
  const auto parking = add("/v/street.mp4", {2}, 1000, frame("parking.png"), ".png");
  ASSERT_TRUE(start_ocr_pass(env));
  const auto stored = rows(captions::kOcrTable);
  EXPECT_EQ(stored.find(sign[0])->second, "EXIT \xC2\xB7 Platform 4");
  EXPECT_EQ(stored.find(blank[0])->second, "");
  EXPECT_EQ(stored.find(welcome[0])->second, "WELCOME TO BRIGHTON");
  EXPECT_EQ(stored.find(parking[0])->second, "NO PARKING ANY TIME");

  // Each word of a sign finds its file on its own.
  const struct {
    const char* query;
    const char* file;
  } words[] = {{"platform", "/v/station.mp4"}, {"welcome", "/v/seafront.mp4"}, {"brighton", "/v/seafront.mp4"},
               {"parking", "/v/street.mp4"},   {"time", "/v/street.mp4"}};
  for (const auto& w : words) {
    auto found = command("search_text", {{"query", w.query}});
    ASSERT_TRUE(found) << found.error();
    EXPECT_NE(found->find(w.file), std::string::npos) << w.query << ": " << *found;
    EXPECT_EQ(found->find("/v/empty.mp4"), std::string::npos) << *found;
  }

  api::ApiApp app;
  app.state = state;
  app.dirs = dirs;
  app.backend = std::make_shared<api::ApiBackend>(api::default_backend(dirs, state));
  auto hybrid = test::run_task(api::hybrid_search(app, "platform", 10));
  ASSERT_TRUE(std::holds_alternative<api::HybridResult>(hybrid));
  const auto& hits = std::get<api::HybridResult>(hybrid).hits;
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].path, "/v/station.mp4");
}

}  // namespace
}  // namespace tolvane::ocr
