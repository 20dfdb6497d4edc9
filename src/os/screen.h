#pragma once
// The monitors and pictures of them.

#include <cstdint>
#include <optional>
#include <vector>

namespace pm {

// An RGBA picture, rows top to bottom, 4 bytes a pixel (R, G, B, A), no padding between rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

}  // namespace pm

namespace pm::os {

// One monitor: its place on the desktop in pixels and whether the system calls it primary.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// The monitors in the order the system lists them; empty when they cannot be listed. Any
// thread.
// Platform: Linux: the RandR monitors of the display in DISPLAY (the whole screen as one
// primary monitor when RandR is missing).
std::vector<Monitor> list_monitors();

// A picture of `monitor` with alpha 255; nullopt on failure (no display, a monitor outside the
// screen, a refused request). Blocks about a millisecond for a 1920 x 1080 monitor; any
// thread (captures are serialised).
// Platform: Linux: MIT-SHM XShmGetImage of the root window, else XGetImage.
std::optional<RgbaImage> capture_monitor(const Monitor& monitor);

}  // namespace pm::os
