#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace pm::os {

// Starts `program` with `args` as an independent process and does not wait for it; the
// child is reaped in the background. False when it cannot be started. Any thread.
// Platform: Linux spawns it directly (no shell); Windows creates the process and closes its
// handles at once.
bool start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args = {});

}  // namespace pm::os
