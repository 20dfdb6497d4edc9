#include "os/backends.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "os/foreground.h"
#include "os/idle.h"
#include "os/lock.h"
#include "os/session.h"
#include "os/wayland_connection.h"

namespace pm::os {

namespace {

constexpr Backends kX11{
    "x11",
    &x11_idle_seconds,
    &x11_active_window,
    &x11_session_unlocked,
    &x11_list_monitors,
    &x11_with_monitor_bands,
    &x11_release_capture_memory,
    true,
};

// wlroots compositors offer the wlr protocols; another compositor answers where it offers
// them too, and with the failure values where it does not. A locker on wlroots
// (ext-session-lock, swaylock) tells other clients nothing: the lock chain then answers
// "unlocked", as where no screen saver runs.
constexpr Backends kWlroots{
    // The window on the compositor; through Xwayland only when that cannot be reached.
    "wayland,x11",
    &wayland_idle_seconds,
    &wlroots_active_window,
    &dbus_session_unlocked,
    &wlr_list_monitors,
    &wlr_with_monitor_bands,
    &wlr_release_capture_memory,
    false,  // wlr-screencopy's damage is not asked for yet
};

// KDE Plasma (KWin): idle from ext-idle-notify, the window in front from KWin's window list,
// the lock from KWin's locker (org.freedesktop.ScreenSaver) on the session bus. KWin lets no
// ordinary client copy the screen (no wlr-screencopy): no monitors are listed, so the
// screenshots and the recording find nothing to capture and say so.
constexpr Backends kKde{
    "wayland,x11",
    &wayland_idle_seconds,
    &kde_active_window,
    &dbus_session_unlocked,
    &wlr_list_monitors,
    &wlr_with_monitor_bands,
    &wlr_release_capture_memory,
    false,
};

// GNOME Shell: its idle monitor, the agent's Shell extension and the screen-saver chain (the
// shell's org.gnome.ScreenSaver, logind's LockedHint). Its screen is reached only through the
// desktop portal, which is not asked yet: no monitors, so every capture fails quietly.
std::vector<Monitor> no_monitors() {
  return {};
}
bool no_monitor_bands(const Monitor&, std::uint32_t, const std::function<void(const Band&)>&) {
  return false;
}
void no_capture_memory() {}
constexpr Backends kGnome{
    "wayland,x11", &gnome_idle_seconds, &gnome_active_window, &dbus_session_unlocked,
    &no_monitors,  &no_monitor_bands,   &no_capture_memory,   false,
};

// Written once by choose_backends before any worker starts, read by everyone after.
std::atomic<const Backends*> CHOSEN{&kX11};

bool desktop_named(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const auto end = list.find(':');
    if (to_lower_ascii(list.substr(0, end)) == name) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

const Backends& backends() {
  return *CHOSEN.load(std::memory_order_acquire);
}

SessionEnvironment session_environment() {
  return SessionEnvironment{env_or_empty("DISPLAY"), env_or_empty("WAYLAND_DISPLAY"),
                            env_or_empty("XDG_SESSION_TYPE"), env_or_empty("XDG_CURRENT_DESKTOP")};
}

SessionKind session_kind(const SessionEnvironment& env) {
  const std::string type = to_lower_ascii(env.session_type);
  // A session that says it is X11 and has its display is one, whatever else is set.
  if (type == "x11" && !env.display.empty()) return SessionKind::x11;
  const bool is_wayland = !env.wayland_display.empty() || type == "wayland";
  if (!is_wayland) return SessionKind::x11;
  const std::string_view desktops = env.current_desktop;
  if (desktop_named(desktops, "gnome")) return SessionKind::gnome_wayland;
  if (desktop_named(desktops, "kde")) return SessionKind::kde_wayland;
  for (const char* name : {"sway", "wlroots", "hyprland", "river", "wayfire", "labwc"}) {
    if (desktop_named(desktops, name)) return SessionKind::wlroots;
  }
  return SessionKind::other_wayland;
}

void choose_backends(SessionKind kind) {
  const Backends* chosen = &kX11;
  switch (kind) {
    case SessionKind::x11:
      break;
    case SessionKind::gnome_wayland:
      // Native also beside Xwayland, which sees neither idle time nor native windows.
      chosen = &kGnome;
      break;
    case SessionKind::kde_wayland:
      chosen = &kKde;
      // KWin tells which program a client is from /proc/PID/exe as the client connects, and
      // grants its window list by that program's .desktop file: connect while the process is
      // still readable (before keep_memory_private).
      (void)wayland();
      break;
    case SessionKind::wlroots:
    case SessionKind::other_wayland:
      chosen = &kWlroots;
      break;
  }
  CHOSEN.store(chosen, std::memory_order_release);
}

const char* toolkit_backend() {
  return backends().toolkit;
}

std::uint64_t system_idle_seconds() {
  return backends().idle_seconds();
}

std::optional<WindowInfo> active_window() {
  return backends().active_window();
}

bool session_unlocked() {
  return backends().session_unlocked();
}

std::vector<Monitor> list_monitors() {
  return backends().list_monitors();
}

bool with_monitor_bands(const Monitor& monitor, std::uint32_t band_rows,
                        const std::function<void(const Band&)>& use) {
  return backends().with_monitor_bands(monitor, band_rows, use);
}

bool with_monitor_pixels(const Monitor& monitor, const std::function<void(const PixelView&)>& use) {
  return with_monitor_bands(monitor, 0, [&use](const Band& band) { use(band.view); });
}

std::optional<RgbaImage> capture_monitor(const Monitor& monitor) {
  std::optional<RgbaImage> out;
  if (!with_monitor_pixels(monitor, [&](const PixelView& view) { out = rgba_copy(view); })) {
    return std::nullopt;
  }
  return out;
}

void release_capture_memory() {
  backends().release_capture_memory();
}

}  // namespace pm::os
