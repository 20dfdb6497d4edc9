#pragma once
// The table of backends behind the probe and capture faces (idle.h, foreground.h, lock.h,
// screen.h), and every backend's entry points. Linux only: included by the faces and by the
// backend files, never by callers, which use the faces.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "os/probes.h"
#include "os/screen.h"

namespace pm::os {

// One function per concern. A desktop that does not offer something answers with the face's
// failure value ("cannot tell"): 0 idle seconds, no window, unlocked, no monitors.
struct Backends {
  const char* toolkit = "x11";
  std::uint64_t (*idle_seconds)() = nullptr;
  std::optional<WindowInfo> (*active_window)() = nullptr;
  bool (*session_unlocked)() = nullptr;
  std::vector<Monitor> (*list_monitors)() = nullptr;
  bool (*with_monitor_bands)(const Monitor& monitor, std::uint32_t band_rows,
                             const std::function<void(const Band&)>& use) = nullptr;
  void (*release_capture_memory)() = nullptr;
  // Whether the screen's changes between captures can be followed (screen_changes.h); where
  // they cannot, every capture of a recording is whole.
  bool can_follow_changes = false;
};

// The backends chosen at setup (session.h); the X11 ones before that. Any thread.
const Backends& backends();

// X11: the X server in DISPLAY.
std::uint64_t x11_idle_seconds();
std::optional<WindowInfo> x11_active_window();
std::vector<Monitor> x11_list_monitors();
bool x11_with_monitor_bands(const Monitor& monitor, std::uint32_t band_rows,
                            const std::function<void(const Band&)>& use);
void x11_release_capture_memory();

// The session's screen savers and login manager over D-Bus, whatever the display.
bool dbus_session_unlocked();
// The same, after xscreensaver's status on the X root window.
bool x11_session_unlocked();

// Wayland, the compositor in WAYLAND_DISPLAY: idle from ext-idle-notify-v1, else KDE's
// org_kde_kwin_idle.
std::uint64_t wayland_idle_seconds();

// wlroots: the window in front from wlr-foreign-toplevel-management, its process from sway's
// IPC where sway runs.
std::optional<WindowInfo> wlroots_active_window();

// KDE Plasma: the window in front from KWin's window list (org_kde_plasma_window_management);
// no window where KWin does not grant the list.
std::optional<WindowInfo> kde_active_window();

// GNOME Shell: idle from mutter's idle monitor; the window in front from the agent's Shell
// extension (foreground_gnome.cpp).
std::uint64_t gnome_idle_seconds();
std::optional<WindowInfo> gnome_active_window();

// wlroots: the outputs from wl_output, the pixels from wlr-screencopy into shared memory.
std::vector<Monitor> wlr_list_monitors();
bool wlr_with_monitor_bands(const Monitor& monitor, std::uint32_t band_rows,
                            const std::function<void(const Band&)>& use);
void wlr_release_capture_memory();

}  // namespace pm::os
