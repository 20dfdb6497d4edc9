#include "agent/activity.h"

#include <gtest/gtest.h>

#include "agent/core_fixture.h"
#include "agent/screenshot.h"
#include "os/lock.h"
#include "support/lockers.h"

namespace pm {
namespace {

using test::AgentCoreTest;
using namespace std::chrono_literals;

// The "still working?" question as a person reads it.
std::string still_working_text(const std::string& label, const std::string& minutes) {
  return "You have been waiting on " + label + " with no keyboard or mouse for " + minutes +
         " minutes.\n\nNo answer within 2 minutes: the timer pauses and this waiting time is "
         "taken off your day.";
}

class MonitorTest : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    set_running();
  }
  // One second later, one pass.
  void pass() {
    clock_->advance(std::chrono::seconds(1));
    activity_monitor_pass(failures_);
  }
  void pass_with_idle(std::uint64_t idle) {
    os_.set_idle(idle);
    pass();
  }
  std::int64_t worked() { return ctx()->worked_secs; }
  void set_ai_wait(double minutes) {
    auto s = ctx();
    s->config.ai_wait = Json{{"on", true}, {"list", {"claude.ai"}}, {"minutes", minutes}};
    s->ai_wait_app = true;
    s->ai_tool = "claude.ai";
  }

  std::uint32_t failures_ = 0;
};

