#include "os/backends.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "os/dbus_connection.h"
#include "os/xscreensaver.h"

namespace pm::os {

namespace {

using namespace std::chrono_literals;

// Each question waits this long for an answer; a screen saver that is present answers in well
// under a millisecond.
constexpr int kCallTimeoutMs = 250;
// A screen saver that owns its name but did not answer is asked again after this long; its
// signals count meanwhile.
constexpr std::chrono::milliseconds kRetryUnanswered = 60s;
// logind has no lock signal we can follow without its session's object path: its hint is asked
// at most this often, however many threads want the lock state.
constexpr std::chrono::milliseconds kLoginHintAge = 1s;

// The lockers that announce themselves on the session bus, in the order they are believed when
// several answer: each desktop's own first, the shared freedesktop name (KDE's, and a face
// that several others also wear) last. Each has GetActive and the signal ActiveChanged(b) on
// an interface named like its bus name.
struct Locker {
  const char* name;
  const char* path;
};
constexpr std::array<Locker, 5> kLockers = {{
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
    {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
    {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
    {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
}};

// What one locker said, kept current by its signals.
struct LockerState {
  bool asked = false;               // GetActive went to the present owner
  MonoTime ask_again;               // when `asked` came without an answer: try again then
  std::optional<bool> active;       // the newest answer or signal; nullopt: none yet
  std::uint32_t serial = 0;         // the owner's serial of the message `active` came in
  std::uint64_t owner_changes = 0;  // grows when the name changes hands
};

// The lockers' states on one connection, written by the filter on the connection's worker
// thread and by the probe. Freed with the connection.
struct LockWatch {
  std::mutex mutex;
  bool subscribed = false;                           // the signal rules are on the bus
  std::array<LockerState, kLockers.size()> lockers;  // guarded by mutex
};

constexpr const char* kWatchKey = "pm-lock-watch";

std::optional<std::size_t> locker_index(const char* name) {
  for (std::size_t i = 0; i < kLockers.size(); ++i) {
    if (g_strcmp0(kLockers[i].name, name) == 0) return i;
  }
  return std::nullopt;
}

// Follows each locker's ActiveChanged and the changes of hands of its name. Serials order one
// sender's messages: an answer to GetActive that arrives after a newer signal is not believed.
GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return message;
  }
  auto* watch = static_cast<LockWatch*>(data);
  const gchar* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (g_strcmp0(member, "ActiveChanged") == 0) {
    const auto index = locker_index(g_dbus_message_get_interface(message));
    if (!index || body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
      return message;
    }
    gboolean active = FALSE;
    g_variant_get(body, "(b)", &active);
    std::lock_guard lock(watch->mutex);
    LockerState& state = watch->lockers[*index];
    const std::uint32_t serial = g_dbus_message_get_serial(message);
    if (serial > state.serial) {
      state.active = active != FALSE;
      state.serial = serial;
    }
  } else if (g_strcmp0(member, "NameOwnerChanged") == 0 &&
             g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return message;
    const gchar* name = nullptr;
    g_variant_get(body, "(&s&s&s)", &name, nullptr, nullptr);
    const auto index = locker_index(name);
    if (!index) return message;
    std::lock_guard lock(watch->mutex);
    LockerState fresh;
    fresh.owner_changes = watch->lockers[*index].owner_changes + 1;
    watch->lockers[*index] = fresh;  // a new owner is asked afresh
  }
  return message;
}

LockWatch* watch_of(GDBusConnection* connection) {
  return connection_watch<LockWatch>(connection, kWatchKey, &on_message);
}

// Asks the bus to send us each locker's ActiveChanged, from whoever owns its name. Once per
// connection; false when the bus refused (tried again on the next probe).
bool subscribe(GDBusConnection* connection, LockWatch& watch) {
  {
    std::lock_guard lock(watch.mutex);
    if (watch.subscribed) return true;
  }
  for (const Locker& locker : kLockers) {
    const std::string rule = std::string("type='signal',sender='") + locker.name + "',interface='" +
                             locker.name + "',member='ActiveChanged'";
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1'000,
        nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
  }
  std::lock_guard lock(watch.mutex);
  watch.subscribed = true;
  return true;
}

// GetActive of the locker's present owner, unless it was asked already. Never starts a service.
void ask_active(GDBusConnection* connection, LockWatch& watch, std::size_t index) {
  std::uint64_t owner_changes = 0;
  {
    std::lock_guard lock(watch.mutex);
    const LockerState& state = watch.lockers[index];
    if (state.asked && (state.active || mono_now() < state.ask_again)) return;
    owner_changes = state.owner_changes;
  }
  const Locker& locker = kLockers[index];
  GDBusMessage* call =
      g_dbus_message_new_method_call(locker.name, locker.path, locker.name, "GetActive");
  g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      connection, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, &error);
  g_object_unref(call);
  const bool timed_out =
      error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&error);

