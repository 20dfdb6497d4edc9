#pragma once
// Captures of one monitor, again and again, that fetch only what changed since the previous
// capture: for a recording, where most of the screen stays as it was from frame to frame.

#include <cstdint>
#include <functional>
#include <memory>

#include "os/screen.h"

namespace pm::os {

// One piece of a capture: pixels of the monitor whose top left corner lies at `x`, `y` of it.
struct ScreenPart {
  PixelView view;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool whole = false;  // the whole monitor
};

// What one `ScreenChanges::capture` delivered.
enum class Captured {
  failed,     // nothing: no display, a monitor outside the screen, a refused request
  whole,      // the whole monitor, as one part at 0, 0
  parts,      // only the areas that changed since the last capture (at least one)
  unchanged,  // nothing changed since the last capture; no part delivered
};

// Follows the changes of the screen between captures. One capture thread owns an instance;
// captures are serialised with every other capture of the process.
class ScreenChanges {
 public:
  ScreenChanges();
  ~ScreenChanges();
  ScreenChanges(const ScreenChanges&) = delete;
  ScreenChanges& operator=(const ScreenChanges&) = delete;

  // Captures `monitor` and hands what it delivers to `use`, inside the capture: the whole
  // monitor on the first call, when `whole` is asked, after the monitor moved or changed its
  // size, after a failed capture, when the system cannot tell what changed or when most of the
  // monitor changed; otherwise only the changed areas, each widened to a multiple of `align`
  // pixels (a power of two; 0 asks for the whole monitor whenever anything changed). Areas
  // may overlap; together they cover every pixel that changed. Areas never reach into the
  // last width % align columns or height % align rows of the monitor.
  // Platform: Linux: the X DAMAGE extension on the root window (with XFixes regions), the
  // pixels by MIT-SHM XShmGetImage into a segment the size of the monitor, which lives as long
  // as the instance; without DAMAGE or MIT-SHM every capture is whole. Wayland (wlroots):
  // every capture is whole.
  Captured capture(const Monitor& monitor, std::uint32_t align, bool whole,
                   const std::function<void(const ScreenPart&)>& use);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pm::os
