#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "platform/dirs.hpp"

namespace tolvane::platform::secrets {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      kAppIdentifier,
      SECRET_SCHEMA_NONE,
      {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kUnavailable = "the system's credential store is not available: ";

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return kUnavailable + text;
}

std::string silent_text() {
  return std::string(kUnavailable) + "it did not answer within " + std::to_string(kTimeLimit.count()) + " seconds";
}

// Set once a call ran out of time: the service stays silent for this process.
std::atomic<bool> g_silent{false};

// libsecret keeps one process-wide service proxy; one call at a time keeps its set-up simple.
std::mutex& call_mu() {
  static std::mutex m;
  return m;
}

struct Pending {
  GAsyncResult* result = nullptr;
};

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_timer(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

struct Bounded {
  GAsyncResult* result = nullptr;  // the caller finishes and unrefs it
  bool expired = false;            // cancelled at the time limit: the answer does not count
};

// Runs one asynchronous call on a private main context of this thread. At the time limit the
// call is cancelled; a call that does not even end then is left behind (no result).
Bounded run_bounded(const Start& start) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  auto* pending = new Pending;
  bool expired = false, abandon = false;

  GSource* limit = g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kTimeLimit).count()));
  g_source_set_callback(limit, on_timer, &expired, nullptr);
  g_source_attach(limit, ctx);
  GSource* grace = nullptr;

  start(cancel, on_done, pending);
  while (!pending->result && !abandon) {
    g_main_context_iteration(ctx, TRUE);
    if (expired && !grace) {
      g_cancellable_cancel(cancel);
      grace = g_timeout_source_new(1000);
      g_source_set_callback(grace, on_timer, &abandon, nullptr);
      g_source_attach(grace, ctx);
    }
  }
  g_source_destroy(limit);
  g_source_unref(limit);
  if (grace) {
    g_source_destroy(grace);
    g_source_unref(grace);
  }
  GAsyncResult* result = pending->result;
  g_main_context_pop_thread_default(ctx);
  // A call left behind may still complete into `pending` through the context it holds: both stay.
  if (!result) return Bounded{nullptr, true};
  delete pending;
  g_object_unref(cancel);
  g_main_context_unref(ctx);
  return Bounded{result, expired};
}

}  // namespace

Result<std::optional<std::string>> lookup(std::string_view name) {
  const std::string n(name);
  std::lock_guard l(call_mu());
  if (g_silent) return fail(silent_text());
  const Bounded call = run_bounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_password_lookup(schema(), c, cb, data, "name", n.c_str(), nullptr);
  });
  GError* error = nullptr;
  gchar* value = call.result ? secret_password_lookup_finish(call.result, &error) : nullptr;
  if (call.result) g_object_unref(call.result);
  if (call.expired) {
    if (error) g_error_free(error);
    if (value) secret_password_free(value);
    g_silent = true;
    return fail(silent_text());
  }
  if (error) return fail(take_error(error));
  if (!value) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

Status store(std::string_view name, std::string_view label, std::string_view value) {
  const std::string n(name), l(label), v(value);
  std::lock_guard lock(call_mu());
  if (g_silent) return fail(silent_text());
  const Bounded call = run_bounded([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    if (v.empty()) {
      secret_password_clear(schema(), c, cb, data, "name", n.c_str(), nullptr);
    } else {
      secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), c, cb, data, "name",
                            n.c_str(), nullptr);
    }
  });
  GError* error = nullptr;
  if (call.result) {
    if (v.empty()) {
      (void)secret_password_clear_finish(call.result, &error);
    } else {
      (void)secret_password_store_finish(call.result, &error);
    }
    g_object_unref(call.result);
  }
  if (call.expired) {
    if (error) g_error_free(error);
    g_silent = true;
    return fail(silent_text());
  }
  if (error) return fail(take_error(error));
  return {};
}

}  // namespace tolvane::platform::secrets
