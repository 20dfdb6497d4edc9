#pragma once
// The window in front: its title, process and executable.

#include <optional>

#include "os/probes.h"

namespace pm::os {

// The window that has the focus; nullopt when there is none or it cannot be read. The title is
// valid UTF-8; `pid` is 0 and `exe_path` empty when the owner cannot be found. Any thread; a
// probe takes 0.1 to 0.3 ms.
// Platform: Linux: the window manager's _NET_ACTIVE_WINDOW; title from _NET_WM_NAME, else
// WM_NAME; process from _NET_WM_PID, else the X resource extension's client pid; the
// executable from /proc/PID/exe. Wayland (wlroots): the activated toplevel of
// wlr-foreign-toplevel-management; the process from sway's IPC (0 on other compositors).
// GNOME Shell: the agent's Shell extension over the session bus.
std::optional<WindowInfo> active_window();

// True when the desktop shows the window in front only through a piece of the agent that the
// person has not turned on, as the last probe found it: in GNOME Shell, the agent's Shell
// extension absent or disabled (active_window() then says there is no window). False
// everywhere else. Any thread.
bool window_probe_needs_extension();

}  // namespace pm::os
