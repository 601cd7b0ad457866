#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app/context.hpp"
#include "app/ui_assets.hpp"

namespace tolvane::platform::shell {
namespace {

const CspPolicy kPolicy = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'"}}};
const std::string_view kHashes[] = {"'sha256-AAA='", "'sha256-BBB='"};

std::string header(const HttpAnswer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// A small table: the page, a style sheet, a corrupt script.
struct Fixture {
  std::string page = brotli_compress("<!doctype html><p>page</p>");
  std::string css = brotli_compress("body{}");
  std::string broken = "not brotli at all";
  std::vector<Asset> assets;
  AssetTable table;
  Fixture() {
    auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    assets = {{"/index.html", u(page), page.size()}, {"/assets/index-X.css", u(css), css.size()},
              {"/assets/index-Y.js", u(broken), broken.size()}};
    table = {assets, kHashes};
  }
};

TEST(AppOrigin, PathsAnswerTheRightAsset) {
  Fixture f;
  struct Case {
    std::string path;
    std::string body_start;
    std::string type;
    bool csp;
  };
  const std::vector<Case> cases = {
      {"/", "<!doctype", "text/html", true},
      {"", "<!doctype", "text/html", true},
      {"/index.html", "<!doctype", "text/html", true},
      {"/library/people/42", "<!doctype", "text/html", true},  // the page routes by itself
      {"/assets/index-X.css", "body{}", "text/css", false},
      {"/assets/index%2DX.css", "body{}", "text/css", false},  // percent-decoded
      {"/assets/index-Y.js", "<!doctype", "text/html", true},  // corrupt: falls through to the page
  };
  for (const auto& c : cases) {
    HttpAnswer a = serve_app_path(f.table, c.path, kPolicy, "tolvane://localhost");
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_TRUE(a.body.starts_with(c.body_start)) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "tolvane://localhost");
    if (c.csp) {
      EXPECT_EQ(header(a, "Content-Security-Policy"),
                "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self'")
          << c.path;
    } else {
      EXPECT_EQ(header(a, "Content-Security-Policy"), "<none>") << c.path;
    }
  }
}

TEST(AppOrigin, CorruptPageAnswers500) {
  Fixture f;
  f.assets[0].data = reinterpret_cast<const unsigned char*>(f.broken.data());
  f.assets[0].size = f.broken.size();
  HttpAnswer a = serve_app_path(f.table, "/", kPolicy, "tolvane://localhost");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), "tolvane://localhost");
}

TEST(AppOrigin, ContentTypes) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "a.html", "text/html"}, {"", "a.less", "text/css"}, {"", "a.mjs", "text/javascript"},
      {"", "a.jsonld", "application/ld+json"}, {"", "a.ico", "image/vnd.microsoft.icon"},
      {"", "a.weird", "text/html"}, {"", "noext", "application/octet-stream"}, {"", "A.SVG", "image/svg+xml"},
      {"\x89PNG\r\n\x1a\nxxxx", "thumb.jpg", "image/png"},         // the signature wins
      {std::string("\x00\x00\x00\x18" "ftypisom", 12), "clip.bin", "video/mp4"},
      {"\xff\xd8\xff\xe0", "x.svg", "image/svg+xml"},              // no sniffing for .svg
      {"plain words", "notes.txt", "text/plain"},
  };
  for (const auto& [bytes, key, type] : cases) EXPECT_EQ(content_type_for(bytes, key), type) << key;
}

std::string sha256_source(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedInterface, FourAssetsAndScriptHashesOfTheServedBytes) {
  const AssetTable& t = app::embedded_assets();
  ASSERT_EQ(t.assets.size(), 4u);
  std::vector<std::string> scripts;
  int css = 0;
  for (const Asset& a : t.assets) {
    auto bytes = load_asset(t, a.key);
    ASSERT_TRUE(bytes) << a.key;
    if (a.key.ends_with(".css")) {
      ++css;
      EXPECT_TRUE(a.key.starts_with("/assets/index-"));
    }
    if (a.key.ends_with(".js")) scripts.push_back(std::string(a.key));
  }
  EXPECT_EQ(css, 1);
  ASSERT_EQ(scripts.size(), 2u);
  ASSERT_EQ(t.script_hashes.size(), 2u);
  // Interface script first, then the map worker.
  const std::string index_js = scripts[0].starts_with("/assets/index-") ? scripts[0] : scripts[1];
  const std::string worker_js = scripts[0].starts_with("/assets/index-") ? scripts[1] : scripts[0];
  EXPECT_TRUE(worker_js.starts_with("/assets/maplibre-gl-worker-"));
  EXPECT_EQ(t.script_hashes[0], sha256_source(*load_asset(t, index_js)));
  EXPECT_EQ(t.script_hashes[1], sha256_source(*load_asset(t, worker_js)));
  const auto page = *load_asset(t, "/index.html");
  EXPECT_NE(page.find(index_js), std::string::npos);

  HttpAnswer a = serve_app_path(t, "/", app::content_security_policy("", ""), "tolvane://localhost");
  const std::string csp = header(a, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self' " + std::string(t.script_hashes[0]) + " " + std::string(t.script_hashes[1]) + ";"),
            std::string::npos)
      << csp;
  EXPECT_EQ(serve_app_path(t, index_js, {}, "o").content_type, "text/javascript");
}

}  // namespace
}  // namespace tolvane::platform::shell
