/*
 * Builds the application's startup context: identity, main window, content security policy,
 * updater settings, helper program names, grants and icon. build_context drives the rest: it
 * settles the map server address first, then derives the policy from that address, so those two
 * steps must stay in that order. The URL helpers work on plain text and report failure as an empty
 * string, which the policy builder takes as "add no source". The grant list made here is plain
 * data that is_granted searches later, refusing whatever is not listed.
 */
#include "app/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "build_config.hpp"
#include "platform/dirs.hpp"

namespace tolvane::app {

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  // The search starts past "://", otherwise the scheme's own slashes would end the origin. With no
  // path, host_end is npos and substr takes the whole text.
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = url.substr(0, host_end);
  return origin.size() > scheme_end + 3 ? std::string(origin) : std::string();
}

std::string url_host(std::string_view url) {
  const std::string origin = url_origin(url);
  if (origin.empty()) return {};
  std::string_view auth = std::string_view(origin).substr(origin.find("://") + 3);
  // User information goes first, because its colon would otherwise be taken for the port separator
  // below. The last '@' counts, so an earlier one stays part of the user information.
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    return close == std::string_view::npos ? std::string() : std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

std::string http_origin(std::string_view text) {
  // ASCII only, whatever the locale.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string_view rest;
  if (text.starts_with("http://")) rest = text.substr(7);
  else if (text.starts_with("https://")) rest = text.substr(8);
  else return {};
  if (rest.ends_with('/')) rest.remove_suffix(1);
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    // A close index of 1 means "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return {};
    for (char c : rest.substr(1, close - 1))
      if (!hex(c) && c != ':' && c != '.') return {};
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    port = rest.empty() ? rest : rest.substr(1);
    // A bare colon leaves port empty, which the range check further down would skip as "no port",
    // so it is refused here.
    if (rest == ":") return {};
  } else {
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return {};
    }
    if (host.empty() || host.starts_with('.') || host.starts_with('-')) return {};
    for (char c : host)
      if (!letter(c) && !digit(c) && c != '-' && c != '.') return {};
  }
  if (!port.empty()) {
    // Five digits at most keeps n at 99999 or below, so the sum cannot overflow before the range
    // test.
    if (port.size() > 5) return {};
    unsigned n = 0;
    for (char c : port) {
      if (!digit(c)) return {};
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return {};
  }
  text.remove_suffix(text.ends_with('/') ? 1 : 0);
  return std::string(text);
}

// An unset or empty variable falls back silently, a rejected one with a warning. The built-in
// value is returned as it stands, without passing through http_origin.
std::string map_server_setting(const char* env_value, std::string_view built_in) {
  if (env_value == nullptr || *env_value == '\0') return std::string(built_in);
  std::string origin = http_origin(env_value);
  // The value itself is not logged: a rejected one may hold a user and password.
  if (origin.empty())
    util::applog::logger(util::log_target::kContext)
        ->warn("TOLVANE_MAP_SERVER is not an http or https origin; it is ignored");
  return origin.empty() ? std::string(built_in) : origin;
}

// Both arguments must be bare origins or empty. The map origin is added to img-src and
// connect-src, the placeholder origin to img-src only, so pages can show its images but not fetch
// from it.
platform::shell::CspPolicy content_security_policy(std::string_view map_tile_origin,
                                                   std::string_view placeholder_origin) {
  std::vector<std::string> img{"'self'", "asset:", "http://asset.localhost", "https://asset.localhost", "data:", "blob:"};
  if (!map_tile_origin.empty()) img.emplace_back(map_tile_origin);
  if (!placeholder_origin.empty()) {
    img.emplace_back(placeholder_origin);
    // The same service's subdomains: "https://host" → "https://*.host".
    const auto p = placeholder_origin.find("://");
    // p + 3 skips "://", so the wildcard lands directly before the host. The plain origin is still
    // needed above, since "*.host" does not match the host itself.
    if (p != std::string_view::npos) {
      img.push_back(std::string(placeholder_origin.substr(0, p + 3)) + "*." + std::string(placeholder_origin.substr(p + 3)));
    }
  }
  std::vector<std::string> connect{"'self'", "ipc:", "http://ipc.localhost"};
  if (!map_tile_origin.empty()) connect.emplace_back(map_tile_origin);
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"img-src", img},
      {"media-src", {"'self'", "asset:", "http://asset.localhost", "https://asset.localhost", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src", connect},
      {"worker-src", {"'self'", "blob:"}},
  };
}

