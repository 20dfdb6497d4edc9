#pragma once
// The program's run: the desktop facilities, the setup step that turns the bare application
// into the running agent, and the run-event rule.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop.h"
#include "ui/native.h"

namespace pm {

// Claims the single instance (a second launch shows the running agent's window and ends),
// builds the configuration on a thread with an 8 MiB stack, opens the display and runs the
// event loop with `setup_app` and `on_run_event`. Never returns; a failure to start is fatal.
[[noreturn]] void run();

// The setup step, once, on the event-loop thread: data folder, `APP` (from `app`), local
// state, server address, workers, login item, old-installation offer, window, tray and its
// animation. The error text when the tray cannot be built (fatal for the caller).
std::optional<std::string> setup_app(std::unique_ptr<Desktop> app);

// Hands the agent the screen capture and the recordings, which sit above it (see `Media`).
// Part of the setup step; tests that take screenshots or count recordings call it too, before
// any worker starts.
void connect_media();

// The run-event callback: refuses an exit request without a code (the orderly quit ends the
// process itself), and starts the orderly quit when the session asks the process to end.
void on_run_event(RunEvent& event);

// A second launch of the program: its arguments and folder are ignored; the main window is
// shown. Event-loop thread.
void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pm
