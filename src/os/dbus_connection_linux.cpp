#include "os/dbus_connection.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace pm::os