  std::optional<bool> active;
  std::uint32_t serial = 0;
  if (reply != nullptr &&
      g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
    GVariant* body = g_dbus_message_get_body(reply);
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
      gboolean value = FALSE;
      g_variant_get(body, "(b)", &value);
      active = value != FALSE;
      serial = g_dbus_message_get_serial(reply);
    }
  }
  if (reply != nullptr) g_object_unref(reply);

  std::lock_guard lock(watch.mutex);
  LockerState& state = watch.lockers[index];
  if (state.owner_changes != owner_changes) return;  // the name changed hands meanwhile
  state.asked = true;
  // An owner that refused the question (it wears the name without this face: an inhibitor
  // only) is not asked again; one that did not answer in time is, a minute later.
  state.ask_again = timed_out ? mono_now() + kRetryUnanswered : MonoTime::max();
  if (active && (!state.active || serial > state.serial)) {
    state.active = active;
    state.serial = serial;
  }
}

// The first answering locker's state; nullopt when none answers.
std::optional<bool> screen_saver_active(GDBusConnection* connection) {
  LockWatch* watch = watch_of(connection);
  if (!subscribe(connection, *watch)) return std::nullopt;
  for (std::size_t i = 0; i < kLockers.size(); ++i) {
    // Most desktops run one locker, or none: the absent ones cost nothing.
    if (!name_has_owner(connection, kLockers[i].name)) continue;
    ask_active(connection, *watch, i);
    std::lock_guard lock(watch->mutex);
    if (watch->lockers[i].active) return watch->lockers[i].active;
  }
  return std::nullopt;
}

std::optional<bool> ask_logind_locked_hint(GDBusConnection* connection) {
  if (!name_has_owner(connection, "org.freedesktop.login1")) return std::nullopt;
  // "auto" is the caller's session, or the user's graphical session when the caller runs
  // outside one (a user service).
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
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

std::mutex LOGIN_MUTEX;
MonoTime LOGIN_ASKED_AT;         // guarded by LOGIN_MUTEX
std::optional<bool> LOGIN_HINT;  // guarded by LOGIN_MUTEX

std::optional<bool> logind_locked_hint() {
  std::lock_guard lock(LOGIN_MUTEX);
  const MonoTime now = mono_now();
  if (LOGIN_ASKED_AT > MonoTime{} && now - LOGIN_ASKED_AT < kLoginHintAge) return LOGIN_HINT;
  LOGIN_ASKED_AT = now;
  LOGIN_HINT.reset();
  if (GDBusConnection* system = private_bus(Bus::system)) {
    LOGIN_HINT = ask_logind_locked_hint(system);
    g_object_unref(system);
  }
  return LOGIN_HINT;
}

}  // namespace

bool dbus_session_unlocked() {
  std::optional<bool> locked;
  if (GDBusConnection* session = private_bus(Bus::session)) {
    locked = screen_saver_active(session);
    g_object_unref(session);
  }
  if (!locked) locked = logind_locked_hint();
  return !locked.value_or(false);
}

bool x11_session_unlocked() {
  if (xscreensaver_locked()) return false;
  return dbus_session_unlocked();
}

}  // namespace pm::os
