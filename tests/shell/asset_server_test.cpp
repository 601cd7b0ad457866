#include "shell/asset_server.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "helpers/loopback.hpp"
#include "helpers/sanitizer.hpp"
#include "helpers/temp_dir.hpp"
#include "shell/file_scope.hpp"
#include "util/files.hpp"

namespace tolvane::platform::shell {
namespace {

TEST(LocalFiles, RangeHeaders) {
  using R = std::vector<ByteRange>;
  auto same = [](const std::optional<R>& a, const std::optional<R>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if ((*a)[i].first != (*b)[i].first || (*a)[i].last != (*b)[i].last) return false;
    }
    return true;
  };
  const std::vector<std::tuple<std::string, std::optional<R>>> cases = {
      {"bytes=0-99", R{{0, 99}}},
      {"bytes=900-", R{{900, 999}}},
      {"bytes=-100", R{{900, 999}}},
      {"bytes=-5000", R{{0, 999}}},
      {"bytes=990-2000", R{{990, 999}}},
      {"bytes=0-0, 10-19", R{{0, 0}, {10, 19}}},
      {"bytes=10-19, 0-0", R{{10, 19}, {0, 0}}},  // apart: the order asked for
      {"bytes=0-,0-,0-,0-", R{{0, 999}}},         // overlapping: merged, never repeated
      {"bytes=500-599, 0-99, 550-", R{{0, 99}, {500, 999}}},
      {"bytes=0-1, 2-3", R{{0, 3}}},               // touching
      {"bytes=-100, 900-", R{{900, 999}}},
      {"bytes=1000-", R{}},  // unsatisfiable
      {"bytes=5-1", std::nullopt},
      {"items=0-1", std::nullopt},
      {"bytes=a-b", std::nullopt},
      {"bytes=", std::nullopt},
  };
  for (const auto& [h, want] : cases) EXPECT_TRUE(same(parse_range(h, 1000), want)) << h;
}

TEST(LocalFiles, TargetsToPaths) {
  struct Case {
    std::string target, host;
    std::string path;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/%2Fhome%2Fu%2Fa%20b%23c%25.mp4", "asset.localhost", "/home/u/a b#c%.mp4"},
      {"http://asset.localhost/%2Fv%2F%E6%97%A5.mov", "", "/v/\xe6\x97\xa5.mov"},
      {"/%2Fv%2Fclip.mp4?x=1", "asset.localhost:80", "/v/clip.mp4"},
      {"/%2Fv%2F..%2Fetc%2Fpasswd", "asset.localhost", ""},
      {"/v/../etc/passwd", "asset.localhost", ""},
      {"/relative.mp4", "asset.localhost", ""},
      {"/%2Fv%2Fclip.mp4", "evil.example", ""},
      {"http://other.localhost/%2Fv", "asset.localhost", ""},
      {"/%2Fv%00x", "asset.localhost", ""},
  };
  for (const auto& c : cases) {
    auto p = asset_path_from_target(c.target, c.host);
    if (c.path.empty()) {
      EXPECT_FALSE(p.ok()) << c.target;
    } else {
      ASSERT_TRUE(p.ok()) << c.target;
      EXPECT_EQ(p.value().string(), c.path);
    }
  }
}

TEST(LocalFiles, ScopeAdmitsOnlyItsFoldersAndFiles) {
  test::TempDir dir;
  file_scope::reset();
  const auto lib = dir.path() / "lib";
  std::filesystem::create_directories(lib / "sub");
  std::filesystem::create_directories(dir.path() / "library2");
  std::filesystem::create_symlink(dir.path() / "library2", lib / "link");
  file_scope::allow_folder(lib);
  file_scope::allow_file(dir.path() / "picked.wav", true);
  EXPECT_TRUE(file_scope::is_allowed(lib / "sub" / "a.mp4"));
  EXPECT_TRUE(file_scope::is_allowed(dir.path() / "picked.wav"));
  EXPECT_FALSE(file_scope::is_allowed(dir.path() / "library2" / "a.mp4"));  // "lib" is no prefix of it
  EXPECT_FALSE(file_scope::is_allowed(lib / "link" / "a.mp4"));           // link leads outside
  EXPECT_FALSE(file_scope::is_allowed("relative/a.mp4"));
  file_scope::forbid_folder(lib);
  EXPECT_FALSE(file_scope::is_allowed(lib / "sub" / "a.mp4"));
  // Picked entries survive a restart.
  file_scope::reset();
  file_scope::load_persisted(dir.path() / "scope.json");
  file_scope::allow_file(dir.path() / "picked.wav", true);
  file_scope::reset();
  file_scope::load_persisted(dir.path() / "scope.json");
  EXPECT_TRUE(file_scope::is_allowed(dir.path() / "picked.wav"));
  file_scope::reset();
}

struct Reply {
  long status = 0;
  std::string headers, body;
  std::string error;  // curl's own failure, if the exchange did not happen
};

size_t collect(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// A request through the server as the web view makes it: as a proxy, with its credential.
Reply get(std::uint16_t port, const std::string& url, const std::string& creds, const std::string& range = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  if (!creds.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERPWD, creds.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  }
  if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (const CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

std::string url_for(const std::filesystem::path& p) {
  std::string out = "http://asset.localhost/";
  for (unsigned char ch : p.string()) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

TEST(LocalFiles, ServesOnlyTheWebViewWithinScope) {
  test::TempDir dir;
  file_scope::reset();
  const auto media = dir.path() / "media";
  std::filesystem::create_directories(media);
  std::string data(3'000'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  const auto clip = media / "a clip #1 日本.mp4";
  ASSERT_TRUE(util::write_file(clip, data).ok());
  ASSERT_TRUE(util::write_file(dir.path() / "secret.txt", "no").ok());
  file_scope::allow_folder(media);

  auto server = LocalFileServer::start({"tolvane", "s3cret", "tolvane://localhost"});
  ASSERT_TRUE(server.ok()) << server.error();
  const auto port = server.value()->port();
  const std::string creds = "tolvane:s3cret";

  EXPECT_EQ(get(port, url_for(clip), "").status, 407);
  EXPECT_EQ(get(port, url_for(clip), "tolvane:wrong").status, 403);
  EXPECT_EQ(get(port, url_for(dir.path() / "secret.txt"), creds).status, 403);
  EXPECT_EQ(get(port, url_for(media / ".." / "secret.txt"), creds).status, 403);
  EXPECT_EQ(get(port, "http://example.com/" + url_for(clip).substr(23), creds).status, 403);
  EXPECT_EQ(get(port, url_for(media / "missing.mp4"), creds).status, 404);

  Reply whole = get(port, url_for(clip), creds);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_NE(whole.headers.find("Access-Control-Allow-Origin: tolvane://localhost"), std::string::npos);

  Reply part = get(port, url_for(clip), creds, "100-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, data.substr(100, kMaxRangeBytes));
  EXPECT_NE(part.headers.find("Content-Range: bytes 100-1024099/3000000"), std::string::npos) << part.headers;

  Reply multi = get(port, url_for(clip), creds, "0-1,10-12");
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.headers.find("multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/3000000\r\n\r\n" + data.substr(0, 2) + "\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-12/3000000\r\n\r\n" + data.substr(10, 3) + "\r\n"), std::string::npos);

  EXPECT_EQ(get(port, url_for(clip), creds, "5000000-").status, 416);

  // The same range sixteen times is one range: never sixteen copies of the file.
  std::string same = "0-";
  for (int i = 1; i < 16; ++i) same += ",0-";
  Reply repeated = get(port, url_for(clip), creds, same);
  EXPECT_EQ(repeated.status, 206);
  EXPECT_EQ(repeated.body, data.substr(0, kMaxRangeBytes));
  EXPECT_NE(repeated.headers.find("Content-Range: bytes 0-1023999/3000000"), std::string::npos) << repeated.headers;

  // Every answer forbids type guessing; a type nobody knows goes out as bytes.
  EXPECT_NE(whole.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << whole.headers;
  EXPECT_NE(whole.headers.find("Content-Type: video/mp4"), std::string::npos) << whole.headers;
  const auto odd = media / "page.xyz";
  ASSERT_TRUE(util::write_file(odd, "<html><script>alert(1)</script></html>").ok());
  Reply unknown = get(port, url_for(odd), creds);
  EXPECT_EQ(unknown.status, 200);
  EXPECT_NE(unknown.headers.find("Content-Type: application/octet-stream"), std::string::npos) << unknown.headers;
  EXPECT_NE(unknown.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << unknown.headers;
  // Challenges and refusals forbid type guessing too.
  for (const Reply& r : {whole, part, multi, unknown, get(port, url_for(clip), ""), get(port, url_for(clip), "x:y")}) {
    EXPECT_NE(r.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << r.headers;
  }
  file_scope::reset();
}

// The host's root is the web view's credential check: 204 with the credential, the challenge
// without it, and never a file.
TEST(LocalFiles, CredentialCheckAtTheHostRoot) {
  struct Target {
    std::string target, host;
    bool check;
  };
  for (const auto& t : std::vector<Target>{{"/", "asset.localhost", true},
                                           {"http://asset.localhost/", "", true},
                                           {"http://asset.localhost", "", true},
                                           {"http://asset.localhost:80/", "", true},
                                           {"/", "evil.example", false},
                                           {"http://other.localhost/", "asset.localhost", false},
                                           {"/?x=1", "asset.localhost", false},
                                           {"/%2F", "asset.localhost", false},
                                           {"/%2Fetc%2Fpasswd", "asset.localhost", false}}) {
    EXPECT_EQ(is_credential_check(t.target, t.host), t.check) << t.target << " " << t.host;
  }

  file_scope::reset();
  file_scope::allow_folder("/");  // even with everything admitted the root names no file
  auto server = LocalFileServer::start({"tolvane", "s3cret", "tolvane://localhost"});
  ASSERT_TRUE(server.ok()) << server.error();
  const auto port = server.value()->port();
  struct Case {
    std::string creds;
    long status;
  };
  for (const auto& c : std::vector<Case>{{"", 407}, {"tolvane:wrong", 403}, {"tolvane:s3cret", 204}}) {
    const Reply r = get(port, kCredentialCheckUrl, c.creds);
    EXPECT_EQ(r.status, c.status) << c.creds;
    EXPECT_EQ(r.body, "") << c.creds;
  }
  EXPECT_EQ(get(port, "http://example.com/", "tolvane:s3cret").status, 403);
  file_scope::reset();
}

// The first screenful of a library at start-up: many requests at once, each challenged for the
// credential and sent again with it. Every one gets its own file, whole. Each client opens a new
// connection per request, so at most 2 × kFiles are open at once: within the server's limit of 64.
TEST(LocalFiles, ConcurrentFirstRequestsEachGetTheirOwnFile) {
  test::TempDir dir;
  file_scope::reset();
  constexpr int kFiles = 30;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    std::string data = "\x89PNG\r\n\x1a\n";
    data += std::string(static_cast<std::size_t>(20'000 + i * 997), static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    ASSERT_TRUE(util::write_file(dir.path() / ("t" + std::to_string(i) + ".png"), data).ok());
    contents.push_back(std::move(data));
  }
  file_scope::allow_folder(dir.path());
  auto server = LocalFileServer::start({"tolvane", "s3cret", "tolvane://localhost"});
  ASSERT_TRUE(server.ok()) << server.error();
  const auto port = server.value()->port();

  std::vector<Reply> challenged(kFiles), served(kFiles);
  std::vector<std::thread> clients;
  for (int i = 0; i < kFiles; ++i) {
    clients.emplace_back([&, i] {
      const std::string url = url_for(dir.path() / ("t" + std::to_string(i) + ".png"));
      challenged[static_cast<std::size_t>(i)] = get(port, url, "");
      served[static_cast<std::size_t>(i)] = get(port, url, "tolvane:s3cret");
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kFiles; ++i) {
    const auto k = static_cast<std::size_t>(i);
    EXPECT_EQ(challenged[k].status, 407) << i;
    EXPECT_EQ(served[k].status, 200) << i << " " << served[k].error;
    EXPECT_TRUE(served[k].body == contents[k]) << i << ": " << served[k].body.size() << " bytes";
    EXPECT_NE(served[k].headers.find("Content-Type: image/png"), std::string::npos) << served[k].headers;
  }
  file_scope::reset();
}

// True when the server closes the connection within `limit` (reads hit the end).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return true;
  }
}

// Sockets of this process that a helper program would inherit (no close-on-exec).
std::vector<int> inheritable_sockets() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(e.path().filename().string());
    if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(LocalFiles, SlowAndSurplusConnectionsAreBounded) {
  test::TempDir dir;
  file_scope::reset();
  ASSERT_TRUE(util::write_file(dir.path() / "a.jpg", "\xff\xd8\xff").ok());
  file_scope::allow_folder(dir.path());
  const std::string url = url_for(dir.path() / "a.jpg");

  // A cap and no thread per connection: forty clients that send a byte or nothing hold no
  // thread each, and the forty-first is turned away (long before its time limit).
  LocalFileServer::Options capped{"tolvane", "s3cret", "tolvane://localhost"};
  capped.max_connections = 40;
  capped.header_timeout = std::chrono::seconds(600);
  auto a = LocalFileServer::start(capped);
  ASSERT_TRUE(a.ok()) << a.error();
  const int threads_before = thread_count();
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = test::connect_loopback(a.value()->port());
    ASSERT_GE(fd, 0);
    if (i % 2) {
      ASSERT_EQ(::write(fd, "G", 1), 1);
    }
    idle.push_back(fd);
  }
  EXPECT_LT(thread_count() - threads_before, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the server take them
  EXPECT_EQ(inheritable_sockets(), std::vector<int>{});
  const int surplus = test::connect_loopback(a.value()->port());
  ASSERT_GE(surplus, 0);
  EXPECT_TRUE(closed_within(surplus, std::chrono::seconds(30)));
  ::close(surplus);
  for (int fd : idle) ::close(fd);

  // A request that does not arrive whole in time ends its connection; others are served.
  LocalFileServer::Options timed{"tolvane", "s3cret", "tolvane://localhost"};
  timed.header_timeout = std::chrono::milliseconds(500);
  auto b = LocalFileServer::start(timed);
  ASSERT_TRUE(b.ok()) << b.error();
  std::vector<int> slow;
  for (const char* sent : {"", "G", "GET / HTTP/1.1\r\nHost: asset.localhost\r\n"}) {
    const int fd = test::connect_loopback(b.value()->port());
    ASSERT_GE(fd, 0);
    const std::size_t n = std::strlen(sent);
    ASSERT_EQ(::write(fd, sent, n), static_cast<ssize_t>(n));
    slow.push_back(fd);
  }
  EXPECT_EQ(get(b.value()->port(), url, "tolvane:s3cret").status, 200);
  for (int fd : slow) {
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(30)));
    ::close(fd);
  }
  file_scope::reset();
}

TEST(LocalFiles, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
  // The undefined-behaviour sanitizer tests whether memory is readable through a pipe of its
  // own, for which no descriptor is left here: its type checks would fail.
  if (test::kUndefinedSanitizer) GTEST_SKIP() << "the sanitizer needs descriptors of its own";
  test::TempDir dir;
  file_scope::reset();
  ASSERT_TRUE(util::write_file(dir.path() / "a.jpg", "\xff\xd8\xff").ok());
  file_scope::allow_folder(dir.path());
  auto server = LocalFileServer::start({"tolvane", "s3cret", "tolvane://localhost"});
  ASSERT_TRUE(server.ok()) << server.error();
  const auto port = server.value()->port();

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The client's socket first, then every other descriptor taken.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The pending connection cannot be taken; a loop retrying at once would burn a core.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  EXPECT_LT(cpu(after) - cpu(before), 0.3);

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // With descriptors back the waiting client is served.
  const std::string req = "GET " + url_for(dir.path() / "a.jpg") + " HTTP/1.1\r\nHost: asset.localhost\r\n"
                          "Proxy-Authorization: Basic dG9sdmFuZTpzM2NyZXQ=\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[1024];
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  ::close(client);
  file_scope::reset();
}

}  // namespace
}  // namespace tolvane::platform::shell
