#pragma once
// The activity monitor: idle, PC lock and AI-tool waits, once a second.

#include <atomic>
#include <cstdint>
#include <string>

namespace pm {

inline std::atomic<bool> TICK_RUNNING{false};
inline std::atomic<bool> SYNC_RUNNING{false};
inline std::atomic<bool> SHOT_JOB_RUNNING{false};
inline std::atomic<bool> STILL_WORKING_OPEN{false};

// The monitor passes done so far: tests wait on them instead of time.
inline std::atomic<std::uint64_t> MONITOR_PASSES{0};

// Thread body started once by setup: one pass a second, for the life of the process.
void activity_monitor_loop();
// One pass of the monitor (lock, idle, worked time, AI waits, periodic work, status).
// `lock_failures` is the count of consecutive failed lock probes, kept by the caller between
// passes. Never throws; takes and releases the state lock itself.
void activity_monitor_pass(std::uint32_t& lock_failures);
// Whole seconds since the user's last input; 0 when it cannot be read. Any thread.
std::uint64_t idle_seconds();
// False while the screen is locked, as the lock probe sees it now; true when it cannot tell.
// The state's `locked` follows the probe only after three passes of the monitor: the
// screenshots, the recorded frames and the live frames ask here before each picture, so
// none is taken of a locked screen meanwhile. Cheap (the probe follows the lockers' signals);
// any thread.
bool screen_unlocked();
// POST /api/agent/aiwait/trim {"from"}; the outcome is ignored. Worker threads only.
void trim_ai_wait(std::int64_t from);
// Thread body: the blocking "Still working?" dialog; clears STILL_WORKING_OPEN when it closes.
void ask_still_working(std::string label, double minutes);

// `value` in its shortest decimal form ("20", "2.5").
std::string shortest_number(double value);

}  // namespace pm
