/*
 * Checks the model catalogue and the rules that decide whether a model counts as installed, which
 * folder its files come from and how helper programs are located. Models are simulated by sparse
 * files of the catalogue sizes in temporary folders, which works because installation is judged by
 * names and sizes, not contents. The application's own folder demands exact sizes, while the
 * build-time folder needs only the files to be present. The feature loaders are run against the
 * same folders to keep their answers in step with the installed list.
 */
#include "inference/models.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "helpers/temp_dir.hpp"
#include "captions/sidecar.hpp"
#include "faces/pass.hpp"
#include "index/model.hpp"
#include "ocr/ocr.hpp"
#include "captions/textvec.hpp"

namespace tolvane::inference::models {
namespace {

// A file of `size` bytes that takes no disk space.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  // resize_file needs an existing file, so an empty one is created first. Extending it then leaves
  // a hole instead of writing data, which matters for models of several hundred megabytes.
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

// Gives the files their catalogue sizes but no real contents, enough for the size checks and
// useless for loading a model.
void install(const fs::path& dir, const ModelSpec& spec) {
  for (const ModelFileSpec& f : spec.files) sparse_file(dir / f.name, f.size);
}

TEST(Catalogue, HoldsElevenModelsInOrderWithTheirFiles) {
  std::vector<std::string> ids;
  std::size_t files = 0;
  for (const ModelSpec& m : catalogue()) {
    ids.emplace_back(m.id);
    files += m.files.size();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"mobileclip-s2", "siglip-b16", "migan", "chatterbox-turbo",
                                           "chatterbox-multilingual", "yolox", "whisper-base", "caption-internvl3-1b",
                                           "faces-yunet-sface", "ocr-ppocrv6-tiny", "text-e5-small"}));
  // The total is fixed on purpose: adding or removing a catalogue file has to be matched here.
  EXPECT_EQ(files, 42u);
  const ModelSpec* siglip = find_model("siglip-b16");
  ASSERT_NE(siglip, nullptr);
  ASSERT_EQ(siglip->files.size(), 4u);
  EXPECT_EQ(siglip->files[1].name, "text.onnx");
  EXPECT_EQ(siglip->files[1].size, 441308817u);
  const ModelSpec* multi = find_model("chatterbox-multilingual");
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->files.back().name, "Cangjie5_TC.json");
  EXPECT_EQ(multi->files.back().size, 1920163u);
  for (const ModelSpec& m : catalogue()) {
    for (const ModelFileSpec& f : m.files) {
      // An empty digest is allowed and marks a file this build cannot verify by itself; anything
      // else must have the 64 hex characters of a SHA-256.
      EXPECT_TRUE(f.sha256.empty() || f.sha256.size() == 64) << m.id << "/" << f.name;
    }
  }
}

TEST(Catalogue, LookUpIsExact) {
  EXPECT_NE(find_model("text-e5-small"), nullptr);
  // Tries another case, a trailing space, a mere prefix and the empty string, none of which may
  // match.
  for (const char* id : {"Text-e5-small", "text-e5-small ", "text-e5", ""}) EXPECT_EQ(find_model(id), nullptr) << id;
}

TEST(ModelFolders, ModelDirCreatesOnlyTheModelsFolder) {
  test::TempDir app;
  // The id is not checked against the catalogue, and missing parents such as "data" are created
  // along with "models".
  auto dir = model_dir({app.path() / "data", {}}, "not-in-catalogue");
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, app.path() / "data" / "models" / "not-in-catalogue");
  EXPECT_TRUE(fs::is_directory(app.path() / "data" / "models"));
  EXPECT_FALSE(fs::exists(*dir));

  std::ofstream(app.path() / "blocked").close();  // "models" cannot be made under a file
  EXPECT_FALSE(model_dir({app.path() / "blocked", {}}, "x").ok());
}

TEST(ModelFolders, InstalledNeedsExactSizesHereButOnlyPresenceInTheBuildFolder) {
  test::TempDir app, project;
  const ModelLocations where{app.path(), project.path()};
  EXPECT_EQ(installed_models(where), util::json::array());

  const ModelSpec& e5 = *find_model("text-e5-small");
  const ModelSpec& siglip = *find_model("siglip-b16");
  install(app.path() / "models" / "text-e5-small", e5);
  install(app.path() / "models" / "siglip-b16", siglip);
  // text-e5-small was installed first but is listed second, so the order does not come from the
  // disk.
  EXPECT_EQ(installed_models(where), (util::json{"siglip-b16", "text-e5-small"}));  // catalogue order

  // One byte short: not installed, though model_file still finds the file.
  const fs::path short_file = app.path() / "models" / "siglip-b16" / "vision.onnx";
  // files[0] is vision.onnx, the same file as short_file.
  fs::resize_file(short_file, siglip.files[0].size - 1);
  EXPECT_FALSE(model_files_installed(where, "siglip-b16"));
  EXPECT_EQ(model_file(where, "siglip-b16", "vision.onnx"), short_file);

  // The build-time folder counts whatever the sizes are.
  for (const ModelFileSpec& f : siglip.files) {
    // One byte each, far from the catalogue sizes, to show that sizes are ignored in this folder.
    sparse_file(project.path() / "resources" / "models" / "siglip-b16" / f.name, 1);
  }
  EXPECT_TRUE(model_files_installed(where, "siglip-b16"));
  // The two lookups differ here: the model counts as installed thanks to the build-time folder,
  // yet model_file still returns the short file because it looks for presence in the model folder
  // first.
  EXPECT_EQ(model_file(where, "siglip-b16", "vision.onnx"), short_file);  // the model folder first
  fs::remove(short_file);
  EXPECT_EQ(model_file(where, "siglip-b16", "vision.onnx"),
            project.path() / "resources" / "models" / "siglip-b16" / "vision.onnx");
  EXPECT_EQ(model_file(where, "siglip-b16", "nothing.onnx"), std::nullopt);
  EXPECT_FALSE(model_files_installed(where, "not-a-model"));
  // With no project folder only the application's copy is left, and that one has lost vision.onnx.
  EXPECT_FALSE(model_files_installed({app.path(), {}}, "siglip-b16"));
}

