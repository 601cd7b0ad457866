/*
 * Tests the updater against a loopback HTTP server and packages signed with throwaway keys. The
 * fixture gives each of its tests a fresh temporary directory, server and key pair, and config()
 * ties them together: the endpoint names the server, the public key is the signer's, and the
 * restart hook records a path. A test first routes a description, and for an install also the
 * package it links to, then calls check_update or install_update and looks at the result, the
 * request heads, the log and the files on disk. The server answers on its own thread, so its
 * routes and recorded heads sit behind a mutex.
 */
#include "app/updater.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "helpers/temp_dir.hpp"
#include "helpers/log_capture.hpp"
#include "platform/process.hpp"
#include "util/files.hpp"

namespace tolvane::app::updater {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view bin) {
  // The encoded length counts the closing NUL that sodium_bin2base64 writes, so the resize below
  // drops one character: three input bytes give a length of 5 and a string of 4.
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made for the test.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // None of the bytes is zero, so building the string from a C literal keeps all eight. Signers
  // share this id, so two of them differ in their keys alone.
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // The key file as Base64 text, as the deployment setting holds it.
  std::string public_key() const {
    // The raw key is 2 + 8 + 32 = 42 bytes, which become 56 Base64 characters. The comment line
    // below spells the id bytes in reverse order, as a little-endian number.
    const std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key 0807060504030201\n" + b64(raw) + "\n");
  }
  // Builds a minisign signature text and wraps it in Base64 once more. The first signature covers
  // the message, or its 64-byte BLAKE2b hash when prehashed is set. The second covers the first
  // signature followed by the trusted comment, which ties the comment to this one signature.
  std::string sign(std::string_view msg, bool prehashed = true, std::string comment = "timestamp:1 file:pkg") const {
    unsigned char sig[64];
    if (prehashed) {
      unsigned char h[64];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    }
    const std::string sigs(reinterpret_cast<const char*>(sig), 64);
    const std::string global_msg = sigs + comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk);
    // "ED" marks a signature over the hash and "Ed" one over the message itself; a verifier needs
    // the mark to know which bytes were signed.
    const std::string text = "untrusted comment: signature\n" + b64((prehashed ? "ED" : "Ed") + key_id + sigs) +
                             "\ntrusted comment: " + comment + "\n" +
                             b64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
    return b64(text);
  }
};

