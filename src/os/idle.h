#pragma once
// Time since the user's last keyboard or mouse input.

#include <cstdint>

namespace pm::os {

// Whole seconds (truncated) since the last input on the user's desktop; 0 when it cannot be
// read, so a failing probe never makes the user look idle. Any thread.
// Platform: Linux: the X screen-saver extension's idle time of the display in DISPLAY.
std::uint64_t system_idle_seconds();

}  // namespace pm::os
