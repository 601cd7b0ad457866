/*
 * Checks how a model configuration is parsed and how the selected model is found on disk, loaded
 * and cached in an EmbedderSlot. A test lays out a temporary root, whose data folder holds
 * settings and installed models, and a project folder with development copies, then calls
 * load_embedder or find_model_folder on them. Outcomes are read from the returned value, the slot
 * and the captured log, so the log texts are part of what is fixed here. The slot must be fresh
 * for each scenario, because a filled one is returned without looking at the settings again.
 */
#include "index/model.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/log_capture.hpp"

namespace tolvane::index::model {
namespace {

const fs::path kFixtures = TOLVANE_TEST_FIXTURES;
const fs::path kFixtureModel = kFixtures / "resources" / "models" / "siglip-b16";

// Parent folders are created first, since opening a stream does not create them. An existing file
// is replaced, and the temporary stream closes at the end of the statement, so the text is on disk
// before the caller goes on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The id is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
void select_model(const fs::path& root, const std::string& id) {
  write(root / "data" / "settings.json", "{\"model_id\": \"" + id + "\"}");
}

// Copies the contents of the fixture folder into the target rather than nesting the folder inside
// it. The fixtures stay untouched, so a test may damage its copy freely.
void copy_model(const fs::path& to) {
  fs::create_directories(to);
  fs::copy(kFixtureModel, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

TEST(ModelConfig, ReadsTheObjectOrTheSevenValueArray) {
  // Both texts carry the same seven values. The object is read by name and its unknown key is
  // ignored, while the array depends on position alone: image size, mean, std, text length, pad
  // token, embedding width, normalize flag.
  const char* object =
      R"({"image_size": 224, "mean": [0.5, 0.25, 0], "std": [1, 2, 3], "max_text_len": 64,
          "pad_token_id": 1, "embed_dim": 768, "normalize_embeddings": true, "extra": [1, 2]})";
  const char* array = R"([224, [0.5, 0.25, 0], [1, 2, 3], 64, 1, 768, true])";
  for (const char* text : {object, array}) {
    auto c = parse_config(text);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->image_size, 224u);
    EXPECT_EQ(c->mean, (std::array<float, 3>{0.5f, 0.25f, 0.0f}));
    EXPECT_EQ(c->std, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(c->max_text_len, 64u);
    EXPECT_EQ(c->pad_token_id, 1u);
    EXPECT_EQ(c->embed_dim, 768u);
    EXPECT_TRUE(c->normalize_embeddings);
  }
}

TEST(ModelConfig, RefusesMissingRepeatedAndMistypedValues) {
  // Left without its closing brace and without normalize_embeddings, so that a case can close it
  // as it is or append a last field of its own. Adding embed_dim again, for instance, gives a
  // repeated key.
  const std::string base = R"("image_size": 224, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 64,
                              "pad_token_id": 1, "embed_dim": 768)";
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"{" + base + "}", "missing field `normalize_embeddings`"},
      {"{" + base + R"(, "normalize_embeddings": true, "embed_dim": 512})", "embed_dim"},
      {"{" + base + R"(, "normalize_embeddings": 1})", "normalize_embeddings"},
      {R"({"image_size": -1, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 64,
           "pad_token_id": 1, "embed_dim": 768, "normalize_embeddings": true})", "image_size"},
      {R"({"image_size": 4294967296, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 64,
           "pad_token_id": 1, "embed_dim": 768, "normalize_embeddings": true})", "image_size"},
      {R"({"image_size": 224.5, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 64,
           "pad_token_id": 1, "embed_dim": 768, "normalize_embeddings": true})", "image_size"},
      {R"({"image_size": 224, "mean": [0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 64,
           "pad_token_id": 1, "embed_dim": 768, "normalize_embeddings": true})", "mean"},
      {R"([224, [0.5, 0.5, 0.5], [0.5, 0.5, 0.5], 64, 1, 768])", "7 elements"},
      {R"({"image_size": 224,)", ""},
      {R"("config")", "expected struct Config"},
  };
  // An empty error_part is found in any string, so the truncated object only has to fail. The
  // image sizes probe the edges of an unsigned 32-bit field: -1, a fraction, and 4294967296, which
  // is 2^32 and so one past the largest value.
  for (const Case& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
  }
}

