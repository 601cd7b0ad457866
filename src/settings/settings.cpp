#include "settings/settings.hpp"

#include <mutex>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "settings/app_state.hpp"
#include "inference/models.hpp"
#include "platform/secrets.hpp"
#include "settings/store.hpp"

namespace tolvane::settings {
namespace fs = std::filesystem;
namespace {

constexpr const char* kKeyName = "chat_api_key";
constexpr const char* kKeyLabel = "Tolvane chat service key";

platform::secrets::Unlock unlock_for(KeyPrompt prompt) {
  return prompt == KeyPrompt::user ? platform::secrets::Unlock::for_user : platform::secrets::Unlock::never;
}

class SystemKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>> load(KeyPrompt prompt) override {
    return platform::secrets::lookup(kKeyName, unlock_for(prompt));
  }
  Status save(const std::string& key, KeyPrompt prompt) override {
    return platform::secrets::store(kKeyName, kKeyLabel, key, unlock_for(prompt));
  }
};

// What every mask starts with. No service key looks so: a key of that form is a mask sent back.
constexpr std::string_view kMaskDots = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

bool is_mask(const std::string& key) { return key.starts_with(kMaskDots) && key.size() <= kMaskDots.size() + 4; }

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

Settings load_file_settings(const platform::AppDirs& dirs) {
  Settings s;
  auto path = settings_json_path(dirs);
  if (!path) return s;
  auto text = read_bookkeeping(*path);
  if (!text) return s;
  Result<Settings> read = read_settings_text(*text);
  if (!read) {
    set_aside_damaged(*path, read.error());
    return s;
  }
  s = std::move(*read);
  // The id names a folder: anything but a catalogue id (say "../../tmp/x") is not used.
  if (!inference::models::find_model(s.model_id)) s.model_id = default_model_id();
  return s;
}

namespace {

struct Loaded {
  Settings settings;
  bool key_in_file = false;  // an older version kept the key in the file
  bool key_locked = false;   // a key is kept in a locked keyring: not read, left empty
};

Loaded load_with_key(const platform::AppDirs& dirs, KeyStore& keys) {
  Loaded out{load_file_settings(dirs)};
  Settings& s = out.settings;
  out.key_in_file = !s.chat_api_key.empty();
  // The store is asked only when the chat service is selected: a read of the settings page
  // must not wake a locked keyring for a key nobody uses.
  if (!out.key_in_file && s.chat_mode == "openai") {
    auto stored = keys.load(KeyPrompt::never);
    if (stored && stored->has_value()) s.chat_api_key = **stored;
    out.key_locked = !stored && platform::secrets::is_locked(stored.error());
  }
  return out;
}

// One save at a time: a save waiting on the keyring's prompt is not overtaken by a later one.
std::mutex& save_mu() {
  static std::mutex m;
  return m;
}

}  // namespace

Settings load_settings(const platform::AppDirs& dirs, KeyStore& keys) { return load_with_key(dirs, keys).settings; }

std::string mask_key(const std::string& key) {
  if (key.empty()) return "";
  // Enough of the end for the user to recognise which key is stored.
  const std::string tail = key.size() >= 12 ? key.substr(key.size() - 4) : "";
  return std::string(kMaskDots) + tail;
}

std::string get_settings(const platform::AppDirs& dirs, KeyStore& keys) {
  Loaded loaded = load_with_key(dirs, keys);
  Settings& s = loaded.settings;
  s.chat_api_key = loaded.key_locked ? std::string(kMaskDots) : mask_key(s.chat_api_key);
  return util::dump_compact(settings_to_json(s));
}

Status save_settings(const platform::AppDirs& dirs, settings::AppState& state, const util::json& settings,
                     KeyStore& keys) {
  TOLVANE_TRY_ASSIGN(auto next, settings_from_json(settings));
  if (!inference::models::find_model(next.model_id)) return fail("unknown image-text model: " + next.model_id);
  std::lock_guard turn(save_mu());
  const Loaded previous = load_with_key(dirs, keys);
  auto path = settings_json_path(dirs);
  if (!path) return fail("无法定位配置目录");

  // A mask means the page did not touch the key: the stored one stays, also where the keyring
  // is locked and its key is not known here.
  const bool kept = is_mask(next.chat_api_key);
  if (kept) next.chat_api_key = previous.settings.chat_api_key;
  // The store is touched only when the key changes or still sits in the file, so a machine
  // without a credential store can save every other setting.
  const bool changed = !kept && (previous.key_locked || next.chat_api_key != previous.settings.chat_api_key);
  if (changed || previous.key_in_file) {
    const Status st = keys.save(next.chat_api_key, KeyPrompt::user);
    if (!st) return fail("cannot save the chat service key: " + st.error());
  }

  Settings on_disk = next;
  on_disk.chat_api_key.clear();
  TOLVANE_TRY(write_bookkeeping(*path, util::dump_pretty(settings_to_json(on_disk))));

  if (next.model_id == previous.settings.model_id) return {};
  state.model_changed();
  if (auto dir = dirs.app_data()) {
    std::error_code ec;
    fs::remove(*dir / "session.json", ec);
    fs::remove(*dir / "sources.json", ec);
  }
  util::applog::logger(util::log_target::kSettings)->info("image-text model changed to {}", next.model_id);
  return {};
}

}  // namespace tolvane::settings
