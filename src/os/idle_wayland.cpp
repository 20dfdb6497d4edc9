// Idle time on Wayland. The compositor tells a client when the user has given no input for a
// time the client chose, and when input came back; it never says how long ago the last input
// was. So one notification for one second of no input is registered, and the idle time is one
// second more than the time since it fired: exact to the second the probe reports, read
// without a round trip to the compositor.

#include <atomic>

#include "base/clock.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "os/backends.h"
#include "os/wayland_connection.h"

namespace pm::os {

namespace {

constexpr std::chrono::milliseconds kIdleAfter{1000};

// The monotonic milliseconds of the last input, while the user is idle; kActive while not.
constexpr std::int64_t kActive = -1;
std::atomic<std::int64_t> LAST_INPUT_MS{kActive};
// Whether the compositor tells idleness at all (and is still there).
std::atomic<bool> CAN_TELL{false};

void idled() {
  const auto since = mono_now() - kIdleAfter;
  LAST_INPUT_MS.store(since.time_since_epoch().count());
}

void resumed() {
  LAST_INPUT_MS.store(kActive);
}

void on_idled(void* /*data*/, ext_idle_notification_v1* /*n*/) {
  idled();
}
void on_resumed(void* /*data*/, ext_idle_notification_v1* /*n*/) {
  resumed();
}
const ext_idle_notification_v1_listener kListener{&on_idled, &on_resumed};

void on_kde_idle(void* /*data*/, org_kde_kwin_idle_timeout* /*t*/) {
  idled();
}
void on_kde_resumed(void* /*data*/, org_kde_kwin_idle_timeout* /*t*/) {
  resumed();
}
const org_kde_kwin_idle_timeout_listener kKdeListener{&on_kde_idle, &on_kde_resumed};

}  // namespace

void attach_wayland_idle(const WaylandGlobals& globals) {
  if (globals.seat == nullptr) return;
  const auto ms = static_cast<std::uint32_t>(kIdleAfter.count());
  if (globals.idle_notifier != nullptr) {
    // Version 2 counts input alone; version 1 also waits for idle inhibitors (a video playing
    // in front keeps the user active), as the KDE protocol below does.
    auto* n = globals.idle_notifier_version >= 2 ? ext_idle_notifier_v1_get_input_idle_notification(
                                                       globals.idle_notifier, ms, globals.seat)
                                                 : ext_idle_notifier_v1_get_idle_notification(
                                                       globals.idle_notifier, ms, globals.seat);
    CAN_TELL.store(ext_idle_notification_v1_add_listener(n, &kListener, nullptr) == 0);
  } else if (globals.kde_idle != nullptr) {
    auto* t = org_kde_kwin_idle_get_idle_timeout(globals.kde_idle, globals.seat, ms);
    CAN_TELL.store(org_kde_kwin_idle_timeout_add_listener(t, &kKdeListener, nullptr) == 0);
  }
}

void detach_wayland_idle() {
  CAN_TELL.store(false);
}

std::uint64_t wayland_idle_seconds() {
  if (!wayland_alive() || !CAN_TELL.load()) return 0;
  const std::int64_t last = LAST_INPUT_MS.load();
  if (last == kActive) return 0;
  const std::int64_t idle_ms = mono_now().time_since_epoch().count() - last;
  return idle_ms <= 0 ? 0 : static_cast<std::uint64_t>(idle_ms / 1000);
}

}  // namespace pm::os
