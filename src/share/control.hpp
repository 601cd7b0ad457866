// LAN sharing: the settings (lan_share.json plus the access code and secret in the credential
// store, or in the file where the store cannot be used), the three share commands, and the
// lifecycle of the one running server instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/library.hpp"
#include "platform/dirs.hpp"
#include "platform/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::share {

inline constexpr std::uint16_t kDefaultPort = 7319;

struct ShareConfig {
  bool enabled = false;
  std::uint16_t port = kDefaultPort;
  std::string code;
  std::string secret;
  bool operator==(const ShareConfig&) const = default;
};

// Where the access code and the secret are kept; tests put a map in its place. `lookup` and
// `store` never show a prompt: an entry kept in a locked keyring fails with
// `platform::secrets::kLockedText`. `unlock` shows the keyring's own prompt for both entries and
// waits for the user (calling its argument just before the prompt shows); empty where there is
// nothing to unlock.
struct Credentials {
  std::function<Result<std::optional<std::string>>(std::string_view name)> lookup;
  std::function<Status(std::string_view name, std::string_view value)> store;
  std::function<Status(const std::function<void()>& on_prompt)> unlock;
  static Credentials system();
};

// What the settings functions work on.
struct ShareEnv {
  platform::AppDirs dirs = platform::AppDirs::system();
  Credentials credentials = Credentials::system();
};

std::optional<std::filesystem::path> share_config_path(const ShareEnv& env);
// Reads the settings with code and secret, making and saving what is missing; asks the store.
// A code or secret kept in a locked keyring is neither read nor replaced: it is empty in the
// answer and nothing is written. Reads and writes of this process take turns, so two readers at
// once never make two codes.
ShareConfig load_share_config(const ShareEnv& env);
// `load_share_config` while sharing is on; with sharing off only the file is read (code and
// secret then as the file holds them, often empty) and nothing is written.
ShareConfig current_share_config(const ShareEnv& env);
// Code and secret go to the store; where it fails they are written into the file instead.
Status save_share_config(const ShareEnv& env, const ShareConfig& config);
// Trims the code; a code under 4 characters, a secret under 32 bytes and a port under 1024 are
// replaced.
ShareConfig repair_share_config(ShareConfig config);
// Six decimal digits, uniformly drawn.
std::string new_share_code();
// 64 lower-case hexadecimal characters from 32 random bytes.
std::string new_share_secret();
// The file's text: {"enabled", "port"} pretty, no final newline.
std::string share_config_text(const ShareConfig& config);

// --- Commands and lifecycle ----------------------------------------------------------------------

// The application as the sharing server sees it: the search application handle, the settings
// environment and the address it listens on ("0.0.0.0"; tests use the loopback address).
struct ShareApp {
  api::ApiApp api;
  ShareEnv env;
  std::string bind_address = "0.0.0.0";
  // How long a search answer is given again for the same query (see `SearchAnswers`).
  std::chrono::milliseconds search_answer_lifetime{1000};
  // What clip cuts may hold in `share-tmp`, and the free space they always leave on its disk.
  std::uint64_t share_tmp_limit = 4ull << 30;
  std::uint64_t share_tmp_keep_free = 512ull << 20;
};

// The handle the setup step registers; the commands use it.
void set_share_app(ShareApp app);
std::optional<ShareApp> registered_share_app();

// The status; its last member, `keyring`, is null or tells Settings what the keyring holds up:
// "waiting" (an unlock prompt of the user's own action is up), "locked" (sharing was left on but
// the code is kept in a locked keyring, so the start-up did not start it) or "replaced" (the
// keyring stayed locked when the user switched sharing on, so a new code was made). The event
// "share-keyring" carries {"keyring": the same value} whenever it changes.
util::ordered_json share_status(const ShareApp& app);
platform::runtime::Task<Result<util::ordered_json>> share_apply(ShareApp app, std::optional<bool> enabled,
                                                                std::optional<std::uint16_t> port,
                                                                std::optional<std::string> code);
platform::runtime::Task<Result<util::ordered_json>> share_new_code(ShareApp app);
// `share_status` for the dispatcher: the same answer, read on the blocking pool.
platform::runtime::Task<Result<util::ordered_json>> share_status_command(ShareApp app);
platform::runtime::Task<void> share_start_server(ShareApp app, ShareConfig config);
platform::runtime::Task<void> share_stop_server();
platform::runtime::Task<void> share_autostart(ShareApp app);

// The running instance's port, or nothing (tests, the status).
std::optional<std::uint16_t> running_share_port();
// "http://" + the machine's LAN address + ":" + port, or nothing.
std::optional<std::string> lan_url(std::uint16_t port);

}  // namespace tolvane::share
