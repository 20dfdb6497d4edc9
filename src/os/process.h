#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm::os {

// Starts `program` with `args` as an independent process and does not wait for it; the
// child is reaped in the background. False when it cannot be started. Any thread.
// Platform: Linux spawns it directly (no shell); Windows creates the process and closes its
// handles at once.
bool start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args = {});

// Starts `program` with `args` like `start_detached_process` and waits at most `wait` for it
// to end. Its exit status when it ended in time (-1 when it could not be started or ended by
// a signal); nullopt when it still runs, and is then reaped in the background. Its output is
// discarded. Any thread; blocks for at most `wait`.
// Platform: Linux spawns it directly (no shell, none of the agent's descriptors handed on);
// Windows waits on the process handle.
std::optional<int> run_process_for(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds wait);

}  // namespace pm::os
