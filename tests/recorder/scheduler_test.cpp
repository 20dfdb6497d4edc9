#include "recorder/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "base/clock.h"
#include "base/threads.h"
#include "lib/setup.h"
#include "os/probes.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(RecordingRules, NumbersFromSettings) {
  struct Case {
    const char* settings;
    std::uint32_t fps;
    std::int64_t segment, every, len;
  };
  const Case cases[] = {
      {R"({"on": true})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": 0})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": -2})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": 2.5})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": "10"})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": 2.0})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": 1e1})", 3, 300'000, 900'000, 60'000},
      {R"({"fps": 10})", 10, 300'000, 900'000, 60'000},
      {R"({"fps": 100000})", 1000, 300'000, 900'000, 60'000},
      {R"({"segmentMin": 0})", 3, 0, 900'000, 60'000},
      {R"({"segmentMin": 0.5})", 3, 30'000, 900'000, 60'000},
      {R"({"segmentMin": -1})", 3, -60'000, 900'000, 60'000},
      {R"({"segmentMin": "7"})", 3, 300'000, 900'000, 60'000},
      {R"({"segmentMin": 1e300})", 3, INT64_MAX, 900'000, 60'000},
      {R"({"clipEveryMin": 2, "clipLenSec": 10})", 3, 300'000, 300'000, 30'000},
      {R"({"clipEveryMin": 20, "clipLenSec": 90.5})", 3, 300'000, 1'200'000, 90'500},
      {R"({"clipEveryMin": null, "clipLenSec": true})", 3, 300'000, 900'000, 60'000},
  };
  for (const auto& c : cases) {
    const Json s = *parse_json(c.settings);
    EXPECT_EQ(recording_fps(s), c.fps) << c.settings;
    EXPECT_EQ(segment_ms(s), c.segment) << c.settings;
    EXPECT_EQ(clip_every_ms(s), c.every) << c.settings;
    EXPECT_EQ(clip_len_ms(s), c.len) << c.settings;
  }
}

// The scheduler against the real recorder state, agent state and capture thread; time is a
// fake clock, the app in front a scripted probe.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    APP.set(std::make_unique<test::RecordingDesktop>());
    load_local_state(dir_.path());
    os::probes().foreground_window = [this]() -> std::optional<os::WindowInfo> {
      return os::WindowInfo{"", is_private_ ? "/usr/bin/secretapp" : "/usr/bin/editor", 0};
    };
    {
      auto s = ctx();
      s->token = "tok";
      s->tracking = true;
      s->server = "http://127.0.0.1:9";  // nothing answers: finished files stay
      s->config.restricted_apps = Json::array({"secretapp"});
    }
    apply_recorder_settings(Json{{"on", true}});
  }

  void TearDown() override {
    // Let a running capture finish its file before the process ends.
    request_recorder_stop();
    for (int i = 0; i < 100 && rec().rec_state != RecState::idle; ++i)
      step(1s);
    EXPECT_EQ(rec().rec_state, RecState::idle);
    // The upload a finished file starts ends too (nothing answers it here).
    for (int i = 0; i < 10000 && JOBS_RUNNING.load() > 0; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(JOBS_RUNNING.load(), 0);
  }

  RecorderState rec() {
    auto r = recorder_state();
    return **r;
  }

  template <class F>
  void edit(F f) {
    auto r = recorder_state();
    f(**r);
  }

  // Waits (in real time) until a running capture has taken its frame and sleeps again, or has
  // ended.
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      if (rec().rec_state == RecState::idle || clock_->sleepers() >= sleepers_) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  // Moves time on and lets a running capture follow.
  void step(std::chrono::milliseconds d) {
    clock_->advance(d);
    settle();
  }

  // One scheduler pass after the 3 s of the loop.
  void pass() {
    step(3s);
    recording_scheduler_pass();
    settle();
  }

  void set_private(bool on) {
    is_private_ = on;
    auto s = ctx();
    s->fg_cache.reset();
  }

  MonoTime now() { return mono_now(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  test::TempDir dir_;
  std::atomic<bool> is_private_{false};
  std::size_t sleepers_ = 1;  // threads that sleep on the clock while a capture sleeps
};

TEST_F(Scheduler, DefaultsRecordContinuouslyAndCutEveryFiveMinutes) {
  pass();
  RecorderState r = rec();
  EXPECT_EQ(r.rec_state, RecState::recording);
  EXPECT_EQ(r.quality, "480");
  EXPECT_EQ(r.mode, "continuous");
  const MonoTime started = r.segment_started_at;
  EXPECT_EQ(started, now());

  // Up to 300 s nothing is cut; the pass at 300 s asks for a new file.
  step(300'000ms - 6'000ms - (now() - started));
  pass();  // at 297 s
  EXPECT_FALSE(rec().rotate);
  EXPECT_EQ(rec().segment_started_at, started);
  pass();
  EXPECT_TRUE(rec().rotate || rec().segment_started_at > started);
  step(1s);
  EXPECT_FALSE(rec().rotate);
  EXPECT_GT(rec().segment_started_at, started);  // the capture began the next file
  EXPECT_EQ(rec().rec_state, RecState::recording);
}

TEST_F(Scheduler, SegmentOfZeroCutsOnEveryPass) {
  apply_recorder_settings(Json{{"on", true}, {"segmentMin", 0}});
  pass();
  ASSERT_EQ(rec().rec_state, RecState::recording);
  pass();
  EXPECT_TRUE(rec().rotate || rec().segment_started_at == now());
}

// The screen as the lock probe sees it, before the monitor has taken a lock into the state.
std::atomic<bool> SCREEN_LOCKED{false};

TEST_F(Scheduler, StopsWhenNotAtWork) {
  os::probes().input_desktop_available = [] { return !SCREEN_LOCKED.load(); };
  struct Case {
    const char* what;
    void (*apply)(AgentState&);
  };
  const Case cases[] = {
      {"signed out", [](AgentState& s) { s.token.reset(); }},
      {"not tracking", [](AgentState& s) { s.tracking = false; }},
      {"paused", [](AgentState& s) { s.paused = true; }},
      {"auto-paused", [](AgentState& s) { s.auto_paused = true; }},
      {"locked", [](AgentState& s) { s.locked = true; }},
      {"locked a moment ago", [](AgentState&) { SCREEN_LOCKED = true; }},
      {"on a break",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}};
       }},
  };
  for (const auto& c : cases) {
    pass();
    ASSERT_EQ(rec().rec_state, RecState::recording) << c.what;
    AgentState saved;
    {
      auto s = ctx();
      saved = *s;
      c.apply(*s);
    }
    pass();
    EXPECT_EQ(rec().rec_state, RecState::stopping) << c.what;
    for (int i = 0; i < 10 && rec().rec_state != RecState::idle; ++i)
      step(1s);
    EXPECT_EQ(rec().rec_state, RecState::idle) << c.what;
    pass();
    EXPECT_EQ(rec().rec_state, RecState::idle) << c.what << ": nothing starts";
    *ctx() = saved;
    SCREEN_LOCKED = false;
  }
}

TEST_F(Scheduler, SettingsOffStopsAndNothingStarts) {
  pass();
  ASSERT_EQ(rec().rec_state, RecState::recording);
  apply_recorder_settings(Json{{"on", 1}});  // only true counts
  EXPECT_EQ(rec().rec_state, RecState::stopping);
  for (int i = 0; i < 10 && rec().rec_state != RecState::idle; ++i)
    step(1s);
  pass();
  EXPECT_EQ(rec().rec_state, RecState::idle);
}

TEST_F(Scheduler, PrivateAppHoldsOffAndPausesFrames) {
  set_private(true);
  pass();
  EXPECT_EQ(rec().rec_state, RecState::idle) << "no start while a private app is in front";
  set_private(false);
  pass();
  ASSERT_EQ(rec().rec_state, RecState::recording);
  set_private(true);
  pass();
  EXPECT_EQ(rec().rec_state, RecState::private_app);
  set_private(false);
  pass();
  EXPECT_EQ(rec().rec_state, RecState::recording);
}

TEST_F(Scheduler, QualityChangeRestartsWithNewQuality) {
  pass();
  ASSERT_EQ(rec().quality, "480");
  apply_recorder_settings(Json{{"on", true}, {"quality", "720"}});
  pass();
  EXPECT_EQ(rec().rec_state, RecState::stopping);
  for (int i = 0; i < 10 && rec().rec_state != RecState::idle; ++i)
    step(1s);
  ASSERT_EQ(rec().rec_state, RecState::idle);
  pass();
  EXPECT_EQ(rec().rec_state, RecState::recording);
  EXPECT_EQ(rec().quality, "720");
}

TEST_F(Scheduler, RecentErrorLeavesRecorderAloneForAMinute) {
  pass();
  ASSERT_EQ(rec().rec_state, RecState::recording);
  const MonoTime at = now();
  edit([&](RecorderState& r) {
    r.last_error = "company storage is full";
    r.last_error_at = at;
  });
  // Neither stopped nor cut during that minute, even with the settings off.
  apply_recorder_settings(Json{{"on", true}, {"segmentMin", 0}, {"quality", "720"}});
  while (now() + 3'000ms - at < 60'000ms) {
    pass();
    EXPECT_EQ(rec().rec_state, RecState::recording);
    EXPECT_FALSE(rec().rotate);
  }
  pass();
  EXPECT_EQ(rec().rec_state, RecState::stopping) << "quality 720 differs from the running 480";

  // An error with nothing running: no start until the minute is over.
  for (int i = 0; i < 10 && rec().rec_state != RecState::idle; ++i)
    step(1s);
  const MonoTime at2 = now();
  edit([&](RecorderState& r) { r.last_error_at = at2; });
  while (now() + 3'000ms - at2 < 60'000ms) {
    pass();
    EXPECT_EQ(rec().rec_state, RecState::idle);
  }
  pass();
  EXPECT_EQ(rec().rec_state, RecState::recording);
}

TEST_F(Scheduler, ClipWindowsArePlanned) {
  // A private app in front keeps a due clip from starting, so the plan stays visible (a due
  // clip only moves 20 s on).
  set_private(true);
  apply_recorder_settings(
      Json{{"on", true}, {"mode", "clips"}, {"clipEveryMin", 1}, {"clipLenSec", 600}});
  step(3s);
  const MonoTime t = now();
  const auto planned_in = [&](MonoTime from, std::chrono::milliseconds span) {
    const MonoTime at = rec().next_clip_at;
    return (at >= from && at < from + span) || at == t + 20'000ms;
  };
  recording_scheduler_pass();
  // every 5 min, len 10 min: span 1,000 ms, so the clip starts within the window's first second
  EXPECT_TRUE(planned_in(t, 1'000ms)) << testing::PrintToString(rec().next_clip_at);
  EXPECT_EQ(rec().clip_window_ends_at, t + 300'000ms);

  // A window that ended 30 s ago: the next one starts at its end.
  edit([&](RecorderState& s) { s.clip_window_ends_at = t - 30'000ms; });
  recording_scheduler_pass();
  EXPECT_EQ(rec().clip_window_ends_at, t - 30'000ms + 300'000ms);
  EXPECT_EQ(rec().next_clip_at, t + 20'000ms) << "due at once, moved by the private app";
  // One that ended 2 minutes ago (the agent was paused): the next window starts now.
  edit([&](RecorderState& s) { s.clip_window_ends_at = t - 120'000ms; });
  recording_scheduler_pass();
  EXPECT_EQ(rec().clip_window_ends_at, t + 300'000ms);
  EXPECT_TRUE(planned_in(t, 1'000ms));

  // Default lengths: the clip starts somewhere in the first 14 minutes of 15.
  apply_recorder_settings(Json{{"on", true}, {"mode", "clips"}});
  EXPECT_EQ(rec().clip_window_ends_at, MonoTime{}) << "a new window length clears the plan";
  EXPECT_EQ(rec().next_clip_at, MonoTime{});
  recording_scheduler_pass();
  EXPECT_EQ(rec().clip_window_ends_at, t + 900'000ms);
  EXPECT_TRUE(planned_in(t, 840'000ms));
  EXPECT_EQ(rec().rec_state, RecState::idle);
}

TEST_F(Scheduler, ClipRunsItsLengthAndWaitsOutPrivateApps) {
  apply_recorder_settings(Json{{"on", true}, {"mode", "clips"}, {"clipLenSec", 30}});
  step(3s);
  const MonoTime t = now();
  edit([&](RecorderState& r) {
    r.clip_window_ends_at = t + 900'000ms;
    r.next_clip_at = t - 1ms;
  });

  // Due while a private app is in front: 20 s later, again and again.
  set_private(true);
  recording_scheduler_pass();
  EXPECT_EQ(rec().next_clip_at, t + 20'000ms);
  EXPECT_EQ(rec().rec_state, RecState::idle);
  step(21s);
  recording_scheduler_pass();
  EXPECT_EQ(rec().next_clip_at, t + 21'000ms + 20'000ms);

  set_private(false);
  step(20s);
  const MonoTime start = now();
  recording_scheduler_pass();
  ASSERT_EQ(rec().rec_state, RecState::recording);
  EXPECT_EQ(rec().next_clip_at, MonoTime{});
  EXPECT_EQ(rec().clip_ends_at, start + 30'000ms);
  EXPECT_EQ(rec().mode, "clips");

  while (now() + 3'000ms < start + 30'000ms) {
    pass();
    EXPECT_EQ(rec().rec_state, RecState::recording);
  }
  pass();
  EXPECT_EQ(rec().rec_state, RecState::stopping);
  for (int i = 0; i < 10 && rec().rec_state != RecState::idle; ++i)
    step(1s);
  pass();
  EXPECT_EQ(rec().rec_state, RecState::idle) << "one clip per window";
}

TEST_F(Scheduler, LoopPassesEveryThreeSeconds) {
  sleepers_ = 2;  // the loop sleeps beside the capture
  std::thread([] { recording_scheduler_loop(); }).detach();
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 2s));
  clock_->advance(2'999ms);
  EXPECT_EQ(rec().rec_state, RecState::idle);
  clock_->advance(1ms);
  // The pass starts a recording, whose capture then sleeps beside the loop.
  ASSERT_TRUE(clock_->wait_for_sleepers(2, 2s));
  EXPECT_EQ(rec().rec_state, RecState::recording);
  // The loop keeps sleeping on the clock; stopping the capture is left to the tear-down.
  apply_recorder_settings(Json{{"on", false}});
}

}  // namespace
}  // namespace pm
