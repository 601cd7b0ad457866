#include "shell/shell.hpp"

#include <epoxy/gl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "util/applog.hpp"
#include "util/log_targets.hpp"
#include "platform/events.hpp"
#include "platform/runtime.hpp"
#include "shell/asset_server.hpp"
#include "shell/file_scope.hpp"
#include "shell/graphics.hpp"

namespace tolvane::platform::shell {
namespace {

constexpr const char* kLogTarget = util::log_target::kPlatformShell;
constexpr const char* kHandlerName = "tolvane";

// The page-side bridge, injected into the top frame of application pages only. The per-start
// token lives in this closure: frames of other origins never see it, so a message without it
// is refused even if such a frame reaches the message handler.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__TOLVANE_IPC__) return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.tolvane;
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const msg = JSON.stringify({ token: token, cmd: String(cmd), bytes: bytes,
                                 args: bytes || args === undefined ? {} : args });
    return handler.postMessage(msg).then(function (text) {
      const r = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(r, "err")) throw r.err;
      return r.ok;
    });
  }
  function listen(event, fn) {
    const id = nextId++;
    listeners.set(id, { event: String(event), fn: fn });
    return Promise.resolve(function unlisten() { listeners.delete(id); });
  }
  function dispatch(event, payloadText) {
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { return 0; }
    let heard = 0;
    for (const l of Array.from(listeners.values())) {
      if (l.event !== event) continue;
      try { l.fn({ event: event, payload: payload }); heard++; } catch (e) { console.error(e); }
    }
    return heard;
  }
  function mediaUrl(path) { return "http://asset.localhost/" + encodeURIComponent(path); }
  Object.defineProperty(window, "__TOLVANE_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, mediaUrl: mediaUrl, platform: "linux",
                           __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false });
})();)JS";

struct Shell {
  ShellConfig config;
  GApplication* app = nullptr;  // a GtkApplication when there is a display
  bool no_display = false;      // headless without a display: no window, no tray
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  std::string page_url;
  bool started = false;
  bool hide_on_close = false;
  bool held = false;
  bool guarded = false;
  // Ends of the page process in the last minute, to slow down reloads of a page that keeps
  // crashing.
  std::vector<gint64> page_ends;
  guint reload_timer = 0;
  // The local-file server's credential is fetched with one request before the page loads
  // (see create_main_window); until then the page waits.
  bool checking_proxy = false;
  guint proxy_check_timer = 0;
  std::unique_ptr<runtime::Pool> ipc;  // delivers invocations off the GUI thread
  // Asking the page before the window closes (set_close_question).
  std::function<bool()> close_ask;
  std::string close_event;
  bool closing = false;   // the close was decided: it no longer asks
  guint close_asked = 0;  // the question in flight (its number), 0 for none
  guint close_seq = 0;
};

