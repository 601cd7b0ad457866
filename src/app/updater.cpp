/*
 * Asks an HTTP endpoint for a newer version, then downloads, verifies, unpacks and activates it.
 * Both commands go through updater_build, which turns the endpoint's answer into an Update,
 * nothing or an error. install_update then works in a fixed order: download the package, verify
 * its signature, hand it to install_package, call Config::restart. install_package replaces the
 * `current` link as its last step, so an earlier failure leaves the link as it was. The old and
 * the new process are tied by an environment variable and a pidfd, which spawn_successor passes on
 * and wait_for_previous_instance reads.
 */
#include "app/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "build_config.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"
#include "util/files.hpp"

extern char** environ;

namespace tolvane::app::updater {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = util::log_target::kUpdater;
// Carries a descriptor number from spawn_successor to wait_for_previous_instance in the next
// process.
constexpr const char* kWaitFdVar = "TOLVANE_RESTART_WAIT_FD";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::optional<std::string> base64_decode(std::string_view text) {
  const std::string t = trim(text);
  std::string out(t.size(), '\0');
  std::size_t len = 0;
  // Line breaks inside the text are skipped. With no end pointer passed, libsodium reports other
  // leftover characters as an error instead of stopping there, so half-valid text gives nothing.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), t.data(), t.size(), "\r\n", &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // `<=` lets a text that ends in a newline yield one last empty line: "a\nb\n" gives "a", "b" and
  // "". An empty text gives one empty line.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The text of a minisign file given as itself or as its Base64.
std::string minisign_text(std::string_view given) {
  if (trim(given).starts_with("untrusted comment:")) return std::string(given);
  // A bare key line is valid Base64 too, so the decoded bytes count only when they start like a
  // minisign file; otherwise the text goes on as given.
  if (auto decoded = base64_decode(given); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
  return std::string(given);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
  // forever. `from` must not be empty.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
  // Eighteen digits stay below 10^18 and fit 64 bits, so the loop needs no overflow check. A
  // longer run of digits makes a version core invalid, while in a pre-release part it is compared
  // as text.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<SemVer> parse_semver(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  // Build metadata goes before the dash is looked for, otherwise 1.2.3+a-b would split into the
  // core "1.2.3+a" and the pre-release "b".
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  SemVer out;
  std::string_view core = v;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    std::string_view pre = v.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    std::size_t p = 0;
    while (true) {
      auto dot = pre.find('.', p);
      out.pre.emplace_back(pre.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p));
      if (out.pre.back().empty()) return std::nullopt;
      if (dot == std::string_view::npos) break;
      p = dot + 1;
    }
  }
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  std::size_t p = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', p);
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(p, dot == std::string_view::npos ? std::string_view::npos : dot - p));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    p = dot + 1;
  }
  return out;
}

// A version text safe as a folder name.
bool safe_version_name(std::string_view v) {
  // The version comes from the endpoint's answer and becomes a folder below versions/ and part of
  // the link target. Without separators or "..", it names one entry directly in that folder.
  if (v.empty() || v.size() > 64 || v.front() == '.' || v.front() == '-') return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+' || c == '_'))
      return false;
  return v.find("..") == std::string_view::npos;
}

std::vector<std::pair<std::string, std::string>> request_headers(const Config& config, const std::string& id) {
  return {{"X-Tolvane-Install", id}, {"X-Tolvane-Version", config.current_version}};
}

std::size_t write_to_file(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::ofstream*>(user);
  out->write(data, static_cast<std::streamsize>(size * n));
  // libcurl takes a return value other than the byte count as a write error and ends the transfer,
  // so a full disk stops the download.
  return *out ? size * n : 0;
}

