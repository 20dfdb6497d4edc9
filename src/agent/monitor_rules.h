#pragma once
// The rules of the activity monitor's pass, as decisions on the agent state: the PC lock, the
// idle limit with worked time and AI waits, and the periodic work. Each changes the state it
// is given and says what the pass has to do once the state lock is released (reports, jobs,
// the question). They take no lock, read no clock and touch nothing else: the monitor calls
// them with the state lock held and the pass's time.

#include <cstdint>
#include <functional>
#include <optional>

#include "agent/agent_state.h"
#include "base/clock.h"

namespace pm {

// What the lock rule asks of the pass.
enum class LockChange {
  none,
  locked,           // report paused
  unlocked,         // nothing to report: tracking is off
  unlocked_resume,  // report resumed, restart tracking, bring the next screenshot forward
};

// Three failed probes in a row lock the timer (unless it is paused by hand); the first good
// probe unlocks it and resumes tracking, whoever paused meanwhile. `failures` counts this
// pass's probe; `probe_ok` is its outcome.
LockChange apply_lock_rule(AgentState& s, std::uint32_t failures, bool probe_ok, MonoTime now);

// The instant of one pass on both clocks.
struct PassTime {
  MonoTime mono;         // for the state's schedules
  std::int64_t wall_ms;  // for the times the server is told (the AI wait's start)
};

// What the idle rule asks of the pass.
struct IdleOutcome {
  bool ask = false;     // raise the "still working?" question
  bool pause = false;   // report paused (the idle limit was reached)
  bool resume = false;  // report resumed, restart tracking, bring the next screenshot forward
  std::optional<std::int64_t> trim_from;  // ask the server to take the wait from here off
};

// While tracking runs (signed in, not locked, not paused by hand): counts the second, pauses
// at the company's idle limit and resumes on input, and runs the AI-wait cycle: waiting from
// min(limit, 60 s) of idle, the question at the larger of the limit and the AI-wait minutes,
// the pause 120 s later, with the waiting time beyond the first minute taken off the day. A
// break counts as work (unless it says otherwise) and is never idleness. `idle_s` is the
// seconds since the last input.
IdleOutcome apply_idle_rule(AgentState& s, std::int64_t idle_s, PassTime now);

// What the periodic rule asks of the pass.
struct PeriodicWork {
  bool tick = false;  // an activity tick, every 15 s
  bool sync = false;  // a sync, every 10 s
  bool shot = false;  // the screenshot job: it was due and `claim_shot_job` gave it the slot
};

// While tracking has started: asks for the tick (every 15 s) and the sync (every 10 s) on a
// fixed grid from their first slot, skipping the slots a stall missed; when the next screenshot is
// due and `claim_shot_job` (called only then) says no job runs, holds the slot for an hour, until
// the job plans the next screenshot itself.
PeriodicWork apply_periodic_rule(AgentState& s, MonoTime now,
                                 const std::function<bool()>& claim_shot_job);

}  // namespace pm
