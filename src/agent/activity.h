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

void activity_monitor_loop();
// Whole seconds since the user's last input; 0 when it cannot be read.
std::uint64_t idle_seconds();
void trim_ai_wait(std::int64_t from);
void ask_still_working(std::string label, double minutes);

}  // namespace pm