// GET `url` into `file`, with the updater's headers.
Status download(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot write " + file.string());
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot create an HTTP client");
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // libcurl does not copy the header list, so it has to live until the transfer is over; the guard
  // also frees it on the error returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(list, curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first request may use http or https, but a redirect is followed only to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // The transfer as a whole has no time limit. It is given up when less than one byte a second
  // arrives for 60 seconds, so a large package on a slow line can still finish.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_to_file);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  // An HTTP error status is no failure to curl_easy_perform, so it needs its own check. The error
  // page is already in `file` by then; the caller removes it.
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return fail("the update package could not be downloaded (HTTP " + std::to_string(status) + ")");
  // Closing flushes the last buffered bytes, so a failure to write them shows only in the check
  // that follows.
  out.close();
  if (!out) return fail("cannot write " + file.string());
  return {};
}

// The versioned install folder of the running program, if it runs from one.
Result<fs::path> running_install_root() {
  std::error_code ec;
  // With links resolved, /opt/app/current becomes /opt/app/versions/1.6.2, and two steps up give
  // the root /opt/app.
  const fs::path exe_dir = fs::canonical(platform::executable_dir(), ec);
  const fs::path root = exe_dir.parent_path().parent_path();
  // `ec` is tested first because is_symlink overwrites it.
  if (ec || exe_dir.parent_path().filename() != "versions" || !fs::is_symlink(root / "current", ec))
    return fail("this installation cannot update itself (it does not run from a versioned install folder)");
  return root;
}

// Starts `program` with this process's arguments and a pidfd of this process, detached.
Status spawn_successor(const fs::path& program) {
  std::vector<std::string> args;
  if (auto cmdline = util::read_file("/proc/self/cmdline")) {
    std::size_t pos = 0;
    while (pos < cmdline->size()) {
      auto end = cmdline->find('\0', pos);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(pos, end - pos));
      pos = end + 1;
    }
  }
  // The command line may be unreadable or empty, but args[0] must exist for the assignment below,
  // which puts the new program's path in place of the old one.
  if (args.empty()) args.emplace_back();
  args[0] = program.string();
  // A pidfd stands for this very process, so a reused process number cannot mislead the successor.
  // If the call fails, the variable is left out and the successor starts without waiting.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kWaitFdVar) + "=")) env.emplace_back(*e);
  // The new instance gets the pidfd as descriptor 3 and nothing else beyond standard error.
  if (pidfd >= 0) env.push_back(std::string(kWaitFdVar) + "=3");
  // The pointers go into the strings of `args` and `env`, so neither vector may change until
  // posix_spawn has returned. Both arrays must end with a null pointer.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pidfd >= 0) posix_spawn_file_actions_adddup2(&fa, pidfd, 3);  // dup2 clears close-on-exec
  // File actions run in the order they were added: the pidfd must be on descriptor 3 before the
  // rest is closed, from 4 up with a pidfd and from 3 up without one.
  posix_spawn_file_actions_addclosefrom_np(&fa, pidfd >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pidfd >= 0) ::close(pidfd);
  if (rc != 0) return fail(util::errno_text(rc));
  return {};
}

}  // namespace

// ---- install id ------------------------------------------------------------------------------

std::string new_install_id() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

