#pragma once
// The platform's desktop: the event loop, the main window with the page, the tray, notices,
// dialogs, the URL opener and the login item. `run` uses these; everything else reaches the
// desktop through `APP`.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/desktop.h"
#include "ui/app_config.h"
#include "ui/page_calls.h"

namespace pm {

// A run event of the application. Only an exit request may be prevented. `terminate`: the
// session asks the process to end (SIGTERM at logout or shutdown, SIGINT from a terminal).
struct RunEvent {
  enum class Kind { ready, exit_requested, terminate };
  Kind kind = Kind::ready;
  std::optional<int> exit_code;  // an exit request without a code: the last window is gone
  bool prevent = false;          // set by the handler to keep the process running
};

// Called on the event-loop thread: once when the loop is ready (an error text is fatal), and
// with each run event after it has returned.
using SetupStep = std::function<std::optional<std::string>()>;
using RunEventHandler = std::function<void(RunEvent&)>;

// Opens the display and prepares the toolkit. The error text when it cannot.
// Platform: Linux initialises GTK on the main thread, which becomes the event-loop thread.
std::optional<std::string> init_native_ui();

// The desktop object for `APP`, serving the page under `config`; the page's calls go to
// `commands`. Call after `init_native_ui`.
std::unique_ptr<Desktop> make_native_desktop(const AppConfig& config, CommandHandler commands);

// Runs the event loop on this thread: `setup` once the loop is ready, then `on_event` with
// each run event. Ends the process when an exit request goes ahead, at once, even while a
// dialog runs a loop of its own; never returns.
[[noreturn]] void run_native_loop(SetupStep setup, RunEventHandler on_event);

// Queues `fn` to run on the event-loop thread. Any thread; never blocks.
void run_on_ui_thread(std::function<void()> fn);

// Says that another agent already runs with the data folder `data_dir`: on standard error and
// in a desktop notice (waiting at most a few seconds for the notification service). Called by
// a start that must end before it opens the display.
void tell_already_running(const std::string& data_dir);

}  // namespace pm
