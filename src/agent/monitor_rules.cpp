#include "agent/monitor_rules.h"

#include <algorithm>
#include <cmath>

#include "agent/policy.h"
#include "agent/status.h"

namespace pm {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWaitShownS = 60;        // idle seconds (at most the limit) of a wait
constexpr std::int64_t kQuestionWindowS = 120;  // from the question to the pause
constexpr std::int64_t kWaitKeptS = 60;         // idle seconds of an AI wait that stay worked

// Whole seconds of `minutes`, truncated toward zero. Bounded far beyond any idle time, so
// the limits leave room for the question window added to them.
std::int64_t minutes_to_seconds(double minutes) {
  constexpr double kBound = 1e17;
  const double s = std::trunc(minutes * 60.0);
  if (std::isnan(s)) return 0;
  return static_cast<std::int64_t>(std::clamp(s, -kBound, kBound));
}

constexpr std::chrono::milliseconds kTickPeriod = 15s;
constexpr std::chrono::milliseconds kSyncPeriod = 10s;

// Periodic work keeps a fixed grid from its first slot: once a period has passed since `slot`,
// it moves on to the latest slot at or before `now` (so the time a pass takes never shifts the
// next one, and a stall skips the slots it missed instead of catching up in a burst). True
// when a slot came.
bool next_slot(MonoTime& slot, MonoTime now, std::chrono::milliseconds period) {
  if (now - slot < period) return false;
  slot += (now - slot) / period * period;
  return true;
}

bool held_by_hand(const AgentState& s) {
  return s.paused && !s.auto_paused;
}

}  // namespace

LockChange apply_lock_rule(AgentState& s, std::uint32_t failures, bool probe_ok, MonoTime now) {
  if (failures > 2 && !s.locked && s.token && s.tracking && !held_by_hand(s)) {
    s.locked = true;
    s.auto_paused = false;
    s.state_changed_at = now;
    return LockChange::locked;
  }
  if (!s.locked || !probe_ok) return LockChange::none;
  s.locked = false;
  if (!s.token || !s.tracking) return LockChange::unlocked;
  // Unlocking resumes whoever paused meanwhile.
  s.paused = false;
  s.state_changed_at = now;
  return LockChange::unlocked_resume;
}

IdleOutcome apply_idle_rule(AgentState& s, std::int64_t idle_s, PassTime now) {
  IdleOutcome out;
  if (!s.token || !s.tracking || s.locked || held_by_hand(s)) return out;
  const std::int64_t limit_t = std::max<std::int64_t>(minutes_to_seconds(s.config.auto_pause), 0);

  if (break_active(s)) {
    // A break is not idleness: any earlier auto-pause ends without a report.
    s.auto_paused = false;
    const Json* count = json_get(s.breaks, "countAsWork");
    if (!(count != nullptr && count->is_boolean() && !count->get<bool>())) ++s.worked_secs;
    return out;
  }

  if (s.auto_paused) {
    s.ai_waiting = false;
    if (idle_s < limit_t) {
      s.paused = false;
      s.auto_paused = false;
      s.state_changed_at = now.mono;
      ++s.worked_secs;
      out.resume = true;
    }
    return out;
  }

  const AiWaitSettings ai = s.config.ai_wait_settings();
  const bool ai_mode = ai.on && s.ai_wait_app;
  const std::int64_t limit_q = std::max(limit_t, minutes_to_seconds(ai.minutes));
  const std::int64_t limit = ai_mode ? limit_q : limit_t;
  s.ai_waiting = ai_mode && idle_s >= std::min(limit_t, kWaitShownS);
  if (idle_s < limit) {
    s.ai_question_at = 0;
    // The wait ended with input: a later wait measures from its own start.
    s.ai_wait_from = 0;
    ++s.worked_secs;
  } else if (ai_mode && idle_s < limit + kQuestionWindowS) {
    if (s.ai_question_at == 0) {
      s.ai_question_at = now.wall_ms;
      s.ai_wait_from = now.wall_ms - idle_s * 1000;
      out.ask = true;
    }
    ++s.worked_secs;
  } else {
    s.auto_paused = true;
    s.state_changed_at = now.mono;
    out.pause = true;
    if (ai_mode) {
      s.ai_question_at = 0;
      s.ai_waiting = false;
      out.trim_from = s.ai_wait_from > 0 ? s.ai_wait_from : now.wall_ms - idle_s * 1000;
      s.ai_wait_from = 0;
      if (idle_s > kWaitKeptS) {
        s.worked_secs = std::max<std::int64_t>(s.worked_secs - (idle_s - kWaitKeptS), 0);
      }
    }
  }
  return out;
}

PeriodicWork apply_periodic_rule(AgentState& s, MonoTime now,
                                 const std::function<bool()>& claim_shot_job) {
  PeriodicWork work;
  if (!s.session_started) return work;
  work.tick = next_slot(s.last_tick_at, now, kTickPeriod);
  work.sync = next_slot(s.last_sync_at, now, kSyncPeriod);
  if (s.next_shot_at > MonoTime{} && now >= s.next_shot_at && claim_shot_job()) {
    s.next_shot_at = now + 1h;
    work.shot = true;
  }
  return work;
}

}  // namespace pm