TEST_F(MonitorTest, ThreeFailedProbesInARowLock) {
  // Two failures, then a success: never locked.
  os_.set_unlocked(false);
  pass();
  pass();
  os_.set_unlocked(true);
  pass();
  EXPECT_FALSE(ctx()->locked);

  os_.set_unlocked(false);
  pass();
  pass();
  EXPECT_FALSE(ctx()->locked);
  pass();
  {
    auto s = ctx();
    EXPECT_TRUE(s->locked);
    EXPECT_EQ(s->state_changed_at, mono());
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(bodies("/api/my/track"), just({{"paused", true}}));
  // Locked time is not worked time.
  const auto before = worked();
  pass();
  EXPECT_EQ(worked(), before);

  // The first good probe unlocks, resumes and brings the next screenshot forward.
  ctx()->paused = true;  // paused meanwhile, by whoever
  os_.set_unlocked(true);
  pass();
  ASSERT_TRUE(settle());
  {
    auto s = ctx();
    EXPECT_FALSE(s->locked);
    EXPECT_FALSE(s->paused);
    EXPECT_TRUE(s->session_started);
    EXPECT_EQ(secs_until(s->next_shot_at), 45);
  }
  EXPECT_EQ(bodies("/api/my/track").back(), Json({{"paused", false}}));
}

// The real lock probe while xscreensaver, on an X server of the test's own, is locked for
// real and unlocked with the user's password.
class RealLockTest : public MonitorTest {
 protected:
  void SetUp() override {
    if (!test::usable(test::XScreenSaverDesktop::available(), "xscreensaver as root")) {
      GTEST_SKIP() << "needs root and xscreensaver";
    }
    desktop_.emplace();
    ASSERT_EQ(desktop_->failure(), "");
    // The agent's X connection opens on first use, on this display; no D-Bus locker answers.
    display_.emplace("DISPLAY", desktop_->display());
    session_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pm-bus");
    system_.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pm-system-bus");
    MonitorTest::SetUp();
    os::probes().input_desktop_available = &os::session_unlocked;
  }

  std::optional<test::XScreenSaverDesktop> desktop_;
  std::optional<test::ScopedEnv> display_;
  std::optional<test::ScopedEnv> session_;
  std::optional<test::ScopedEnv> system_;
};

TEST_F(RealLockTest, XScreenSaverPausesTheTimerAndItsUnlockResumes) {
  pass();
  ASSERT_TRUE(desktop_->command("lock"));
  ASSERT_TRUE(desktop_->wait_status("LOCK"));
  // A screenshot due in the seconds before the monitor takes the lock is not taken.
  EXPECT_FALSE(take_screenshot());
  pass();
  pass();
  EXPECT_FALSE(ctx()->locked);
  EXPECT_FALSE(take_screenshot());
  pass();
  EXPECT_TRUE(ctx()->locked);
  ASSERT_TRUE(settle());
  EXPECT_EQ(bodies("/api/my/track"), just({{"paused", true}}));
  EXPECT_EQ(server_.count("/api/agent/screenshot"), 0u);
  EXPECT_EQ(ctx()->shots, 0);

  ASSERT_TRUE(desktop_->unlock());
  pass();
  ASSERT_TRUE(settle());
  {
    auto s = ctx();
    EXPECT_FALSE(s->locked);
    EXPECT_FALSE(s->paused);
  }
  EXPECT_EQ(bodies("/api/my/track").back(), Json({{"paused", false}}));
  EXPECT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/agent/screenshot"), 1u);
}

TEST_F(MonitorTest, NoLockWhilePausedByHandButOverAnAutoPause) {
  ctx()->paused = true;
  os_.set_unlocked(false);
  for (int i = 0; i < 4; ++i)
    pass();
  EXPECT_FALSE(ctx()->locked);

  ctx()->auto_paused = true;  // paused for inactivity, not by hand
  pass();
  auto s = ctx();
  EXPECT_TRUE(s->locked);
  EXPECT_FALSE(s->auto_paused);
}

TEST_F(MonitorTest, IdleLimitPausesAndInputResumes) {
  ctx()->config.auto_pause = 5;
  pass_with_idle(299);
  EXPECT_EQ(worked(), 1);
  pass_with_idle(300);
  EXPECT_TRUE(ctx()->auto_paused);
  EXPECT_EQ(ctx()->state_changed_at, mono());
  EXPECT_EQ(worked(), 1);  // idle time before the pause stays counted, the pause pass not
  ASSERT_TRUE(settle());
  EXPECT_EQ(bodies("/api/my/track"), just({{"paused", true}}));

  pass_with_idle(400);
  EXPECT_EQ(worked(), 1);

  pass_with_idle(0);
  ASSERT_TRUE(settle());
  {
    auto s = ctx();
    EXPECT_FALSE(s->auto_paused);
    EXPECT_FALSE(s->paused);
    EXPECT_EQ(s->worked_secs, 2);
    EXPECT_TRUE(s->session_started);
  }
  EXPECT_EQ(bodies("/api/my/track").back(), Json({{"paused", false}}));
}

TEST_F(MonitorTest, HugeLimitsNeverPause) {
  ctx()->config.auto_pause = 1e300;
  set_ai_wait(1e300);
  pass_with_idle(std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(ctx()->auto_paused);
  EXPECT_EQ(worked(), 1);
}

TEST_F(MonitorTest, BreaksCountAsTheySayAndNeverIdle) {
  ctx()->config.auto_pause = 5;
  ctx()->auto_paused = true;
  ctx()->breaks = Json{{"active", {{"type", "tea"}}}, {"countAsWork", false}};
  pass_with_idle(10'000);
  {
    auto s = ctx();
    EXPECT_FALSE(s->auto_paused);  // cleared without a report
    EXPECT_EQ(s->worked_secs, 0);
  }
  ctx()->breaks["countAsWork"] = true;
  pass_with_idle(10'000);
  EXPECT_EQ(worked(), 1);
  EXPECT_FALSE(ctx()->auto_paused);
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/my/track"), 0u);
}

TEST_F(MonitorTest, UnansweredAiWaitPausesAndTrimsTheWait) {
  ctx()->config.auto_pause = 5;
  set_ai_wait(20);

  pass_with_idle(59);
  EXPECT_FALSE(ctx()->ai_waiting);
  pass_with_idle(60);
  EXPECT_TRUE(ctx()->ai_waiting);
  pass_with_idle(1'199);
  EXPECT_EQ(ctx()->ai_question_at, 0);
  EXPECT_TRUE(desktop_->dialogs().empty());

  pass_with_idle(1'200);
  const auto asked_at = now();
  EXPECT_EQ(ctx()->ai_question_at, asked_at);
  EXPECT_EQ(ctx()->ai_wait_from, asked_at - 1'200'000);
  ASSERT_TRUE(eventually([&] { return !STILL_WORKING_OPEN; }));
  ASSERT_EQ(desktop_->dialogs(), std::vector<std::string>{"Still working?"});
  EXPECT_EQ(desktop_->dialog_records()[0].text, still_working_text("claude.ai", "20"));
  EXPECT_EQ(notices_titled("Pellomatic: still working?").size(), 1u);
  EXPECT_EQ(notices_titled("Pellomatic: still working?")[0].body,
            "No keyboard or mouse for a while. Move the mouse or click to keep tracking.");
  EXPECT_GE(desktop_->shows(), 1);

  // Still no input: no second question.
  pass_with_idle(1'260);
  EXPECT_EQ(notices_titled("Pellomatic: still working?").size(), 1u);
  EXPECT_FALSE(ctx()->auto_paused);

  ctx()->worked_secs = 5'000;
  pass_with_idle(1'320);
  ASSERT_TRUE(settle());
  {
    auto s = ctx();
    EXPECT_TRUE(s->auto_paused);
    EXPECT_FALSE(s->ai_waiting);
    EXPECT_EQ(s->ai_question_at, 0);
    EXPECT_EQ(s->worked_secs, 5'000 - 1'260);
  }
  EXPECT_EQ(bodies("/api/agent/aiwait/trim"), just({{"from", asked_at - 1'200'000}}));
  EXPECT_EQ(bodies("/api/my/track"), just({{"paused", true}}));
}

TEST_F(MonitorTest, AnsweredAiWaitKeepsCountingAndALaterWaitMeasuresItsOwn) {
  ctx()->config.auto_pause = 5;
  set_ai_wait(2);  // shorter than the idle limit: the idle limit applies (300 s)
  pass_with_idle(299);
  EXPECT_EQ(ctx()->ai_question_at, 0);
  pass_with_idle(300);
  EXPECT_NE(ctx()->ai_question_at, 0);
  ASSERT_TRUE(eventually([&] { return !STILL_WORKING_OPEN; }));

  pass_with_idle(0);  // input: back to counting
  EXPECT_EQ(ctx()->ai_question_at, 0);
  EXPECT_EQ(worked(), 3);

  // A wait that jumps straight past the question window (the PC slept) trims from its own
  // start, not from the earlier, answered one.
  pass_with_idle(2'000);
  ASSERT_TRUE(settle());
  EXPECT_TRUE(ctx()->auto_paused);
  EXPECT_EQ(bodies("/api/agent/aiwait/trim"), just({{"from", now() - 2'000'000}}));
}

TEST_F(MonitorTest, StillWorkingTextNamesTheToolAndMinutes) {
  struct Case {
    const char* label;
    double minutes;
    const char* shown;  // the minutes as the text gives them
  };
  const Case cases[] = {
      {"an AI tool", 2.5, "2.5"}, {"ChatGPT", 20, "20"}, {"Claude", 0.25, "0.25"}};
  for (const Case& c : cases) {
    STILL_WORKING_OPEN = true;
    ask_still_working(c.label, c.minutes);
    EXPECT_FALSE(STILL_WORKING_OPEN) << c.label;
    const auto dialog = desktop_->dialog_records().back();
    EXPECT_EQ(dialog.title, "Still working?");
    EXPECT_EQ(dialog.text, still_working_text(c.label, c.shown));
    EXPECT_EQ(dialog.accept_label, "OK");
    EXPECT_EQ(dialog.decline_label, "Close");
  }
}

TEST_F(MonitorTest, PeriodicWorkStartsOnItsPeriods) {
  // Nothing periodic before tracking has started.
  for (int i = 0; i < 20; ++i)
    pass();
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/agent/sync"), 0u);

  {
    auto s = ctx();
    s->session_started = true;
    s->last_tick_at = mono();
    s->last_sync_at = mono();
    s->next_shot_at = MonoTime{};
  }
  for (int i = 0; i < 30; ++i) {
    pass();
    ASSERT_TRUE(settle());
  }
  EXPECT_EQ(server_.count("/api/agent/sync"), 3u);       // at 10, 20 and 30 s
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 2u);  // at 15 and 30 s

  // A due screenshot while a job still runs starts nothing and keeps the plan.
  SHOT_JOB_RUNNING = true;
  ctx()->next_shot_at = mono();
  pass();
  EXPECT_EQ(ctx()->next_shot_at, mono() - 1s);
  // Once free, the job starts and holds the slot for an hour until it plans the next shot.
  SHOT_JOB_RUNNING = false;
  pass();
  EXPECT_TRUE(ctx()->next_shot_at > mono());
  ASSERT_TRUE(settle());
  EXPECT_FALSE(SHOT_JOB_RUNNING);
}

// Setting the system time moves no schedule: a step back does not stop the tick, the sync
// and the screenshot for the length of the step, and a step forward does not bring them on.
TEST_F(MonitorTest, WallClockStepsMoveNoSchedule) {
  {
    auto s = ctx();
    s->session_started = true;
    s->last_tick_at = mono();
    s->last_sync_at = mono();
    s->next_shot_at = mono() + 20s;
  }
  clock_->step_wall(-1h);
  for (int i = 0; i < 15; ++i) {
    pass();
    ASSERT_TRUE(settle());
  }
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u);       // at 10 s
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 1u);  // at 15 s

  clock_->step_wall(2h);
  const MonoTime planned = ctx()->next_shot_at;
  pass();
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u);
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 1u);
  EXPECT_EQ(ctx()->next_shot_at, planned) << "the screenshot came early";
  EXPECT_FALSE(SHOT_JOB_RUNNING);
}

TEST_F(MonitorTest, SignedOutPassesOnlyRefreshTheStatus) {
  {
    auto s = ctx();
    s->token.reset();
    s->session_started = false;
  }
  os_.set_unlocked(false);
  const auto events_before = desktop_->events().size();
  for (int i = 0; i < 5; ++i)
    pass_with_idle(100'000);
  ASSERT_TRUE(settle());
  EXPECT_FALSE(ctx()->locked);
  EXPECT_FALSE(ctx()->auto_paused);
  EXPECT_EQ(worked(), 0);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(desktop_->events().size(), events_before + 5);
}

// The desktop's accessibility (which browsers need before their address can be read) is
// wanted from the start of tracking to its end, pauses included, and not otherwise; nor while
// a browser runs that the switch would burden (Firefox, read without it).
TEST_F(MonitorTest, AccessibilityIsWantedFromStartToStopOfTracking) {
  struct Case {
    const char* what;
    bool signed_in, tracking, paused, auto_paused, locked;
    bool firefox_runs;
    bool wanted;
  };
  const Case cases[] = {
      {"signed in, not started", true, false, false, false, false, false, false},
      {"running", true, true, false, false, false, false, true},
      {"paused by hand", true, false, true, false, false, false, true},
      {"paused for idleness", true, true, false, true, false, false, true},
      {"locked", true, true, false, false, true, false, true},
      {"signed out", false, false, false, false, false, false, false},
      {"running while a Firefox runs", true, true, false, false, false, true, false},
      {"running after it ended", true, true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    {
      auto s = ctx();
      if (c.signed_in) {
        s->token = dev::kDevToken;
      } else {
        s->token.reset();
      }
      s->tracking = c.tracking;
      s->paused = c.paused;
      s->auto_paused = c.auto_paused;
      s->locked = c.locked;
      s->session_started = false;  // no periodic jobs: only the wish is looked at
    }
    os_.set_idle(0);
    {
      std::lock_guard lock(os_.mutex);
      os_.firefox_runs = c.firefox_runs;
    }
    pass();
    std::lock_guard lock(os_.mutex);
    EXPECT_EQ(os_.accessibility_wish, c.wanted) << c.what;
  }
  ASSERT_TRUE(settle());
}

}  // namespace
}  // namespace pm
