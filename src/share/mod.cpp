#include "share/mod.hpp"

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

// The stored entry, or nothing when there is none or the store cannot be read.
std::optional<std::string> stored(const ShareEnv& env, const char* name) {
  auto v = env.credentials.lookup(name);
  if (!v) return std::nullopt;
  return *v;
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
  util::applog::logger("tolvane_lib::share")
      ->warn("share: the access code and secret are kept in {} (owner-only): {}", path.string(), why);
}

// Process-wide slot of the running instance and the last start failure.
struct Running {
  std::shared_ptr<ShareServer> server;
  std::shared_ptr<std::promise<void>> ended;
  std::uint16_t port = 0;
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
  return Credentials{[](std::string_view name) { return platform::secrets::lookup(name); },
                     [](std::string_view name, std::string_view value) {
                       return platform::secrets::store(name, "Tolvane sharing " + std::string(name), value);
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
  const std::optional<Parsed> parsed = read_share_file(env);
  // A code or secret in the file is the newest one (written when the store could not be used,
  // or by an older version): it is used as it is, and the rewrite moves it into the store.
  const auto code = parsed && parsed->has_code ? std::nullopt : stored(env, kCodeEntry);
  const auto secret = parsed && parsed->has_secret ? std::nullopt : stored(env, kSecretEntry);
  if (!parsed) {
    ShareConfig fresh;
    fresh.code = code.value_or("");
    fresh.secret = secret.value_or("");
    ShareConfig r = repair_share_config(fresh);
    (void)save_share_config(env, r);
    return r;
  }
  ShareConfig c = parsed->config;
  const bool code_from_file = !code;
  const bool secret_from_file = !secret;
  if (code) c.code = *code;
  if (secret) c.secret = *secret;
  ShareConfig r = repair_share_config(c);
  const bool rewrite = r.enabled != c.enabled || r.port != c.port || code_from_file || secret_from_file ||
                       r.code != c.code || r.secret != c.secret || parsed->has_code || parsed->has_secret;
  if (rewrite) (void)save_share_config(env, r);
  return r;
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
  const std::optional<Parsed> parsed = read_share_file(env);
  if (parsed && parsed->config.enabled) return load_share_config(env);
  // Sharing off: the file alone answers, the credential store stays untouched (it may answer
  // only after an unlock prompt); code and secret are those the file holds, if any.
  ShareConfig c = parsed ? parsed->config : ShareConfig{};
  if (c.port < 1024) c.port = kDefaultPort;
  return c;
}

ordered_json share_status(const ShareApp& app) {
  const ShareConfig c = current_share_config(app.env);
  const auto port = running_share_port();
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
  util::applog::logger("tolvane_lib::share")->info("share: stopped");
}

// g++ 12 takes Asio's recycled coroutine frames for a mismatched new and delete (a known false
// positive of that compiler).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
    util::applog::logger("tolvane_lib::share")->warn("share: the server is not started: {}", why);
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
      util::applog::logger("tolvane_lib::share")->error("share: server on port {} stopped: {}", port, e.what());
    }
    ended->set_value();
  });
  {
    std::lock_guard l(running_mu());
    running_slot() = Running{server, ended, port};
  }
  util::applog::logger("tolvane_lib::share")->info("share: listening on {}:{}", app.bind_address, port);
  set_share_error(std::nullopt);
}

rt::Task<Result<ordered_json>> share_apply(ShareApp app, std::optional<bool> enabled, std::optional<std::uint16_t> port,
                                           std::optional<std::string> code) {
  // The credential store is needed only while sharing is or becomes on, or when a code is set;
  // its calls (bounded, but they may wait for an unlock prompt) run on the blocking pool.
  const std::optional<Parsed> file = read_share_file(app.env);
  const bool was_on = file && file->config.enabled;
  const bool with_store = was_on || enabled.value_or(false) || code.has_value();
  auto load = [&app, with_store] { return with_store ? load_share_config(app.env) : current_share_config(app.env); };
  ShareConfig c = co_await rt::blocking(load);
  if (port) {
    if (*port < 1024) co_return fail("Use a port between 1024 and 65535.");
    c.port = *port;
  }
  if (code) {
    const std::string t = trim_unicode_space(*code);
    const std::size_t n = utf8_chars(t);
    if (n < 4 || n > 64 || has_control_char(t)) co_return fail("The access code must be 4-64 characters.");
    c.code = t;
  }
  if (enabled) c.enabled = *enabled;
  auto save = [&app, &c, with_store]() -> Status {
    if (with_store) return save_share_config(app.env, c);
    auto path = share_config_path(app.env);
    if (!path) return fail("No app data directory");
    const bool has_secrets = !c.code.empty() || !c.secret.empty();
    return write_share_file(*path, has_secrets ? share_config_text_with_secrets(c) : share_config_text(c));
  };
  Status saved = co_await rt::blocking(save);
  if (!saved) co_return std::move(saved).take_error();
  co_await share_start_server(app, c);
  auto status = [&app] { return share_status(app); };
  co_return co_await rt::blocking(status);
}
#pragma GCC diagnostic pop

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
    util::applog::logger("tolvane_lib::share")->info("share: sharing is off, the server is not started");
    co_return;
  }
  auto load = [&app] { return load_share_config(app.env); };
  const ShareConfig c = co_await rt::blocking(load);
  if (c.enabled) co_await share_start_server(app, c);
}

}  // namespace tolvane::share
