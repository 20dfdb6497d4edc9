#pragma once
// The live view: frames of the main screen while a manager watches.

#include <cstdint>
#include <optional>

#include "capture/screenshot.h"

namespace pm {

void live_watch_loop();
void live_frame_loop();
// The main monitor no larger than width x height; nullopt on failure.
std::optional<RgbaImage> grab_primary_scaled(std::uint32_t width, std::uint32_t height);

}  // namespace pm
