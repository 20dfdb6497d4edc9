#include "agent/tracking.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/core_fixture.h"
#include "agent/sync.h"

namespace pm {
namespace {

using dev::Fault;
using test::AgentCoreTest;

class TrackingTest : public AgentCoreTest {
 protected:
  // Lays `changes` over the policy as a saved copy would be (null: the default).
  void set_policy(const Json& changes) { ctx()->config.merge(changes); }
  // Seconds from now to the planned screenshot.
  std::int64_t planned_in() { return secs_until(ctx()->next_shot_at); }
};

TEST_F(TrackingTest, PlannedDelaysStayWithinTheirBounds) {
  struct Case {
    const char* name;
    Json policy;
    std::int64_t low;
    std::int64_t high;
  };
  const Case cases[] = {
      {"default, random", Json::object(), 420, 780},
      {"not random", Json{{"shotRandom", false}}, 600, 600},
      {"60 an hour", Json{{"screenshotInterval", 60}}, 42, 78},
      {"100 clamps to 60", Json{{"screenshotInterval", 100}}, 42, 78},
      {"missing gives 6", Json{{"screenshotInterval", nullptr}}, 420, 780},
      {"0 gives 6", Json{{"screenshotInterval", 0}}, 420, 780},
      {"fraction", Json{{"screenshotInterval", 7}, {"shotRandom", false}}, 514, 514},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_policy(Json{{"screenshotInterval", 6}, {"shotRandom", true}});
    set_policy(c.policy);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 300; ++i) {
      schedule_next_shot(false, 0);
      const auto d = planned_in();
      ASSERT_GE(d, c.low);
      ASSERT_LE(d, c.high);
      seen.insert(d);
    }
    // Random offsets really vary, on both sides of the period.
    if (c.low != c.high) {
      EXPECT_GT(seen.size(), 10u);
      EXPECT_LT(*seen.begin(), (c.low + c.high) / 2);
      EXPECT_GT(*seen.rbegin(), (c.low + c.high) / 2);
    }
  }
}

TEST_F(TrackingTest, FixedDelaysAndTheFiveSecondFloor) {
  schedule_next_shot(true, 2);
  EXPECT_EQ(planned_in(), 5);
  schedule_next_shot(true, -100);
  EXPECT_EQ(planned_in(), 5);
  schedule_next_shot(true, 77);
  EXPECT_EQ(planned_in(), 77);
  // A delay far beyond the time range saturates instead of wrapping into the past.
  schedule_next_shot(true, std::numeric_limits<std::int64_t>::max() / 10);
  EXPECT_EQ(ctx()->next_shot_at, MonoTime::max());
}

TEST_F(TrackingTest, RescheduleBringsTheNextShotForward) {
  // Before tracking has started nothing is planned.
  reschedule_shots();
  EXPECT_EQ(ctx()->next_shot_at, MonoTime{});

  ctx()->session_started = true;
  struct Case {
    int per_hour;
    std::int64_t delay;
  };
  for (const Case c : {Case{6, 45}, Case{60, 10}, Case{20, 30}, Case{1, 45}}) {
    SCOPED_TRACE(c.per_hour);
    set_policy(Json{{"screenshotInterval", c.per_hour}});
    reschedule_shots();
    EXPECT_EQ(planned_in(), c.delay);
  }
}

TEST_F(TrackingTest, FailedScreenshotIsRetriedAfterAQuarterPeriod) {
  // Tracking is off, so no screenshot may be taken: the job fails and plans a retry.
  struct Case {
    int per_hour;
    std::int64_t retry;
  };
  for (const Case c : {Case{6, 60}, Case{60, 20}, Case{30, 30}}) {
    SCOPED_TRACE(c.per_hour);
    set_policy(Json{{"screenshotInterval", c.per_hour}});
    ctx()->session_started = true;
    SHOT_JOB_RUNNING = true;
    screenshot_job();
    EXPECT_FALSE(SHOT_JOB_RUNNING);
    EXPECT_EQ(planned_in(), c.retry);
  }
  // Signed out meanwhile: nothing is planned any more.
  {
    auto s = ctx();
    s->session_started = false;
    s->next_shot_at = MonoTime{};
  }
  SHOT_JOB_RUNNING = true;
  screenshot_job();
  EXPECT_FALSE(SHOT_JOB_RUNNING);
  EXPECT_EQ(ctx()->next_shot_at, MonoTime{});
}

TEST_F(TrackingTest, PauseAndResumeSetTheFlagsAndReportThem) {
  pause_tracking();
  {
    auto s = ctx();
    EXPECT_FALSE(s->tracking);
    EXPECT_TRUE(s->paused);
    EXPECT_FALSE(s->auto_paused);
    EXPECT_EQ(s->state_changed_at, mono());
    EXPECT_TRUE(s->report_paused);
  }
  ASSERT_TRUE(settle());
  ASSERT_EQ(bodies("/api/my/track"), just({{"paused", true}}));
  EXPECT_EQ(server_.requests("/api/my/track")[0].header("Authorization"),
            std::string("Bearer ") + dev::kDevToken);

  // Pausing again restamps the change and reports again.
  clock_->advance(std::chrono::seconds(3));
  pause_tracking();
  EXPECT_EQ(ctx()->state_changed_at, mono());
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/my/track"), 2u);

  ctx()->auto_paused = true;
  ctx()->locked = true;
  resume_tracking();
  {
    auto s = ctx();
    EXPECT_TRUE(s->tracking);
    EXPECT_FALSE(s->paused);
    EXPECT_FALSE(s->auto_paused);
    EXPECT_TRUE(s->locked);  // the lock clears only when the PC is unlocked
    EXPECT_TRUE(s->session_started);
    EXPECT_FALSE(s->report_paused);
  }
  ASSERT_TRUE(settle());
  EXPECT_EQ(bodies("/api/my/track").back(), Json({{"paused", false}}));
  EXPECT_FALSE(ctx()->pause_report_pending);
  // Starting tracking ran the first sync.
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u);
}

