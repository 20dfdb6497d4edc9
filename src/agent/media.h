#pragma once
// What the agent asks of the screen capture and the recorder, which sit above it: the pictures
// of a screenshot, the count of recordings waiting and an early upload run. Setup fills these
// with the real ones before any worker starts (tests that need them do the same). A member
// left empty means no picture, no recording waiting and no upload.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pm {

struct Media {
  // The JPEGs of one screenshot, one per monitor captured: the primary monitor (else the
  // first) when `primary_only`, else all. Empty when none gave a picture. Blocks; worker
  // threads only.
  std::function<std::vector<std::string>(bool primary_only)> screenshot_jpegs;
  // The number of finished recordings waiting for upload. Any thread.
  std::function<std::size_t()> recordings_waiting;
  // Thread body started when the agent comes back online: the recordings' upload, after a
  // short wait.
  std::function<void()> upload_recordings_soon;
};

// The process's media functions; empty until setup fills them.
Media& media();

}  // namespace pm
