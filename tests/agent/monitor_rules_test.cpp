// The activity monitor's rules as tables: a state and the pass's inputs in, the changed state
// and what the pass has to do out. No clock, no server, no lock.

#include "agent/monitor_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "support/fake_clock.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

constexpr MonoTime kNow{1'000'000'000ms};
constexpr std::int64_t kWallNow = 1'780'000'000'000;

// Signed in and tracking, idle limit 5 minutes, no AI wait, 5,000 s worked today.
AgentState running() {
  AgentState s;
  s.token = "t";
  s.tracking = true;
  s.worked_secs = 5'000;
  return s;
}

// The app in front is on the company's AI-wait list of `minutes`.
void on_ai_tool(AgentState& s, double minutes) {
  s.config.ai_wait = Json{{"list", {"claude.ai"}}, {"minutes", minutes}};
  s.ai_wait_app = true;
}

TEST(MonitorRules, Lock) {
  struct Case {
    const char* name;
    std::function<void(AgentState&)> given;
    std::uint32_t failures;  // this pass's probe included
    LockChange change;
    bool locked, paused, auto_paused;
  };
  const auto nothing = [](AgentState&) {};
  const Case cases[] = {
      {"two failures: not yet", nothing, 2, LockChange::none, false, false, false},
      {"the third failure locks", nothing, 3, LockChange::locked, true, false, false},
      {"over an auto-pause", [](AgentState& s) { s.auto_paused = true; }, 3, LockChange::locked,
       true, false, false},
      {"paused by hand: never", [](AgentState& s) { s.paused = true; }, 5, LockChange::none, false,
       true, false},
      {"not tracking: never", [](AgentState& s) { s.tracking = false; }, 5, LockChange::none, false,
       false, false},
      {"signed out: never", [](AgentState& s) { s.token.reset(); }, 5, LockChange::none, false,
       false, false},
      {"still failing: stays locked", [](AgentState& s) { s.locked = true; }, 4, LockChange::none,
       true, false, false},
      {"a good probe unlocks and resumes, whoever paused",
       [](AgentState& s) {
         s.locked = true;
         s.paused = true;
       },
       0, LockChange::unlocked_resume, false, false, false},
      {"unlocked with tracking off: no resume",
       [](AgentState& s) {
         s.locked = true;
         s.tracking = false;
         s.paused = true;
       },
       0, LockChange::unlocked, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState s = running();
    c.given(s);
    const AgentState before = s;
    EXPECT_EQ(apply_lock_rule(s, c.failures, c.failures == 0, kNow), c.change);
    EXPECT_EQ(s.locked, c.locked);
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_EQ(s.auto_paused, c.auto_paused);
    const bool stamped = c.change == LockChange::locked || c.change == LockChange::unlocked_resume;
    EXPECT_EQ(s.state_changed_at, stamped ? kNow : before.state_changed_at);
  }
}

TEST(MonitorRules, IdleWorkedTimeAndAiWaits) {
  struct Case {
    const char* name;
    std::function<void(AgentState&)> given;
    std::int64_t idle_s;
    std::int64_t worked;  // worked seconds after the pass (5,000 before)
    bool pause = false;
    bool resume = false;
    bool ask = false;
    std::optional<std::int64_t> trim_ago_s;  // the trimmed wait began this long ago
    bool auto_paused = false;
    bool ai_waiting = false;
  };
  const auto nothing = [](AgentState&) {};
  const auto ai20 = [](AgentState& s) { on_ai_tool(s, 20); };
  const auto asked = [](AgentState& s) {
    on_ai_tool(s, 20);
    s.ai_question_at = kWallNow - 60'000;
    s.ai_wait_from = kWallNow - 1'320'000;
  };
  const auto auto_paused = [](AgentState& s) { s.auto_paused = true; };
  const Case cases[] = {
      {"input: a second of work", nothing, 299, 5'001},
      {"the idle limit pauses; its second is not counted", nothing, 300, 5'000, true, false, false,
       std::nullopt, true},
      {"paused by hand: nothing", [](AgentState& s) { s.paused = true; }, 1'000, 5'000},
      {"not tracking: nothing", [](AgentState& s) { s.tracking = false; }, 1'000, 5'000},
      {"signed out: nothing", [](AgentState& s) { s.token.reset(); }, 1'000, 5'000},
      {"locked: nothing", [](AgentState& s) { s.locked = true; }, 1'000, 5'000},
      {"auto-paused: idle time is not worked", auto_paused, 400, 5'000, false, false, false,
       std::nullopt, true},
      {"auto-paused: input resumes and counts", auto_paused, 0, 5'001, false, true},
      {"a break counts, is never idle, and ends an auto-pause without a report",
       [](AgentState& s) {
         s.auto_paused = true;
         s.breaks = Json{{"active", {{"type", "tea"}}}};
       },
       10'000, 5'001},
      {"a break that is not work",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"countAsWork", false}};
       },
       10'000, 5'000},
      {"AI tool, under a minute: not waiting yet", ai20, 59, 5'001},
      {"AI tool, from a minute: waiting, still worked", ai20, 60, 5'001, false, false, false,
       std::nullopt, false, true},
      {"AI tool past the idle limit: no pause before the question", ai20, 300, 5'001, false, false,
       false, std::nullopt, false, true},
      {"AI tool at its minutes: the question", ai20, 1'200, 5'001, false, false, true, std::nullopt,
       false, true},
      {"the question already asked: not again", asked, 1'260, 5'001, false, false, false,
       std::nullopt, false, true},
      {"unanswered for 2 minutes: paused, the wait beyond a minute taken off", asked, 1'320,
       5'000 - 1'260, true, false, false, 1'320, true},
      {"a wait that skipped the question trims from its own start", ai20, 2'000, 5'000 - 1'940,
       true, false, false, 2'000, true},
      {"worked time never goes below zero",
       [](AgentState& s) {
         on_ai_tool(s, 20);
         s.worked_secs = 100;
       },
       2'000, 0, true, false, false, 2'000, true},
      {"AI minutes under the idle limit: the question at the limit",
       [](AgentState& s) { on_ai_tool(s, 2); }, 300, 5'001, false, false, true, std::nullopt, false,
       true},
      {"an app not on the AI list: the plain limit",
       [](AgentState& s) {
         on_ai_tool(s, 20);
         s.ai_wait_app = false;
       },
       300, 5'000, true, false, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState s = running();
    c.given(s);
    const AgentState before = s;
    const IdleOutcome out = apply_idle_rule(s, c.idle_s, PassTime{kNow, kWallNow});
    EXPECT_EQ(s.worked_secs, c.worked);
    EXPECT_EQ(out.pause, c.pause);
    EXPECT_EQ(out.resume, c.resume);
    EXPECT_EQ(out.ask, c.ask);
    EXPECT_EQ(out.trim_from,
              c.trim_ago_s ? std::optional(kWallNow - *c.trim_ago_s * 1000) : std::nullopt);
    EXPECT_EQ(s.auto_paused, c.auto_paused);
    EXPECT_EQ(s.ai_waiting, c.ai_waiting);
    if (c.resume) {
      EXPECT_FALSE(s.paused);
    }
    EXPECT_EQ(s.state_changed_at, c.pause || c.resume ? kNow : before.state_changed_at);
    if (c.ask) {
      EXPECT_EQ(s.ai_question_at, kWallNow);
      EXPECT_EQ(s.ai_wait_from, kWallNow - c.idle_s * 1000);
    }
    if (c.pause) {
      EXPECT_EQ(s.ai_question_at, 0);
    }
  }
}

TEST(MonitorRules, PeriodicWork) {
  struct Case {
    const char* name;
    bool started;
    std::chrono::milliseconds since_tick, since_sync;
    std::optional<std::chrono::milliseconds> shot_in;  // none: no screenshot planned
    bool job_runs;
    bool tick, sync, shot;
  };
  const Case cases[] = {
      {"tracking not started: nothing", false, 1h, 1h, -1s, false, false, false, false},
      {"just before the periods", true, 14'999ms, 9'999ms, 1s, false, false, false, false},
      {"the tick after 15 s, the sync after 10 s", true, 15s, 10s, 1s, false, true, true, false},
      {"a due screenshot", true, 0ms, 0ms, 0ms, false, false, false, true},
      {"a due screenshot while a job runs: the plan stays", true, 0ms, 0ms, -5s, true, false, false,
       false},
      {"no screenshot planned", true, 0ms, 0ms, std::nullopt, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState s = running();
    s.session_started = c.started;
    s.last_tick_at = kNow - c.since_tick;
    s.last_sync_at = kNow - c.since_sync;
    s.next_shot_at = c.shot_in ? kNow + *c.shot_in : MonoTime{};
    const AgentState before = s;
    int claims = 0;
    const PeriodicWork work = apply_periodic_rule(s, kNow, [&] {
      ++claims;
      return !c.job_runs;
    });
    EXPECT_EQ(work.tick, c.tick);
    EXPECT_EQ(work.sync, c.sync);
    EXPECT_EQ(work.shot, c.shot);
    EXPECT_EQ(s.last_tick_at, c.tick ? kNow : before.last_tick_at);
    EXPECT_EQ(s.last_sync_at, c.sync ? kNow : before.last_sync_at);
    // Held for an hour once the job has the slot; the job plans the next one itself.
    EXPECT_EQ(s.next_shot_at, c.shot ? kNow + 1h : before.next_shot_at);
    const bool due = c.started && c.shot_in && *c.shot_in <= 0ms;
    EXPECT_EQ(claims, due ? 1 : 0) << "the slot is claimed only when a screenshot is due";
  }
}

// An hour of the monitor's passes, each a few milliseconds late as a loaded machine wakes them,
// with a 50-second stall in the middle: the ticks keep the 15-second grid of their first slot
// (the late passes never push the next tick to 16 s), and the stall skips the slots it missed
// instead of catching up in a burst.
TEST(PeriodicRule, AnHourOfTicksKeepsTheFifteenSecondGrid) {
  AgentState s = running();
  s.session_started = true;
  const MonoTime start = kNow + 437ms;  // tracking starts between two passes
  s.last_tick_at = start;
  s.last_sync_at = start;
  std::vector<MonoTime> passes;
  std::uint32_t seed = 12345;
  for (int k = 1; k <= 3600; ++k) {
    seed = seed * 1'103'515'245u + 12'345u;
    if (k > 1800 && k <= 1850) continue;  // stalled
    passes.push_back(kNow + std::chrono::seconds(k) + std::chrono::milliseconds(seed >> 27));
  }
  std::vector<MonoTime> ticks;
  for (const MonoTime pass : passes) {
    if (apply_periodic_rule(s, pass, [] { return false; }).tick) ticks.push_back(pass);
  }
  // Each slot start + n * 15 s is served by the first pass at or after it; the slots inside
  // the stall are served together by the first pass after it.
  std::vector<MonoTime> expected;
  for (MonoTime slot = start + 15s; slot <= passes.back(); slot += 15s) {
    const MonoTime first = *std::lower_bound(passes.begin(), passes.end(), slot);
    if (expected.empty() || expected.back() != first) expected.push_back(first);
  }
  EXPECT_EQ(ticks, expected);
  EXPECT_EQ(ticks.size(), 239u - 3u);
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    if (ticks[i] > kNow + 1800s && ticks[i - 1] < kNow + 1852s) continue;  // around the stall
    EXPECT_NEAR(std::chrono::duration<double>(ticks[i] - ticks[i - 1]).count(), 15.0, 0.032);
  }
}

}  // namespace
}  // namespace pm
