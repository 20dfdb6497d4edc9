#pragma once
// Starting threads that run on their own: the short jobs of the agent core, counted so tests
// can wait for them, and the threads that may wait long.

#include <atomic>
#include <functional>
#include <string_view>

namespace pm {

// Jobs that end by themselves or on a flag (tick, sync, pause report, flush, trim, screenshot,
// the device-link poll, the live frames, the delayed save of the window's bounds) started and
// not yet ended: tests wait on them instead of time, and a test process ends only once its
// threads are gone.
inline std::atomic<int> JOBS_RUNNING{0};

// Runs `body` on a detached thread counted in JOBS_RUNNING; an exception ends only that job.
// A thread that cannot be started is fatal ("thread"). Any thread.
void start_job(std::function<void()> body);
// The same for threads that may wait long (a dialog, a delayed upload): not counted.
void start_detached(std::function<void()> body);

// Names the calling thread as the system's tools (top, ps, /proc) show it; a longer name is
// cut to the 15 bytes the system keeps. Any thread.
// Platform: Linux: pthread_setname_np.
void name_this_thread(std::string_view name);

}  // namespace pm
