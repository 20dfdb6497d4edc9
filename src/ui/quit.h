#pragma once
// The orderly quit: tell the server that tracking is paused, stop the recorder, wait at most
// 3 s for that, then exit with code 0. Also the rule that keeps the agent in the tray.

#include <atomic>
#include <memory>
#include <optional>

namespace pm {

// Starts the orderly quit once (later calls do nothing) and returns at once. Event-loop
// thread (tray menu, window close).
void quit_app();

// Body of the quit thread: starts the stop thread, waits up to 30 x 100 ms for it, then asks
// the desktop to exit with code 0.
void quit_and_exit();

// Body of the stop thread: the recorder asked to stop, the pause report when signed in, the
// session and shot schedule cleared; sets `done` once the recording under way is finished.
void stop_tracking_on_quit(std::shared_ptr<std::atomic<bool>> done);

// Whether an exit request may go ahead: one with a code (the quit's own) always, one without
// (the last window is gone) never: while a quit is under way it ends the process itself,
// once the recording is finished or its bound has passed.
bool exit_request_allowed(std::optional<int> exit_code);

}  // namespace pm
