// The live view against the development server: the watcher's passes are run one by one, the
// frame thread runs on the fake clock, captures are real (the harness's screen).

#include "recorder/live.h"

#include <cstdlib>

#include <turbojpeg.h>

#include "agent/core_fixture.h"
#include "agent/recorder_state.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

class Live : public test::AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    set_running();
    ctx()->config.restricted_apps = Json::array({"secretapp"});
    apply_recorder_settings(Json{{"on", false}, {"live", true}});
  }

  void TearDown() override {
    stop_frames();
    AgentCoreTest::TearDown();
  }

  // Ends a frame thread: clears its flag and, each time it sleeps, moves time on to its next
  // look at the flag, until it has gone (it counts among the agent's jobs).
  void stop_frames() {
    {
      auto rec = recorder_state();
      if (rec->has_value()) (*rec)->live_running = false;
    }
    for (int i = 0; i < 20 && JOBS_RUNNING.load() > 0; ++i) {
      eventually([&] { return JOBS_RUNNING.load() == 0 || clock_->sleepers() > 0; });
      clock_->advance(600ms);
    }
  }

  RecorderState rec() {
    auto r = recorder_state();
    return **r;
  }

  void server_live(const Json& fields) {
    server_state([&](Json& st) {
      for (const auto& [k, v] : fields.items())
        st["live"][k] = v;
    });
  }

  std::vector<Json> frames() {
    Json copy;
    server_state([&](Json& st) { copy = st["live"]["frames"]; });
    return copy.get<std::vector<Json>>();
  }

  std::vector<std::string> words() {
    std::vector<std::string> out;
    for (const auto& f : frames())
      out.push_back(f["state"].get<std::string>());
    return out;
  }

  std::size_t status_events() {
    std::size_t n = 0;
    for (const auto& e : desktop_->events())
      n += e.name == "status";
    return n;
  }

  // Width and height of a JPEG frame kept by the server.
  static std::pair<int, int> frame_size(const Json& frame) {
    const auto& bytes = frame["image"].get_binary();
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, sub = 0, cs = 0;
    tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hh, &sub, &cs);
    tjDestroy(h);
    return {w, hh};
  }
};

TEST_F(Live, StateWordInsteadOfAPicture) {
  struct Case {
    const char* name;
    std::function<void(AgentState&)> edit;
    std::int64_t ended_ago_ms;  // 0: no capture failure
    const char* word;
  };
  const Case cases[] = {
      {"locked and on a break",
       [](AgentState& s) {
         s.locked = true;
         s.breaks = Json{{"active", {{"type", "lunch"}}}};
       },
       0, "locked"},
      {"break",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}};
       },
       0, "break"},
      {"not tracking", [](AgentState& s) { s.tracking = false; }, 0, "paused"},
      {"paused", [](AgentState& s) { s.paused = true; }, 0, "paused"},
      {"auto-paused", [](AgentState& s) { s.auto_paused = true; }, 0, "paused"},
      {"private app", [](AgentState&) {}, 0, "private"},
      {"capture failed 59.999 s ago", [](AgentState&) {}, 59'999, "paused"},
      {"locked a moment ago", [](AgentState&) {}, 0, "locked"},
  };
  server_live(Json{{"watch", true}, {"viewers", Json::array({"Ann"})}});
  std::size_t n = 0;
  for (const Case& c : cases) {
    {
      auto s = ctx();
      s->tracking = true;
      s->paused = s->auto_paused = s->locked = false;
      s->breaks = Json();
      c.edit(*s);
    }
    // The lock probe already sees the lock the monitor has not yet taken into the state.
    os_.set_unlocked(std::string(c.name) != "locked a moment ago");
    if (std::string(c.name) == "private app") {
      os_.set_window("Vault", "/usr/bin/secretapp");
    } else {
      os_.set_window("Editor", "/usr/bin/editor");
    }
    {
      auto r = recorder_state();
      (*r)->live_ended_at =
          c.ended_ago_ms > 0 ? mono() - std::chrono::milliseconds(c.ended_ago_ms) : MonoTime{};
      (*r)->live_running = true;  // a running frame thread is told to stop
    }
    live_watch_pass();
    ++n;
    ASSERT_EQ(frames().size(), n) << c.name;
    const Json last = frames().back();
    EXPECT_EQ(last["state"], c.word) << c.name;
    EXPECT_EQ(last["size"], 0) << c.name;
    EXPECT_EQ(last["contentType"], "") << c.name;
    EXPECT_TRUE(rec().watched) << c.name;
    EXPECT_FALSE(rec().live_running) << c.name;
    EXPECT_EQ(rec().viewers, Json::array({"Ann"}));
    clock_->advance(3001ms);  // past the window probe's cache
  }
}