Shell* g_shell = nullptr;  // GUI thread only, except the immutable fields read by the IPC thread
std::thread::id g_gui_thread;
std::atomic<bool> g_gui_thread_set{false};
std::atomic<bool> g_loop_running{false};

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(g_random_int());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// ---- application origin -------------------------------------------------------------------

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  if (!g_shell || !g_shell->config.assets) return;
  const char* path = webkit_uri_scheme_request_get_path(request);
  HttpAnswer ans = serve_app_path(*g_shell->config.assets, path ? path : "", g_shell->config.csp, kAppOrigin);
  auto* body = new std::string(std::move(ans.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(ans.status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, ans.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : ans.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

bool is_app_uri(const char* uri) {
  return uri && g_str_has_prefix(uri, kAppOrigin) &&
         (uri[std::char_traits<char>::length(kAppOrigin)] == '/' ||
          uri[std::char_traits<char>::length(kAppOrigin)] == '\0');
}

// ---- navigation policy --------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only the application's pages, and inert local documents (frames), are ever loaded; links
  // to the web open in the browser through a command instead.
  const bool inert = uri && (g_str_equal(uri, "about:blank") || g_str_equal(uri, "about:srcdoc"));
  const bool proxy_check = g_shell && g_shell->checking_proxy && uri && g_str_equal(uri, kCredentialCheckUrl);
  if (is_app_uri(uri) || inert || proxy_check) {
    webkit_policy_decision_use(decision);
  } else {
    util::applog::logger(kLogTarget)->warn("navigation refused: {}", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- commands -----------------------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void answer(std::shared_ptr<PendingReply> pending, Result<std::string> result) {
  if (result.ok()) {
    // Carry the value as text inside the envelope so it keeps its exact key order.
    const std::string text = "{\"ok\":" + result.value() + "}";
    run_on_main([pending, text] {
      JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, v);
      g_object_unref(v);
    });
    return;
  }
  const std::string text = util::dump_compact(util::json{{"err", result.error()}});
  run_on_main([pending, text] {
    JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, v);
    g_object_unref(v);
  });
}

void deliver_framework_command(Invocation inv);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto pending = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))},
      [](PendingReply* p) {
        // Dropped on whatever thread gave the answer; the references go back on the GUI thread.
        WebKitScriptMessageReply* r = p->reply;
        JSCContext* c = p->context;
        delete p;
        run_on_main([r, c] {
          webkit_script_message_reply_unref(r);
          g_object_unref(c);
        });
      });
  Shell* s = g_shell;
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  const char* uri = s && s->view ? webkit_web_view_get_uri(s->view) : nullptr;
  auto parsed = util::parse_json(text);
  const bool token_ok = parsed.ok() && parsed->is_object() && parsed->contains("token") &&
                        (*parsed)["token"].is_string() && (*parsed)["token"].get<std::string>().size() == s->token.size() &&
                        CRYPTO_memcmp((*parsed)["token"].get<std::string>().data(), s->token.data(), s->token.size()) == 0;
  if (!token_ok || !is_app_uri(uri)) {
    util::applog::logger(kLogTarget)->warn("command call refused: not the main frame of the application page");
    answer(pending, fail("invocation refused: only the application page may call commands"));
    return TRUE;
  }
  Invocation inv;
  const auto& msg = *parsed;
  inv.command = msg.contains("cmd") && msg["cmd"].is_string() ? msg["cmd"].get<std::string>() : "";
  inv.bytes_payload = msg.contains("bytes") && msg["bytes"].is_boolean() && msg["bytes"].get<bool>();
  inv.payload = msg.contains("args") ? msg["args"] : util::json::object();
  inv.window_label = s->config.window.label;
  inv.respond = [pending](Result<std::string> r) { answer(pending, std::move(r)); };
  boost::asio::post(s->ipc->executor(), [inv = std::move(inv)]() mutable {
    if (inv.command.starts_with("plugin:")) {
      deliver_framework_command(std::move(inv));
      return;
    }
    const std::string name = inv.command;
    auto respond = inv.respond;
    const bool handled = g_shell->config.invoke && g_shell->config.invoke(std::move(inv));
    if (!handled) respond(fail("Command " + name + " not found"));
  });
  return TRUE;
}

