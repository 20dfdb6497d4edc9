#include "os/accessibility.h"

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/threads.h"
#include "os/dbus_connection.h"

namespace pm::os {

namespace {

// The launcher starts on demand (it is D-Bus activated) and then answers in a millisecond.
constexpr int kCallTimeoutMs = 2000;
constexpr std::chrono::milliseconds kRetryAfter{60'000};

constexpr const char* kLauncher = "org.a11y.Bus";
constexpr const char* kLauncherPath = "/org/a11y/bus";
constexpr const char* kStatus = "org.a11y.Status";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

std::optional<bool> read_flag(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kLauncher, kLauncherPath, kProperties, "Get", g_variant_new("(ss)", kStatus, name),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> out;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    out = g_variant_get_boolean(value) != FALSE;
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

bool write_is_enabled(GDBusConnection* bus, bool on) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kLauncher, kLauncherPath, kProperties, "Set",
      g_variant_new("(ssv)", kStatus, "IsEnabled", g_variant_new_boolean(on ? TRUE : FALSE)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

bool is_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The agent's wish and what the desktop was last brought to, for `want_accessibility`.
std::mutex WISH_MUTEX;
std::optional<bool> WISH;     // guarded by WISH_MUTEX
std::optional<bool> APPLIED;  // guarded by WISH_MUTEX
bool WORKING = false;         // guarded by WISH_MUTEX: a thread applies the wish
MonoTime RETRY_AT{};          // guarded by WISH_MUTEX
// Where the record lives: the agent's data folder, once setup has named it. Never destroyed:
// a thread held up by a desktop that does not answer may still read it while the process exits.
std::mutex FOLDER_MUTEX;
auto& RECORD_FOLDER = *new std::optional<std::filesystem::path>;  // guarded by FOLDER_MUTEX
// One switch at a time: the thread of `want_accessibility` and the quit's give-back.
std::mutex APPLY_MUTEX;

bool apply_agent_switch(bool wanted) {
  std::lock_guard apply(APPLY_MUTEX);
  const auto where = agent_accessibility_switch();
  return where && set_accessibility(wanted, *where);
}

void apply_wishes() {
  for (;;) {
    bool wanted = false;
    {
      std::lock_guard lock(WISH_MUTEX);
      wanted = WISH.value_or(false);
    }
    const bool ok = apply_agent_switch(wanted);
    std::lock_guard lock(WISH_MUTEX);
    if (!ok) {
      APPLIED.reset();
      RETRY_AT = mono_now() + kRetryAfter;
      WORKING = false;
      return;
    }
    APPLIED = wanted;
    if (WISH == APPLIED) {
      WORKING = false;
      return;
    }
  }
}

}  // namespace

bool set_accessibility(bool wanted, const AccessibilitySwitch& where) {
  const bool owed = is_present(where.record);
  if (!wanted && !owed) return true;  // nothing of ours to give back: no bus traffic at all
  GDBusConnection* bus = connect_bus_address(where.session_bus.c_str());
  if (bus == nullptr) return false;
  bool ok = false;
  if (wanted) {
    const auto enabled = read_flag(bus, "IsEnabled");
    if (enabled && *enabled && !owed) {
      ok = true;  // the user's (or a screen reader's) own setting: not ours to touch
    } else if (enabled) {
      // The record comes first: a crash right after the switch still leaves it owed.
      ok = owed ||
           (create_private_dir(where.record.parent_path()) && write_file_atomic(where.record, ""));
      if (ok && !*enabled) ok = write_is_enabled(bus, true);
    }
  } else {
    const auto enabled = read_flag(bus, "IsEnabled");
    const auto screen_reader = read_flag(bus, "ScreenReaderEnabled");
    if (enabled) {
      // A screen reader started meanwhile relies on the switch: it stays on, and it is no
      // longer ours.
      ok = !*enabled || screen_reader.value_or(false) || write_is_enabled(bus, false);
      if (ok) {
        std::error_code ec;
        std::filesystem::remove(where.record, ec);
      }
    }
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return ok;
}

void set_accessibility_record_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(FOLDER_MUTEX);
  RECORD_FOLDER = folder;
}

std::optional<AccessibilitySwitch> agent_accessibility_switch() {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(FOLDER_MUTEX);
    folder = RECORD_FOLDER;
  }
  if (!folder) return std::nullopt;
  auto address = session_bus_address();
  if (!address) return std::nullopt;
  return AccessibilitySwitch{*address, *folder / "accessibility-switched-on"};
}

void want_accessibility(bool wanted) {
  std::lock_guard lock(WISH_MUTEX);
  WISH = wanted;
  if (WORKING || APPLIED == wanted || mono_now() < RETRY_AT) return;
  WORKING = true;
  start_detached(apply_wishes);
}

void give_back_accessibility() {
  {
    std::lock_guard lock(WISH_MUTEX);
    WISH = false;
  }
  if (apply_agent_switch(false)) {
    std::lock_guard lock(WISH_MUTEX);
    APPLIED = false;
  }
}

}  // namespace pm::os
