#pragma once
// The monitors and pictures of them.

#include <cstddef>
#include <cstdint>
#include <functional>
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
// Platform: Linux, X11: the RandR monitors of the display in DISPLAY (the whole screen as one
// primary monitor when RandR is missing). Wayland (wlroots): the outputs (wl_output), the
// first one primary; empty without wlr-screencopy.
std::vector<Monitor> list_monitors();

// The pixels of a capture as the system delivered them, valid only inside the callback that
// receives them: rows top to bottom, `stride` bytes apart, 4 bytes a pixel, in the order B, G,
// R, unused when `bgrx`, else R, G, B, A.
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgrx = true;
};

// Captures `monitor` and hands its pixels to `use` without copying them; false (and `use` not
// called) on failure. Captures are serialised: `use` should only convert or scale. Any thread.
// Platform: Linux, X11: MIT-SHM XShmGetImage of the root window, else XGetImage. Wayland
// (wlroots): wlr-screencopy of the output into shared memory, XRGB8888 handed on as BGRX.
bool with_monitor_pixels(const Monitor& monitor, const std::function<void(const PixelView&)>& use);

// One band of a capture: the rows `top` to `top + view.height` of a picture `height` rows
// tall (and `view.width` wide).
struct Band {
  PixelView view;
  std::uint32_t top = 0;
  std::uint32_t height = 0;
};

// Captures `monitor` in bands of `band_rows` rows (the last one may be shorter), top to bottom,
// handing each to `use` as soon as it arrives; false on failure (a band that fails ends the
// capture). The system's shared image is the size of one band, so a capture that has to set
// it up anew (the first in minutes) maps a fraction of the memory a whole picture would take.
// Captures are serialised. Any thread.
// Platform: Linux, X11: MIT-SHM XShmGetImage of the root window, one band at a time, else
// XGetImage. Wayland (wlroots): one whole wlr-screencopy, handed on in bands.
bool with_monitor_bands(const Monitor& monitor, std::uint32_t band_rows,
                        const std::function<void(const Band&)>& use);

// The pixels of `view` as an RGBA picture with alpha 255. Any thread.
RgbaImage rgba_copy(const PixelView& view);

// A picture of `monitor` with alpha 255; nullopt on failure (no display, a monitor outside the
// screen, a refused request). Blocks about a millisecond for a 1920 x 1080 monitor; any
// thread (captures are serialised).
// Platform: Linux: MIT-SHM XShmGetImage of the root window, else XGetImage.
std::optional<RgbaImage> capture_monitor(const Monitor& monitor);

// Gives back the memory that captures keep for the next one (the shared image the size of a
// monitor, and what the process's freed buffers still hold), for captures minutes apart; the
// next capture sets it up again. Any thread.
// Platform: Linux: detaches the MIT-SHM segment, or drops the Wayland shared-memory buffer,
// and trims the allocator (malloc_trim).
void release_capture_memory();

}  // namespace pm::os