// Framework services of the page: events, dialogs and application facts. Each call is checked
// against the permission grants first.
void deliver_framework_command(Invocation inv) {
  const std::string_view full = std::string_view(inv.command).substr(7);
  const auto bar = full.find('|');
  const std::string group(full.substr(0, bar == std::string_view::npos ? 0 : bar));
  const std::string cmd(bar == std::string_view::npos ? full : full.substr(bar + 1));
  const auto& cfg = g_shell->config;
  if (bar == std::string_view::npos || !cfg.authorize_framework ||
      !cfg.authorize_framework(group, cmd, inv.window_label, true)) {
    inv.respond(fail(group + "." + cmd + " not allowed"));
    return;
  }
  const util::json& a = inv.payload;
  auto str = [&](const char* k) { return a.is_object() && a.contains(k) && a[k].is_string() ? a[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k) { return a.is_object() && a.contains(k) && a[k].is_boolean() && a[k].get<bool>(); };
  if (group == "event" && (cmd == "listen" || cmd == "unlisten")) {
    inv.respond(std::string("null"));  // events are always pushed; the bridge filters them
  } else if (group == "dialog" && cmd == "message") {
    auto respond = inv.respond;
    const std::string title = str("title"), message = str("message"), kind = str("kind");
    run_on_main([=] { message_dialog(title, message, kind, [respond](bool yes) { respond(std::string(yes ? "true" : "false")); }); });
  } else if (group == "dialog" && (cmd == "open" || cmd == "save")) {
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    if (a.is_object() && a.contains("filters") && a["filters"].is_array()) {
      for (const auto& f : a["filters"]) {
        if (!f.is_object()) continue;
        std::vector<std::string> exts;
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& e : f["extensions"]) if (e.is_string()) exts.push_back(e.get<std::string>());
        }
        filters.emplace_back(f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : std::string(),
                             std::move(exts));
      }
    }
    const bool save = cmd == "save", dir = flag("directory"), multiple = flag("multiple");
    const std::string title = str("title"), def = str("defaultPath");
    auto respond = inv.respond;
    run_on_main([=] {
      file_dialog(save, dir, multiple, title, def, filters, [=](std::vector<std::string> paths) {
        // What the user picked may be shown by the page from now on, also after a restart.
        for (const auto& p : paths) {
          if (dir) file_scope::allow_folder(p, true);
          else file_scope::allow_file(p, true);
        }
        util::json out;
        if (paths.empty()) out = nullptr;
        else if (multiple && !save) out = paths;
        else out = paths.front();
        respond(util::dump_compact(out));
      });
    });
  } else if (group == "event" && (cmd == "emit" || cmd == "emit_to")) {
    // The page's own events go to the back-end listeners and back to the page.
    const std::string event = str("event");
    const util::json payload = a.is_object() && a.contains("payload") ? a["payload"] : util::json(nullptr);
    auto respond = inv.respond;
    runtime::spawn([event, payload, respond] {
      events::emit(event, payload);
      respond(std::string("null"));
    });
  } else if (group == "window" && (cmd == "internal_toggle_maximize" || cmd == "is_maximized" || cmd == "is_visible" ||
                                   cmd == "is_focused" || cmd == "title")) {
    auto respond = inv.respond;
    run_on_main([cmd, respond] {
      GtkWindow* w = g_shell ? g_shell->window : nullptr;
      if (!w) return respond(fail("the main window is gone"));
      if (cmd == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
        else gtk_window_maximize(w);
        return respond(std::string("null"));
      }
      util::json out;
      if (cmd == "is_maximized") out = static_cast<bool>(gtk_window_is_maximized(w));
      if (cmd == "is_visible") out = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
      if (cmd == "is_focused") out = static_cast<bool>(gtk_window_is_active(w));
      if (cmd == "title") out = std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
      respond(util::dump_compact(out));
    });
  } else if (group == "app" && cmd == "name") {
    inv.respond(util::dump_compact(util::json(cfg.app_name)));
  } else if (group == "app" && cmd == "version") {
    inv.respond(util::dump_compact(util::json(cfg.app_version)));
  } else if (group == "app" && cmd == "identifier") {
    inv.respond(util::dump_compact(util::json(cfg.application_id)));
  } else {
    inv.respond(fail("not available yet: " + inv.command));
  }
}

// ---- window -------------------------------------------------------------------------------

// The delete event that gtk_window_close sends (later, from the loop) finds the close decided.
void close_now(Shell& s) {
  if (!s.window) return;
  s.close_asked = 0;
  s.closing = true;
  gtk_window_close(s.window);
}

// The page's answer to the close question is its own: it closes the window itself, or leaves it
// open. A page that heard nothing (no listener, gone, or never answering) does not hold it.
void close_question_heard(guint seq, bool heard) {
  if (!g_shell || g_shell->close_asked != seq) return;
  g_shell->close_asked = 0;
  if (heard) return;
  util::applog::logger(kLogTarget)->warn("the page did not take the close question: the window closes");
  close_now(*g_shell);
}

