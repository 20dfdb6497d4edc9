#include "ui/quit.h"

#include <thread>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/shell.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/log.h"
#include "os/accessibility.h"

namespace pm {

namespace {
void start_detached(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (...) {
    fatal("unable to start a thread");
  }
}
}  // namespace

void quit_app() {
  if (QUITTING.exchange(true)) return;
  start_detached(quit_and_exit);
}

void quit_and_exit() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread(stop_tracking_on_quit, done).detach();
  } catch (...) {
    fatal("unable to start a thread");
  }
  for (int round = 0; round < 30; ++round) {
    if (done->load()) break;
    sleep_for(std::chrono::milliseconds(100));
  }
  if (Desktop* desktop = APP.get()) desktop->exit(0);
}

void stop_tracking_on_quit(std::shared_ptr<std::atomic<bool>> done) {
  try {
    // The recorder before the rest: its capture finishes the file (encoder flushed, renamed,
    // sidecar written) on its own thread meanwhile, so a slow server cannot keep the
    // recording from ending inside the quit's bound. Tracking goes off first, so the scheduler
    // starts no new recording behind the stop.
    const bool signed_in = auth_token().has_value();
    if (signed_in) ctx()->tracking = false;
    stop_recorder();
    // Then, as it is quick and local: the desktop's accessibility, when the agent switched it
    // on for reading browsers. (A quit that ends before this leaves a record in the data
    // folder, and the next start gives it back.)
    os::give_back_accessibility();
    if (signed_in) {
      // The reply, or its absence, changes nothing: the process is about to end.
      (void)post_json("/api/my/track", Json{{"paused", true}});
    }
    {
      auto s = ctx();
      s->session_started = false;
      s->next_shot_at = MonoTime{};
    }
    // The quit's bound also ends this wait: a capture that cannot finish in time leaves its
    // file for the recovery at the next start.
    while (!recorder_idle())
      sleep_for(std::chrono::milliseconds(20));
  } catch (...) {
    // The quit goes on whatever failed here.
    log_caught("quit");
  }
  done->store(true);
}

bool exit_request_allowed(std::optional<int> exit_code) {
  return exit_code.has_value();
}

}  // namespace pm
