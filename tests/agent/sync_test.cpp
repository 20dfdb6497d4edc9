/*
 * Tests sync_with_server, which reads the server's tracking state and mirrors pause and resume,
 * tracked time and shot counts into the shared agent state. The same sync also saves worked time,
 * resends an owed pause report, flushes queued work and sets online, maintenance and sign-in from
 * the answer. SetUp calls set_running and puts the last local change a minute back, so mirroring
 * is allowed unless a test moves it closer. The sync helper waits for the work to settle and
 * checks SYNC_RUNNING was cleared; dashboard writes into the server's tracking object that the
 * next sync reads.
 */
#include "agent/sync.h"

#include <gtest/gtest.h>

#include "agent/core_fixture.h"
#include "agent/status.h"
#include "base/time_text.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

using dev::Fault;
using test::AgentCoreTest;

class SyncTest : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    set_running();
    // The last local change lies well in the past unless a test says otherwise.
    ctx()->state_changed_at = mono() - 60'000ms;
  }
  // Writes each given key into the server's "tracking" object, which the next sync reads back.
  void dashboard(const Json& changes) {
    server_state([&](Json& s) {
      for (const auto& [k, v] : changes.items())
        s["tracking"][k] = v;
    });
  }
  // Also checks that SYNC_RUNNING is cleared, since the busy-flag test shows a flag left set makes
  // every later sync do nothing.
  void sync() {
    sync_with_server();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(SYNC_RUNNING);
  }
};