void ask_page_before_closing(Shell& s) {
  if (s.close_asked) return;  // the question of an earlier close is still on its way
  const guint seq = s.close_asked = ++s.close_seq;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "event", "s", s.close_event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", "null");
  static const char* body = "return window.__TOLVANE_IPC__ ? window.__TOLVANE_IPC__.__dispatch(event, payload) : 0;";
  webkit_web_view_call_async_javascript_function(
      s.view, body, -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer seq) {
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
        const bool heard = v && jsc_value_is_number(v) && jsc_value_to_int32(v) > 0;
        if (v) g_object_unref(v);
        g_clear_error(&err);
        close_question_heard(GPOINTER_TO_UINT(seq), heard);
      },
      GUINT_TO_POINTER(seq));
  g_timeout_add_seconds(3, [](gpointer seq) -> gboolean {
    close_question_heard(GPOINTER_TO_UINT(seq), false);
    return G_SOURCE_REMOVE;
  }, GUINT_TO_POINTER(seq));
}

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
  if (!g_shell) return FALSE;
  Shell& s = *g_shell;
  const bool decided = std::exchange(s.closing, false);  // only this close: a later one asks again
  if (s.hide_on_close) {
    gtk_widget_hide(w);
    return TRUE;
  }
  if (decided || !s.close_ask || !s.view || !is_app_uri(webkit_web_view_get_uri(s.view)) || !s.close_ask()) return FALSE;
  ask_page_before_closing(s);
  return TRUE;
}

// The credential check is over (answered, failed or timed out): the page loads.
void load_page_after_proxy_check(const char* how) {
  Shell& s = *g_shell;
  if (!s.checking_proxy) return;
  s.checking_proxy = false;
  if (s.proxy_check_timer) g_source_remove(s.proxy_check_timer);
  s.proxy_check_timer = 0;
  util::applog::logger(kLogTarget)->info("local file server: credential check {}; loading the page", how);
  if (s.view) webkit_web_view_load_uri(s.view, s.page_url.c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  if (!g_shell) return;
  if (g_shell->checking_proxy) {
    if (ev == WEBKIT_LOAD_FINISHED) load_page_after_proxy_check("done");
    return;
  }
  if (g_shell->config.page_load_script.empty()) return;
  if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, g_shell->config.page_load_script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);  // a failed evaluation is ignored
}

// The page process ended under the window (a crash in a graphics driver, the memory limit):
// the back end lives on in this process, so only the page is loaded again and rebuilds itself
// from the back end's state. A page that keeps ending is reloaded with growing pauses.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  if (!g_shell || g_shell->view != view) return;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    util::applog::logger(kLogTarget)->info("page process ended on request");
    return;
  }
  Shell& s = *g_shell;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const gint64 now = g_get_monotonic_time();
  std::erase_if(s.page_ends, [now](gint64 t) { return now - t > 60 * G_USEC_PER_SEC; });
  s.page_ends.push_back(now);
  const std::size_t recent = s.page_ends.size();
  s.checking_proxy = false;  // the reload below loads the page itself
  if (s.proxy_check_timer) g_source_remove(s.proxy_check_timer);
  s.proxy_check_timer = 0;
  const guint delay_ms = recent <= 2 ? 0 : std::min<guint>(30000, 1000u << std::min<std::size_t>(recent - 3, 5));
  util::applog::logger(kLogTarget)->warn("page process {} ({} in the last minute): reloading the page in {} ms", why,
                                   recent, delay_ms);
  if (s.reload_timer) g_source_remove(s.reload_timer);
  s.reload_timer = g_timeout_add(delay_ms, [](gpointer) -> gboolean {
    if (g_shell) {
      g_shell->reload_timer = 0;
      if (g_shell->view) webkit_web_view_load_uri(g_shell->view, g_shell->page_url.c_str());
    }
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// GL_RENDERER of a GL context made on a small window of its own (never shown, so that the main
// window's drawing is left alone), or nullopt when none can be made.
std::optional<std::string> probe_gl_renderer() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(probe), 1, 1);
  gtk_widget_realize(probe);
  GdkWindow* w = gtk_widget_get_window(probe);
  GError* err = nullptr;
  GdkGLContext* gl = w ? gdk_window_create_gl_context(w, &err) : nullptr;
  if (gl && !gdk_gl_context_realize(gl, &err)) g_clear_object(&gl);
  std::optional<std::string> out;
  if (gl) {
    gdk_gl_context_make_current(gl);
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    out = renderer ? renderer : "";
    gdk_gl_context_clear_current();
    g_object_unref(gl);
  } else {
    util::applog::logger(kLogTarget)->info("graphics: no GL context ({})", err ? err->message : "no window");
    g_clear_error(&err);
  }
  gtk_widget_destroy(probe);
  return out;
}