// A loopback server answering fixed bodies by path and keeping the request heads.
class UpdateServer {
 public:
  UpdateServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. No fixed port can then clash with another test running at the same time.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the port is known and the mutex, routes and heads declared after the
    // thread have been constructed.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes a blocked accept4 fail, which is how serve() leaves its loop; without it
  // the join would wait forever.
  ~UpdateServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces an earlier answer for the same path, so a test can change what one URL returns
  // between two calls while the server runs.
  void route(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    routes_[path] = {status, std::move(body)};
  }
  std::vector<std::string> heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  // Handles one connection at a time and one request per connection. Reading stops at the blank
  // line that ends the head, or when the client closes early.
  void serve() {
    while (true) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp = req.find(' ');
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2
      // characters from 4, "/a". A query string would stay part of the looked-up path.
      const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::pair<int, std::string> answer{404, ""};
      {
        // The head is stored before the answer goes out, so a client that has its answer finds its
        // request in heads(). The lock ends before the socket writes, which may block.
        std::lock_guard l(mu_);
        heads_.push_back(req.substr(0, req.find("\r\n\r\n")));
        if (auto it = routes_.find(path); it != routes_.end()) answer = it->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(answer.first) + " X\r\nContent-Length: " +
                        std::to_string(answer.second.size()) + "\r\nConnection: close\r\n\r\n" + answer.second;
      std::size_t off = 0;
      while (off < out.size()) {
        // One write may take fewer bytes than asked, so the loop goes on from off until the whole
        // answer is sent.
        const ssize_t w = ::write(c, out.data() + off, out.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards routes_ and heads_, which the test thread and serve() both use.
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> heads_;
};

std::string description(const std::string& version, const std::string& platform, const std::string& url,
                        const std::string& sig) {
  util::json d = {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-01-01T00:00:00Z"}};
  // A description names a single platform, so naming a foreign one leaves the host without a
  // package.
  d["platforms"][platform] = {{"url", url}, {"signature", sig}};
  return d.dump();
}

// Members are built in the order declared: tmp must stay first, since dirs and root are derived
// from its path.
struct Updater : ::testing::Test {
  test::TempDir tmp;
  platform::AppDirs dirs = platform::AppDirs::rooted(tmp.path());
  UpdateServer server;
  Signer signer;
  fs::path root = tmp.path() / "install";
  std::vector<fs::path> restarted;
  Config config() {
    Config c;
    // The updater fills in the two placeholders. The tests route linux-x86_64, so they expect to
    // run on that platform.
    c.endpoint = server.url() + "/updates/{{target}}-{{arch}}.json";
    c.pubkey = signer.public_key();
    c.current_version = "1.6.1";
    c.install_root = root;
    // Records the program path instead of restarting anything. The lambda holds this, so a Config
    // must not outlive its fixture.
    c.restart = [this](const fs::path& p) { restarted.push_back(p); };
    return c;
  }
  // A package: a gzip tar holding the program "tolvane".
  std::string make_package(const std::string& text) {
    const fs::path src = tmp.path() / "pkgsrc";
    fs::create_directories(src);
    EXPECT_TRUE(util::write_file(src / "tolvane", text));
    fs::permissions(src / "tolvane", fs::perms::owner_all);
    const fs::path out = tmp.path() / "pkg.tar.gz";
    // With -C the archive entry is plain "tolvane" and not a path under the temporary directory.
    // The owner's execute bit set above travels in the archive.
    auto r = platform::run_process({{"tar", "-c", "-z", "-f", out.string(), "-C", src.string(), "tolvane"}, {}, {}, {}});
    EXPECT_TRUE(r && r->exit_code == 0);
    return util::read_file(out).value_or("");
  }
  // Lays out an installation at 1.6.1: a directory per version and a link that selects one. A
  // failed ASSERT leaves just this function, not the calling test.
  void make_install() {
    fs::create_directories(root / "versions" / "1.6.1");
    ASSERT_TRUE(util::write_file(root / "versions" / "1.6.1" / "tolvane", "old"));
    // The target is relative to root, which is why the tests compare the link with "versions/..."
    // and not with a full path.
    fs::create_directory_symlink("versions/1.6.1", root / "current");
  }
};

TEST(InstallId, Validity) {
  const std::string up = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(parse_install_id(up + "\n"), "0123456789abcdef0123456789abcdef");
  // 31 digits, 33 digits, 32 characters of which one is no hex digit, and nothing at all.
  for (std::string bad : {up.substr(1), up + "0", up.substr(1) + "g", std::string()})
    EXPECT_FALSE(parse_install_id(bad)) << bad;
  const std::string id = new_install_id();
  // Equality shows that a new id is already in the parsed form, lower-case and without a line end.
  EXPECT_TRUE(parse_install_id(id) == id);
}

TEST_F(Updater, InstallIdIsMadeOnceAndSentWithTheVersion) {
  // Status 204 counts as a successful check that found no update.
  server.route("/updates/linux-x86_64.json", 204, "");
  ASSERT_TRUE(check_update(config(), dirs));
  const std::string id = util::read_file(*dirs.app_data() / "install_id").value();
  ASSERT_TRUE(parse_install_id(id) == id);
  ASSERT_TRUE(check_update(config(), dirs));
  const auto heads = server.heads();
  // One request per check; the first made the id file and the second had to read it back.
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& h : heads) {
    EXPECT_NE(h.find("X-Tolvane-Install: " + id), std::string::npos) << h;
    EXPECT_NE(h.find("X-Tolvane-Version: 1.6.1"), std::string::npos) << h;
  }
  // Upper-case digits are used lower-cased and the file is kept.
  ASSERT_TRUE(util::write_file(*dirs.app_data() / "install_id", "ABCDEF0123456789ABCDEF0123456789\n"));
  ASSERT_TRUE(check_update(config(), dirs));
  EXPECT_NE(server.heads().back().find("X-Tolvane-Install: abcdef0123456789abcdef0123456789"), std::string::npos);
  EXPECT_EQ(util::read_file(*dirs.app_data() / "install_id").value(), "ABCDEF0123456789ABCDEF0123456789\n");
}

TEST_F(Updater, CheckOutcomes) {
  test::LogCapture log("tolvane_lib::updater");
  // Older or equal version, and no package for this platform: no update, no log line.
  server.route("/updates/linux-x86_64.json", 200, description("1.6.1", "linux-x86_64", "x", "y"));
  // A check without an update succeeds with JSON null, which sets it apart from a failed one.
  EXPECT_EQ(util::dump_compact(check_update(config(), dirs).value()), "null");
  server.route("/updates/linux-x86_64.json", 200, description("9.0.0", "windows-x86_64", "x", "y"));
  EXPECT_EQ(util::dump_compact(check_update(config(), dirs).value()), "null");
  // Must come before the next check, which does log a line; the capture keeps lines for the whole
  // test.
  EXPECT_TRUE(log.lines().empty());
  server.route("/updates/linux-x86_64.json", 200, description("1.7.0", "linux-x86_64", "x", "y"));
  // The url "x" and signature "y" are unusable, yet the check succeeds: it reports version and
  // notes, and leaves the package to install_update.
  EXPECT_EQ(util::dump_compact(check_update(config(), dirs).value()), R"({"version":"1.7.0","notes":"Fixes"})");
  EXPECT_EQ(log.count_containing("info update available: 1.7.0"), 1);
  // A failing endpoint: its text, logged at Warn.
  server.route("/updates/linux-x86_64.json", 500, "");
  auto failed = check_update(config(), dirs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(log.count_containing("warning update check failed: " + failed.error()), 1);
  // A build without endpoint or key says what is missing and where it is set up.
  Config unset = config();
  unset.endpoint.clear();
  auto no_endpoint = check_update(unset, dirs);
  ASSERT_FALSE(no_endpoint);
  Config no_key_config = config();
  no_key_config.pubkey.clear();
  auto no_key = check_update(no_key_config, dirs);
  ASSERT_FALSE(no_key);
  for (const auto& [text, setting] : {std::pair{no_endpoint.error(), "TOLVANE_UPDATE_ENDPOINT"},
                                     std::pair{no_key.error(), "TOLVANE_UPDATE_PUBKEY"}}) {
    EXPECT_TRUE(text.starts_with("updates are not configured: ")) << text;
    EXPECT_NE(text.find(setting), std::string::npos) << text;
    EXPECT_NE(text.find("README's Updates section"), std::string::npos) << text;
  }
}

TEST_F(Updater, InstallsASignedPackageAndRefusesABadSignature) {
  make_install();
  test::LogCapture log("tolvane_lib::updater");
  const std::string pkg = make_package("new program");
  server.route("/pkg.tar.gz", 200, pkg);
  // Signed by another key: refused, nothing changes.
  Signer other;
  // Both signers carry the same key id, so the refusal has to come from checking the signature and
  // not from comparing ids.
  server.route("/updates/linux-x86_64.json", 200,
               description("1.7.0", "linux-x86_64", server.url() + "/pkg.tar.gz", other.sign(pkg)));
  auto bad = install_update(config(), dirs);
  ASSERT_FALSE(bad);
  EXPECT_EQ(log.count_containing("error update install failed: " + bad.error()), 1);
  // The link, the version directory and the restart hook are checked apart, since a late refusal
  // could leave one of them changed.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.6.1");
  EXPECT_FALSE(fs::exists(root / "versions" / "1.7.0"));
  EXPECT_TRUE(restarted.empty());

  server.route("/updates/linux-x86_64.json", 200,
               description("1.7.0", "linux-x86_64", server.url() + "/pkg.tar.gz", signer.sign(pkg)));
  auto ok = install_update(config(), dirs);
  ASSERT_TRUE(ok) << ok.error();
  // Same package and URL as before; the signature alone made the difference.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.7.0");
  EXPECT_EQ(util::read_file(root / "current" / "tolvane").value(), "new program");
  EXPECT_EQ(util::read_file(root / "versions" / "1.6.1" / "tolvane").value(), "old");
  ASSERT_EQ(restarted.size(), 1u);
  // The restart path goes through the link, so it reaches whichever version is current.
  EXPECT_EQ(restarted[0], root / "current" / "tolvane");
  EXPECT_EQ(log.count_containing("info update installed, restarting"), 1);

  // Nothing newer: nothing downloaded.
  Config now = config();
  now.current_version = "1.7.0";
  const auto before = server.heads().size();
  EXPECT_EQ(util::dump_compact(install_update(now, dirs).value()), "null");
  // The one extra request is for the description; fetching the package too would make it two.
  EXPECT_EQ(server.heads().size(), before + 1);
}

TEST(Minisign, SignatureForms) {
  Signer s;
  auto key = parse_public_key(s.public_key());
  ASSERT_TRUE(key) << key.error();
  const std::string msg = "package bytes";
  // Both forms verify with the same key: over the hash first, then over the message itself.
  EXPECT_TRUE(verify_signature(*key, s.sign(msg, true), msg));
  EXPECT_TRUE(verify_signature(*key, s.sign(msg, false), msg));
  EXPECT_FALSE(verify_signature(*key, s.sign(msg, true), msg + "!"));
  EXPECT_FALSE(verify_signature(*key, s.sign(msg, false), msg + "!"));
  // A trusted comment changed after signing.
  std::string text;
  {
    // Base64 text is longer than what it decodes to, so its length is room enough; n then cuts the
    // buffer to the decoded size.
    std::string raw(s.sign(msg).size(), '\0');
    std::size_t n = 0;
    const std::string enc = s.sign(msg);
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), enc.data(), enc.size(), nullptr, &n,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw.resize(n);
    text = raw;
  }
  const auto pos = text.find("file:pkg");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 8, "file:evil");
  EXPECT_FALSE(verify_signature(*key, text, msg));
  EXPECT_FALSE(parse_public_key("not a key"));
}

TEST(Versions, Order) {
  // want is the sign of a against b. Parts compare as numbers, so 1.10.0 is above 1.9.9 and beta.2
  // below beta.10, where text order would say the opposite. A leading "v" is ignored, and a
  // pre-release comes before its release.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"1.6.2", "1.6.1", 1}, {"1.6.1", "1.6.1", 0}, {"v1.10.0", "1.9.9", 1}, {"1.7.0-beta.1", "1.7.0", -1},
               {"1.7.0-beta.2", "1.7.0-beta.10", -1}, {"2.0.0", "10.0.0", -1}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_FALSE(compare_versions("1.6", "1.6.1"));
  EXPECT_FALSE(compare_versions("x", "1.6.1"));
}

}  // namespace
}  // namespace tolvane::app::updater