TEST_F(SyncTest, DashboardPauseIsMirroredAndNamedInTheNotice) {
  refresh_status();  // the timer runs: "Timer started"
  dashboard({{"paused", true}});
  // Six seconds since the local change is enough for the mirror; the table below shows three is
  // too soon.
  clock_->advance(std::chrono::seconds(6));
  ctx()->state_changed_at = mono() - 6'000ms;
  sync();
  {
    auto s = ctx();
    EXPECT_FALSE(s->tracking);
    EXPECT_TRUE(s->paused);
  }
  const auto paused = notices_titled("Timer paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].body.rfind("Paused from the Pellomatic dashboard. ", 0), 0u)
      << paused[0].body;
  EXPECT_EQ(ctx()->change_source, "");  // used up by that notice
}

TEST_F(SyncTest, MirrorTable) {
  struct Case {
    const char* name;
    Json reply_paused;  // null: the key is missing
    bool tracking, paused, auto_paused, locked;
    std::int64_t changed_ago_ms;
    bool want_tracking, want_paused, want_auto_paused, restarted;
  };
  const Case cases[] = {
      {"dashboard pauses a running timer", true, true, false, false, false, 6'000, false, true,
       false, false},
      {"too soon after a local change", true, true, false, false, false, 3'000, true, false, false,
       false},
      {"dashboard resumes an auto-pause", false, true, false, true, false, 6'000, true, false,
       false, true},
      {"dashboard starts a timer never started", false, false, false, false, false, 6'000, true,
       false, false, true},
      {"missing paused resumes a hand pause", nullptr, false, true, false, false, 6'000, true,
       false, false, true},
      {"both paused: nothing", true, false, true, false, false, 6'000, false, true, false, false},
      {"both running: nothing", false, true, false, false, false, 6'000, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = ctx();
      s->tracking = c.tracking;
      s->paused = c.paused;
      s->auto_paused = c.auto_paused;
      s->locked = c.locked;
      s->session_started = false;
      s->next_shot_at = MonoTime{};
      // The per-case reset keeps one case's restart, source or owed report from carrying into the
      // next.
      s->state_changed_at = mono() - std::chrono::milliseconds(c.changed_ago_ms);
      s->change_source.clear();
      s->pause_report_pending = false;
    }
    server_state([&](Json& s) {
      // A null in the table removes "paused" from the reply, which the table shows resumes a hand
      // pause.
      if (c.reply_paused.is_null()) {
        s["tracking"].erase("paused");
      } else {
        s["tracking"]["paused"] = c.reply_paused;
      }
    });
    sync();
    auto s = ctx();
    EXPECT_EQ(s->tracking, c.want_tracking);
    EXPECT_EQ(s->paused, c.want_paused);
    EXPECT_EQ(s->auto_paused, c.want_auto_paused);
    // session_started turns true only where the dashboard resumes or starts tracking.
    EXPECT_EQ(s->session_started, c.restarted);
    if (c.restarted) {
      // Tracking restarted and the next screenshot brought forward.
      EXPECT_EQ(secs_until(s->next_shot_at), 45);
    }
  }
}

TEST_F(SyncTest, TrackedTimeAndShotsFollowTheServer) {
  struct Case {
    Json tracked;
    Json shots;
    std::int64_t worked_before;
    std::int64_t worked_after;
    std::int64_t shots_after;
  };
  // A local count within 2 s of the server's is kept: 3,599 stays, while 3,590 moves to 3,600,
  // 3,600.4 to 3,600 and -50 to 0. Shots are taken only as an integer, so 12.0 and null leave 0,
  // and texts are ignored for both.
  const Case cases[] = {
      {3600, 12, 3599, 3599, 12},   // within 2 s: kept
      {3600, 12.0, 3590, 3600, 0},  // a floating-point count is ignored
      {3600.4, nullptr, 3000, 3600, 0}, {-50, nullptr, 10, 0, 0},  // never below 0
      {"3600", "5", 10, 10, 0},                                    // texts are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tracked.dump());
    {
      auto s = ctx();
      s->worked_secs = c.worked_before;
      // shots is reset so an ignored count shows as 0.
      s->shots = 0;
    }
    dashboard({{"paused", false}, {"tracked", c.tracked}, {"shots", c.shots}});
    sync();
    EXPECT_EQ(ctx()->worked_secs, c.worked_after);
    EXPECT_EQ(ctx()->shots, c.shots_after);
  }
}

TEST_F(SyncTest, WorkedTimeIsSavedOnceAMinute) {
  ctx()->worked_secs = 125;
  sync();
  // The first sync saves the worked seconds under "w" with the local date under "d", both in
  // memory and in the prefs file.
  const Json first = (*prefs())["lastWorked"];
  EXPECT_EQ(first["w"], 125);
  EXPECT_EQ(first["d"], local_date_text(now()));
  const auto on_disk = parse_json(*test::read_text(prefs_path()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)["lastWorked"], first);

  ctx()->worked_secs = 185;
  // 59 s after the save nothing new is written; 61 s after it the new total is.
  clock_->advance(std::chrono::seconds(59));
  sync();
  EXPECT_EQ((*prefs())["lastWorked"]["w"], 125);
  clock_->advance(std::chrono::seconds(2));
  sync();
  EXPECT_EQ((*prefs())["lastWorked"]["w"], 185);
}

// An owed pause is resent as paused true and the sync stops there: the server's tracked time and
// unpaused state are not mirrored.
TEST_F(SyncTest, OwedPauseReportIsSentAgainAndNothingMirrored) {
  {
    auto s = ctx();
    s->pause_report_pending = true;
    s->report_paused = true;
  }
  dashboard({{"paused", false}, {"tracked", 9999}});
  const auto events_before = desktop_->events().size();
  sync();
  EXPECT_EQ(bodies("/api/my/track"), just({{"paused", true}}));
  auto s = ctx();
  EXPECT_FALSE(s->pause_report_pending);
  // The resend counts as a local change, so state_changed_at becomes now.
  EXPECT_EQ(s->state_changed_at, mono());
  EXPECT_NE(s->worked_secs, 9999);
  EXPECT_TRUE(s->tracking);
  EXPECT_EQ(s->online, true);
  // Only the change to online was shown.
  EXPECT_EQ(desktop_->events().size(), events_before + 1);
}

TEST_F(SyncTest, QueuedWorkIsFlushedInsteadOfMirroring) {
  // Work waiting in the offline queue goes out through one heartbeat and the queue is emptied, and
  // the dashboard pause is not mirrored in that sync.
  offline_queue()->push_back(Json{{"act", 1}, {"at", now()}});
  dashboard({{"paused", true}});
  sync();
  EXPECT_TRUE(ctx()->tracking);  // not mirrored
  EXPECT_EQ(server_.count("/api/agent/heartbeat"), 1u);
  EXPECT_TRUE(offline_queue()->empty());
}

TEST_F(SyncTest, StatusRules) {
  struct Case {
    const char* name;
    Fault fault;  // status 0: a server address where nothing listens
    bool queued_work;
    std::optional<bool> online;
    bool maint;
    bool signed_in;
  };
  // Only no answer sets online false; the 401s and the 500 with an object set it true; the 503 and
  // both faulty 200s leave it unset. maint stays set for no answer, 503 and 401, and is cleared by
  // the 500 and 200 answers. Only a 401 with nothing queued signs out.
  const Case cases[] = {
      {"no answer", Fault{}, false, false, true, true},
      {"503", Fault{.status = 503, .body = "<html>"}, false, {}, true, true},
      {"401, nothing queued", Fault{.status = 401}, false, true, true, false},
      {"401, work queued", Fault{.status = 401}, true, true, true, true},
      {"500 with an object", Fault{.status = 500, .body = R"({"paused":false})"}, false, true,
       false, true},
      {"200 with an error",
       Fault{.status = 200, .body = R"({"error":"x"})"},
       false,
       {},
       false,
       true},
      {"200 with no JSON", Fault{.status = 200, .body = "<html>"}, false, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = ctx();
      s->server = server_.base_url();
      s->token = dev::kDevToken;
      // online is unset and maint set before each case, so the table shows which answers touch
      // them.
      s->online.reset();
      s->maint = true;
    }
    offline_queue()->clear();
    if (c.queued_work) offline_queue()->push_back(Json{{"at", now()}});
    if (c.fault.status == 0) {
      unreachable();
    } else {
      server_.set_fault("GET", "/api/agent/sync", c.fault);
    }
    sync();
    EXPECT_EQ(ctx()->online, c.online);
    EXPECT_EQ(ctx()->maint, c.maint);
    EXPECT_EQ(auth_token().has_value(), c.signed_in);
    server_.clear_faults();
  }
}

// Neither a missing token nor a sync already marked running sends any request, and the busy flag
// is left as it was.
TEST_F(SyncTest, SignedOutOrBusyDoesNothing) {
  ctx()->token.reset();
  sync_with_server();
  SYNC_RUNNING = true;
  ctx()->token = dev::kDevToken;
  sync_with_server();
  EXPECT_TRUE(SYNC_RUNNING);
  // Cleared by hand, since no sync ran to clear it.
  SYNC_RUNNING = false;
  EXPECT_TRUE(server_.requests().empty());
}

// An event is emitted only when the value changes, so repeating true adds none.
TEST_F(SyncTest, OnlineChangesAreShownOnce) {
  const auto before = desktop_->events().size();
  set_online(true);
  EXPECT_EQ(desktop_->events().size(), before + 1);
  set_online(true);
  EXPECT_EQ(desktop_->events().size(), before + 1);
  set_online(false);
  EXPECT_EQ(desktop_->events().size(), before + 2);
  EXPECT_EQ(ctx()->online, false);
}

}  // namespace
}  // namespace pm
