#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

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
// While a prompt is up the lock is let go, and `prompting` turns every other call away at once.
struct Gate {
  std::mutex mu;
  bool prompting = false;
};
Gate& gate() {
  static Gate g;
  return g;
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
// call is cancelled (which also withdraws a prompt); a call that does not even end then is left
// behind (no result).
Bounded run_bounded(const Start& start, std::chrono::milliseconds limit_ms) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GCancellable* cancel = g_cancellable_new();
  auto* pending = new Pending;
  bool expired = false, abandon = false;

  GSource* limit = g_timeout_source_new(static_cast<guint>(limit_ms.count()));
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

// A quiet step shows nothing, so running out of time means the service is silent; a prompt
// that runs out of time only leaves the keyring locked.
enum class Wait { quiet, prompt };

// One bounded call, finished with `finish(result, &error)`; `drop` frees a value that does not
// count.
template <class T, class Finish, class Drop>
Result<T> step(Wait wait, std::chrono::milliseconds limit, const Start& start, Finish finish, Drop drop) {
  const Bounded b = run_bounded(start, limit);
  GError* error = nullptr;
  T value{};
  if (b.result) {
    value = finish(b.result, &error);
    g_object_unref(b.result);
  }
  if (b.expired) {
    if (error) g_error_free(error);
    drop(value);
    if (wait == Wait::prompt) return fail(kLockedText);
    g_silent = true;
    return fail(silent_text());
  }
  if (error) {
    drop(value);
    return fail(take_error(error));
  }
  return value;
}

void unref_object(gpointer p) {
  if (p) g_object_unref(p);
}
void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

// Owns what one call holds: its turn at the gate, the service and the items it found.
class Call {
 public:
  Call() : lock_(gate().mu) {}
  ~Call() {
    if (service_) g_object_unref(service_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The service, or why it cannot be used now.
  Status open() {
    if (g_silent) return fail(silent_text());
    if (gate().prompting) return fail(kLockedText);
    auto svc = step<SecretService*>(
        Wait::quiet, kTimeLimit,
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d); },
        [](GAsyncResult* r, GError** e) { return secret_service_get_finish(r, e); }, unref_object);
    TOLVANE_TRY(svc);
    service_ = *svc;
    return {};
  }

  // Every item of the entry `name`, locked or not; the secrets of the unlocked ones loaded.
  Result<GList*> search(const std::string& name) {
    GHashTable* attrs = secret_attributes_build(schema(), "name", name.c_str(), nullptr);
    SecretService* svc = service_;
    auto items = step<GList*>(
        Wait::quiet, kTimeLimit,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_service_search(svc, schema(), attrs,
                                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c, cb, d);
        },
        [svc](GAsyncResult* r, GError** e) { return secret_service_search_finish(svc, r, e); }, free_items);
    g_hash_table_unref(attrs);
    return items;
  }

  // The default keyring, or null where none is set up.
  Result<SecretCollection*> default_collection() {
    SecretService* svc = service_;
    return step<SecretCollection*>(
        Wait::quiet, kTimeLimit,
        [svc](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_collection_for_alias(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        },
        [](GAsyncResult* r, GError** e) { return secret_collection_for_alias_finish(r, e); }, unref_object);
  }

  // The keyring's own prompt for `objects` (items and collections), within `limit`. The gate is
  // let go meanwhile.
  Status unlock(GList* objects, std::chrono::milliseconds limit) {
    SecretService* svc = service_;
    gate().prompting = true;
    lock_.unlock();
    auto unlocked = step<gint>(
        Wait::prompt, limit,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_unlock(svc, objects, c, cb, d); },
        [svc](GAsyncResult* r, GError** e) { return secret_service_unlock_finish(svc, r, nullptr, e); }, [](gint) {});
    lock_.lock();
    gate().prompting = false;
    TOLVANE_TRY(unlocked);
    return {};
  }

  // The same prompt that storing into a keyring not set up yet shows (the service makes one).
  Status store_with_prompt(const std::string& name, const std::string& label, const std::string& value,
                           std::chrono::milliseconds limit) {
    gate().prompting = true;
    lock_.unlock();
    auto stored = step<gboolean>(
        Wait::prompt, limit,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, cb, d, "name",
                                name.c_str(), nullptr);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); }, [](gboolean) {});
    lock_.lock();
    gate().prompting = false;
    TOLVANE_TRY(stored);
    return {};
  }

  Status create_item(SecretCollection* collection, const std::string& name, const std::string& label,
                     const std::string& value) {
    GHashTable* attrs = secret_attributes_build(schema(), "name", name.c_str(), nullptr);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    auto item = step<SecretItem*>(
        Wait::quiet, kTimeLimit,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          secret_item_create(collection, schema(), attrs, label.c_str(), secret, SECRET_ITEM_CREATE_REPLACE, c, cb, d);
        },
        [](GAsyncResult* r, GError** e) { return secret_item_create_finish(r, e); }, unref_object);
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    TOLVANE_TRY(item);
    g_object_unref(*item);
    return {};
  }

  Status delete_item(SecretItem* item) {
    auto done = step<gboolean>(
        Wait::quiet, kTimeLimit,
        [item](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); },
        [item](GAsyncResult* r, GError** e) { return secret_item_delete_finish(item, r, e); }, [](gboolean) {});
    TOLVANE_TRY(done);
    return {};
  }

 private:
  std::unique_lock<std::mutex> lock_;
  SecretService* service_ = nullptr;
};