TEST_F(TrackingTest, ResumeWhileSignedOutIsIgnored) {
  ctx()->token.reset();
  resume_tracking();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(ctx()->tracking);
  EXPECT_FALSE(ctx()->session_started);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TrackingTest, StartTrackingRunsOncePerSignIn) {
  start_tracking();
  ASSERT_TRUE(settle());
  const auto first_tick = ctx()->last_tick_at;
  EXPECT_EQ(first_tick, mono());
  EXPECT_EQ(ctx()->last_sync_at, mono());
  EXPECT_GT(ctx()->next_shot_at, mono());
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u);

  clock_->advance(std::chrono::seconds(30));
  start_tracking();
  ASSERT_TRUE(settle());
  EXPECT_EQ(ctx()->last_tick_at, first_tick);
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u);
}

TEST_F(TrackingTest, OnlyTheLatestReportClearsTheDebt) {
  // A failing report leaves the debt.
  server_.set_fault("POST", "/api/my/track", Fault{.status = 500, .times = 1});
  send_pause_report(true);
  EXPECT_TRUE(ctx()->pause_report_pending);
  EXPECT_FALSE(ctx()->online.has_value());  // an HTTP answer is no sign of being offline

  // The user resumed meanwhile; the older pause report getting through later settles nothing.
  ctx()->report_paused = false;
  send_pause_report(true);
  EXPECT_TRUE(ctx()->pause_report_pending);
  EXPECT_EQ(ctx()->online, true);

  // The report of the latest value does.
  send_pause_report(false);
  EXPECT_FALSE(ctx()->pause_report_pending);

  // No HTTP answer at all: owed, and offline.
  unreachable();
  send_pause_report(false);
  EXPECT_TRUE(ctx()->pause_report_pending);
  EXPECT_EQ(ctx()->online, false);
}

}  // namespace
}  // namespace pm
