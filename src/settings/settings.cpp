#include "settings/settings.hpp"

#include "util/applog.hpp"
#include "settings/app_state.hpp"
#include "inference/models.hpp"
#include "platform/secrets.hpp"
#include "settings/store.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;
namespace {

constexpr const char* kKeyName = "chat_api_key";
constexpr const char* kKeyLabel = "Tolvane chat service key";

class SystemKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>> load() override { return platform::secrets::lookup(kKeyName); }
  Status save(const std::string& key) override {
    auto st = platform::secrets::store(kKeyName, kKeyLabel, key);
    if (!st) return fail("cannot save the chat service key: " + st.error());
    return {};
  }
};

}  // namespace


KeyStore& system_key_store() {
  static SystemKeyStore store;
  return store;
}

util::ordered_json settings_to_json(const Settings& s) {
  util::ordered_json o;
  o["onboarded"] = s.onboarded;
  o["model_id"] = s.model_id;
  o["language"] = s.language;
  o["chat_mode"] = s.chat_mode;
  o["chat_base_url"] = s.chat_base_url;
  o["chat_api_key"] = s.chat_api_key;
  o["chat_model"] = s.chat_model;
  o["voice_id"] = s.voice_id;
  return o;
}

std::optional<fs::path> settings_json_path(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

namespace {

// The settings and whether the chat key came from the file (an older version kept it there).
std::pair<Settings, bool> load_with_key_source(const platform::AppDirs& dirs, KeyStore& keys) {
  Settings s;
  if (auto path = settings_json_path(dirs)) {
    if (auto text = read_bookkeeping(*path)) {
      Result<Settings> read = read_settings_text(*text);
      if (read) {
        s = std::move(*read);
        // The id names a folder: anything but a catalogue id (say "../../tmp/x") is not used.
        if (!inference::models::find_model(s.model_id)) s.model_id = default_model_id();
      }
      else set_aside_damaged(*path, read.error());
    }
  }
  const bool key_in_file = !s.chat_api_key.empty();
  // The store is asked only when the chat service is selected: a read of the settings page
  // must not wake a locked keyring (an unlock prompt) for a key nobody uses.
  if (!key_in_file && s.chat_mode == "openai") {
    auto stored = keys.load();
    if (stored && stored->has_value()) s.chat_api_key = **stored;
  }
  return {std::move(s), key_in_file};
}

}  // namespace

Settings load_settings(const platform::AppDirs& dirs, KeyStore& keys) {
  return load_with_key_source(dirs, keys).first;
}

std::string mask_key(const std::string& key) {
  if (key.empty()) return "";
  // Enough of the end for the user to recognise which key is stored.
  const std::string tail = key.size() >= 12 ? key.substr(key.size() - 4) : "";
  return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" + tail;
}

std::string get_settings(const platform::AppDirs& dirs, KeyStore& keys) {
  Settings s = load_settings(dirs, keys);
  s.chat_api_key = mask_key(s.chat_api_key);
  return util::dump_compact(settings_to_json(s));
}

Status save_settings(const platform::AppDirs& dirs, settings::AppState& state, const util::json& settings,
                     KeyStore& keys) {
  auto next = settings_from_json(settings);
  if (!next) return std::move(next).take_error();
  if (!inference::models::find_model(next->model_id)) return fail("unknown image-text model: " + next->model_id);
  const auto [previous, key_in_file] = load_with_key_source(dirs, keys);
  auto path = settings_json_path(dirs);
  if (!path) return fail("无法定位配置目录");

  // An unchanged mask means the page did not touch the key.
  if (!next->chat_api_key.empty() && next->chat_api_key == mask_key(previous.chat_api_key))
    next->chat_api_key = previous.chat_api_key;
  // The store is touched only when the key changes or still sits in the file, so a machine
  // without a credential store can save every other setting.
  if (next->chat_api_key != previous.chat_api_key || key_in_file) TOLVANE_TRY(keys.save(next->chat_api_key));

  Settings on_disk = *next;
  on_disk.chat_api_key.clear();
  TOLVANE_TRY(write_bookkeeping(*path, util::dump_pretty(settings_to_json(on_disk))));

  if (next->model_id == previous.model_id) return {};
  state.embedder.clear();
  state.label_vectors.clear();
  if (auto dir = dirs.app_data()) {
    std::error_code ec;
    fs::remove(*dir / "session.json", ec);
    fs::remove(*dir / "sources.json", ec);
  }
  util::applog::logger("tolvane_lib::settings")->info("image-text model changed to {}", next->model_id);
  return {};
}

}  // namespace tolvane::settings