struct Items {
  GList* list = nullptr;
  explicit Items(GList* l) : list(l) {}
  ~Items() { free_items(list); }
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;

  // The locked ones, as a list that borrows them.
  GList* locked() const {
    GList* out = nullptr;
    for (GList* l = list; l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) out = g_list_prepend(out, l->data);
    }
    return out;
  }
  // The secret of the first unlocked item that has one.
  std::optional<std::string> value() const {
    for (GList* l = list; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* v = secret_item_get_secret(item);
      if (!v) continue;
      gsize n = 0;
      const gchar* bytes = secret_value_get(v, &n);
      std::string out(bytes, n);
      secret_value_unref(v);
      return out;
    }
    return std::nullopt;
  }
};

std::chrono::milliseconds prompt_limit() { return std::chrono::milliseconds(kPromptLimit); }

}  // namespace

bool is_locked(const std::string& error) { return error == kLockedText; }

Result<std::optional<std::string>> lookup(std::string_view name, Unlock unlock) {
  const std::string n(name);
  Call call;
  TOLVANE_TRY(call.open());
  TOLVANE_TRY_ASSIGN(auto found, call.search(n));
  Items items(found);
  if (auto v = items.value()) return std::optional<std::string>(std::move(*v));
  GList* locked = items.locked();
  if (!locked) return std::optional<std::string>();
  if (unlock == Unlock::never) {
    g_list_free(locked);
    return fail(kLockedText);
  }
  Status unlocked = call.unlock(locked, prompt_limit());
  g_list_free(locked);
  TOLVANE_TRY(unlocked);
  TOLVANE_TRY_ASSIGN(auto again, call.search(n));
  Items now(again);
  if (auto v = now.value()) return std::optional<std::string>(std::move(*v));
  return fail(kLockedText);
}

Status store(std::string_view name, std::string_view label, std::string_view value, Unlock unlock) {
  const std::string n(name), l(label), v(value);
  Call call;
  TOLVANE_TRY(call.open());
  if (v.empty()) {
    TOLVANE_TRY_ASSIGN(auto found, call.search(n));
    auto items = std::make_unique<Items>(found);
    if (GList* locked = items->locked()) {
      Status unlocked = unlock == Unlock::never ? Status(fail(kLockedText)) : call.unlock(locked, prompt_limit());
      g_list_free(locked);
      TOLVANE_TRY(unlocked);
      TOLVANE_TRY_ASSIGN(auto again, call.search(n));
      items = std::make_unique<Items>(again);
      if (GList* still = items->locked()) {
        g_list_free(still);
        return fail(kLockedText);
      }
    }
    for (GList* it = items->list; it; it = it->next) TOLVANE_TRY(call.delete_item(SECRET_ITEM(it->data)));
    return {};
  }
  TOLVANE_TRY_ASSIGN(auto found, call.default_collection());
  SecretCollection* collection = found;
  if (!collection) {
    if (unlock == Unlock::never) return fail(kLockedText);
    return call.store_with_prompt(n, l, v, prompt_limit());
  }
  if (secret_collection_get_locked(collection)) {
    Status unlocked = fail(kLockedText);
    if (unlock != Unlock::never) {
      GList* one = g_list_prepend(nullptr, collection);
      unlocked = call.unlock(one, prompt_limit());
      g_list_free(one);
    }
    g_object_unref(collection);
    TOLVANE_TRY(unlocked);
    TOLVANE_TRY_ASSIGN(auto again, call.default_collection());
    collection = again;
    if (!collection || secret_collection_get_locked(collection)) {
      if (collection) g_object_unref(collection);
      return fail(kLockedText);
    }
  }
  const Status made = call.create_item(collection, n, l, v);
  g_object_unref(collection);
  return made;
}

Status unlock(std::span<const std::string> names, const std::function<void()>& on_prompt) {
  Call call;
  TOLVANE_TRY(call.open());
  // What is locked now: the entries' items and the default keyring.
  auto probe = [&call, names]() -> Result<GList*> {
    GList* objects = nullptr;
    for (const auto& n : names) {
      auto found = call.search(n);
      if (!found) {
        g_list_free_full(objects, g_object_unref);
        return std::move(found).take_error();
      }
      Items items(*found);
      for (GList* l = items.list; l; l = l->next) {
        if (secret_item_get_locked(SECRET_ITEM(l->data))) objects = g_list_prepend(objects, g_object_ref(l->data));
      }
    }
    auto collection = call.default_collection();
    if (!collection) {
      g_list_free_full(objects, g_object_unref);
      return std::move(collection).take_error();
    }
    if (*collection && secret_collection_get_locked(*collection)) objects = g_list_prepend(objects, *collection);
    else if (*collection) g_object_unref(*collection);
    return objects;
  };
  TOLVANE_TRY_ASSIGN(auto locked, probe());
  if (!locked) return {};
  if (on_prompt) on_prompt();
  Status unlocked = call.unlock(locked, prompt_limit());
  g_list_free_full(locked, g_object_unref);
  TOLVANE_TRY(unlocked);
  TOLVANE_TRY_ASSIGN(auto still, probe());
  if (!still) return {};
  g_list_free_full(still, g_object_unref);
  return fail(kLockedText);
}

}  // namespace tolvane::platform::secrets
