#pragma once
// The recording scheduler (every 3 s) and the recording upload (every 60 s).

#include <atomic>
#include <cstdint>

#include "base/json.h"

namespace pm {

// Set while an upload run is in progress; one run at a time.
inline std::atomic<bool> UPLOAD_RUNNING{false};

// Body of the scheduler thread: every 3 s, `recording_scheduler_pass`. Never returns.
void recording_scheduler_loop();
// One pass: starts, stops, cuts or pauses the recording as the settings, the agent state and
// the app in front ask, and plans the clips of clip mode. Scheduler thread (tests call it
// directly).
void recording_scheduler_pass();
// Starts a recording with the stored settings' quality, mode and frame rate: the recorder
// state becomes "recording" and a capture thread is started (not joined). Does nothing while
// the recorder state is absent. Scheduler thread.
void start_recording();

// The rules that turn the settings into numbers (every key optional, wrong types fall back):
// frames per second: a JSON integer above 0, else 3 (at most 1000, beyond which frames would
// share a millisecond);
std::uint32_t recording_fps(const Json& settings);
// ms per file in continuous mode: "segmentMin" x 60,000, else 300,000;
std::int64_t segment_ms(const Json& settings);
// ms per clip window: max("clipEveryMin", 5) x 60,000, else 900,000;
std::int64_t clip_every_ms(const Json& settings);
// ms per clip: max("clipLenSec", 30) x 1,000, else 60,000.
std::int64_t clip_len_ms(const Json& settings);

// Body of the upload thread: every 60 s, `upload_recordings`. Never returns.
void upload_loop();
// One upload run of at most 6 waiting recordings, oldest first; returns at once while signed
// out or while another run is in progress. An upload in chunks that an earlier run left under
// way (a quit, a kill, an outage) goes on with the chunk it was sending; one the server no
// longer knows starts over. Blocks for the HTTP requests; any worker thread.
void upload_recordings();
// Thread body started when the agent comes online: waits 3 s, then one upload run.
void upload_recordings_soon();

}  // namespace pm
