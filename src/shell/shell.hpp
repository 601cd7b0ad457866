// The desktop framework on GTK 3 + WebKitGTK 4.1: one GtkApplication (single instance over
// D-Bus, a second start forwards its command line and ends), the main window with its web
// view, the application's own origin served from the embedded assets, the command bridge
// (script message handler with reply) and events pushed into the page.
//
// The page's side of the bridge, injected into the top frame of application pages only:
//   window.__TOLVANE_IPC__.invoke(cmd, args)  → Promise of the JSON answer; rejects with the
//                                              failure text. Framework services are named
//                                              "plugin:<group>|<command>" (e.g.
//                                              "plugin:dialog|open") and checked against the
//                                              page's grants.
//   window.__TOLVANE_IPC__.listen(event, fn)  → Promise of an unlisten function; fn gets
//                                              {event, payload}.
//   window.__TOLVANE_IPC__.mediaUrl(path)     → "http://asset.localhost/" + encoded path.
//   window.__TOLVANE_IPC__.platform           → "linux": the system whose wording the page uses.
//
// Threads: `run` owns the calling thread as the GUI thread. Invocations are delivered on one
// IPC thread (never the GUI thread); answers and window operations may be given from any
// thread and are handed to the GUI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tolvane::platform::shell {

// Scheme and host of the application's own origin.
inline constexpr const char* kAppScheme = "tolvane";
inline constexpr const char* kAppOrigin = "tolvane://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  // 32 × 32 RGBA pixels, rows from the top; empty for no icon.
  std::vector<std::uint8_t> icon_rgba;
};

// One command call from the page.
struct Invocation {
  std::string command;
  util::json payload = util::json::object();
  bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
  std::string window_label;
  // Gives the one answer: compact JSON text of the value, or the failure text. Any thread.
  std::function<void(Result<std::string>)> respond;
};

// Where http:// requests of the web view go (the local-file server) and its credential.
struct ProxyConfig {
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  // Hosts whose http:// requests go out directly instead (the map-tile server's).
  std::vector<std::string> direct_hosts;
};

struct ShellConfig {
  std::string application_id;  // D-Bus name of the single instance
  std::string app_name;
  std::string app_version;
  WindowConfig window;
  const AssetTable* assets = nullptr;
  CspPolicy csp;
  std::optional<ProxyConfig> proxy;
  // Folder of the web view's persistent data (local storage); empty for WebKit's default.
  std::string webview_data_dir;
  // Evaluated in the web view when a page starts and when it finishes loading.
  std::string page_load_script;
  // Run in each page of the application before its own scripts (with the bridge).
  std::string page_start_script;

  // Called in the running instance with a second start's argument list and working folder.
  std::function<void(std::vector<std::string> argv, std::string cwd)> on_second_instance;
  // Called once on the GUI thread after the main window exists (hidden).
  std::function<void()> setup;
  // Headless: without a display the first instance still runs (no window, no tray) and calls
  // `setup`; otherwise a missing display ends the start with exit code 101.
  bool headless = false;
  // The program's own commands. False: not handled (the page gets "Command X not found").
  std::function<bool(Invocation)> invoke;
  // Framework services ("plugin:<group>|<command>"): whether the calling window may use one.
  std::function<bool(std::string_view group, std::string_view command, std::string_view window_label,
                     bool local_page)>
      authorize_framework;
  // Called on the GUI thread when the event loop has ended, before the process ends.
  std::function<void()> on_exit;
};

// Runs the application until it ends and returns the exit status. A second start returns as
// soon as the running instance took its command line.
int run(ShellConfig config, int argc, char** argv);

// Runs `fn` on the GUI thread (at once when called there).
void run_on_main(std::function<void()> fn);
// Whether the GUI event loop is running, so that work handed to it will run.
bool gui_loop_running();

// Main window operations; any thread. Nothing happens when there is no window.
void show_main_window();  // show, unminimise, focus
void hide_main_window();
// Closing the main window then only hides it (headless mode).
void set_hide_on_close(bool hide);
// False when the running instance was started headless without a display.
bool has_display();
// Keeps the application alive without a visible window (headless mode).
void hold_application();
void quit();
// Before the main window closes (not when it only hides), `ask` (GUI thread) says whether the
// page has to be asked first: the page then gets `event` and closes the window itself with
// `close_main_window`, or leaves it open. A page that does not take the event within 3 s (gone,
// hung, not listening) does not hold the window open.
void set_close_question(std::function<bool()> ask, std::string event);
// Closes the main window without asking (it only hides in headless mode).
void close_main_window();
bool main_window_exists();
// Whether a D-Bus session made this the one instance (false: running unguarded).
bool is_single_instance_guarded();

// Pushes one event into the main window's page: `payload_json` goes to the page as an argument
// of a function call, never as script text.
void push_event_to_page(std::string_view event, std::string payload_json);

// Native dialogs for the framework's dialog service; run on the GUI thread, the answer given to
// `done` on the GUI thread. Empty `path` for a cancelled dialog. File dialogs belong to the
// main window unless `owned` is false.
void message_dialog(std::string title, std::string message, std::string kind,
                    std::function<void(bool yes)> done);
void file_dialog(bool save, bool directory, bool multiple, std::string title, std::string default_path,
                 std::vector<std::pair<std::string, std::vector<std::string>>> filters,
                 std::function<void(std::vector<std::string> paths)> done, bool owned = true);

}  // namespace tolvane::platform::shell
