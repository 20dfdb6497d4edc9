#include "agent/activity.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/heartbeat.h"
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

// Whole seconds of `minutes`, truncated toward zero. Bounded far beyond any idle time, so
// the limits leave room for the question window added to them.
std::int64_t minutes_to_seconds(double minutes) {
  constexpr double kBound = 1e17;
  const double s = std::trunc(minutes * 60.0);
  if (std::isnan(s)) return 0;
  return static_cast<std::int64_t>(std::clamp(s, -kBound, kBound));
}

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
  const auto& desktop_probe = os::probes().input_desktop_available;
  const bool probe_ok = desktop_probe ? desktop_probe() : true;
  lock_failures = probe_ok ? 0 : lock_failures + 1;

  // Lock and unlock.
  bool locked_now = false;
  bool unlocked_now = false;
  bool resume_after_unlock = false;
  {
    auto s = ctx();
    const bool held_by_hand = s->paused && !s->auto_paused;
    if (lock_failures > 2 && !s->locked && s->token && s->tracking && !held_by_hand) {
      s->locked = true;
      s->auto_paused = false;
      s->state_changed_at = static_cast<std::int64_t>(now_ms());
      locked_now = true;
    } else if (s->locked && probe_ok) {
      s->locked = false;
      unlocked_now = true;
      if (s->token && s->tracking) {
        // Unlocking resumes whoever paused meanwhile.
        s->paused = false;
        s->state_changed_at = static_cast<std::int64_t>(now_ms());
        resume_after_unlock = true;
      }
    }
  }
  if (locked_now) {
    set_paused(true);
    refresh_status();
  }
  if (unlocked_now) {
    if (resume_after_unlock) {
      set_paused(false);
      start_tracking();
      reschedule_shots();
    }
    refresh_status();
  }

  // Idle, worked time and AI waits.
  bool ask = false;
  bool pause = false;
  bool resume = false;
  bool trim = false;
  std::int64_t trim_from = 0;
  // Asked before the state lock is taken: the probe is a round trip to the display server.
  const std::int64_t idle = idle_as_i64(idle_seconds());
  {
    auto s = ctx();
    const bool held_by_hand = s->paused && !s->auto_paused;
    if (s->token && s->tracking && !s->locked && !held_by_hand) {
      const std::int64_t limit_t =
          std::max<std::int64_t>(minutes_to_seconds(config_f64(*s, "autoPause", 5)), 0);
      const std::int64_t now = static_cast<std::int64_t>(now_ms());
      if (break_active(*s)) {
        // A break is not idleness: any earlier auto-pause ends without a report.
        s->auto_paused = false;
        const Json* count = json_get(s->breaks, "countAsWork");
        if (!(count != nullptr && count->is_boolean() && !count->get<bool>())) ++s->worked_secs;
      } else if (s->auto_paused) {
        s->ai_waiting = false;
        if (idle < limit_t) {
          s->paused = false;
          s->auto_paused = false;
          s->state_changed_at = now;
          ++s->worked_secs;
          resume = true;
        }
      } else {
        const AiWaitSettings ai = ai_wait_settings(*s);
        const bool ai_mode = ai.on && s->ai_wait_app;
        const std::int64_t limit_q = std::max(limit_t, minutes_to_seconds(ai.minutes));
        const std::int64_t limit = ai_mode ? limit_q : limit_t;
        s->ai_waiting = ai_mode && idle >= std::min<std::int64_t>(limit_t, 60);
        if (idle < limit) {
          s->ai_question_at = 0;
          // The wait ended with input: a later wait measures from its own start.
          s->ai_wait_from = 0;
          ++s->worked_secs;
        } else if (ai_mode && idle < limit + 120) {
          if (s->ai_question_at == 0) {
            s->ai_question_at = now;
            s->ai_wait_from = now - idle * 1000;
            ask = true;
          }
          ++s->worked_secs;
        } else {
          s->auto_paused = true;
          s->state_changed_at = now;
          pause = true;
          if (ai_mode) {
            s->ai_question_at = 0;
            s->ai_waiting = false;
            trim_from = s->ai_wait_from > 0 ? s->ai_wait_from : now - idle * 1000;
            s->ai_wait_from = 0;
            if (idle > 60) s->worked_secs = std::max<std::int64_t>(s->worked_secs - (idle - 60), 0);
            trim = true;
          }
        }
      }
    }
  }
  if (ask) ask_question();
  if (trim) start_job([trim_from] { trim_ai_wait(trim_from); });
  if (pause) set_paused(true);
  if (resume) {
    set_paused(false);
    start_tracking();
    reschedule_shots();
  }

  // Periodic work.
  bool start_tick = false;
  bool start_sync = false;
  bool start_shot = false;
  {
    auto s = ctx();
    if (s->session_started) {
      const std::int64_t now = static_cast<std::int64_t>(now_ms());
      if (now - s->last_tick_at > 14'999) {
        s->last_tick_at = now;
        start_tick = true;
      }
      if (now - s->last_sync_at > 9'999) {
        s->last_sync_at = now;
        start_sync = true;
      }
      if (s->next_shot_at > 0 && now >= s->next_shot_at && !SHOT_JOB_RUNNING.exchange(true)) {
        // Keeps the job from starting twice until it plans the next screenshot itself.
        s->next_shot_at = now + 3'600'000;
        start_shot = true;
      }
    }
  }
  if (start_tick) start_job([] { activity_tick(); });
  if (start_sync) start_job([] { sync_with_server(); });
  if (start_shot) {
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
  // One pass a second at a fixed rate, so a slow pass does not shift the ones after it; when
  // the clock jumps (suspend, a clock change) the rhythm starts afresh instead of catching up.
  auto next = static_cast<std::int64_t>(now_ms()) + 1000;
  for (;;) {
    const auto now = static_cast<std::int64_t>(now_ms());
    if (next - now > 1000 || now - next > 1000) next = now + 1000;
    if (next > now) sleep_ms(next - now);
    next += 1000;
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
