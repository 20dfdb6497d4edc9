#include "os/secret_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace pm::os {

namespace {

constexpr std::chrono::milliseconds kDeadline{2'000};  // the whole operation
constexpr std::chrono::milliseconds kGrace{500};       // for a cancelled call to come back

const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "com.korvane.pellomatic.agent.Session",
      SECRET_SCHEMA_NONE,
      {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// One keyring operation at a time: each runs its own main loop on the calling thread.
std::mutex KEYRING_MUTEX;
// Set once a keyring call did not come back in time: later calls would only hang the same
// way, so the rest of the process goes without the keyring.
std::atomic<bool> KEYRING_UNRESPONSIVE{false};

// Where an asynchronous call leaves its result. Heap-allocated: a call that never comes back
// keeps its slot alive, so a late callback never writes to freed memory.
struct Slot {
  GAsyncResult* result = nullptr;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Slot*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_expired(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// A private main context pushed as the thread's default while the operation runs, so the
// libsecret callbacks are dispatched here and nowhere else (the calling thread may be the
// GTK thread, whose own loop must not run our callbacks or be run by us).
class PrivateLoop {
 public:
  PrivateLoop()
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(mono_now() + kDeadline) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateLoop() {
    // Objects dropped during the operation hand their clean-ups (signal subscriptions and
    // the like) to this context; run them before it goes, or they would never run.
    for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
    }
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // A new slot for the next call; pass it with `on_ready` as the callback data.
  Slot* slot() { return new Slot(); }

  // Waits for the call behind `slot` and hands over its result (the caller unrefs it), or
  // nullptr when the deadline passed; the call is then cancelled and the keyring marked
  // unresponsive.
  GAsyncResult* wait(Slot* slot) {
    if (!run_until(slot, deadline_)) {
      KEYRING_UNRESPONSIVE.store(true);
      g_cancellable_cancel(cancellable_);
      if (!run_until(slot, mono_now() + kGrace)) return nullptr;  // slot leaks
      g_object_unref(slot->result);
      delete slot;
      return nullptr;
    }
    GAsyncResult* result = slot->result;
    delete slot;
    return result;
  }

 private:
  bool run_until(Slot* slot, MonoTime until) {
    const MonoTime now = mono_now();
    if (slot->result == nullptr && now < until) {
      bool expired = false;
      GSource* timer = g_timeout_source_new(static_cast<guint>((until - now).count() + 1));
      g_source_set_callback(timer, on_expired, &expired, nullptr);
      g_source_attach(timer, context_);
      while (slot->result == nullptr && !expired)
        g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return slot->result != nullptr;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  MonoTime deadline_;
};

struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

GHashTable* attributes_for(const std::string& account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("profile"), g_strdup(account.c_str()));
  return attrs;
}

// The Secret Service connection, or nullptr.
SecretService* get_service(PrivateLoop& loop) {
  Slot* slot = loop.slot();
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, loop.cancellable(), on_ready, slot);
  GAsyncResult* result = loop.wait(slot);
  if (result == nullptr) return nullptr;
  ErrorGuard err;
  SecretService* service = secret_service_get_finish(result, &err.error);
  g_object_unref(result);
  return service;
}

// True when the default collection exists and is unlocked: storing then needs no prompt.
bool default_collection_ready(PrivateLoop& loop, SecretService* service) {
  Slot* slot = loop.slot();
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                              loop.cancellable(), on_ready, slot);
  GAsyncResult* result = loop.wait(slot);
  if (result == nullptr) return false;
  ErrorGuard err;
  SecretCollection* collection = secret_collection_for_alias_finish(result, &err.error);
  g_object_unref(result);
  if (collection == nullptr) return false;
  const bool ready = !secret_collection_get_locked(collection);
  g_object_unref(collection);
  return ready;
}

}  // namespace

bool save_secret(const std::string& account, const std::string& secret) {
  if (KEYRING_UNRESPONSIVE.load()) return false;
  std::lock_guard lock(KEYRING_MUTEX);
  PrivateLoop loop;
  SecretService* service = get_service(loop);
  if (service == nullptr) return false;
  bool stored = false;
  if (default_collection_ready(loop, service)) {
    GHashTable* attrs = attributes_for(account);
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    Slot* slot = loop.slot();
    secret_service_store(service, session_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                         "Pellomatic Agent sign-in", value, loop.cancellable(), on_ready, slot);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    if (GAsyncResult* result = loop.wait(slot)) {
      ErrorGuard err;
      stored = secret_service_store_finish(service, result, &err.error) == TRUE;
      g_object_unref(result);
    }
  }
  g_object_unref(service);
  return stored;
}

std::optional<std::string> load_secret(const std::string& account) {
  if (KEYRING_UNRESPONSIVE.load()) return std::nullopt;
  std::lock_guard lock(KEYRING_MUTEX);
  PrivateLoop loop;
  SecretService* service = get_service(loop);
  if (service == nullptr) return std::nullopt;
  std::optional<std::string> found;
  GHashTable* attrs = attributes_for(account);
  Slot* slot = loop.slot();
  // No SECRET_SEARCH_UNLOCK: a locked item would need a prompt, and counts as absent.
  secret_service_search(
      service, session_schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      loop.cancellable(), on_ready, slot);
  g_hash_table_unref(attrs);
  if (GAsyncResult* result = loop.wait(slot)) {
    ErrorGuard err;
    GList* items = secret_service_search_finish(service, result, &err.error);
    g_object_unref(result);
    for (GList* it = items; it != nullptr && !found; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      if (bytes != nullptr) found = std::string(bytes, length);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
  }
  g_object_unref(service);
  return found;
}

void erase_secret(const std::string& account) {
  if (KEYRING_UNRESPONSIVE.load()) return;
  std::lock_guard lock(KEYRING_MUTEX);
  PrivateLoop loop;
  SecretService* service = get_service(loop);
  if (service == nullptr) return;
  GHashTable* attrs = attributes_for(account);
  Slot* slot = loop.slot();
  // Removes unlocked items only; nothing here can raise a prompt.
  secret_service_clear(service, session_schema(), attrs, loop.cancellable(), on_ready, slot);
  g_hash_table_unref(attrs);
  if (GAsyncResult* result = loop.wait(slot)) {
    ErrorGuard err;
    secret_service_clear_finish(service, result, &err.error);
    g_object_unref(result);
  }
  g_object_unref(service);
}

}  // namespace pm::os