// Settings and the status route list what `installed_models` lists; the loaders take a model's
// files from the folder it is installed in, and from nowhere when it is not installed.
TEST(ModelFolders, LoadersFindAModelExactlyWhenItCountsAsInstalled) {
  using Lookup = std::function<std::optional<fs::path>(const ModelLocations&)>;
  // Several loaders return an optional whose value has a path as its first member. This reduces it
  // to the folder of that path, so their answers compare directly with find_model_folder's.
  auto first = [](auto pair) { return pair ? std::optional<fs::path>(pair->first.parent_path()) : std::nullopt; };
  const std::vector<std::pair<std::string, Lookup>> loaders = {
      {"siglip-b16", [](const ModelLocations& w) { return index::model::find_model_folder(w, "siglip-b16"); }},
      {"ocr-ppocrv6-tiny", [&](const ModelLocations& w) { return first(ocr::ocr_model_files(w)); }},
      {"faces-yunet-sface", [&](const ModelLocations& w) { return first(faces::face_model_files(w)); }},
      {"text-e5-small", [&](const ModelLocations& w) { return first(captions::textvec::text_encoder_files(w)); }},
      {"caption-internvl3-1b", [&](const ModelLocations& w) { return first(captions::caption_model_files(w)); }},
  };
  // The folder a loader is expected to use: none, the application's own, or the build-time one.
  enum class From { Nowhere, Own, Build };
  const struct {
    const char* what;
    std::function<void(const fs::path& own, const fs::path& build, const ModelSpec&)> setup;
    From from;
  } cases[] = {
      {"every file at its size", [](const fs::path& own, const fs::path&, const ModelSpec& m) { install(own, m); },
       From::Own},
      {"the first file one byte short",
       [](const fs::path& own, const fs::path&, const ModelSpec& m) {
         install(own, m);
         fs::resize_file(own / m.files[0].name, m.files[0].size - 1);
       },
       From::Nowhere},
      {"the last file one byte long",
       [](const fs::path& own, const fs::path&, const ModelSpec& m) {
         install(own, m);
         fs::resize_file(own / m.files.back().name, m.files.back().size + 1);
       },
       From::Nowhere},
      {"the last file missing",
       [](const fs::path& own, const fs::path&, const ModelSpec& m) {
         install(own, m);
         fs::remove(own / m.files.back().name);
       },
       From::Nowhere},
      {"a short copy here and a small build-time copy",
       [](const fs::path& own, const fs::path& build, const ModelSpec& m) {
         install(own, m);
         // Seven bytes make the application's copy unusable, so the complete build-time copy must
         // be taken as a whole, whatever its sizes.
         fs::resize_file(own / m.files[0].name, 7);
         for (const ModelFileSpec& f : m.files) sparse_file(build / f.name, 3);
       },
       From::Build},
  };
  for (const auto& [id, lookup] : loaders) {
    for (const auto& c : cases) {
      // New folders for each pairing of loader and case, so files left by one case cannot make
      // another pass.
      test::TempDir app, project;
      const ModelLocations where{app.path(), project.path()};
      const fs::path own = app.path() / "models" / id, build = project.path() / "resources" / "models" / id;
      c.setup(own, build, *find_model(id));
      // Compares with a list of exactly one id, so a second model reported by mistake fails as
      // well.
      const bool listed = installed_model_ids(where) == std::vector<std::string>{id};
      EXPECT_EQ(listed, c.from != From::Nowhere) << id << ": " << c.what;
      const std::optional<fs::path> expected =
          c.from == From::Own ? std::optional(own) : c.from == From::Build ? std::optional(build) : std::nullopt;
      EXPECT_EQ(lookup(where), expected) << id << ": " << c.what;
      // Three answers must agree for each pairing: the installed list, the loader and
      // installed_model_dir.
      EXPECT_EQ(installed_model_dir(where, id), expected) << id << ": " << c.what;
    }
  }
}

TEST(SidecarCommand, BesideTheExecutableThenTheBuildFolderThenThePath) {
  test::TempDir exe, project;
  // With no file in either folder the bare name is returned, which leaves the search to PATH. The
  // test then adds the candidates from lowest to highest priority, so each step must override the
  // one before.
  EXPECT_EQ(sidecar_command("ffprobe", exe.path(), project.path()).argv, std::vector<std::string>{"ffprobe"});
  EXPECT_EQ(sidecar_command("ffprobe", {}, {}).argv, std::vector<std::string>{"ffprobe"});

  // The build folder's copy carries the target platform in its name, unlike the one beside the
  // executable.
  const fs::path dev = project.path() / "binaries" / "ffprobe-x86_64-unknown-linux-gnu";
  sparse_file(dev, 1);
  EXPECT_EQ(sidecar_command("ffprobe", exe.path(), project.path()).argv, std::vector<std::string>{dev.string()});

  sparse_file(exe.path() / "ffprobe", 1);
  // The build folder's copy still exists here, so this result shows that the one beside the
  // executable wins.
  auto cmd = sidecar_command("ffprobe", exe.path(), project.path());
  EXPECT_EQ(cmd.argv, std::vector<std::string>{(exe.path() / "ffprobe").string()});
  EXPECT_TRUE(cmd.env.empty());
  EXPECT_FALSE(cmd.cwd.has_value());
}

}  // namespace
}  // namespace tolvane::inference::models
