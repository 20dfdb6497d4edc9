#include "agent/tracking.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "agent/activity.h"
#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/heartbeat.h"
#include "agent/policy.h"
#include "agent/screenshot.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "base/log.h"
#include "base/threads.h"

namespace pm {

namespace {

// `now` plus `seconds` seconds, saturating at the end of the clock's range.
MonoTime after_seconds(MonoTime now, std::int64_t seconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, 1000, &ms)) return MonoTime::max();
  return mono_add(now, std::chrono::milliseconds(ms));
}

// Uniform in [0, 1): 53 random bits scaled, so 1.0 itself never comes out.
double uniform01() {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

}  // namespace

void set_paused(bool paused) {
  ctx()->report_paused = paused;
  start_job([paused] { send_pause_report(paused); });
}

void send_pause_report(bool paused) {
  const auto reply = post_json("/api/my/track", Json{{"paused", paused}});
  if (!reply) {
    ctx()->pause_report_pending = true;
    set_online(false);
    return;
  }
  if (reply->status >= 200 && reply->status <= 299) {
    {
      auto s = ctx();
      // Only the report of the latest value settles the debt; an older one may arrive late.
      if (s->report_paused == paused) s->pause_report_pending = false;
    }
    set_online(true);
    return;
  }
  ctx()->pause_report_pending = true;
}

void start_tracking() {
  {
    auto s = ctx();
    if (s->session_started) return;
    s->session_started = true;
    const MonoTime now = mono_now();
    s->last_tick_at = now;
    s->last_sync_at = now;
  }
  start_job([] { activity_tick(); });
  start_job([] { screenshot_once(); });
  start_job([] { sync_with_server(); });
  schedule_next_shot(false, 0);
}

void resume_tracking() {
  if (!auth_token()) return;
  {
    auto s = ctx();
    s->tracking = true;
    s->paused = false;
    s->auto_paused = false;
    s->state_changed_at = mono_now();
  }
  refresh_status();
  start_tracking();
  set_paused(false);
}

void pause_tracking() {
  {
    auto s = ctx();
    s->tracking = false;
    s->paused = true;
    s->auto_paused = false;
    s->state_changed_at = mono_now();
  }
  refresh_status();
  set_paused(true);
}

void resume_in_background() {
  resume_tracking();
}

void schedule_next_shot(bool fixed, std::int64_t delay_s) {
  auto s = ctx();
  const std::int64_t period = s->config.shot_period_s();
  std::int64_t delay = 0;
  if (fixed) {
    delay = delay_s;
  } else if (!s->config.shot_random) {
    s->shot_jitter = 0;
    delay = period;
  } else {
    const double p = static_cast<double>(period);
    const std::int64_t jitter = round_i64(0.15 * p * (2.0 * uniform01() - 1.0));
    const std::int64_t old = s->shot_jitter;
    s->shot_jitter = jitter;
    // Each shot lands near its own slot: the new offset replaces the old one.
    delay = std::clamp(period + jitter - old, round_i64(0.7 * p), round_i64(1.3 * p));
  }
  s->next_shot_at = after_seconds(mono_now(), std::max<std::int64_t>(delay, 5));
}

void reschedule_shots() {
  std::int64_t delay = 0;
  {
    auto s = ctx();
    if (!s->session_started) return;
    delay = std::clamp<std::int64_t>(
        round_i64(static_cast<double>(s->config.shot_period_s()) / 6.0), 10, 45);
  }
  schedule_next_shot(true, delay);
}

void screenshot_job() {
  bool ok = false;
  try {
    ok = take_screenshot();
  } catch (...) {
    log_caught("screenshot job");
    ok = false;
  }
  SHOT_JOB_RUNNING.store(false);
  std::int64_t retry = 0;
  {
    auto s = ctx();
    if (!s->session_started) return;  // signed out meanwhile
    retry = std::clamp<std::int64_t>(
        round_i64(static_cast<double>(s->config.shot_period_s()) * 0.25), 20, 60);
  }
  if (ok) {
    schedule_next_shot(false, 0);
  } else {
    schedule_next_shot(true, retry);
  }
}

}  // namespace pm
