#include "os/backends.h"

#include <optional>

#include "os/dbus_connection.h"

namespace pm::os {

namespace {

// Each question waits this long for an answer; a screen saver that is present answers in well
// under a millisecond.
constexpr int kCallTimeoutMs = 250;

// The reply of a call, or null when nobody answered as expected. Never starts a service.
GVariant* call(GDBusConnection* connection, const char* name, const char* path,
               const char* interface, const char* method, GVariant* args,
               const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, name, path, interface, method, args, reply_type,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

std::optional<bool> screen_saver_active(GDBusConnection* connection, const char* name,
                                        const char* path) {
  // Most desktops have one of the two screen savers, or none: the absent ones cost nothing.
  if (!name_has_owner(connection, name)) return std::nullopt;
  GVariant* reply = call(connection, name, path, name, "GetActive", nullptr, G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return std::nullopt;
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  g_variant_unref(reply);
  return active != FALSE;
}

std::optional<bool> logind_locked_hint(GDBusConnection* connection) {
  if (!name_has_owner(connection, "org.freedesktop.login1")) return std::nullopt;
  // "auto" is the caller's session, or the user's graphical session when the caller runs
  // outside one (a user service).
  GVariant* reply = call(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> locked;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    locked = g_variant_get_boolean(value) != FALSE;
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

}  // namespace

bool dbus_session_unlocked() {
  std::optional<bool> locked;
  if (GDBusConnection* session = private_bus(Bus::session)) {
    locked = screen_saver_active(session, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver");
    if (!locked) {
      locked = screen_saver_active(session, "org.freedesktop.ScreenSaver",
                                   "/org/freedesktop/ScreenSaver");
    }
    g_object_unref(session);
  }
  if (!locked) {
    if (GDBusConnection* system = private_bus(Bus::system)) {
      locked = logind_locked_hint(system);
      g_object_unref(system);
    }
  }
  return !locked.value_or(false);
}

}  // namespace pm::os