// Flattens the table into one Grant per group and command; the remaining Grant fields keep their
// defaults. The same command name may stand in several groups, as set_icon does under menu and
// tray, and each is a separate permission.
std::vector<Grant> default_grants() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"app", {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
               "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
                "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
                "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
                "set_checked", "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
                "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                  "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
                  "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
                  "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                  "cursor_position", "theme", "is_always_on_top", "activity_name", "scene_identifier",
                  "internal_toggle_maximize"}},
      {"dialog", {"message", "save", "open"}},
  };
  std::vector<Grant> out;
  for (const auto& [group, commands] : groups) {
    for (const auto& c : commands) out.push_back(Grant{group, c});
  }
  return out;
}

// Group and command must match exactly. A grant that fails on page or window does not end the
// search, since a later one may still allow the call.
bool is_granted(const std::vector<Grant>& grants, std::string_view group, std::string_view command,
                std::string_view window_label, bool local_page) {
  for (const Grant& g : grants) {
    if (g.group != group || g.command != command) continue;
    if (g.local_only && !local_page) continue;
    // "*" is the only wildcard; a pattern such as "main*" would match just a window with that
    // literal label.
    if (g.window_pattern == "*" || g.window_pattern == window_label) return true;
  }
  return false;
}

// Returns 32 × 32 pixels, row by row from the top left, four bytes each (4096 in all). Pixels
// never painted stay zero, thus fully transparent.
std::vector<std::uint8_t> window_icon_rgba() {
  constexpr int n = 32;
  std::vector<std::uint8_t> px(n * n * 4, 0);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Rounded square of radius 6.
      const double cx = std::clamp(x + 0.5, 6.0, n - 6.0), cy = std::clamp(y + 0.5, 6.0, n - 6.0);
      // The pixel's centre is measured against its nearest point in the inner square 6..26. For
      // (0, 0) the offset is 5.5 both ways, about 7.8, so the corner is skipped; for (0, 16) it is
      // 5.5 and the edge is painted. Later puts overwrite earlier ones, so the playhead covers the
      // bar where they cross.
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > 6.0) continue;
      put(x, y, 0x1c, 0x1f, 0x26);
      if (y >= 14 && y < 18 && x >= 5 && x < 27) put(x, y, 0xe6, 0xe8, 0xec);   // timeline bar
      if (x >= 19 && x < 21 && y >= 8 && y < 24) put(x, y, 0x3b, 0x82, 0xf6);   // playhead
    }
  }
  return px;
}

AppContext build_context(const platform::shell::AssetTable& assets) {
  AppContext ctx;
  ctx.identity.version = build::kVersion;
  ctx.identity.identifier = platform::kAppIdentifier;
  ctx.main_window.label = "main";
  ctx.main_window.title = "Tolvane";
  ctx.main_window.page = "index.html";
  ctx.main_window.width = 1280;
  ctx.main_window.height = 820;
  ctx.main_window.min_width = 960;
  ctx.main_window.min_height = 600;
  ctx.main_window.visible = false;  // the setup step shows it unless headless
  ctx.main_window.icon_rgba = window_icon_rgba();
  ctx.map_server = map_server_setting(std::getenv("TOLVANE_MAP_SERVER"), build::kMapServer);
  // url_origin trims a path from the map address, which the built-in value may carry, before it
  // becomes a policy source.
  ctx.csp = content_security_policy(url_origin(ctx.map_server), build::kPlaceholderImageOrigin);
  ctx.updater.endpoint = build::kUpdateEndpoint;
  ctx.updater.public_key = build::kUpdatePubkey;
  ctx.helper_programs = {"ffmpeg", "ffprobe", "whisper-cli", "tolvane-caption"};
  ctx.grants = default_grants();
  // Only the address is stored, so the caller's asset table must outlive the returned context.
  ctx.assets = &assets;
  return ctx;
}

}  // namespace tolvane::app
