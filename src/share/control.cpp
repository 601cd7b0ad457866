#include "share/control.hpp"

#include <openssl/rand.h>

#include <utility>  // before asio

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <charconv>
#include <future>
#include <mutex>
#include <set>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "platform/events.hpp"
#include "platform/secrets.hpp"
#include "share/auth.hpp"
#include "share/server.hpp"
#include "util/files.hpp"

namespace tolvane::share {
namespace rt = platform::runtime;
using util::json;
using util::ordered_json;

namespace {

constexpr const char* kCodeEntry = "share-code";
constexpr const char* kSecretEntry = "share-secret";

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Parses the file; nothing for a malformed one. `had_code` / `had_secret` tell whether the
// file holds those members.
struct Parsed {
  ShareConfig config;
  bool has_code = false, has_secret = false;
};
std::optional<Parsed> parse_config(std::string_view text) {
  auto v = util::parse_json_shaped(text, util::JsonShape{{"enabled", "port", "code", "secret"}, {}, nullptr});
  if (!v) return std::nullopt;
  Parsed out;
  auto take = [&](const json& x, int field) -> bool {
    switch (field) {
      case 0:
        if (!x.is_boolean()) return false;
        out.config.enabled = x.get<bool>();
        return true;
      case 1:
        if (!x.is_number_integer() && !x.is_number_unsigned()) return false;
        if (x.is_number_integer() && x.get<std::int64_t>() < 0) return false;
        if (x.get<std::uint64_t>() > 65535) return false;
        out.config.port = static_cast<std::uint16_t>(x.get<std::uint64_t>());
        return true;
      case 2:
        if (!x.is_string()) return false;
        out.config.code = x.get<std::string>();
        out.has_code = true;
        return true;
      default:
        if (!x.is_string()) return false;
        out.config.secret = x.get<std::string>();
        out.has_secret = true;
        return true;
    }
  };
  static const char* kKeys[] = {"enabled", "port", "code", "secret"};
  if (v->is_object()) {
    for (int i = 0; i < 4; ++i) {
      if (v->contains(kKeys[i]) && !take((*v)[kKeys[i]], i)) return std::nullopt;
    }
    return out;
  }
  if (v->is_array()) {
    if (v->size() > 4) return std::nullopt;
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!take((*v)[i], static_cast<int>(i))) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

// One store entry: its value, or nothing when there is none or it cannot be read; `locked`
// when it is kept in a locked keyring (so it exists, but cannot be read without a prompt).
struct Entry {
  std::optional<std::string> value;
  bool locked = false;
};
Entry stored(const ShareEnv& env, const char* name) {
  auto v = env.credentials.lookup(name);
  if (v) return Entry{*v};
  return Entry{std::nullopt, platform::secrets::is_locked(v.error())};
}

std::optional<Parsed> read_share_file(const ShareEnv& env) {
  const auto path = share_config_path(env);
  if (!path) return std::nullopt;
  auto text = util::read_file(*path);
  if (!text) return std::nullopt;
  return parse_config(*text);
}

// The file with the code and the secret in it, for a machine whose credential store cannot be
// used; the app data folder and the file are readable by their owner only.
std::string share_config_text_with_secrets(const ShareConfig& c) {
  json code = c.code, secret = c.secret;
  return std::string("{\n  \"enabled\": ") + (c.enabled ? "true" : "false") + ",\n  \"port\": " +
         std::to_string(c.port) + ",\n  \"code\": " + code.dump() + ",\n  \"secret\": " + secret.dump() + "\n}";
}

Status write_share_file(const std::filesystem::path& path, const std::string& text) {
  TOLVANE_TRY(util::write_file_atomic(path, text, path.parent_path() / "lan_share.json.tmp"));
  ::chmod(path.c_str(), 0600);
  return {};
}

// Said once per file and process: the status is read again and again.
void warn_store_unusable(const std::filesystem::path& path, const std::string& why) {
  static std::mutex mu;
  static std::set<std::filesystem::path> warned;
  {
    std::lock_guard l(mu);
    if (!warned.insert(path).second) return;
  }
  util::applog::logger(util::log_target::kShare)
      ->warn("share: the access code and secret are kept in {} (owner-only): {}", path.string(), why);
}

// Every read-repair-write of the settings in this process takes its turn here, so that two
// readers at once (the start-up task and a status read of the page, both waiting on the store)
// never make two codes: the second reads what the first wrote.
std::mutex& settings_mu() {
  static std::mutex m;
  return m;
}

// What the keyring holds up, for Settings (see `share_status`).
enum class KeyringNote { none, waiting, locked, replaced };
std::mutex& note_mu() {
  static std::mutex m;
  return m;
}
KeyringNote& note_slot() {
  static KeyringNote n = KeyringNote::none;
  return n;
}
ordered_json note_json(KeyringNote n) {
  switch (n) {
    case KeyringNote::waiting: return "waiting";
    case KeyringNote::locked: return "locked";
    case KeyringNote::replaced: return "replaced";
    case KeyringNote::none: break;
  }
  return nullptr;
}
void set_keyring_note(KeyringNote n) {
  {
    std::lock_guard l(note_mu());
    if (note_slot() == n) return;
    note_slot() = n;
  }
  ordered_json payload;
  payload["keyring"] = note_json(n);
  platform::events::emit("share-keyring", payload);
}
KeyringNote keyring_note() {
  std::lock_guard l(note_mu());
  return note_slot();
}

// The settings as read, and what the keyring kept from them.
struct Loaded {
  ShareConfig config;
  bool locked = false;         // code or secret is kept in a locked keyring: not read, left empty
  bool code_replaced = false;  // the code kept in a locked keyring was replaced by a new one
};

const char* code_source(bool in_file) { return in_file ? "lan_share.json" : "the credential store"; }

// Says why a code that was kept is not used as it is; a missing one (the first start) is no news.
void log_code_repair(const std::string& kept, const std::string& used, bool in_file) {
  if (kept.empty() || kept == used || trim_unicode_space(kept) == used) return;
  util::applog::logger(util::log_target::kShare)
      ->warn("share: the access code kept in {} has fewer than 4 characters, so a new code was made",
             code_source(in_file));
}

// The file alone: sharing, port, and code and secret as far as the file holds them.
ShareConfig file_share_config(const std::optional<Parsed>& parsed) {
  ShareConfig c = parsed ? parsed->config : ShareConfig{};
  if (c.port < 1024) c.port = kDefaultPort;
  return c;
}

// `load_share_config` with the turn already taken. With `replace_locked` a code or secret kept
// in a locked keyring is replaced by a new one (said in the log); without, nothing is made or
// written for it.
Loaded read_settings(const ShareEnv& env, bool replace_locked) {
  const std::optional<Parsed> parsed = read_share_file(env);
  // A code or secret in the file is the newest one (written when the store could not be used,
  // or by hand, or by an older version): it is used as it is, and the rewrite moves it into the
  // store. A missing or malformed file gives sharing off and port 7319.
  const bool code_in_file = parsed && parsed->has_code, secret_in_file = parsed && parsed->has_secret;
  const Entry code = code_in_file ? Entry{} : stored(env, kCodeEntry);
  const Entry secret = secret_in_file ? Entry{} : stored(env, kSecretEntry);
  if ((code.locked || secret.locked) && !replace_locked) return Loaded{file_share_config(parsed), true, false};
  ShareConfig c = parsed ? parsed->config : ShareConfig{};
  if (code.value) c.code = *code.value;
  if (secret.value) c.secret = *secret.value;
  ShareConfig r = repair_share_config(c);
  log_code_repair(c.code, r.code, code_in_file);
  if (code.locked || secret.locked) {
    util::applog::logger(util::log_target::kShare)
        ->warn("share: the keyring stayed locked, so the access code and secret kept there could not be read: "
               "new ones were made, and guests sign in with the new code");
  }
  const bool rewrite = !parsed || r.enabled != c.enabled || r.port != c.port || !code.value || !secret.value ||
                       r.code != c.code || r.secret != c.secret || code_in_file || secret_in_file;
  if (rewrite) {
    if (auto st = save_share_config(env, r); !st)
      util::applog::logger("tolvane_lib::share")->warn("share: the repaired settings cannot be saved: {}", st.error());
  }
  return Loaded{std::move(r), false, code.locked};
}

// Process-wide slot of the running instance and the last start failure.
struct Running {
  std::shared_ptr<ShareServer> server;
  std::shared_ptr<std::promise<void>> ended;
  std::uint16_t port = 0;
  std::string code;  // the code this instance takes
};
std::mutex& running_mu() {
  static std::mutex m;
  return m;
}
std::optional<Running>& running_slot() {
  static std::optional<Running> r;
  return r;
}
std::mutex& error_mu() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& share_error() {
  static std::optional<std::string> e;
  return e;
}
void set_share_error(std::optional<std::string> text) {
  std::lock_guard l(error_mu());
  share_error() = std::move(text);
}

std::mutex& app_mu() {
  static std::mutex m;
  return m;
}
std::optional<ShareApp>& app_slot() {
  static std::optional<ShareApp> a;
  return a;
}

bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Credentials Credentials::system() {
  using platform::secrets::Unlock;
  return Credentials{[](std::string_view name) { return platform::secrets::lookup(name, Unlock::never); },
                     [](std::string_view name, std::string_view value) {
                       return platform::secrets::store(name, "Tolvane sharing " + std::string(name), value,
                                                       Unlock::never);
                     },
                     [](const std::function<void()>& on_prompt) {
                       static const std::string names[] = {kCodeEntry, kSecretEntry};
                       return platform::secrets::unlock(names, on_prompt);
                     }};
}

std::optional<std::filesystem::path> share_config_path(const ShareEnv& env) {
  auto dir = env.dirs.app_data();
  if (!dir) return std::nullopt;
  return *dir / "lan_share.json";
}

std::string new_share_code() {
  // Rejection sampling over 20 random bits keeps every code equally likely.
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    const std::uint32_t v = (static_cast<std::uint32_t>(b[0]) << 16 | static_cast<std::uint32_t>(b[1]) << 8 | b[2]) &
                            0xFFFFF;
    if (v >= 1'000'000) continue;
    std::string s = std::to_string(v);
    return std::string(6 - s.size(), '0') + s;
  }
}

std::string new_share_secret() {
  unsigned char b[32];
  while (RAND_bytes(b, sizeof b) != 1) {
  }
  return hex_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

ShareConfig repair_share_config(ShareConfig c) {
  // Logins trim what is typed, so a code kept with white space at its ends could never match.
  c.code = trim_unicode_space(c.code);
  if (utf8_chars(c.code) < 4) c.code = new_share_code();
  if (c.secret.size() < 32) c.secret = new_share_secret();
  if (c.port < 1024) c.port = kDefaultPort;
  return c;
}

std::string share_config_text(const ShareConfig& c) {
  return std::string("{\n  \"enabled\": ") + (c.enabled ? "true" : "false") + ",\n  \"port\": " +
         std::to_string(c.port) + "\n}";
}

Status save_share_config(const ShareEnv& env, const ShareConfig& c) {
  auto path = share_config_path(env);
  if (!path) return fail("No app data directory");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  Status kept = env.credentials.store(kCodeEntry, c.code);
  if (kept) kept = env.credentials.store(kSecretEntry, c.secret);
  if (kept) return write_share_file(*path, share_config_text(c));
  // Without a usable credential store sharing still works: the file keeps code and secret.
  warn_store_unusable(*path, kept.error());
  return write_share_file(*path, share_config_text_with_secrets(c));
}

ShareConfig load_share_config(const ShareEnv& env) {
  std::lock_guard turn(settings_mu());
  return read_settings(env, false).config;
}

// --- Commands and lifecycle ----------------------------------------------------------------------

void set_share_app(ShareApp app) {
  std::lock_guard l(app_mu());
  app_slot() = std::move(app);
}

std::optional<ShareApp> registered_share_app() {
  std::lock_guard l(app_mu());
  return app_slot();
}

std::optional<std::uint16_t> running_share_port() {
  std::lock_guard l(running_mu());
  if (!running_slot()) return std::nullopt;
  return running_slot()->port;
}

std::optional<std::string> lan_url(std::uint16_t port) {
  namespace net = boost::asio;
  using udp = net::ip::udp;
  net::io_context io;
  udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  sock.connect(udp::endpoint(net::ip::make_address_v4("192.168.0.1"), 9), ec);
  if (ec) {
    ec.clear();
    sock.connect(udp::endpoint(net::ip::make_address_v4("10.0.0.1"), 9), ec);
  }
  if (ec) return std::nullopt;
  const auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  const auto a = local.address().to_v4();
  if (a.is_loopback() || a.is_unspecified()) return std::nullopt;
  return "http://" + a.to_string() + ":" + std::to_string(port);
}

ShareConfig current_share_config(const ShareEnv& env) {
  std::lock_guard turn(settings_mu());
  const std::optional<Parsed> parsed = read_share_file(env);
  if (parsed && parsed->config.enabled) return read_settings(env, false).config;
  // Sharing off: the file alone answers, the credential store stays untouched (it may answer
  // only after an unlock prompt); code and secret are those the file holds, if any.
  return file_share_config(parsed);
}

ordered_json share_status(const ShareApp& app) {
  ShareConfig c = current_share_config(app.env);
  std::optional<std::uint16_t> port;
  {
    // The code a running instance takes is the one to show, also when the keyring it came from
    // has been locked since.
    std::lock_guard l(running_mu());
    if (running_slot()) {
      port = running_slot()->port;
      c.code = running_slot()->code;
    }
  }
  ordered_json urls = ordered_json::array();
  if (port) {
    if (auto u = lan_url(*port)) urls.push_back(*u);
  }
  std::optional<std::string> error;
  {
    std::lock_guard l(error_mu());
    error = share_error();
  }
  ordered_json out;
  out["available"] = true;
  out["enabled"] = c.enabled;
  out["running"] = port.has_value();
  out["port"] = c.port;
  out["code"] = c.code;
  out["urls"] = std::move(urls);
  out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  out["keyring"] = note_json(keyring_note());
  return out;
}

rt::Task<void> share_stop_server() {
  std::optional<Running> r;
  {
    std::lock_guard l(running_mu());
    r = std::move(running_slot());
    running_slot().reset();
  }
  if (!r) co_return;
  share_generation().fetch_add(1);
  r->server->close();
  auto ended = r->ended;
  auto wait = [ended] { ended->get_future().wait(); };
  co_await rt::blocking(wait);
  util::applog::logger(util::log_target::kShare)->info("share: stopped");
}

rt::Task<void> share_start_server(ShareApp app, ShareConfig config) {
  co_await share_stop_server();
  if (!config.enabled) {
    set_share_error(std::nullopt);
    co_return;
  }
  auto bound = ShareServer::bind(app.bind_address, config.port);
  // A restart on the port just closed can find it still held for a moment: try again briefly.
  for (int tries = 0; tries < 20; ++tries) {
    auto* e = std::get_if<ShareServer::BindError>(&bound);
    if (!e || !e->in_use) break;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(boost::asio::use_awaitable);
    bound = ShareServer::bind(app.bind_address, config.port);
  }
  if (auto* e = std::get_if<ShareServer::BindError>(&bound)) {
    std::string why = e->in_use ? "Port " + std::to_string(config.port) + " is already in use. Pick another port."
                                : "Could not listen on port " + std::to_string(config.port) + ": " + e->text;
    util::applog::logger(util::log_target::kShare)->warn("share: the server is not started: {}", why);
    set_share_error(std::move(why));
    co_return;
  }
  auto server = std::get<std::shared_ptr<ShareServer>>(bound);
  auto state = share_router(app.api, config.code, config.secret);
  state->answers.set_lifetime(app.search_answer_lifetime);
  CutRoom::Bounds bounds = state->cut_room.bounds();
  bounds.limit = app.share_tmp_limit;
  bounds.keep_free = app.share_tmp_keep_free;
  state->cut_room.set_bounds(bounds);
  // Expired lockout entries are dropped on a timer, so a login never pays for the sweep.
  rt::spawn_task([weak = std::weak_ptr<ShareState>(state)]() -> rt::Task<void> {
    for (;;) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kLockoutSweepEvery);
      co_await pause.async_wait(boost::asio::use_awaitable);
      auto st = weak.lock();
      if (!st || share_generation().load() != st->generation) co_return;
      st->login_failures.sweep();
    }
  });
  auto ended = std::make_shared<std::promise<void>>();
  const std::uint16_t port = server->port();
  rt::spawn_task([server, state, ended, port]() -> rt::Task<void> {
    try {
      co_await server->serve(state);
    } catch (const std::exception& e) {
      util::applog::logger(util::log_target::kShare)->error("share: server on port {} stopped: {}", port, e.what());
    }
    ended->set_value();
  });
  {
    std::lock_guard l(running_mu());
    running_slot() = Running{server, ended, port, config.code};
  }
  util::applog::logger(util::log_target::kShare)->info("share: listening on {}:{}", app.bind_address, port);
  set_share_error(std::nullopt);
}

rt::Task<Result<ordered_json>> share_apply(ShareApp app, std::optional<bool> enabled, std::optional<std::uint16_t> port,
                                           std::optional<std::string> code) {
  // The given values are checked first, so that a refused one never raises an unlock prompt.
  if (port && *port < 1024) co_return fail("Use a port between 1024 and 65535.");
  std::optional<std::string> new_code;
  if (code) {
    std::string t = trim_unicode_space(*code);
    const std::size_t n = utf8_chars(t);
    if (n < 4 || n > 64 || has_control_char(t)) co_return fail("The access code must be 4-64 characters.");
    new_code = std::move(t);
  }
  // The credential store is needed only while sharing is or stays on, or when a code is set.
  // This is the user's own action: a locked keyring shows its unlock prompt, the user gets the
  // time to answer it, and no turn is held meanwhile, so status reads still answer.
  const std::optional<Parsed> file = read_share_file(app.env);
  const bool with_store = enabled.value_or(file && file->config.enabled) || code.has_value();
  if (with_store && app.env.credentials.unlock) {
    auto unlock = [&app] { return app.env.credentials.unlock([] { set_keyring_note(KeyringNote::waiting); }); };
    const Status unlocked = co_await rt::blocking(unlock);
    if (!unlocked) util::applog::logger(util::log_target::kShare)->info("share: the keyring is not unlocked: {}", unlocked.error());
  }
  auto apply = [&app, &enabled, &port, &new_code, with_store]() -> Result<ShareConfig> {
    std::lock_guard turn(settings_mu());
    // With the store the settings are read in full; a code kept in a keyring that stayed locked
    // is replaced now, because the user asked for sharing to run.
    const Loaded loaded = with_store ? read_settings(app.env, true) : Loaded{file_share_config(read_share_file(app.env))};
    ShareConfig c = loaded.config;
    if (port) c.port = *port;
    if (new_code) c.code = *new_code;
    if (enabled) c.enabled = *enabled;
    if (with_store) {
      TOLVANE_TRY(save_share_config(app.env, c));
    } else {
      auto path = share_config_path(app.env);
      if (!path) return fail("No app data directory");
      const bool has_secrets = !c.code.empty() || !c.secret.empty();
      TOLVANE_TRY(write_share_file(*path, has_secrets ? share_config_text_with_secrets(c) : share_config_text(c)));
    }
    set_keyring_note(loaded.code_replaced && !new_code ? KeyringNote::replaced : KeyringNote::none);
    return c;
  };
  Result<ShareConfig> applied = co_await rt::blocking(apply);
  if (!applied) {
    if (keyring_note() == KeyringNote::waiting) set_keyring_note(KeyringNote::none);
    co_return std::move(applied).take_error();
  }
  co_await share_start_server(app, *applied);
  auto status = [&app] { return share_status(app); };
  co_return co_await rt::blocking(status);
}

rt::Task<Result<ordered_json>> share_status_command(ShareApp app) {
  // Reading the settings may wait on the credential store (an unlock prompt), so never on the
  // caller's thread: the window's main loop must keep running meanwhile.
  auto status = [&app] { return share_status(app); };
  co_return co_await rt::blocking(status);
}

rt::Task<Result<ordered_json>> share_new_code(ShareApp app) {
  co_return co_await share_apply(std::move(app), std::nullopt, std::nullopt, new_share_code());
}

rt::Task<void> share_autostart(ShareApp app) {
  // With sharing off (or never set up) the start-up touches neither the file nor the credential
  // store, which may answer only after an unlock prompt; the settings are made when the share
  // commands first read them.
  const std::optional<Parsed> parsed = read_share_file(app.env);
  if (!parsed || !parsed->config.enabled) {
    util::applog::logger(util::log_target::kShare)->info("share: sharing is off, the server is not started");
    co_return;
  }
  // A start the user did not ask for shows no prompt: a code kept in a locked keyring waits for
  // the user to switch sharing on in Settings, rather than being replaced.
  auto load = [&app] {
    std::lock_guard turn(settings_mu());
    Loaded loaded = read_settings(app.env, false);
    // Within the turn, so that a status read waiting for it already tells this.
    if (loaded.locked) set_keyring_note(KeyringNote::locked);
    return loaded;
  };
  const Loaded loaded = co_await rt::blocking(load);
  if (loaded.locked) {
    util::applog::logger(util::log_target::kShare)
        ->warn("share: the keyring is locked, so the access code kept there is not read and the server is not "
               "started; switching sharing on in Settings unlocks it");
    co_return;
  }
  if (loaded.config.enabled) co_await share_start_server(app, loaded.config);
}

}  // namespace tolvane::share