std::optional<std::string> parse_install_id(std::string_view content) {
  std::string t = trim(content);
  if (t.size() != 32) return std::nullopt;
  for (char& c : t) {
    if (!is_hex(c)) return std::nullopt;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

std::string install_id(const platform::AppDirs& dirs) {
  auto dir = dirs.app_data();
  if (!dir) return new_install_id();
  const fs::path file = *dir / "install_id";
  if (auto text = util::read_file(file)) {
    if (auto id = parse_install_id(*text)) return *id;
  }
  std::string id = new_install_id();
  (void)util::write_file_atomic(file, id);  // unsaved, the next start makes another
  return id;
}

// ---- signatures ------------------------------------------------------------------------------

Result<PublicKey> parse_public_key(std::string_view text) {
  if (sodium_init() < 0) return fail("the signature library cannot start");
  const auto lines = lines_of(minisign_text(text));
  std::string key_line;
  for (const auto& l : lines) {
    // The key is the first line that is neither blank nor the untrusted comment, so a full key
    // file and a bare key line take the same path. Without such a line key_line stays empty and
    // the size check refuses it.
    if (trim(l).empty() || l.starts_with("untrusted comment:")) continue;
    key_line = trim(l);
    break;
  }
  auto raw = base64_decode(key_line);
  // The 42 bytes are the algorithm mark "Ed" (2), the key id (8) and the Ed25519 key (32), hence
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("the update public key is not a minisign key");
  PublicKey k;
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

Status verify_signature(const PublicKey& key, std::string_view signature, std::string_view message) {
  if (sodium_init() < 0) return fail("the signature library cannot start");
  const auto lines = lines_of(minisign_text(signature));
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
    return fail("the update signature is not a minisign signature");
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes are the algorithm mark (2), the key id (8) and the signature (64). The exact sizes
  // keep the fixed offsets below inside the data.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return fail("the update signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0)
    return fail("the update was signed with another key than the configured one");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int ok = -1;
  if (alg == "ED") {
    // crypto_generichash is BLAKE2b with a maximum of 64 bytes, which is the BLAKE2b-512 digest
    // that "ED" signatures cover.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key);
  } else if (alg == "Ed") {
    ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key);
  } else {
    return fail("the update signature uses an unknown algorithm");
  }
  if (ok != 0) return fail("the signature of the update package does not verify");
  // The trusted comment is signed together with the signature.
  std::string signed_comment(sig->data() + 10, 64);
  // The global signature covers the 64 signature bytes followed by the comment without its prefix.
  // lines_of has dropped a trailing carriage return, so a file with CRLF line ends verifies too.
  signed_comment += lines[2].substr(std::string_view("trusted comment: ").size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key) != 0)
    return fail("the trusted comment of the update signature does not verify");
  return {};
}

// ---- versions --------------------------------------------------------------------------------

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : p > q ? 1 : 0; };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  if (x->pre.empty() && y->pre.empty()) return 0;
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;  // a release follows its pre-releases
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    // Two numeric parts compare as numbers (rc.2 before rc.10), a numeric part comes before a
    // textual one, and two texts compare byte by byte.
    auto nx = number(x->pre[i]), ny = number(y->pre[i]);
    int c = 0;
    if (nx && ny) c = cmp(*nx, *ny);
    else if (nx) c = -1;
    else if (ny) c = 1;
    else c = cmp(x->pre[i], y->pre[i]);
    if (c) return c;
  }
  // With the shared parts equal, the longer list is higher: 1.0.0-rc has one part and 1.0.0-rc.1
  // two, so the first against the second gives -1.
  return cmp(x->pre.size(), y->pre.size());
}

// ---- checking and installing -----------------------------------------------------------------

Config application_config() {
  Config c;
  c.endpoint = build::kUpdateEndpoint;
  c.pubkey = build::kUpdatePubkey;
  c.current_version = build::kVersion;
  c.restart = [](const fs::path& program) {
    auto st = spawn_successor(program);
    if (!st) util::applog::logger(kLog)->error("restart failed: {}", st.error());
    platform::shell::quit();
    // The command that installed the update never answers: its worker waits here while the
    // event loop ends and the process exits.
    std::promise<void> never;
    never.get_future().wait();
  };
  return c;
}