void choose_rendering(Shell& s) {
  const auto renderer = probe_gl_renderer();
  WebKitSettings* ws = webkit_web_view_get_settings(s.view);
  if (web_view_needs_safe_rendering(renderer)) {
    webkit_settings_set_hardware_acceleration_policy(ws, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    util::applog::logger(kLogTarget)->info("graphics: GL renderer \"{}\" is software: the page is painted without hardware acceleration",
                                     renderer.value_or("none"));
  } else {
    util::applog::logger(kLogTarget)->info("graphics: GL renderer \"{}\": hardware acceleration on", *renderer);
  }
}

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  if (!g_shell || !g_shell->config.proxy || !webkit_authentication_request_is_for_proxy(request)) return FALSE;
  const auto& p = *g_shell->config.proxy;
  const char* host = webkit_authentication_request_get_host(request);
  if (!host || (!g_str_equal(host, "127.0.0.1") && !g_str_equal(host, "localhost")) ||
      webkit_authentication_request_get_port(request) != p.port) {
    return FALSE;
  }
  WebKitCredential* cred =
      webkit_credential_new(p.user.c_str(), p.password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
  webkit_authentication_request_authenticate(request, cred);
  webkit_credential_free(cred);
  return TRUE;
}

void create_main_window(Shell& s) {
  const WindowConfig& wc = s.config.window;
  WebKitWebsiteDataManager* data = nullptr;
  if (!s.config.webview_data_dir.empty()) {
    const std::string base = s.config.webview_data_dir;
    data = webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(), "base-cache-directory",
                                           (base + "/cache").c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  if (s.config.proxy) {
    // Plain http:// goes to the local-file server (the page uses it for http://asset.localhost;
    // the content-security policy admits no other http origin but the map-tile server's, whose
    // requests go out directly); everything else direct.
    std::vector<const char*> direct;
    for (const auto& h : s.config.proxy->direct_hosts) direct.push_back(h.c_str());
    direct.push_back(nullptr);
    WebKitNetworkProxySettings* ps = webkit_network_proxy_settings_new(nullptr, direct.size() > 1 ? direct.data() : nullptr);
    const std::string proxy_uri = "http://127.0.0.1:" + std::to_string(s.config.proxy->port);
    webkit_network_proxy_settings_add_proxy_for_scheme(ps, "http", proxy_uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, ps);
    webkit_network_proxy_settings_free(ps);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(ctx, kAppScheme, on_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::tolvane", G_CALLBACK(on_script_message), nullptr);
  std::string bridge = kBridgeScript;
  bridge.replace(bridge.find("@TOKEN@"), 7, s.token);
  if (!s.config.page_start_script.empty()) bridge += "\n" + s.config.page_start_script;
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* us = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  g_object_unref(ctx);
  WebKitSettings* ws = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(s.view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
  g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  s.window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(s.app)));
  gtk_window_set_title(s.window, wc.title.c_str());
  gtk_window_set_default_size(s.window, wc.width, wc.height);
  GdkGeometry geo{};
  geo.min_width = wc.min_width;
  geo.min_height = wc.min_height;
  gtk_window_set_geometry_hints(s.window, nullptr, &geo, GDK_HINT_MIN_SIZE);
  if (wc.icon_rgba.size() == 32 * 32 * 4) {
    auto* copy = new std::vector<std::uint8_t>(wc.icon_rgba);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               copy);
    gtk_window_set_icon(s.window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (g_shell) {
                       g_shell->window = nullptr;
                       g_shell->view = nullptr;
                     }
                   }),
                   nullptr);
  gtk_widget_show(GTK_WIDGET(s.view));
  choose_rendering(s);
  s.page_url = std::string(kAppOrigin) + "/" + wc.page;
  if (s.config.proxy) {
    // Local files go through a proxy that wants a credential. Challenged in a first burst of
    // page requests, the web view holds them all on one pending answer, and one of them ending
    // before the answer comes (an image or video dropped from the page) cancels it for all:
    // every other request of the burst, and those queued behind it, fail as broken images.
    // One request of our own, answered before the page loads, gets the credential first;
    // every page request then carries it unasked.
    s.checking_proxy = true;
    s.proxy_check_timer = g_timeout_add_seconds(20, [](gpointer) -> gboolean {
      if (g_shell) {
        g_shell->proxy_check_timer = 0;
        util::applog::logger(kLogTarget)->warn("local file server: the credential check is not answered after 20 s");
        load_page_after_proxy_check("not answered");
      }
      return G_SOURCE_REMOVE;
    }, nullptr);
    webkit_web_view_load_uri(s.view, kCredentialCheckUrl);
  } else {
    webkit_web_view_load_uri(s.view, s.page_url.c_str());
  }
  if (wc.visible) gtk_widget_show(GTK_WIDGET(s.window));
}

int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer) {
  Shell& s = *g_shell;
  if (g_application_command_line_get_is_remote(cmdline)) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (s.config.on_second_instance) s.config.on_second_instance(std::move(args), cwd ? cwd : "");
    return 0;
  }
  if (s.started) return 0;
  s.started = true;
  s.guarded = g_application_get_dbus_connection(app) != nullptr;
  if (!s.guarded) {
    util::applog::logger(kLogTarget)->warn("no D-Bus session bus: running without the single-instance guard");
  }
  if (!s.no_display) create_main_window(s);
  if (s.config.setup) s.config.setup();
  return 0;
}

}  // namespace

