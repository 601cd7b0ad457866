// Model folders of the generated speech sets for the speech tests: a copy of a set under an
// app data folder, with single files replaced or removed.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "helpers/model_catalogue.hpp"
#include "inference/models.hpp"

namespace tolvane::test {

inline const std::filesystem::path kSpeechFixtures = TOLVANE_TEST_FIXTURES;

// Copies the generated set `id` ("chatterbox-turbo" or "chatterbox-multilingual") into
// `app_data`/models/<id> and answers that folder.
inline std::filesystem::path install_speech_set(const std::filesystem::path& app_data, const std::string& id) {
  const auto dir = app_data / "models" / id;
  std::filesystem::create_directories(dir);
  std::filesystem::copy(kSpeechFixtures / id, dir,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // The generated sets keep their weights inside the model files: the set's other catalogue
  // files (external data, configuration) are there empty, so that the set is complete.
  if (const inference::models::ModelSpec* spec = inference::models::find_model(id)) {
    for (const inference::models::ModelFileSpec& f : spec->files) {
      if (!std::filesystem::exists(dir / f.name)) std::ofstream(dir / f.name).close();
    }
  }
  return dir;
}

// Puts the variant model `variant` of tts-variants/ in place of `file` of a set folder.
inline void replace_speech_model(const std::filesystem::path& dir, const std::string& file, const std::string& variant) {
  std::filesystem::copy_file(kSpeechFixtures / "tts-variants" / variant, dir / file,
                             std::filesystem::copy_options::overwrite_existing);
}

// The folders, with a catalogue of the sizes the set's files have now: the generated sets are
// installed as they are.
inline inference::models::ModelLocations speech_locations(const std::filesystem::path& app_data) {
  return {app_data, {}, catalogue_sized_like(app_data / "models")};
}

}  // namespace tolvane::test
