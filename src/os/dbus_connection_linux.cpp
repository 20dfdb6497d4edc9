#include "os/dbus_connection.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pm::os {

namespace {

std::mutex BUS_MUTEX;
GDBusConnection* SESSION = nullptr;  // guarded by BUS_MUTEX
GDBusConnection* SYSTEM = nullptr;   // guarded by BUS_MUTEX
// Requests for a bus that could not be reached since it was last tried (guarded by BUS_MUTEX):
// the lock probe asks every second, and a desktop without a system bus would otherwise pay
// for a failing connection each time. Tried again every kRetryEvery requests.
int SESSION_MISSES = 0;
int SYSTEM_MISSES = 0;
constexpr int kRetryEvery = 30;

}  // namespace

std::optional<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != 0) {
    return std::string(env);
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != 0) {
    const std::filesystem::path socket = std::filesystem::path(run) / "bus";
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> system_address() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  g_clear_error(&error);
  if (address == nullptr) return std::nullopt;
  std::string out(address);
  g_free(address);
  return out;
}

}  // namespace

GDBusConnection* connect_bus_address(const char* address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (connection != nullptr) g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

GDBusConnection* private_bus(Bus bus) {
  std::lock_guard lock(BUS_MUTEX);
  GDBusConnection*& slot = bus == Bus::session ? SESSION : SYSTEM;
  int& misses = bus == Bus::session ? SESSION_MISSES : SYSTEM_MISSES;
  if (slot != nullptr && g_dbus_connection_is_closed(slot)) g_clear_object(&slot);
  if (slot == nullptr) {
    if (misses > 0 && misses++ % kRetryEvery != 0) return nullptr;
    auto address = bus == Bus::session ? session_bus_address() : system_address();
    if (address) slot = connect_bus_address(address->c_str());
    if (slot == nullptr) {
      misses = std::max(misses, 1);
      return nullptr;
    }
    misses = 0;
  }
  return G_DBUS_CONNECTION(g_object_ref(slot));
}

namespace {

// The names watched on one connection, kept current by the filter from the connection's worker
// thread. Freed with the connection.
struct NameWatch {
  struct Name {
    bool subscribed = false;  // the match rule is on the bus
    bool known = false;       // `owned` holds the bus's answer or a later signal
    bool owned = false;
  };
  std::mutex mutex;
  std::map<std::string, Name, std::less<>> names;  // guarded by mutex
};

constexpr const char* kWatchKey = "pm-name-watch";
std::mutex WATCH_MUTEX;  // makes each connection's NameWatch once

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
      g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") != 0) {
    return message;
  }
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return message;
  const gchar* name = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(body, "(&s&s&s)", &name, nullptr, &new_owner);
  auto* watch = static_cast<NameWatch*>(data);
  std::lock_guard lock(watch->mutex);
  if (auto it = watch->names.find(std::string_view(name)); it != watch->names.end()) {
    it->second.known = true;
    it->second.owned = *new_owner != 0;
  }
  return message;
}

NameWatch* watch_of(GDBusConnection* connection) {
  std::lock_guard lock(WATCH_MUTEX);
  auto* watch = static_cast<NameWatch*>(g_object_get_data(G_OBJECT(connection), kWatchKey));
  if (watch == nullptr) {
    watch = new NameWatch;
    g_object_set_data(G_OBJECT(connection), kWatchKey, watch);
    // The filter's data is freed with the connection.
    g_dbus_connection_add_filter(connection, &on_message, watch,
                                 [](gpointer data) { delete static_cast<NameWatch*>(data); });
  }
  return watch;
}

GVariant* ask_bus(GDBusConnection* connection, const char* method, GVariant* args,
                  const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      args, reply_type, G_DBUS_CALL_FLAGS_NONE, 1'000, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

}  // namespace

bool name_has_owner(GDBusConnection* connection, const char* name) {
  NameWatch* watch = watch_of(connection);
  bool subscribed = false;
  {
    std::lock_guard lock(watch->mutex);
    NameWatch::Name& entry = watch->names[name];
    if (entry.known) return entry.owned;
    subscribed = entry.subscribed;
  }
  if (!subscribed) {
    // The rule first, the question second: a change after the answer comes as a signal.
    const std::string rule =
        std::string(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='") +
        name + "'";
    GVariant* added = ask_bus(connection, "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr);
    if (added == nullptr) return true;
    g_variant_unref(added);
    std::lock_guard lock(watch->mutex);
    watch->names[name].subscribed = true;
  }
  GVariant* reply =
      ask_bus(connection, "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return true;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  std::lock_guard lock(watch->mutex);
  NameWatch::Name& entry = watch->names[name];
  // A signal that came while the question was on its way is at least as new as the answer.
  if (!entry.known) {
    entry.known = true;
    entry.owned = owned != FALSE;
  }
  return entry.owned;
}

}  // namespace pm::os
