// The window in front in a GNOME Shell session. The shell tells ordinary programs nothing about
// its windows (its introspection interface refuses them), so the agent's own Shell extension
// (data/gnome-shell) runs inside it and tells: it owns a name on the session bus, answers Get
// with the focused window's title, application id and process id, and signals Changed with
// the same whenever the focus or the focused window's title changes. The probe keeps the last
// answer or signal and asks again only when the extension (re)appears.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "os/backends.h"
#include "os/dbus_connection.h"
#include "os/executable.h"
#include "os/foreground.h"

namespace pm::os {

namespace {

constexpr const char* kName = "com.pellomatic.Agent.FocusedWindow";
constexpr const char* kPath = "/com/pellomatic/Agent/FocusedWindow";
constexpr const char* kInterface = "com.pellomatic.Agent.FocusedWindow";
constexpr int kCallTimeoutMs = 250;

// What the extension said last on one connection, written by the filter on the connection's
// worker thread and by the probe. Freed with the connection.
struct FocusWatch {
  std::mutex mutex;
  bool subscribed = false;    // the signal rule is on the bus
  bool known = false;         // the fields hold an answer or a signal of the present owner
  std::uint32_t serial = 0;   // the owner's serial of the message they came in
  std::uint64_t changes = 0;  // grows when the name changes hands
  std::string title;
  std::string app_id;
  std::int64_t pid = 0;
};

constexpr const char* kWatchKey = "pm-focus-watch";

// Whether the last probe found the extension missing (absent, disabled, or the shell away).
std::atomic<bool> EXTENSION_MISSING{false};

// Takes (title, app id, pid) from `body` into `watch` unless a newer message came first.
void take(FocusWatch& watch, GVariant* body, std::uint32_t serial) {
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(ssx)"))) return;
  const gchar* title = nullptr;
  const gchar* app_id = nullptr;
  gint64 pid = 0;
  g_variant_get(body, "(&s&sx)", &title, &app_id, &pid);
  if (watch.known && serial <= watch.serial) return;
  watch.known = true;
  watch.serial = serial;
  watch.title = title;
  watch.app_id = app_id;
  watch.pid = pid;
}

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return message;
  }
  auto* watch = static_cast<FocusWatch*>(data);
  const gchar* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (g_strcmp0(member, "Changed") == 0 &&
      g_strcmp0(g_dbus_message_get_interface(message), kInterface) == 0 &&
      g_strcmp0(g_dbus_message_get_path(message), kPath) == 0) {
    std::lock_guard lock(watch->mutex);
    take(*watch, body, g_dbus_message_get_serial(message));
  } else if (g_strcmp0(member, "NameOwnerChanged") == 0 &&
             g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return message;
    const gchar* name = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, nullptr, nullptr);
    if (g_strcmp0(name, kName) != 0) return message;
    std::lock_guard lock(watch->mutex);
    // A new owner numbers its messages afresh and is asked afresh.
    watch->known = false;
    watch->serial = 0;
    ++watch->changes;
  }
  return message;
}

FocusWatch* watch_of(GDBusConnection* connection) {
  return connection_watch<FocusWatch>(connection, kWatchKey, &on_message);
}

bool subscribe(GDBusConnection* connection, FocusWatch& watch) {
  {
    std::lock_guard lock(watch.mutex);
    if (watch.subscribed) return true;
  }
  const std::string rule = std::string("type='signal',interface='") + kInterface + "',path='" +
                           kPath + "',member='Changed'";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1'000,
      nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  std::lock_guard lock(watch.mutex);
  watch.subscribed = true;
  return true;
}

// Get of the present owner; false when it did not answer.
bool ask(GDBusConnection* connection, FocusWatch& watch) {
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(watch.mutex);
    changes = watch.changes;
  }
  GDBusMessage* call = g_dbus_message_new_method_call(kName, kPath, kInterface, "Get");
  g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      connection, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, &error);
  g_object_unref(call);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  bool answered = false;
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    std::lock_guard lock(watch.mutex);
    if (watch.changes == changes) {
      take(watch, g_dbus_message_get_body(reply), g_dbus_message_get_serial(reply));
      answered = watch.known;
    }
  }
  g_object_unref(reply);
  return answered;
}

}  // namespace

std::optional<WindowInfo> gnome_active_window() {
  GDBusConnection* session = private_bus(Bus::session);
  if (session == nullptr) {
    EXTENSION_MISSING.store(true);
    return std::nullopt;
  }
  FocusWatch* watch = watch_of(session);
  bool known = false;
  if (subscribe(session, *watch) && name_has_owner(session, kName)) {
    {
      std::lock_guard lock(watch->mutex);
      known = watch->known;
    }
    if (!known) known = ask(session, *watch);
  }
  EXTENSION_MISSING.store(!known);
  std::optional<WindowInfo> info;
  if (known) {
    std::lock_guard lock(watch->mutex);
    if (watch->pid > 0 || !watch->title.empty() || !watch->app_id.empty()) {
      info = WindowInfo{watch->title, {}, watch->pid};
    }
  }
  g_object_unref(session);
  if (info) info->exe_path = executable_of_process(info->pid);
  return info;
}

bool window_probe_needs_extension() {
  return backends().active_window == &gnome_active_window && EXTENSION_MISSING.load();
}

}  // namespace pm::os