TEST_F(Live, WatchingBeginsAndEndsWithAStatusRefresh) {
  server_live(Json{{"watch", true}});
  ctx()->locked = true;  // frames would not start; the word goes out
  const std::size_t before = status_events();
  live_watch_pass();
  EXPECT_TRUE(rec().watched);
  EXPECT_GT(status_events(), before) << "watching has begun";
  const std::size_t during = status_events();
  live_watch_pass();
  EXPECT_EQ(status_events(), during) << "no change, no refresh";
  // An answer without "watch" counts as not watched.
  server_state([](Json& st) { st["live"].erase("watch"); });
  live_watch_pass();
  EXPECT_FALSE(rec().watched);
  EXPECT_GT(status_events(), during);
  EXPECT_EQ(words(), (std::vector<std::string>{"locked", "locked"}));
}

TEST_F(Live, DisabledOrSignedOutClearsTheWatchingWithoutAsking) {
  for (int signed_out = 0; signed_out < 2; ++signed_out) {
    {
      auto r = recorder_state();
      (*r)->watched = true;
      (*r)->live_running = true;
      (*r)->live_enabled = signed_out == 1;
    }
    if (signed_out) ctx()->token.reset();
    const std::size_t before = status_events();
    live_watch_pass();
    EXPECT_FALSE(rec().watched);
    EXPECT_FALSE(rec().live_running);
    EXPECT_GT(status_events(), before) << "the live chip goes";
  }
  EXPECT_EQ(server_.count("/api/agent/live"), 0u);
  EXPECT_TRUE(frames().empty());
  // "live": false in new settings while frames run also ends them.
  {
    auto r = recorder_state();
    (*r)->watched = true;
    (*r)->live_running = true;
  }
  apply_recorder_settings(Json{{"on", false}, {"live", false}});
  EXPECT_FALSE(rec().watched);
  EXPECT_FALSE(rec().live_running);
}

TEST_F(Live, FailedAnswerKeepsTheLastState) {
  server_live(Json{{"watch", true}, {"quality", "480"}});
  ctx()->locked = true;
  live_watch_pass();
  ASSERT_TRUE(rec().watched);
  EXPECT_EQ(rec().live_quality, "480");
  server_.set_fault("GET", "/api/agent/live", dev::Fault{500, "{}"});
  server_live(Json{{"watch", false}});
  live_watch_pass();
  EXPECT_TRUE(rec().watched);
  unreachable();
  live_watch_pass();
  EXPECT_TRUE(rec().watched);
}

TEST_F(Live, FramesFlowAtMostTwiceASecondAtTheQualitySize) {
  PM_NEEDS(test::has_display(), "a display");
  server_live(Json{{"watch", true}, {"viewers", Json::array({"Ann"})}, {"quality", "480"}});
  live_watch_pass();
  ASSERT_TRUE(rec().live_running);
  ASSERT_TRUE(eventually([&] { return frames().size() >= 1; }));
  // Time stands still: once the thread sleeps after its first frame, no second one comes
  // until the half second has passed.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  EXPECT_EQ(frames().size(), 1u);
  clock_->run_for(2000ms, 100ms, 1);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  const auto all = frames();
  EXPECT_GE(all.size(), 4u);
  EXPECT_LE(all.size(), 5u);
  for (const auto& f : all) {
    EXPECT_EQ(f["state"], "live");
    EXPECT_EQ(f["contentType"], "image/jpeg");
    EXPECT_EQ(frame_size(f), std::make_pair(853, 480));
  }
  EXPECT_EQ(server_.requests("/api/agent/live/frame")[0].header("Authorization"),
            std::string("Bearer ") + dev::kDevToken);
  // A second pass while the frames run starts no second thread.
  live_watch_pass();
  clock_->run_for(1000ms, 100ms, 1);
  EXPECT_LE(frames().size(), all.size() + 2);
}

// A frame due while the screen is locked is not taken; the watcher tells the viewers
// "locked" at its next pass, before the monitor has taken the lock into the state.
TEST_F(Live, NoFrameOfALockedScreen) {
  PM_NEEDS(test::has_display(), "a display");
  server_live(Json{{"watch", true}, {"viewers", Json::array({"Ann"})}, {"quality", "480"}});
  live_watch_pass();
  ASSERT_TRUE(eventually([&] { return frames().size() >= 1; }));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  os_.set_unlocked(false);
  const std::size_t before = frames().size();
  clock_->run_for(2000ms, 100ms, 1);
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  EXPECT_EQ(frames().size(), before);
  live_watch_pass();
  EXPECT_EQ(words().back(), "locked");
  EXPECT_FALSE(rec().live_running);
}

