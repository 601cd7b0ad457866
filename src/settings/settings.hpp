// The user's settings, kept in settings.json in the app data folder. The chat service's key is
// kept in the system's credential store, never in the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dirs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::settings {
struct AppState;
}

namespace tolvane::settings {

std::string default_model_id();  // "siglip-b16"
std::string default_voice_id();  // "aria"

struct Settings {
  bool onboarded = false;
  std::string model_id = default_model_id();
  std::string language;
  std::string chat_mode;
  std::string chat_base_url;
  std::string chat_api_key;
  std::string chat_model;
  std::string voice_id = default_voice_id();

  bool operator==(const Settings&) const = default;
};

// Where the credential store keeps the chat key (tests replace it).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::optional<std::string>> load() = 0;
  virtual Status save(const std::string& key) = 0;  // empty clears
};
KeyStore& system_key_store();

// The record as a JSON object in declared key order, `chat_api_key` as given.
util::ordered_json settings_to_json(const Settings& s);
// Reads a record: a missing key takes its default, other keys are ignored, a value of the
// wrong type (null included) is an error naming the key.
Result<Settings> settings_from_json(const util::json& v);

// The text of settings.json: a field given twice, a value of the wrong type or anything but a
// JSON object is damage; keys outside the record are skipped, whatever they hold.
Result<Settings> read_settings_text(std::string_view text);

// The app data folder's settings.json; nothing when the folder cannot be resolved.
std::optional<std::filesystem::path> settings_json_path(const platform::AppDirs& dirs);

// Never fails: defaults when there is no readable file. A damaged file is set aside.
Settings load_settings(const platform::AppDirs& dirs, KeyStore& keys = system_key_store());

// Shown in place of a stored key: the page never receives the key itself.
std::string mask_key(const std::string& key);

// Command get_settings: the compact record, the chat key masked.
std::string get_settings(const platform::AppDirs& dirs, KeyStore& keys = system_key_store());

// Command save_settings with argument `settings`. A key equal to the mask of the stored key
// keeps the stored key. When model_id changes, the cached model and label vectors are dropped
// and session.json and sources.json are deleted.
Status save_settings(const platform::AppDirs& dirs, settings::AppState& state, const util::json& settings,
                     KeyStore& keys = system_key_store());

}  // namespace tolvane::settings
