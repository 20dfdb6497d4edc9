// The agent core as it runs: the activity monitor thread with the ticks, syncs and flushes it
// starts, against the development server, on the fake clock. Everything is checked in what
// the server received.

#include <gtest/gtest.h>

#include <thread>

#include "agent/activity.h"
#include "agent/core_fixture.h"
#include "agent/offline_queue.h"
#include "agent/tracking.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::AgentCoreTest;

class AgentCoreRun : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    server_state([](Json& s) {
      s["config"]["personalRestricted"] = Json::array();
      s["config"]["aiWait"] = nullptr;
    });
    os_.set_window("main.cpp - Code", "/usr/share/code/code");
    os_.set_idle(2);
    ctx()->online = true;
    // The monitor is the one long-lived worker; it runs until the process ends and sleeps on
    // the fake clock once a test stops driving it.
    std::thread([] { activity_monitor_loop(); }).detach();
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s));
  }

  // One second of the agent's life: the monitor's pass and every job it started.
  void second() {
    const auto passes = MONITOR_PASSES.load();
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return MONITOR_PASSES.load() > passes; }));
    ASSERT_TRUE(settle());
  }
  void run_seconds(int n) {
    for (int i = 0; i < n; ++i) {
      second();
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(AgentCoreRun, TracksQueuesWhileTheServerIsDownAndCatchesUp) {
  resume_tracking();
  ASSERT_TRUE(settle());
  ASSERT_EQ(bodies("/api/my/track"), just({{"paused", false}}));
  // The start: one heartbeat and one sync at once.
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 1u);
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u);

  run_seconds(60);
  // Then a heartbeat every 15 s and a sync every 10 s.
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 1u + 4u);
  EXPECT_EQ(server_.count("/api/agent/sync"), 1u + 6u);
  for (const auto& hb : bodies("/api/agent/heartbeat")) {
    EXPECT_EQ(hb["app"], "code");
    EXPECT_EQ(hb["act"], 94);
    EXPECT_EQ(hb["interval"], 15);
    EXPECT_FALSE(hb.contains("at"));  // sent live
  }
  EXPECT_EQ(ctx()->worked_secs, 60);
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + dev::kDevToken) << r.path;
  }

  // The server goes away for a minute: heartbeats wait on disk, the agent shows offline.
  const auto port = server_.port();
  server_.stop();
  const std::int64_t down_from = now();
  run_seconds(60);
  EXPECT_EQ(ctx()->online, false);
  EXPECT_EQ(offline_queue()->size(), 4u);
  EXPECT_EQ(stored_heartbeats().size(), 4u);
  EXPECT_EQ(ctx()->worked_secs, 120);  // the timer runs on while offline

  // Back on the same address: the next sync finds the backlog and flushes it, oldest first,
  // each with the time it was sampled; new heartbeats go live again afterwards.
  const auto live_before = server_.count("/api/agent/heartbeat");
  ASSERT_EQ(server_.start("127.0.0.1", port), port);
  run_seconds(30);
  EXPECT_EQ(ctx()->online, true);
  EXPECT_TRUE(offline_queue()->empty());
  EXPECT_EQ(test::read_text(heartbeat_queue_path()), "[]");
  EXPECT_TRUE(stored_heartbeats().empty());
  const auto all = bodies("/api/agent/heartbeat");
  ASSERT_GE(all.size(), live_before + 4);
  std::int64_t last_at = down_from;
  for (std::size_t i = live_before; i < live_before + 4; ++i) {
    ASSERT_TRUE(all[i].contains("at")) << all[i];
    const auto at = all[i]["at"].get<std::int64_t>();
    EXPECT_GT(at, last_at);
    EXPECT_LE(at, down_from + 60'000);
    last_at = at;
  }
  EXPECT_FALSE(all.back().contains("at"));
  const auto status = parse_json(desktop_->events().back().payload).value_or(Json());
  EXPECT_EQ(status["queued"], 0);
  EXPECT_EQ(status["online"], true);
}

TEST_F(AgentCoreRun, DashboardPauseStopsTheHeartbeats) {
  resume_tracking();
  ASSERT_TRUE(settle());
  run_seconds(10);
  server_state([](Json& s) { s["tracking"]["paused"] = true; });
  run_seconds(10);
  EXPECT_FALSE(ctx()->tracking);
  EXPECT_TRUE(ctx()->paused);
  const auto beats = server_.count("/api/agent/heartbeat");
  const auto worked = ctx()->worked_secs;
  run_seconds(40);
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), beats);
  EXPECT_EQ(ctx()->worked_secs, worked);
  EXPECT_EQ(notices_titled("Timer paused").size(), 1u);
}

}  // namespace
}  // namespace pm