int run(ShellConfig config, int argc, char** argv) {
  auto* s = new Shell;  // lives until the process ends; handlers may still reach it
  s->config = std::move(config);
  s->token = random_token();
  g_gui_thread = std::this_thread::get_id();
  g_gui_thread_set.store(true, std::memory_order_release);
  s->ipc = std::make_unique<runtime::Pool>("tolvane-ipc", 1);
  g_shell = s;
  // Without a display the application is a plain GApplication (a GtkApplication would end the
  // process when it starts): a second start still hands over its command line, and a headless
  // first instance runs without window and tray.
  const bool display = gtk_init_check(&argc, &argv);
  s->app = display ? G_APPLICATION(gtk_application_new(s->config.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE))
                   : g_application_new(s->config.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(s->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  GError* err = nullptr;
  if (!g_application_register(s->app, nullptr, &err)) {
    std::fprintf(stderr, "error while running Tolvane: %s\n", err ? err->message : "registration failed");
    return 101;
  }
  if (!display && !g_application_get_is_remote(s->app)) {
    if (!s->config.headless) {
      std::fprintf(stderr, "error while running Tolvane: cannot open the display\n");
      return 101;
    }
    s->no_display = true;
  }
  // GTK has taken the user's locale; numbers are written and read in the C form (a decimal
  // point) for helper programs, files and JSON, whatever the language.
  std::setlocale(LC_NUMERIC, "C");
  // A polite end (log-out, `kill`) leaves through the same exit path as closing the window.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer app) -> gboolean {
      g_application_quit(G_APPLICATION(app));
      return G_SOURCE_CONTINUE;
    }, s->app);
  }
  g_loop_running.store(true);
  const int status = g_application_run(s->app, argc, argv);
  g_loop_running.store(false);
  if (s->started && s->config.on_exit) s->config.on_exit();
  return status;
}

