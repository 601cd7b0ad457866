/*
 * Tests the local file server from the bottom up: the pure steps that turn a Range header into
 * byte ranges and a request target into a path, then the scope that decides which paths may be
 * read, and last a running server asked through libcurl. The scope is state of the whole process,
 * so the tests that touch it reset it before and after. The last test needs all three to agree: it
 * registers a folder, encodes paths into URLs and compares status, headers and bytes.
 */
#include "platform/shell/asset_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "helpers/temp_dir.hpp"
#include "platform/shell/file_scope.hpp"
#include "util/files.hpp"

namespace tolvane::platform::shell {
namespace {

TEST(LocalFiles, RangeHeaders) {
  using R = std::vector<ByteRange>;
  // An absent result and an empty list must not compare equal: the first means the header could
  // not be used, the second that it was well formed but no byte matches.
  auto same = [](const std::optional<R>& a, const std::optional<R>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if ((*a)[i].first != (*b)[i].first || (*a)[i].last != (*b)[i].last) return false;
    }
    return true;
  };
  // Both ends are inclusive and cut to the 1000-byte size: "-100" asks for the last 100 bytes,
  // 1000 - 100 = 900 to 999, and "-5000" asks for more than there is and starts at 0.
  const std::vector<std::tuple<std::string, std::optional<R>>> cases = {
      {"bytes=0-99", R{{0, 99}}},
      {"bytes=900-", R{{900, 999}}},
      {"bytes=-100", R{{900, 999}}},
      {"bytes=-5000", R{{0, 999}}},
      {"bytes=990-2000", R{{990, 999}}},
      {"bytes=0-0, 10-19", R{{0, 0}, {10, 19}}},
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
  // The file's absolute path travels as one encoded segment, so its own leading slash is the %2F
  // after the URL's slash; "/relative.mp4" lacks it and is refused. A target in absolute form
  // brings its own host, which counts even when the host argument is the right one.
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
  // Forbidding wins over the earlier allow of the same folder.
  file_scope::forbid_folder(lib);
  EXPECT_FALSE(file_scope::is_allowed(lib / "sub" / "a.mp4"));
  // Picked entries survive a restart.
  file_scope::reset();
  // The file does not exist yet; loading it first ties the scope to it, so the pick that follows
  // is written there and the second load can find it after the reset.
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
};

// Serves for body and headers alike. libcurl may call it many times per reply, hence the append,
// and takes a return value other than n * m as a failed write.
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
  // The result is not checked: without any response the status stays 0, which no expectation
  // accepts.
  curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

std::string url_for(const std::filesystem::path& p) {
  std::string out = "http://asset.localhost/";
  // Unsigned, because std::isalnum is undefined for negative values and %02X would print a
  // sign-extended one with more than two digits. Slashes are encoded too: "/v" becomes "%2Fv".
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
  // The pattern repeats every 251 bytes, a prime, so data served from a wrong offset such as a
  // shifted power-of-two block does not match.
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
  // With its slashes encoded, the ".." is no path segment to libcurl and reaches the server as it
  // is.
  EXPECT_EQ(get(port, url_for(media / ".." / "secret.txt"), creds).status, 403);
  EXPECT_EQ(get(port, "http://example.com/" + url_for(clip).substr(23), creds).status, 403);
  EXPECT_EQ(get(port, url_for(media / "missing.mp4"), creds).status, 404);

  Reply whole = get(port, url_for(clip), creds);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_NE(whole.headers.find("Access-Control-Allow-Origin: tolvane://localhost"), std::string::npos);

  Reply part = get(port, url_for(clip), creds, "100-");
  EXPECT_EQ(part.status, 206);
  // An open-ended range is answered only up to the limit: 1024000 bytes from offset 100 end at 100
  // + 1024000 - 1 = 1024099.
  EXPECT_EQ(part.body, data.substr(100, kMaxRangeBytes));
  EXPECT_NE(part.headers.find("Content-Range: bytes 100-1024099/3000000"), std::string::npos) << part.headers;

  Reply multi = get(port, url_for(clip), creds, "0-1,10-12");
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.headers.find("multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/3000000\r\n\r\n" + data.substr(0, 2) + "\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-12/3000000\r\n\r\n" + data.substr(10, 3) + "\r\n"), std::string::npos);

  EXPECT_EQ(get(port, url_for(clip), creds, "5000000-").status, 416);
  file_scope::reset();
}

}  // namespace
}  // namespace tolvane::platform::shell
