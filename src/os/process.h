#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::os {

// Starts `program` with `args` as an independent process and does not wait for it; the child
// is reaped in the background when it ends, so none is left as a zombie. False when it cannot
// be started. Any thread.
// Platform: Linux spawns it directly (no shell, none of the agent's descriptors handed on);
// Windows creates the process and closes its handles at once.
bool start_detached_process(const std::filesystem::path& program,
                            const std::vector<std::string>& args = {});

// Waits for child process `pid` on a thread of its own, so it does not stay a zombie once it
// ends. Any thread.
// Platform: Linux waits with waitpid; Windows closes the process handle.
void reap_in_background(int pid);

// Starts `program` with `args` like `start_detached_process` and waits at most `wait` for it
// to end. Its exit status when it ended in time (-1 when it could not be started or ended by
// a signal); nullopt when it still runs, and is then reaped in the background. Its output is
// discarded. Any thread; blocks for at most `wait`.
// Platform: Linux spawns it directly (no shell, none of the agent's descriptors handed on);
// Windows waits on the process handle.
std::optional<int> run_process_for(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds wait);

// Keeps the process's memory, which holds the sign-in token, out of core dumps and away from
// other programs of the same user (debuggers, /proc/PID/mem), as ssh-agent does. Programs the
// agent starts are not affected. False when the system refused. Call once, at the start.
// Platform: Linux marks the process non-dumpable (PR_SET_DUMPABLE 0): no core file, no ptrace
// attach and no reading of its private /proc files (maps, fd, smaps) without CAP_SYS_PTRACE.
bool keep_memory_private();

// Asks this process's own children whose executable's file name is `name` to end (SIGTERM),
// for a helper a library started that is of no more use and that the library cannot be told
// to end. How many were asked. Any thread.
// Platform: Linux: the processes of /proc whose parent is this process.
int end_child_processes(std::string_view name);

}  // namespace pm::os
