#pragma once
// The agent's own connection to the Wayland compositor, shared by the Wayland probes and the
// capture. Linux only: included by the Wayland backend files, never by portable code.
//
// The connection is opened once, on first use (the first probe of a worker), and never again:
// when the compositor is gone every probe answers "cannot tell". The long-lived objects (the
// idle notification, the toplevel list, the outputs) are set up while it opens, and their
// events are dispatched on the connection's own thread ("pm-wayland"), so a probe reads the
// latest state without a round trip to the compositor. A capture waits for its own replies
// on a queue of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <wayland-client.h>

struct ext_idle_notifier_v1;
struct org_kde_kwin_idle;
struct org_kde_plasma_window_management;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_screencopy_manager_v1;

namespace pm::os {

// The globals of the compositor the agent uses; null where it does not offer one.
struct WaylandGlobals {
  wl_display* display = nullptr;
  wl_seat* seat = nullptr;
  wl_shm* shm = nullptr;
  ext_idle_notifier_v1* idle_notifier = nullptr;
  std::uint32_t idle_notifier_version = 0;
  org_kde_kwin_idle* kde_idle = nullptr;
  // KWin's window list, offered only to programs its .desktop files allow.
  org_kde_plasma_window_management* plasma_windows = nullptr;
  std::uint32_t plasma_windows_version = 0;
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  std::uint32_t screencopy_version = 0;
};

// The process's connection, opened on first use; null when no compositor answers (nothing
// in WAYLAND_DISPLAY, a refused connection). Any thread.
const WaylandGlobals* wayland();

// True while the connection's thread still reads events (the compositor has not gone).
bool wayland_alive();

// One output of the compositor, once it has described itself.
struct WaylandOutput {
  wl_output* output = nullptr;
  std::int32_t x = 0;  // its place in the compositor's layout
  std::int32_t y = 0;
  std::int32_t width = 0;  // its current mode, turned as the output is
  std::int32_t height = 0;
};

// The outputs in the order the compositor announced them. Any thread.
std::vector<WaylandOutput> wayland_outputs();

// Dispatches `queue` until `done()` holds, for at most `timeout`; false on a time-out or a
// broken connection. Any thread but the connection's own.
bool wayland_dispatch_until(wl_event_queue* queue, const std::function<bool()>& done,
                            std::chrono::milliseconds timeout);

// Set up while the connection opens, on the opening thread, before its event thread starts
// (idle_wayland.cpp, foreground_wlroots.cpp, foreground_kde_wayland.cpp).
void attach_wayland_idle(const WaylandGlobals& globals);
void attach_wlr_toplevels(const WaylandGlobals& globals);
void attach_kde_windows(const WaylandGlobals& globals);
// Called on the connection's thread when the compositor has gone.
void detach_wayland_idle();

}  // namespace pm::os
