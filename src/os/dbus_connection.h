#pragma once
// The agent's own D-Bus connections for the probes. Linux only: included by `_linux.cpp`
// files, never by portable code.
//
// They are private connections, never GLib's shared bus singletons: using them changes nothing
// for GTK, libnotify or libsecret, and a bus that goes away never ends the process (the
// singletons raise SIGTERM when their bus closes).

#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace pm::os {

enum class Bus { session, system };

// A new reference to the agent's connection to `bus` (release it with g_object_unref); made on
// first use and again after it closed; null when the bus cannot be reached. Never starts a bus
// (GLib's autolaunch would leave a stray session bus behind). Any thread.
GDBusConnection* private_bus(Bus bus);

// The session bus's address without GLib's autolaunch: the environment, else the user bus of
// systemd-style sessions; nullopt when there is none.
std::optional<std::string> session_bus_address();

// A new private connection to the bus at `address`; null on failure.
GDBusConnection* connect_bus_address(const char* address);

// Whether `name` has an owner on `connection` (one made here), without a round trip each time:
// the first question about a name asks the bus and subscribes to the bus's NameOwnerChanged
// signal for it, which keeps the answer current from then on. True when the bus cannot tell, so
// the caller asks the name itself. Any thread.
bool name_has_owner(GDBusConnection* connection, const char* name);

// The `Watch` kept with `connection` under `key`: made on first use, with `on_message` added as
// the connection's filter to see each message with it; it goes with the connection. Any thread.
template <class Watch>
Watch* connection_watch(GDBusConnection* connection, const char* key,
                        GDBusMessageFilterFunction on_message) {
  static std::mutex mutex;  // makes each connection's watch once
  std::lock_guard lock(mutex);
  auto* watch = static_cast<Watch*>(g_object_get_data(G_OBJECT(connection), key));
  if (watch == nullptr) {
    watch = new Watch;
    g_object_set_data(G_OBJECT(connection), key, watch);
    g_dbus_connection_add_filter(connection, on_message, watch,
                                 [](gpointer data) { delete static_cast<Watch*>(data); });
  }
  return watch;
}

}  // namespace pm::os
