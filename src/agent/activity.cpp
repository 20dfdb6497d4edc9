#include "agent/activity.h"

#include <charconv>
#include <limits>
#include <utility>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/heartbeat.h"
#include "agent/monitor_rules.h"
#include "agent/policy.h"
#include "agent/shell.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "agent/tracking.h"
#include "base/log.h"
#include "base/threads.h"
#include "os/probes.h"

namespace pm {

namespace {

using namespace std::chrono_literals;

std::int64_t idle_as_i64(std::uint64_t idle) {
  return idle > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000)
             ? std::numeric_limits<std::int64_t>::max() / 1000
             : static_cast<std::int64_t>(idle);
}

// Shows the window and the notice and opens the dialog, once while one is open.
void ask_question() {
  if (STILL_WORKING_OPEN.exchange(true)) return;
  std::string label;
  double minutes = 20;
  {
    auto s = ctx();
    label = s->ai_tool.empty() ? "an AI tool" : s->ai_tool;
    minutes = ai_wait_settings(*s).minutes;
  }
  show_main_window();
  notify("Pellomatic: still working?",
         "No keyboard or mouse for a while. Move the mouse or click to keep tracking.");
  start_detached([label = std::move(label), minutes]() mutable {
    try {
      ask_still_working(std::move(label), minutes);
    } catch (...) {
      log_caught("still working dialog");
      STILL_WORKING_OPEN.store(false);
    }
  });
}

}  // namespace

std::string shortest_number(double value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

std::uint64_t idle_seconds() {
  const auto& probe = os::probes().idle_seconds;
  return probe ? probe() : 0;
}

bool screen_unlocked() {
  const auto& probe = os::probes().input_desktop_available;
  return probe ? probe() : true;
}

void trim_ai_wait(std::int64_t from) {
  post_json("/api/agent/aiwait/trim", Json{{"from", from}});
}

void ask_still_working(std::string label, double minutes) {
  const std::string text = "You have been waiting on " + label + " with no keyboard or mouse for " +
                           shortest_number(minutes) +
                           " minutes.\n\nNo answer within 2 minutes: the timer pauses and this "
                           "waiting time is taken off your day.";
  // The answer is not used: input, not the dialog, ends the wait.
  if (Desktop* desktop = APP.get()) desktop->message_dialog("Still working?", text, "OK", "Close");
  STILL_WORKING_OPEN.store(false);
}

void activity_monitor_pass(std::uint32_t& lock_failures) {
  const bool probe_ok = screen_unlocked();
  lock_failures = probe_ok ? 0 : lock_failures + 1;

  LockChange lock = LockChange::none;
  {
    auto s = ctx();
    lock = apply_lock_rule(*s, lock_failures, probe_ok, mono_now());
  }
  if (lock == LockChange::locked) set_paused(true);
  if (lock == LockChange::unlocked_resume) {
    set_paused(false);
    start_tracking();
    reschedule_shots();
  }
  if (lock != LockChange::none) refresh_status();

  // Asked before the state lock is taken: the probe is a round trip to the display server.
  const std::int64_t idle = idle_as_i64(idle_seconds());
  IdleOutcome idling;
  {
    auto s = ctx();
    idling = apply_idle_rule(*s, idle, PassTime{mono_now(), now_ms()});
  }
  if (idling.ask) ask_question();
  if (idling.trim_from) start_job([from = *idling.trim_from] { trim_ai_wait(from); });
  if (idling.pause) set_paused(true);
  if (idling.resume) {
    set_paused(false);
    start_tracking();
    reschedule_shots();
  }

  PeriodicWork work;
  bool reads_browsers = false;
  {
    auto s = ctx();
    work = apply_periodic_rule(*s, mono_now(), [] { return !SHOT_JOB_RUNNING.exchange(true); });
    // Chromium-based browsers show their address to the sampling only when they started while
    // the desktop's accessibility was on: wanted from the start of tracking to its end (pauses
    // included, so that a browser opened during a break can be read after it), given back once
    // the session stops.
    reads_browsers = mode(*s) != "off";
  }
  // Except while a Firefox runs: with the switch on it builds and keeps the accessibility tree
  // of every page it shows (on large pages up to a third more memory and more than half again
  // its CPU), and its address is read from its profile without the switch. A Chromium
  // started meanwhile shows no address until it is started again with the switch on.
  const auto& probes = os::probes();
  if (reads_browsers && probes.accessibility_burdens_a_browser &&
      probes.accessibility_burdens_a_browser()) {
    reads_browsers = false;
  }
  if (probes.want_accessibility) probes.want_accessibility(reads_browsers);
  if (work.tick) start_job([] { activity_tick(); });
  if (work.sync) start_job([] { sync_with_server(); });
  if (work.shot) {
    start_job([] {
      try {
        screenshot_job();
      } catch (...) {
        log_caught("screenshot job");
        SHOT_JOB_RUNNING.store(false);
      }
    });
  }

  refresh_status();
}

void activity_monitor_loop() {
  std::uint32_t lock_failures = 0;
  // One pass a second at a fixed rate, so a slow pass does not shift the ones after it; a
  // pass more than a second late (a stalled machine) starts the rhythm afresh instead of
  // catching up.
  MonoTime next = mono_now() + 1s;
  for (;;) {
    const MonoTime now = mono_now();
    if (now - next > 1s) next = now + 1s;
    sleep_until(next);
    next += 1s;
    try {
      activity_monitor_pass(lock_failures);
    } catch (...) {
      // The next pass starts afresh from the state.
      log_caught("activity monitor");
    }
    MONITOR_PASSES.fetch_add(1);
  }
}

}  // namespace pm