Result<std::optional<Update>> updater_build(const Config& config, const platform::AppDirs& dirs) {
  const std::string id = install_id(dirs);
  if (config.endpoint.empty())
    return fail("updates are not configured: this build has no update endpoint. Build with "
                "cmake -DTOLVANE_UPDATE_ENDPOINT=<url> -DTOLVANE_UPDATE_PUBKEY=<key>; the README's Updates section "
                "explains both.");
  if (config.pubkey.empty())
    return fail("updates are not configured: this build has no update signing key. Build with "
                "cmake -DTOLVANE_UPDATE_PUBKEY=<key>; the README's Updates section explains it.");
  // The check itself does not use the key; parsing it here reports a bad one before a request is
  // sent.
  TOLVANE_TRY(parse_public_key(config.pubkey));
  const std::string url = replace_all(replace_all(config.endpoint, "{{target}}", config.target), "{{arch}}", config.arch);
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("the update endpoint is not an http(s) URL");

  // The lambda gathers the exits of the request into one result, so a failure is logged at one
  // place. The configuration errors above return earlier and are not logged here.
  auto checked = [&]() -> Result<std::optional<Update>> {
    platform::http::Request req;
    req.url = url;
    req.headers = request_headers(config, id);
    TOLVANE_TRY_ASSIGN(auto res, platform::http::send(req));
    if (res.status == 204) return std::optional<Update>();
    if (res.status < 200 || res.status >= 300)
      return fail("the update endpoint answered HTTP " + std::to_string(res.status));
    auto doc = util::parse_json(res.body);
    if (!doc || !doc->is_object()) return fail("the release description is not a JSON object");
    auto version = util::get_string(*doc, "version");
    if (!version) return fail("the release description has no `version`");
    auto newer = compare_versions(*version, config.current_version);
    if (!newer) return fail("the release description's version is not a version: " + *version);
    // An equal or lower version is nothing to install: 1.6.2 offered to 1.6.2 compares as 0 and
    // ends here, while 1.6.2 offered to 1.6.2-rc.1 gives 1 and goes on.
    if (*newer <= 0) return std::optional<Update>();
    const std::string platform_key = config.target + "-" + config.arch;
    auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object()) return fail("the release description has no `platforms`");
    auto entry = platforms->find(platform_key);
    if (entry == platforms->end()) return std::optional<Update>();  // no package for this platform
    auto pkg_url = util::get_string(*entry, "url");
    auto signature = util::get_string(*entry, "signature");
    if (!pkg_url || !signature) return fail("the release description's `" + platform_key + "` entry lacks url or signature");
    Update u;
    u.version = *version;
    if (auto notes = util::get_string(*doc, "notes")) u.notes = *notes;
    u.url = *pkg_url;
    u.signature = *signature;
    return std::optional<Update>(std::move(u));
  }();
  if (!checked) util::applog::logger(kLog)->warn("update check failed: {}", checked.error());
  return checked;
}

Result<util::ordered_json> check_update(const Config& config, const platform::AppDirs& dirs) {
  TOLVANE_TRY_ASSIGN(auto u, updater_build(config, dirs));
  if (!u) return util::ordered_json(nullptr);
  util::applog::logger(kLog)->info("update available: {}", u->version);
  util::ordered_json o;
  o["version"] = u->version;
  o["notes"] = u->notes ? util::ordered_json(*u->notes) : util::ordered_json(nullptr);
  return o;
}

Result<fs::path> install_package(const fs::path& package, const fs::path& root, const std::string& version,
                                 const Unpacker& unpacker) {
  if (!safe_version_name(version)) return fail("the update's version cannot name a folder: " + version);
  const fs::path versions = root / "versions";
  const std::string tag = std::to_string(::getpid());
  // Staging lies in versions/ itself, so the later rename stays within one file system. The
  // process id in the name keeps two installing processes apart.
  const fs::path staging = versions / (version + ".partial-" + tag);
  const fs::path final_dir = versions / version;
  std::error_code ec;
  // An interrupted run may have left a folder with the same process id, and its files would mix
  // with the new ones.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  // --no-same-owner gives the files to the user who runs tar, even root, instead of the owners
  // named in the archive.
  platform::ProcessOptions untar{
      {unpacker.tar, "-x", "-z", "--no-same-owner", "-f", fs::absolute(package).string(), "-C", staging.string()},
      {},
      {},
      {}};
  untar.stall_limit = unpacker.stall_limit;
  auto out = platform::run_process(untar);
  if (!out || out->exit_code != 0) {
    cleanup();
    const std::string why = !out ? out.error()
                            : out->timed_out ? platform::timed_out_text(untar, package.string())
                                             : trim(out->err);
    return fail("the update package could not be unpacked: " + why);
  }
  // The program must lie at the top of the package and be executable. This is checked before an
  // existing version folder is replaced, so a package without it leaves the installed versions
  // alone.
  if (::access((staging / "tolvane").c_str(), X_OK) != 0) {
    cleanup();
    return fail("the update package holds no program");
  }
  // A rename cannot replace a folder that has files in it, so an earlier copy of the same version
  // goes first.
  fs::remove_all(final_dir, ec);
  fs::rename(staging, final_dir, ec);
  if (ec) {
    cleanup();
    return fail(ec.message());
  }
  // One rename swaps the link: a start at any moment finds the old or the new version whole.
  const fs::path link_tmp = root / ("current.new-" + tag);
  fs::remove(link_tmp, ec);
  // The target is relative, for example versions/1.6.2, so the link still holds after the whole
  // root is moved.
  fs::create_directory_symlink(fs::path("versions") / version, link_tmp, ec);
  if (ec) return fail(ec.message());
  fs::rename(link_tmp, root / "current", ec);
  if (ec) {
    fs::remove(link_tmp, ec);
    return fail(ec.message());
  }
  return root / "current" / "tolvane";
}

