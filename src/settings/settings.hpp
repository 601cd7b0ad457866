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

// Whether reading or writing the chat key may show the keyring's prompt (an unlock, or a new
// keyring where there is none): only for what the user asked for, who then gets the time to
// answer it. Starts, status reads and sharing guests never show one.
enum class KeyPrompt { never, user };

// Where the credential store keeps the chat key (tests replace it). A key kept in a locked
// keyring fails both calls with `platform::secrets::kLockedText` unless `prompt` is `user` and
// the user unlocks it.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::optional<std::string>> load(KeyPrompt prompt) = 0;
  virtual Status save(const std::string& key, KeyPrompt prompt) = 0;  // empty clears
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

// Never fails: defaults when there is no readable file. A damaged file is set aside. The key is
// read without a prompt: empty when it is kept in a locked keyring.
Settings load_settings(const platform::AppDirs& dirs, KeyStore& keys = system_key_store());
// The file alone, for readers that need the other settings: the chat key only where the file
// holds one (an older version kept it there); the credential store is not asked.
Settings load_file_settings(const platform::AppDirs& dirs);

// Shown in place of a stored key: the page never receives the key itself.
std::string mask_key(const std::string& key);

// Command get_settings: the compact record, the chat key masked. It shows no prompt: a key kept
// in a locked keyring is masked without its end, so that the page still shows that one is kept.
std::string get_settings(const platform::AppDirs& dirs, KeyStore& keys = system_key_store());

// Command save_settings with argument `settings`. A key in the form of a mask keeps the stored
// key, also one kept in a locked keyring. A changed key is written with the keyring's prompt
// where it is locked (the user's save asked for it); when it stays locked the save fails and
// nothing is written. When model_id changes, the cached model and label vectors are dropped and
// session.json and sources.json are deleted. Saves take turns.
Status save_settings(const platform::AppDirs& dirs, settings::AppState& state, const util::json& settings,
                     KeyStore& keys = system_key_store());

}  // namespace tolvane::settings