TEST(LoadEmbedder, LoadsTheDefaultModelFromTheProjectFolderOnceForAllUsers) {
  test::TempDir tmp;
  const ModelApp app = ModelApp::rooted(tmp.path(), kFixtures);  // no settings file
  EmbedderSlot slot;
  test::LogCapture log("tolvane_lib::index::model");

  // Sized before the threads start, so each thread writes an element of its own and the vector
  // needs no lock.
  std::vector<std::shared_ptr<const Embedder>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Here g is a reference to a vector element, and capturing it by reference reaches that
    // element, which outlives the thread.
    threads.emplace_back([&] {
      auto e = load_embedder(app, slot);
      // A failed load leaves the pointer null. The checks after the joins then report it, as no
      // assertion runs inside a thread.
      if (e) g = *e;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(slot.get(), got[0]);
  // Equal pointers alone would not rule out extra loads whose results were thrown away; a single
  // log line for start and finish does.
  EXPECT_EQ(log.count_containing("loading embedder siglip-b16 from " + kFixtureModel.string()), 1);
  EXPECT_EQ(log.count_containing("embedder siglip-b16 loaded"), 1);

  const Config& c = got[0]->config;
  EXPECT_EQ(c.image_size, 32u);
  EXPECT_EQ(c.embed_dim, 16u);
  EXPECT_EQ(c.max_text_len, 16u);
  EXPECT_TRUE(c.normalize_embeddings);
  EXPECT_EQ(got[0]->batch_size, 1u);  // this platform runs on the CPU

  // The cached model stays until the slot is emptied, whatever the settings say now.
  select_model(tmp.path(), "mobileclip-s2");
  auto again = load_embedder(app, slot);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, got[0]);
}

TEST(LoadEmbedder, FallsBackToTheSiglipFolderAndKeepsTheSelectedIdInTheLog) {
  test::TempDir tmp, project;
  // The project has neither a mobileclip-s2 nor a siglip-b16 folder, only the plain siglip one, so
  // the load can succeed only through the fallback. The log then pairs the selected id with the
  // folder really used.
  copy_model(project.path() / "resources" / "models" / "siglip");
  select_model(tmp.path(), "mobileclip-s2");
  EmbedderSlot slot;
  test::LogCapture log("tolvane_lib::index::model");
  auto e = load_embedder(ModelApp::rooted(tmp.path(), project.path()), slot);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(log.count_containing("loading embedder mobileclip-s2 from " +
                                 (project.path() / "resources" / "models" / "siglip").string()),
            1);
  EXPECT_EQ(log.count_containing("embedder mobileclip-s2 loaded"), 1);
}

TEST(LoadEmbedder, TheFixtureModelsCountAsInstalledDevelopmentCopies) {
  test::TempDir tmp;
  // The temporary root has no models, so both ids come from the fixture project. The comparison
  // also fixes their order.
  EXPECT_EQ(inference::models::installed_model_ids(ModelApp::rooted(tmp.path(), kFixtures).locations),
            (std::vector<std::string>{"siglip-b16", "text-e5-small"}));
}

TEST(LoadEmbedder, PrefersTheAppDataModelFolder) {
  test::TempDir tmp;
  const fs::path own = tmp.path() / "data" / "models" / "siglip-b16";
  copy_model(own);
  ModelApp app = ModelApp::rooted(tmp.path(), kFixtures);
  // Installation is judged by file sizes, so the catalogue is replaced by one that matches the
  // small fixture files. Without this the copy in the data folder would not be accepted.
  app.locations.table = test::catalogue_sized_like(kFixtureModel.parent_path());
  EXPECT_EQ(find_model_folder(app.locations, "siglip-b16"), own);
  // A file of another size than the catalogue's: the model is not installed there, and not loaded
  // from there.
  write(own / "config.json", "{}");
  // The config is now two bytes long, so the data folder no longer matches and the search moves on
  // to the project copy. Once the project path is cleared too, there is no candidate left.
  EXPECT_EQ(find_model_folder(app.locations, "siglip-b16"), kFixtureModel);
  app.locations.project_dir.clear();
  EXPECT_EQ(find_model_folder(app.locations, "siglip-b16"), std::nullopt);
}

TEST(LoadEmbedder, MissingModelFailsEveryTimeAndCachesNothing) {
  test::TempDir tmp, empty_project;
  const ModelApp app = ModelApp::rooted(tmp.path(), empty_project.path());
  EmbedderSlot slot;
  test::LogCapture log("tolvane_lib::index::model");
  const std::string text = "模型未下载：siglip-b16。请在「设置」中下载模型后再试。";
  // The second round shows that a failure is not remembered: the load is tried and logged again,
  // which gives two log lines, and the slot stays empty for a later success.
  for (int i = 0; i < 2; ++i) {
    auto e = load_embedder(app, slot);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), text);
  }
  EXPECT_EQ(log.count_containing("error embedder siglip-b16 failed to load: " + text), 2);
  EXPECT_EQ(slot.get(), nullptr);
}

TEST(LoadEmbedder, BrokenModelFilesFailWithTheirOwnText) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. Each receives the
    // copied model folder and spoils one file in it.
    void (*damage)(const fs::path& folder);
    const char* error_part;
  } cases[] = {
      {"config without normalize_embeddings",
       [](const fs::path& f) {
         write(f / "config.json",
               R"({"image_size": 32, "mean": [0.5, 0.5, 0.5], "std": [0.5, 0.5, 0.5], "max_text_len": 16,
                   "pad_token_id": 0, "embed_dim": 16})");
       },
       "missing field `normalize_embeddings`"},
      {"config missing", [](const fs::path& f) { fs::remove(f / "config.json"); }, "config.json"},
      {"tokenizer corrupt", [](const fs::path& f) { write(f / "tokenizer.json", "{\"model\": 3"); }, ""},
      {"text model missing", [](const fs::path& f) { fs::remove(f / "text.onnx"); }, "text.onnx"},
      {"vision model corrupt", [](const fs::path& f) { write(f / "vision.onnx", "not a model"); }, ""},
  };
  // Damaged files in the model folder leave the model not installed; a development copy is
  // loaded whatever its sizes, so its files fail one by one.
  for (const Case& c : cases) {
    // New folders and a new slot for each case, so earlier damage cannot cause a later failure and
    // a cached model cannot hide one.
    test::TempDir tmp, project;
    const fs::path folder = project.path() / "resources" / "models" / "siglip-b16";
    copy_model(folder);
    c.damage(folder);
    EmbedderSlot slot;
    test::LogCapture log("tolvane_lib::index::model");
    auto e = load_embedder(ModelApp::rooted(tmp.path(), project.path()), slot);
    ASSERT_FALSE(e) << c.name;
    // Cases with an empty error_part accept any text here; the log check below still requires that
    // the very text returned was logged once.
    EXPECT_NE(e.error().find(c.error_part), std::string::npos) << c.name << ": " << e.error();
    EXPECT_EQ(log.count_containing("embedder siglip-b16 failed to load: " + e.error()), 1) << c.name;
    EXPECT_EQ(slot.get(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::index::model
