/*
 * Sets up a models folder with one complete model, one with a file of the wrong size and others
 * absent, then calls log_passes_without_models once and checks what it logged. The passes log
 * under targets of their own, so one capture per target shows which pass spoke. The captures have
 * to exist before the call, as they are what its lines are read from.
 */
#include "app/services.hpp"

#include <gtest/gtest.h>

#include "helpers/log_capture.hpp"
#include "helpers/model_catalogue.hpp"
#include "helpers/temp_dir.hpp"
#include "util/files.hpp"

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;

// A pass whose model is installed says nothing; one without says which model and which file
// is missing, or of which size it is.
TEST(Services, PassesWithoutTheirModelsAreNamedOnceEach) {
  test::TempDir tmp;
  // These sizes decide what counts as installed: ggml-base.bin is written with 3 bytes and
  // matches, while sface.onnx gets 3 bytes against an expected 2.
  inference::models::ModelLocations where{tmp.path(), tmp.path() / "no-project",
                                          test::catalogue_with_sizes({{"whisper-base/ggml-base.bin", 3},
                                                                      {"faces-yunet-sface/yunet.onnx", 2},
                                                                      {"faces-yunet-sface/sface.onnx", 2}})};
  const fs::path models = tmp.path() / "models";
  fs::create_directories(models / "whisper-base");
  fs::create_directories(models / "faces-yunet-sface");
  ASSERT_TRUE(util::write_file(models / "whisper-base" / "ggml-base.bin", "abc").ok());
  ASSERT_TRUE(util::write_file(models / "faces-yunet-sface" / "yunet.onnx", "ab").ok());
  ASSERT_TRUE(util::write_file(models / "faces-yunet-sface" / "sface.onnx", "abc").ok());

  // The line is searched for as a part of what was logged, so a case may give just its beginning,
  // as the one for text vectors does.
  struct Case {
    const char* target;
    std::string line;  // empty: nothing logged
  } cases[] = {
      {"tolvane_lib::index::speech", ""},
      {"tolvane_lib::index::faces", "faces pass skipped: the model \"faces-yunet-sface\" is not installed (" +
                                        (models / "faces-yunet-sface" / "sface.onnx").string() +
                                        " has 3 bytes, not the model's 2)"},
      {"tolvane_lib::index::captions", "captions pass skipped: the model \"caption-internvl3-1b\" is not installed (" +
                                           (models / "caption-internvl3-1b" / "model.gguf").string() + " is missing)"},
      {"tolvane_lib::index::textvec", "text vector pass skipped: the model \"text-e5-small\""},
      {"tolvane_lib::index::ocr", ""},  // its model is fetched at start-up, which logs for itself
  };
  std::vector<std::unique_ptr<test::LogCapture>> logs;
  for (const Case& c : cases) logs.push_back(std::make_unique<test::LogCapture>(c.target));
  log_passes_without_models(where);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto lines = logs[i]->lines();
    if (cases[i].line.empty()) {
      EXPECT_TRUE(lines.empty()) << cases[i].target << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    // Exactly one line: the faces model has two files, yet its pass is reported once, for the file
    // that is wrong.
    ASSERT_EQ(lines.size(), 1u) << cases[i].target;
    EXPECT_NE(lines[0].find(cases[i].line), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace tolvane::app