void run_on_main(std::function<void()> fn) {
  if (g_gui_thread_set.load(std::memory_order_acquire) && std::this_thread::get_id() == g_gui_thread) {
    fn();
    return;
  }
  // Always queued from other threads: handing the context over between loop iterations would
  // run GUI code on the caller's thread.
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool gui_loop_running() { return g_loop_running.load(); }

void show_main_window() {
  run_on_main([] {
    if (!g_shell || !g_shell->window) return;
    gtk_widget_show(GTK_WIDGET(g_shell->window));
    gtk_window_deiconify(g_shell->window);
    gtk_window_present(g_shell->window);
  });
}

void hide_main_window() {
  run_on_main([] {
    if (g_shell && g_shell->window) gtk_widget_hide(GTK_WIDGET(g_shell->window));
  });
}

void set_hide_on_close(bool hide) {
  run_on_main([hide] {
    if (g_shell) g_shell->hide_on_close = hide;
  });
}

void hold_application() {
  run_on_main([] {
    if (g_shell && !g_shell->held) {
      g_shell->held = true;
      g_application_hold(G_APPLICATION(g_shell->app));
    }
  });
}

void quit() {
  run_on_main([] {
    if (g_shell) g_application_quit(G_APPLICATION(g_shell->app));
  });
}

void set_close_question(std::function<bool()> ask, std::string event) {
  run_on_main([ask = std::move(ask), event = std::move(event)]() mutable {
    if (!g_shell) return;
    g_shell->close_ask = std::move(ask);
    g_shell->close_event = std::move(event);
  });
}

void close_main_window() {
  run_on_main([] {
    if (g_shell) close_now(*g_shell);
  });
}

bool main_window_exists() { return g_shell && g_shell->window; }

bool has_display() { return g_shell && !g_shell->no_display; }

bool is_single_instance_guarded() { return g_shell && g_shell->guarded; }

void push_event_to_page(std::string_view event, std::string payload_json) {
  run_on_main([event = std::string(event), payload = std::move(payload_json)] {
    if (!g_shell || !g_shell->view || !is_app_uri(webkit_web_view_get_uri(g_shell->view))) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    GVariant* args = g_variant_dict_end(&dict);
    static const char* body =
        "if (window.__TOLVANE_IPC__) window.__TOLVANE_IPC__.__dispatch(event, payload);";
    webkit_web_view_call_async_javascript_function(g_shell->view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
  });
}

void message_dialog(std::string title, std::string message, std::string kind, std::function<void(bool)> done) {
  GtkWindow* parent = g_shell ? g_shell->window : nullptr;
  const bool ask = kind == "ask" || kind == "confirm";
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                        : ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                                        "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  const int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  done(r == GTK_RESPONSE_YES || r == GTK_RESPONSE_OK);
}

void file_dialog(bool save, bool directory, bool multiple, std::string title, std::string default_path,
                 std::vector<std::pair<std::string, std::vector<std::string>>> filters,
                 std::function<void(std::vector<std::string>)> done, bool owned) {
  GtkWindow* parent = owned && g_shell ? g_shell->window : nullptr;
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* fc = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(fc);
  gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!default_path.empty()) {
    if (save) {
      g_autofree gchar* base = g_path_get_basename(default_path.c_str());
      gtk_file_chooser_set_current_name(chooser, base);
    }
    if (!save) gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
  }
  // Without a folder of its own the dialog starts in the home folder: GTK's own start, the
  // "Recent" view, is empty on a new account, and a path typed there leads nowhere.
  if (save ? !g_path_is_absolute(default_path.c_str()) : default_path.empty()) {
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  } else if (save) {
    g_autofree gchar* dir = g_path_get_dirname(default_path.c_str());
    gtk_file_chooser_set_current_folder(chooser, dir);
  }
  for (const auto& [name, exts] : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, name.c_str());
    for (const auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
  std::vector<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it; it = it->next) {
      out.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  g_object_unref(fc);
  done(std::move(out));
}

}  // namespace tolvane::platform::shell