// The system time set while a frame is on its way: a step ahead does not send the next frame
// before its half second, and a step back does not keep the thread asleep, and so running
// after its watching has ended, for the length of the step.
TEST_F(Live, WallClockStepsKeepTheHalfSecondPace) {
  PM_NEEDS(test::has_display(), "a display");
  const std::string path = "/api/agent/live/frame";
  // Each frame is held a second at the server, and the wall clock is set meanwhile.
  server_.set_fault("POST", path, dev::Fault{.delay = 1s});
  server_live(Json{{"watch", true}});
  live_watch_pass();
  ASSERT_TRUE(server_.wait_for(path, 1, 5s));
  clock_->step_wall(1h);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  EXPECT_EQ(server_.count(path), 1u) << "the next frame went out early";

  clock_->advance(500ms);
  ASSERT_TRUE(server_.wait_for(path, 2, 5s));
  clock_->step_wall(-1h - 8s);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  {
    auto r = recorder_state();
    (*r)->live_running = false;  // the watching ends
  }
  clock_->advance(500ms);
  EXPECT_TRUE(settle(5s)) << "the thread sleeps on";
  EXPECT_EQ(server_.count(path), 2u);
}

TEST_F(Live, QualityOf720GivesTheLargeFrames) {
  PM_NEEDS(test::has_display(), "a display");
  server_live(Json{{"watch", true}, {"quality", "720"}});
  live_watch_pass();
  ASSERT_TRUE(eventually([&] { return frames().size() >= 1; }));
  EXPECT_EQ(frame_size(frames()[0]), std::make_pair(1280, 720));
}

TEST_F(Live, ConflictOrWatchFalseStopsTheFrames) {
  PM_NEEDS(test::has_display(), "a display");
  server_live(Json{{"watch", true}});
  server_.set_fault("POST", "/api/agent/live/frame", dev::Fault{409, "{}", "application/json"});
  live_watch_pass();
  ASSERT_TRUE(eventually([&] { return !rec().live_running; }));
  EXPECT_FALSE(rec().watched);
  EXPECT_EQ(server_.count("/api/agent/live/frame"), 1u);
  // The server still says someone watches: the next pass starts the frames again.
  server_.clear_faults();
  live_watch_pass();
  EXPECT_TRUE(rec().live_running);
  // (The refused frame never reached the handler that keeps frames.)
  ASSERT_TRUE(eventually([&] { return frames().size() >= 1; }));
  // The watching ends: the next frame's answer says so and the frames stop at once.
  server_live(Json{{"watch", false}});
  clock_->run_for(600ms, 100ms, 1);
  ASSERT_TRUE(eventually([&] { return !rec().live_running; }));
  EXPECT_FALSE(rec().watched);
}

TEST_F(Live, CaptureFailureRestsSixtySeconds) {
  // A display that does not exist: every capture fails.
  test::ScopedEnv display("DISPLAY", ":9999");
  server_live(Json{{"watch", true}});
  live_watch_pass();
  ASSERT_TRUE(eventually([&] { return !rec().live_running; }));
  const MonoTime ended = rec().live_ended_at;
  EXPECT_EQ(ended, mono());
  EXPECT_TRUE(frames().empty());
  stop_frames();
  clock_->advance(ended + 59s - mono());
  live_watch_pass();
  EXPECT_EQ(words(), std::vector<std::string>{"paused"});
  clock_->advance(1s);
  live_watch_pass();
  EXPECT_TRUE(eventually([&] { return rec().live_ended_at > ended; })) << "tried again";
  EXPECT_EQ(words(), std::vector<std::string>{"paused"});
}

TEST(LiveGrab, PrimaryMonitorScaledIntoTheBox) {
  PM_NEEDS(test::has_display(), "a display");
  const auto small = grab_primary_scaled(854, 480);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 853u);
  EXPECT_EQ(small->height, 480u);
  ASSERT_EQ(small->pixels.size(), std::size_t{853} * 480 * 4);
  for (std::size_t i = 3; i < small->pixels.size(); i += 4) {
    ASSERT_EQ(small->pixels[i], 255) << "opaque at byte " << i;
  }
  const auto large = grab_primary_scaled(1280, 720);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->width, 1280u);
  const auto whole = grab_primary_scaled(4000, 4000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 1920u) << "never enlarged";
  EXPECT_EQ(whole->height, 1080u);
}

}  // namespace
}  // namespace pm
