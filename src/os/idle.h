#pragma once
// Time since the user's last keyboard or mouse input.

#include <cstdint>

namespace pm::os {

// Whole seconds (truncated) since the last input on the user's desktop; 0 when it cannot be
// read, so a failing probe never makes the user look idle. Any thread.
// Platform: Linux, X11: the X screen-saver extension's idle time of the display in DISPLAY.
// Wayland: counted from the compositor's ext-idle-notify-v1 (or KDE idle) notification for one
// second without input, without a round trip (see idle_wayland.cpp). GNOME Shell: mutter's idle
// monitor on the session bus.
std::uint64_t system_idle_seconds();

}  // namespace pm::os
