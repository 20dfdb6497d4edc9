#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace pm::os {

// Starts `program` with `args` as an independent process and does not wait for it; the child
// is reaped in the background when it ends, so none is left as a zombie. False when it cannot
// be started. Any thread.
// Platform: Linux spawns it directly (no shell); Windows creates the process and closes its
// handles at once.
bool start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args = {});

// Waits for child process `pid` on a thread of its own, so it does not stay a zombie once it
// ends. Any thread.
// Platform: Linux waits with waitpid; Windows closes the process handle.
void reap_in_background(int pid);

}  // namespace pm::os
