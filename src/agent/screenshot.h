#pragma once
// Screenshots: the decision to take one, and the delivery of the pictures (uploaded, or queued
// while offline). The pictures come from the capture through `media()`.

namespace pm {

// Takes a batch (one JPEG per monitor) when allowed. True when a batch was captured (whatever
// became of each upload) and when the last batch was too recent; false when refused (signed
// out, not tracking, paused, locked, a break without screenshots, a restricted app in front)
// or when no monitor gave a picture. Blocks for the capture and the uploads; worker threads
// only.
bool take_screenshot();
// Thread body: take_screenshot once.
void screenshot_once();

}  // namespace pm
