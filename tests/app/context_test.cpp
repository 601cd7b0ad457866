/*
 * Checks what the application is set up with before its window shows: the content security policy,
 * the map server address, the main window, its grants and the startup log line. Addresses are cut
 * down to an origin or a host, and text that does not qualify gives an empty string, on which
 * map_server_setting keeps the built-in value. The tests share no state.
 */
#include "app/context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/startup.hpp"

namespace tolvane::app {
namespace {

TEST(AppContext, ContentSecurityPolicyText) {
  // The first origin ends up in img-src and connect-src. The second goes into img-src alone, once
  // as it is and once with a wildcard for its subdomains.
  const auto p = content_security_policy("https://tiles.example.org", "https://img.example.net");
  EXPECT_EQ(platform::shell::build_csp(p, {}),
            "default-src 'self'; script-src 'self'; img-src 'self' asset: http://asset.localhost "
            "https://asset.localhost data: blob: https://tiles.example.org https://img.example.net "
            "https://*.img.example.net; media-src 'self' asset: http://asset.localhost https://asset.localhost blob:; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost https://tiles.example.org; "
            "worker-src 'self' blob:");
  EXPECT_EQ(url_origin("https://tiles.example.org/styles/dark?x=1"), "https://tiles.example.org");
  EXPECT_EQ(url_origin(""), "");
  const std::pair<const char*, const char*> hosts[] = {
      {"http://127.0.0.1:8080/styles/dark", "127.0.0.1"}, {"https://tiles.example.org", "tiles.example.org"},
      {"http://user:pw@maps.lan:81/x", "maps.lan"},         {"http://[::1]:9000/", "::1"},
      {"tiles.example.org", ""},                             {"", ""},
  };
  // The host comes without user, port or the brackets of an IPv6 address; text without a scheme
  // has none.
  for (const auto& [url, host] : hosts) EXPECT_EQ(url_host(url), host) << url;
}

TEST(AppContext, MapServerOverrideTakesOnlyAnHttpOrigin) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://tiles.example.org/", "https://tiles.example.org"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://maps.lan", "http://maps.lan"},
      // Anything more than an origin, another scheme or a broken one: the built-in value.
      {"http://127.0.0.1:8080/styles", ""},
      {"http://u:pw@maps.lan", ""},
      {"http://maps.lan?x=1", ""},
      {"http://maps.lan#x", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"ftp://maps.lan", ""},
      {"http://", ""},
      {"http://maps.lan:", ""},
      {"http://maps.lan:0", ""},
      {"http://maps.lan:65536", ""},
      {"http://maps lan", ""},
      {"http://maps.lan\"", ""},
      {"http://[::1", ""},
      {"HTTP://maps.lan", ""},
  };
  for (const auto& [text, origin] : cases) {
    EXPECT_EQ(http_origin(text), origin) << text;
    // A refused text gives "", whose first character is the terminating zero, so *origin is false
    // and the built-in value is expected.
    EXPECT_EQ(map_server_setting(text, "https://built.in"), *origin ? origin : "https://built.in") << text;
  }
  // A null and an empty setting both count as not set. The built-in value is passed through whole,
  // its path included, and may itself be empty.
  EXPECT_EQ(map_server_setting(nullptr, "https://built.in/base"), "https://built.in/base");
  EXPECT_EQ(map_server_setting("", "https://built.in/base"), "https://built.in/base");
  EXPECT_EQ(map_server_setting(nullptr, ""), "");
}

TEST(AppContext, MainWindowAndGrants) {
  const AppContext ctx = build_context(platform::shell::AssetTable{});
  EXPECT_EQ(ctx.main_window.label, "main");
  EXPECT_EQ(ctx.main_window.title, "Tolvane");
  EXPECT_EQ(ctx.main_window.width, 1280);
  EXPECT_EQ(ctx.main_window.height, 820);
  EXPECT_EQ(ctx.main_window.min_width, 960);
  EXPECT_EQ(ctx.main_window.min_height, 600);
  EXPECT_FALSE(ctx.main_window.visible);
  EXPECT_EQ(ctx.main_window.icon_rgba.size(), 4096u);
  EXPECT_EQ(ctx.grants.size(), 95u);
  // A grant has to match in plugin, command and window label: dialog open is refused for the label
  // other, and also when the last argument is false.
  EXPECT_TRUE(is_granted(ctx.grants, "dialog", "open", "main", true));
  EXPECT_TRUE(is_granted(ctx.grants, "window", "internal_toggle_maximize", "main", true));
  EXPECT_FALSE(is_granted(ctx.grants, "window", "hide", "main", true));
  EXPECT_FALSE(is_granted(ctx.grants, "fs", "read_file", "main", true));
  EXPECT_FALSE(is_granted(ctx.grants, "dialog", "open", "other", true));
  EXPECT_FALSE(is_granted(ctx.grants, "dialog", "open", "main", false));
}

TEST(AppContext, BuildThatThrowsExitsWith101) {
  // This style runs the test program afresh for the child, because a plain fork keeps only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_on_big_stack([]() -> AppContext { throw std::runtime_error("no context"); }),
              testing::ExitedWithCode(101), "application context failed during creation");
}

TEST(StartupLine, Figures) {
  // The name is trimmed and the count is the number of entries, hence x2; an empty list gives x0.
  // Memory is divided by 2^30, so 3 << 29 bytes print as 1.5.
  const std::vector<std::string> cpus{"  Some CPU @ 3GHz \n", "Some CPU @ 3GHz"};
  EXPECT_EQ(startup_line("1.6.1", "Debian GNU/Linux 12 (bookworm)", cpus, 16ull << 30, "siglip-b16"),
            "Tolvane 1.6.1 starting: os=linux Debian GNU/Linux 12 (bookworm) (x86_64), cpu=Some CPU @ 3GHz x2, "
            "ram=16 GB, model=siglip-b16");
  EXPECT_EQ(startup_line("1.6.1", "", {}, 3ull << 29, "m"),
            "Tolvane 1.6.1 starting: os=linux  (x86_64), cpu= x0, ram=1.5 GB, model=m");
}

}  // namespace
}  // namespace tolvane::app
