/*
 * Tests refresh_status, which builds the "status" event payload from the shared agent state and
 * prefs, paints the tray with the mode and raises a timer notice when the mode changes. The
 * fixture installs a fake clock, loads local state into a temporary directory and hands a
 * recording desktop to APP, so each refresh leaves an event, a paint and possibly a notice to
 * inspect. running() and paused() put the shared state into those shapes before a refresh. Notices
 * depend on last_mode and timer_started, which carry over from one refresh to the next. The last
 * suite checks mode() and break_active() directly on a bare AgentState.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/app_context.h"
#include "agent/policy.h"
#include "agent/recorder_state.h"
#include "agent/status.h"
#include "base/clock.h"
#include "lib/setup.h"
#include "os/probes.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

using test::RecordingDesktop;
using test::TempDir;

class StatusTest : public ::testing::Test {
 protected:
  // APP takes ownership of the recording desktop, so desktop_ stays a borrowed pointer that the
  // fixture only reads from.
  void SetUp() override {
    set_app_clock(clock_);
    load_local_state(dir_.path());
    APP.set(std::unique_ptr<Desktop>(desktop_));
  }

  // The payload of the latest "status" event.
  Json last_status() {
    // Scans from the newest event back, so the most recent refresh wins; a payload that fails to
    // parse gives null, as does a log with no status event.
    auto events = desktop_->events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->name == "status") return parse_json(it->payload).value_or(Json());
    }
    return Json();
  }
  Json refresh() {
    refresh_status();
    return last_status();
  }
  // A token is set too, since mode() reports "off" without one even with tracking on, and each
  // pause flag is cleared because a lock or an auto-pause left set would make the mode "paused".
  void running() {
    auto s = ctx();
    s->token = "tok";
    s->tracking = true;
    s->paused = s->auto_paused = s->locked = false;
  }
  // Leaves the token untouched, so whether this state counts as signed in is up to the caller.
  void paused() {
    auto s = ctx();
    s->tracking = false;
    s->paused = true;
  }
  std::vector<RecordingDesktop::Notice> notices() { return desktop_->notices(); }
  MonoTime now() { return mono_now(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  TempDir dir_;
  RecordingDesktop* desktop_ = new RecordingDesktop();
};

// The expected keys are in alphabetical order, so the check fails on any added, missing or renamed
// key and also needs the payload's keys to come out sorted.
TEST_F(StatusTest, PayloadHasEveryKeyWithItsStartValue) {
  const Json p = refresh();
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items())
    keys.push_back(k);
  const std::vector<std::string> expected{"aiWaitMin",
                                          "aiWaiting",
                                          "appTracking",
                                          "autoPauseMin",
                                          "autoPaused",
                                          "avatar",
                                          "breaks",
                                          "color",
                                          "company",
                                          "detectOk",
                                          "detected",
                                          "lastShot",
                                          "lastSkip",
                                          "maint",
                                          "monitors",
                                          "name",
                                          "nextShotIn",
                                          "online",
                                          "paused",
                                          "queued",
                                          "ready",
                                          "rec",
                                          "running",
                                          "shotMins",
                                          "shots",
                                          "site",
                                          "skips",
                                          "update",
                                          "windowNeedsExtension",
                                          "worked"};
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(p["rec"].is_null());  // no recorder state yet
  EXPECT_EQ(p["online"], true);
  EXPECT_TRUE(p["detectOk"].is_null());
  EXPECT_TRUE(p["nextShotIn"].is_null());
  EXPECT_EQ(p["windowNeedsExtension"], false);
  EXPECT_EQ(p["worked"], "00h 00m");
  EXPECT_EQ(p["monitors"], "main");
  EXPECT_EQ(p["shotMins"], 10);
  EXPECT_EQ(p["autoPauseMin"], 5);
  EXPECT_EQ(p["aiWaitMin"], 20);
  EXPECT_EQ(p["appTracking"], true);
  // A fresh state that is not tracking still reads as paused in the payload, while the tray paint
  // below shows "off".
  EXPECT_EQ(p["ready"], true);
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["paused"], true);
  // An em dash fills the text fields while there is no shot or detection yet.
  EXPECT_EQ(p["lastShot"], "\u2014");
  EXPECT_EQ(p["detected"], "\u2014");
  EXPECT_EQ(p["queued"], 0);
  // The tray is painted before the event.
  ASSERT_FALSE(desktop_->paints().empty());
  EXPECT_EQ(desktop_->paints().front().status, "off");
}

TEST_F(StatusTest, WorkedTimeAndScreenshotMinutes) {
  // Seconds are dropped, not rounded: 3,599 s is 59 min 59 s and shows "00h 59m"; a negative count
  // shows zero, and hours grow past two digits, so 1,080,000 s shows "300h 00m".
  const std::pair<std::int64_t, const char*> worked[] = {
      {-50, "00h 00m"},    {300, "00h 05m"},   {36'000, "10h 00m"},
      {45'000, "12h 30m"}, {3'599, "00h 59m"}, {360'000 * 3, "300h 00m"}};
  for (const auto& [secs, text] : worked) {
    ctx()->worked_secs = secs;
    EXPECT_EQ(refresh()["worked"], text) << secs;
  }

  // The pairs fit 60 divided by the interval, rounded: 7 gives 8.57 and so 9, and 200 gives 0.3
  // but no less than 1; 0, null and the text "6" give the same 10 as 6, while -4 gives the same 60
  // as 1.
  const std::pair<Json, int> intervals[] = {{6, 10},  {7, 9},  {0, 10},   {Json(), 10},
                                            {200, 1}, {1, 60}, {"6", 10}, {-4, 60}};
  for (const auto& [interval, mins] : intervals) {
    // merge replaces only screenshotInterval, so each case starts from its own value and not from
    // the previous case's.
    ctx()->config.merge(Json{{"screenshotInterval", interval}});
    EXPECT_EQ(refresh()["shotMins"], mins) << interval;
  }
}

TEST_F(StatusTest, FlagsAndTimesOfThePayload) {
  {
    auto s = ctx();
    // 12.9 s ahead is reported as 12, so nextShotIn counts whole seconds and drops the fraction.
    s->next_shot_at = now() + 12'900ms;
    s->online = false;
    s->detect_ok = false;
    s->config.app_tracking = false;
    // A fractional auto-pause passes through as 2.5, not rounded.
    s->config.auto_pause = 2.5;
  }
  {
    auto p = prefs();
    (*p)["primaryOnly"] = false;
  }
  Json p = refresh();
  EXPECT_EQ(p["nextShotIn"], 12);
  EXPECT_EQ(p["online"], false);
  EXPECT_EQ(p["detectOk"], false);
  EXPECT_EQ(p["appTracking"], false);
  EXPECT_EQ(p["autoPauseMin"], 2.5);
  EXPECT_EQ(p["monitors"], "all");

  // The desktop shows the window in front only once the person turns the extension on.
  os::probes().window_needs_extension = [] { return true; };
  EXPECT_EQ(refresh()["windowNeedsExtension"], true);
  os::probes().window_needs_extension = [] { return false; };
  EXPECT_EQ(refresh()["windowNeedsExtension"], false);

  {
    auto s = ctx();
    // A shot time already in the past reports 0, not a negative count.
    s->next_shot_at = now() - 5'000ms;
    s->online = true;
  }
  p = refresh();
  EXPECT_EQ(p["nextShotIn"], 0);
  EXPECT_EQ(p["online"], true);

  running();
  p = refresh();
  EXPECT_EQ(p["running"], true);
  EXPECT_EQ(p["paused"], false);
  EXPECT_EQ(p["ready"], false);
  // A lock on a running timer turns running off.
  ctx()->locked = true;
  p = refresh();
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["paused"], false);  // a lock alone does not count as paused
}

TEST_F(StatusTest, RecorderStateAndItsErrorWindow) {
  // These settings supply "on", "mode" and "quality" of the rec object; the other keys come from
  // the recorder state set below.
  apply_recorder_settings(Json{{"on", true}, {"mode", "clips"}, {"quality", "720"}});
  {
    auto rec = recorder_state();
    (*rec)->rec_state = RecState::private_app;
    (*rec)->watched = true;
    (*rec)->live_running = true;
    (*rec)->viewers = Json::array({"Dana"});
    (*rec)->last_error = "Capture failed";
    (*rec)->last_error_at = now() - 599'999ms;
  }
  Json rec = refresh()["rec"];
  EXPECT_EQ(rec, (Json{{"on", true},
                       {"recording", false},
                       {"paused", true},
                       {"queued", 0},
                       {"mode", "clips"},
                       {"quality", "720"},
                       {"error", "Capture failed"},
                       {"live", true},
                       {"viewers", {"Dana"}}}));

  clock_->advance(std::chrono::milliseconds(1));  // now 600,000 ms old
  {
    auto rec_lock = recorder_state();
    (*rec_lock)->live_running = false;
  }
  rec = refresh()["rec"];
  // At 600,000 ms the error is dropped and reported as an empty text, not null.
  EXPECT_EQ(rec["error"], "");
  EXPECT_EQ(rec["live"], false);

  // The text "yes" does not count as on, and the new settings replace the old ones, so mode and
  // quality from the first call are gone.
  apply_recorder_settings(Json{{"on", "yes"}});
  rec = refresh()["rec"];
  EXPECT_EQ(rec["on"], false);
  EXPECT_TRUE(rec["mode"].is_null());
  EXPECT_TRUE(rec["quality"].is_null());
}

TEST_F(StatusTest, FirstRefreshWhileRunningNoticesTheStart) {
  running();
  refresh_status();
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Timer started");
  // With no company name and the default interval the body falls back to "your company" and 10
  // min.
  EXPECT_EQ(notices()[0].body, "Tracking for your company. Screenshots every 10 min.");
  // A second refresh in the same mode adds no notice.
  refresh_status();
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(StatusTest, NoticesFollowTheChangesOfMode) {
  refresh_status();  // signed out: no notice at the first refresh
  paused();
  ctx()->token = "tok";
  refresh_status();  // off -> paused
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Timer paused");
  EXPECT_EQ(notices()[0].body, "Nothing is being recorded. Open Pellomatic to resume.");

  running();
  ctx()->company = "Acme";
  // An interval of 7 reads as 9 minutes, the same rounding as shotMins.
  ctx()->config.screenshot_interval = 7;
  refresh_status();  // from paused, but no timer yet: started
  EXPECT_EQ(notices().back().title, "Timer started");
  EXPECT_EQ(notices().back().body, "Tracking for Acme. Screenshots every 9 min.");

  // This pause is the third notice; the worked time is set after it so only the resume notice
  // shows it.
  paused();
  refresh_status();
  ctx()->worked_secs = 300;
  running();
  refresh_status();
  EXPECT_EQ(notices().back().title, "Timer resumed");
  // The notice writes hours without a leading zero, "0h 05m", unlike the payload's "00h 05m".
  EXPECT_EQ(notices().back().body, "Welcome back. Today so far: 0h 05m.");

  // Dropping the token turns the mode off and clears timer_started, so the next run below is
  // noticed as a start, not a resume.
  ctx()->token.reset();
  refresh_status();
  EXPECT_EQ(notices().back().title, "Timer stopped");
  EXPECT_EQ(notices().back().body, "You are signed out \u2014 nothing is being tracked.");
  EXPECT_FALSE(ctx()->timer_started);

  running();
  refresh_status();
  EXPECT_EQ(notices().back().title, "Timer started");

  {
    // Stopping while still signed in gives the other stopped body with the day's total: 27,000 s
    // is 7 h 30 min.
    auto s = ctx();
    s->tracking = false;
    s->worked_secs = 27'000;
  }
  refresh_status();
  EXPECT_EQ(notices().back().title, "Timer stopped");
  EXPECT_EQ(notices().back().body, "Good work today. 7h 30m tracked.");
  // The seven are: paused, started, paused, resumed, stopped, started, stopped.
  EXPECT_EQ(notices().size(), 7u);
}

TEST_F(StatusTest, PausedNoticePrefixes) {
  struct Case {
    bool locked;
    bool auto_paused;
    Json auto_pause;
    const char* source;
    const char* prefix;
  };
  // A lock wins over an auto-pause, the auto-pause minutes print as given, the dashboard is named
  // only for a hand pause, and a source of "user" adds no prefix.
  const Case cases[] = {
      {true, true, 5, "dashboard", "Your PC is locked. "},
      {false, true, 5, "", "No activity for 5 minutes. "},
      {false, true, 2.5, "dashboard", "No activity for 2.5 minutes. "},
      {false, false, 5, "dashboard", "Paused from the Pellomatic dashboard. "},
      {false, false, 5, "user", ""},
  };
  for (const auto& c : cases) {
    // Each case first returns to running and refreshes, so the next refresh is a change from
    // running to paused.
    running();
    refresh_status();
    {
      auto s = ctx();
      s->locked = c.locked;
      s->auto_paused = c.auto_paused;
      // The hand-pause flag is set only when neither the lock nor the auto-pause is, so each case
      // has a single cause.
      s->paused = !c.locked && !c.auto_paused;
      s->config.merge(Json{{"autoPause", c.auto_pause}});
      s->change_source = c.source;
    }
    refresh_status();
    EXPECT_EQ(notices().back().title, "Timer paused");
    EXPECT_EQ(notices().back().body,
              std::string(c.prefix) + "Nothing is being recorded. Open Pellomatic to resume.");
    // change_source is cleared once the notice has used it.
    EXPECT_EQ(ctx()->change_source, "");
  }
}

TEST_F(StatusTest, SwitchedOffNoticesStillTrackTheMode) {
  {
    auto p = prefs();
    (*p)["timerNotif"] = false;
  }
  running();
  refresh_status();
  // With timerNotif off no notice is shown, yet timer_started and last_mode still move on.
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(ctx()->timer_started);
  EXPECT_EQ(ctx()->last_mode, "running");
  {
    auto p = prefs();
    (*p)["timerNotif"] = true;
  }
  // Turning notices back on in the same mode gives no late "started" notice, since last_mode
  // already reads running.
  refresh_status();
  EXPECT_TRUE(notices().empty());
  paused();
  refresh_status();
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Timer paused");
}

// Runs without the fixture on a bare AgentState, so only the rules of mode() and break_active()
// are checked.
TEST(StatusMode, ModeAndBreaks) {
  AgentState s;
  EXPECT_EQ(mode(s), "off");
  s.tracking = true;
  EXPECT_EQ(mode(s), "off");  // signed out
  s.token = "t";
  EXPECT_EQ(mode(s), "running");
  s.locked = true;
  EXPECT_EQ(mode(s), "paused");
  s.locked = s.tracking = false;
  EXPECT_EQ(mode(s), "off");

  // A break is active when "active" is present and neither null nor false, so 0 and an object both
  // count.
  const std::pair<Json, bool> breaks[] = {{Json(), false},
                                          {Json::object(), false},
                                          {Json{{"active", nullptr}}, false},
                                          {Json{{"active", false}}, false},
                                          {Json{{"active", 0}}, true},
                                          {Json{{"active", {{"type", "tea"}}}}, true}};
  for (const auto& [b, active] : breaks) {
    s.breaks = b;
    EXPECT_EQ(break_active(s), active) << b;
  }
}

}  // namespace
}  // namespace pm
