#pragma once
// The live view: frames of the main screen while someone of the company watches.

#include <cstdint>
#include <optional>

#include "capture/screenshot.h"

namespace pm {

// Thread body started once at setup: every 3 s asks the server whether someone watches and
// starts the frames or reports why none can be shown. Never returns.
void live_watch_loop();
// One pass of the watcher (the loop without its sleep). Never throws.
void live_watch_pass();
// Thread body of the frame sender, started only by the watcher: at most two JPEG frames a
// second while watched; ends by itself.
void live_frame_loop();
// The main monitor no larger than width x height, aspect ratio kept, never enlarged; nullopt
// when there is no monitor or it cannot be captured. Any thread.
std::optional<RgbaImage> grab_primary_scaled(std::uint32_t width, std::uint32_t height);

}  // namespace pm
