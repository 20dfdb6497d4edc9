// Idle time in a GNOME Shell session: mutter's idle monitor on the session bus counts the
// milliseconds since the last input of any device, and answers each question at once.

#include "os/backends.h"
#include "os/dbus_connection.h"

namespace pm::os {

namespace {

// The shell answers in well under a millisecond; a shell that does not is not waited for.
constexpr int kCallTimeoutMs = 250;

}  // namespace

std::uint64_t gnome_idle_seconds() {
  GDBusConnection* session = private_bus(Bus::session);
  if (session == nullptr) return 0;
  std::uint64_t seconds = 0;
  if (name_has_owner(session, "org.gnome.Mutter.IdleMonitor")) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
        "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    if (reply != nullptr) {
      guint64 ms = 0;
      g_variant_get(reply, "(t)", &ms);
      seconds = ms / 1000;
      g_variant_unref(reply);
    }
  }
  g_object_unref(session);
  return seconds;
}

}  // namespace pm::os
