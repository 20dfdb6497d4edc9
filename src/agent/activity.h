#pragma once
// The activity monitor: idle, PC lock and AI-tool waits, once a second.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace pm {

inline std::atomic<bool> TICK_RUNNING{false};
inline std::atomic<bool> SYNC_RUNNING{false};
inline std::atomic<bool> SHOT_JOB_RUNNING{false};
inline std::atomic<bool> STILL_WORKING_OPEN{false};

// Short-lived jobs of the agent core (tick, sync, pause report, flush, trim, screenshot) started
// and not yet ended, and the monitor passes done so far: tests wait on them instead of time.
inline std::atomic<int> JOBS_RUNNING{0};
inline std::atomic<std::uint64_t> MONITOR_PASSES{0};

// Runs `body` on a detached thread counted in JOBS_RUNNING; an exception ends only that job.
// A thread that cannot be started is fatal ("thread"). Any thread.
void start_job(std::function<void()> body);
// The same for threads that may wait long (a dialog, a delayed upload): not counted.
void start_detached(std::function<void()> body);

// Thread body started once by setup: one pass a second, for the life of the process.
void activity_monitor_loop();
// One pass of the monitor (lock, idle, worked time, AI waits, periodic work, status).
// `lock_failures` is the count of consecutive failed lock probes, kept by the caller between
// passes. Never throws; takes and releases the state lock itself.
void activity_monitor_pass(std::uint32_t& lock_failures);
// Whole seconds since the user's last input; 0 when it cannot be read. Any thread.
std::uint64_t idle_seconds();
// POST /api/agent/aiwait/trim {"from"}; the outcome is ignored. Worker threads only.
void trim_ai_wait(std::int64_t from);
// Thread body: the blocking "Still working?" dialog; clears STILL_WORKING_OPEN when it closes.
void ask_still_working(std::string label, double minutes);

// `value` in its shortest decimal form ("20", "2.5").
std::string shortest_number(double value);

}  // namespace pm
