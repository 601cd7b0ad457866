// The application context: the built-in, read-only configuration of the desktop program
// (identity, the main window, the web view's content-security policy and local-file scope,
// the updater settings, helper programs, the window icon), the page's grants of framework
// services, and the embedded interface assets. Built once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/shell.hpp"

namespace tolvane::app {

struct Identity {
  std::string product_name = "Tolvane";
  std::string main_binary_name = "Tolvane";
  std::string version;  // the application version, e.g. "1.6.1"
  std::string identifier;
  std::string short_name = "tolvane";
  std::string description = "Tolvane — find every shot in your own footage";
  std::string authors = "Tolvane";
};

// One framework service the page may call: "<group>|<command>", from a page of the
// application itself, in a window whose label matches `window_pattern`.
struct Grant {
  std::string group;
  std::string command;
  std::string window_pattern = "main";
  bool local_only = true;
};

struct UpdaterConfig {
  std::string endpoint;  // URL template with "{{target}}" and "{{arch}}"; empty: not configured
  std::string public_key;
};

struct AppContext {
  Identity identity;
  platform::shell::WindowConfig main_window;
  platform::shell::CspPolicy csp;
  UpdaterConfig updater;
  std::vector<std::string> helper_programs;
  std::vector<Grant> grants;
  const platform::shell::AssetTable* assets = nullptr;
  // Base URL of the places map's tile server ("" for none): TOLVANE_MAP_SERVER from the
  // environment when it is a valid origin, else the build's value.
  std::string map_server;
};

// The content-security policy, in directive order. The map-tile origin comes from the map
// style URL and the placeholder-image origin from the deployment settings; each is left out
// when not configured.
platform::shell::CspPolicy content_security_policy(std::string_view map_tile_origin,
                                                   std::string_view placeholder_origin);

// The 95 grants of framework services (application, event, image, menu, path, resources,
// tray, web-view and window queries, dialogs).
std::vector<Grant> default_grants();

// Whether a framework service may run for this caller.
bool is_granted(const std::vector<Grant>& grants, std::string_view group, std::string_view command,
                std::string_view window_label, bool local_page);

// The 32 × 32 RGBA window icon: a dark rounded square with a light timeline bar crossed by a
// blue playhead.
std::vector<std::uint8_t> window_icon_rgba();

// "scheme://host[:port]" of an URL; empty when it has none.
std::string url_origin(std::string_view url);

// The host of an URL, without user, port or the brackets of an IPv6 address; empty when it
// has none.
std::string url_host(std::string_view url);

// `text` when it is a bare http or https origin ("scheme://host[:port]", a trailing "/"
// dropped); empty otherwise. No user, path, query or fragment is taken.
std::string http_origin(std::string_view text);

// The tile server the places map uses: the run-time override `env_value` (null or empty when
// unset) when it is a valid origin, else `built_in`. An invalid override is logged and ignored.
std::string map_server_setting(const char* env_value, std::string_view built_in);

AppContext build_context(const platform::shell::AssetTable& assets);

}  // namespace tolvane::app