Result<util::ordered_json> install_update(const Config& config, const platform::AppDirs& dirs) {
  // The endpoint is asked again instead of relying on an earlier check_update, so version, address
  // and signature come from one answer.
  TOLVANE_TRY_ASSIGN(auto u, updater_build(config, dirs));
  if (!u) return util::ordered_json(nullptr);
  const Update& up = *u;
  auto lg = util::applog::logger(kLog);
  lg->info("installing update {}", up.version);
  auto result = [&]() -> Result<fs::path> {
    fs::path root = config.install_root;
    if (root.empty()) {
      TOLVANE_TRY_ASSIGN(auto found, running_install_root());
      root = found;
    }
    if (!up.url.starts_with("https://") && !up.url.starts_with("http://"))
      return fail("the update package's address is not an http(s) URL");
    // The name starts with a dot, which safe_version_name refuses for versions, so the download
    // cannot clash with a version folder.
    const fs::path package = root / "versions" / (".download-" + std::to_string(::getpid()) + ".tar.gz");
    std::error_code ec;
    fs::create_directories(package.parent_path(), ec);
    auto st = download(up.url, request_headers(config, install_id(dirs)), package);
    auto bytes = st ? util::read_file(package) : Result<std::string>(std::move(st).take_error());
    if (!bytes) {
      fs::remove(package, ec);
      return std::move(bytes).take_error();
    }
    auto key = parse_public_key(config.pubkey);
    Status verified = key ? verify_signature(*key, up.signature, *bytes) : Status(std::move(key).take_error());
    if (!verified) {
      fs::remove(package, ec);
      return std::move(verified).take_error();
    }
    auto program = install_package(package, root, up.version);
    fs::remove(package, ec);
    return program;
  }();
  if (!result) {
    lg->error("update install failed: {}", result.error());
    return std::move(result).take_error();
  }
  lg->info("update installed, restarting");
  // In the application restart does not return and the process ends, so the log is written out
  // before it.
  util::applog::flush();
  if (config.restart) config.restart(*result);
  return util::ordered_json(nullptr);
}

void wait_for_previous_instance(const std::string& bus_name) {
  const char* fd_text = std::getenv(kWaitFdVar);
  if (!fd_text) return;
  // Text that is no number gives 0, which skips the wait for the process but not the one for the
  // name. The variable is removed next, so programs started from here do not inherit a stale
  // descriptor number.
  const int fd = std::atoi(fd_text);
  ::unsetenv(kWaitFdVar);
  using namespace std::chrono;
  // Descriptors 0 to 2 are the standard streams and must stay open. After 30 seconds the start
  // goes on even if the old process is still there.
  if (fd > 2) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 30000);  // readable once the previous process has ended
    ::close(fd);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // The end of a process and the release of its bus name are separate events, so the name is asked
  // for as well. The steady clock keeps the ten seconds independent of changes to the system time.
  const auto deadline = steady_clock::now() + seconds(10);
  while (steady_clock::now() < deadline) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", bus_name.c_str()),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) break;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    if (!owned) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  g_object_unref(bus);
}

}  // namespace tolvane::app::updater
