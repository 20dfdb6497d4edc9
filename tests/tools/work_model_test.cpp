// The development server's record of the working day: what the agent sends becomes the sync's
// "tracked" and "shots", the summary the page draws and what the console shows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devserver/devserver.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace pm::dev {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAna = "Bearer dev-token-ana";
constexpr const char* kBo = "Bearer dev-token-bo";
// Wednesday 9 December 2026, 09:00:00 UTC.
constexpr std::int64_t kWednesday9am = 1'796'806'800'000;

class WorkModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    set_app_clock(clock_);
    ASSERT_GT(server_.start(), 0);
  }

  Json call(const char* method, const std::string& path, const char* token, const Json& body = {}) {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(5, 0);
    httplib::Headers headers;
    if (token != nullptr) headers.emplace("Authorization", token);
    auto res =
        std::string(method) == "GET"
            ? c.Get(path, headers)
            : c.Post(path, headers, body.is_null() ? "" : dump_json(body), "application/json");
    EXPECT_TRUE(res) << path;
    return res ? parse_json(res->body).value_or(Json()) : Json();
  }
  Json sync(const char* token = kAna) { return call("GET", "/api/agent/sync", token); }
  Json summary(const char* token = kAna) { return call("GET", "/api/my/summary?days=14", token); }
  void track(bool paused) { call("POST", "/api/my/track", kAna, Json{{"paused", paused}}); }
  // Heartbeats every 15 s for `minutes`, the clock moving with them.
  void beats(int minutes, const Json& beat) {
    for (int i = 0; i < minutes * 4; ++i) {
      clock_->advance(15s);
      call("POST", "/api/agent/heartbeat", kAna, beat);
    }
  }
  std::int64_t now() { return now_ms(); }

  std::vector<std::int64_t> queued_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kWednesday9am);
  DevServer server_;
};

const Json kActive{{"act", 90}, {"active", true}, {"app", "firefox"}, {"interval", 15}};
const Json kAiWait{{"act", 0}, {"active", false}, {"aiWait", true}, {"app", "ChatGPT"}};
const Json kIdle{{"act", 0}, {"active", false}, {"app", "firefox"}};
const Json kBusy{{"act", 100}, {"active", true}, {"app", "firefox"}};

// 20 minutes of work, 5 waiting on an AI tool, 5 idle, a 10-minute break, then a pause.
TEST_F(WorkModelTest, TheDayIsWhatTheAgentSent) {
  EXPECT_EQ(sync(), Json({{"paused", false}}));  // nothing today: the agent keeps its count
  track(false);
  beats(20, kActive);
  beats(5, kAiWait);
  beats(5, kIdle);
  call("POST", "/api/my/break/start", kAna, Json{{"type", "tea"}});
  beats(10, kBusy);  // the agent keeps sending while on a break
  call("POST", "/api/my/break/end", kAna, Json::object());
  track(true);
  clock_->advance(20min);  // paused time counts nowhere

  EXPECT_EQ(sync(), Json({{"paused", true}, {"tracked", 2400}, {"shots", 0}}));
  const Json s = summary();
  const Json& today = s["today"];
  EXPECT_EQ(today["hours24"][9], Json({{"p", 0}, {"n", 20}, {"w", 5}, {"i", 5}, {"b", 10}}));
  EXPECT_EQ(today["hours24"][10], Json({{"p", 0}, {"n", 0}, {"w", 0}, {"i", 0}, {"b", 0}}));
  EXPECT_EQ(today["aiWait"], 5);
  // The mean of what the heartbeats said: 80 at 90, 40 at 0 and 40 at 100.
  EXPECT_EQ(today["activity"], 70);
  const std::string ribbon = today["ribbon"];
  ASSERT_EQ(ribbon.size(), 54u);
  EXPECT_EQ(ribbon.substr(0, 2), "aa");
  EXPECT_EQ(ribbon.substr(3, 2), "bo");
  EXPECT_EQ(s["days"].back(), Json({{"date", "2026-12-09"}, {"tracked", 40}, {"activity", 70}}));
}

// Days before the server met the person are seeded: stable, nothing at weekends, and no
// Monday-to-Friday week above the company's weekly limit. This week counts today's real time.
TEST_F(WorkModelTest, EarlierDaysAreSeededWithinTheWeeklyLimit) {
  track(false);
  beats(30, kActive);
  const Json s = summary();
  const Json& days = s["days"];
  ASSERT_EQ(days.size(), 14u);
  EXPECT_EQ(days[0]["date"], "2026-11-26");
  EXPECT_EQ(summary()["days"], days);  // the same at every request
  std::int64_t week = 0;
  for (std::size_t i = 0; i + 1 < days.size(); ++i) {
    const Json& d = days[i];
    std::tm tm{};
    strptime(d["date"].get<std::string>().c_str(), "%Y-%m-%d", &tm);
    const bool weekend = tm.tm_wday == 0 || tm.tm_wday == 6;
    SCOPED_TRACE(d.dump());
    if (weekend) {
      EXPECT_EQ(d["tracked"], 0);
    } else {
      EXPECT_GE(d["tracked"].get<int>(), 336);
      EXPECT_LE(d["tracked"].get<int>(), 456);
      EXPECT_GE(d["activity"].get<int>(), 60);
      EXPECT_LE(d["activity"].get<int>(), 90);
    }
    if (tm.tm_wday == 1) week = 0;
    week += d["tracked"].get<std::int64_t>();
    EXPECT_LE(week, 40 * 60);
  }
  // Monday and Tuesday seeded, Wednesday as tracked.
  EXPECT_EQ(s["week"], days[11]["tracked"].get<int>() + days[12]["tracked"].get<int>() + 30);

  // A tighter limit gives shorter seeded days.
  call("POST", "/dev/config", nullptr, Json{{"weeklyLimit", "20h"}});
  EXPECT_LE(summary()["days"][12]["tracked"].get<int>(), 20 * 60 / 5);
}

// Each account has its own day, whoever else works, and keeps it across sign-ins.
TEST_F(WorkModelTest, EachPersonHasTheirOwnDay) {
  track(false);
  beats(10, kActive);
  EXPECT_EQ(sync(kBo), Json({{"paused", false}}));
  EXPECT_EQ(summary(kBo)["days"].back()["tracked"], 0);
  call("POST", "/api/auth/login", nullptr,
       Json{{"email", "ana@example.com"}, {"password", "secret"}});
  EXPECT_EQ(sync()["tracked"], 600);
  EXPECT_EQ(summary()["days"].back()["tracked"], 10);
}

// An unanswered AI wait is taken off after its first minute, as the agent takes it off.
TEST_F(WorkModelTest, AiWaitTrimsComeOffTheDay) {
  track(false);
  const std::int64_t wait_from = now() + 5 * 60'000;
  beats(5, kActive);
  beats(25, kAiWait);
  call("POST", "/api/agent/aiwait/trim", kAna, Json{{"from", wait_from}});
  track(true);
  EXPECT_EQ(sync()["tracked"], 6 * 60);
  EXPECT_EQ(summary()["today"]["hours24"][9]["w"], 1);
}

// An agent that falls silent stops its day at its last contact, whatever silenced it; the
// silence never counts, also when the agent comes back. What the agent later says it tracked
// (its queued heartbeats, a live heartbeat) counts again.
TEST_F(WorkModelTest, ASilentAgentsTimeStopsAtItsLastContact) {
  struct Case {
    const char* name;
    std::function<void()> silence;  // from two minutes of tracking on
    std::int64_t tracked;           // seconds, a minute after the silence ended
  };
  const std::vector<Case> cases = {
      // Killed, or signed out (the server is not told): nothing for five minutes, then a new
      // start or sign-in that does not track yet.
      {"killed or signed out", [&] { clock_->advance(5min); }, 120},
      // Signed out and in again within the minute: the new session ends the old one's span.
      {"signed in again at once",
       [&] {
         clock_->advance(30s);
         call("POST", "/api/auth/login", nullptr,
              Json{{"email", "ana@example.com"}, {"password", "secret"}});
       },
       120},
      // Offline for three minutes: the queued heartbeats tell what was tracked meanwhile, and the
      // live ones after them go on from there, the agent tracking all along.
      {"offline",
       [&] {
         for (int i = 0; i < 12; ++i) {
           clock_->advance(15s);
           queued_.push_back(now());
         }
         for (const std::int64_t at : queued_) {
           Json beat = kActive;
           beat["at"] = at;
           call("POST", "/api/agent/heartbeat", kAna, beat);
         }
         beats(1, kActive);
       },
       420},  // all of it: 2 + 3 + 1 minutes, and the minute after
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(server_.mutex());
      server_.state()["people"] = Json::object();
    }
    queued_.clear();
    track(false);
    beats(2, kActive);
    c.silence();
    // The agent keeps in touch from now on (it syncs every 10 s), with or without tracking.
    for (int i = 0; i < 6; ++i) {
      sync();
      clock_->advance(10s);
    }
    EXPECT_EQ(sync()["tracked"], c.tracked);
    EXPECT_EQ(call("GET", "/dev/summary", nullptr)["people"][0]["trackedSecs"], c.tracked);
  }
}

// While an agent is silent the console says so, and its day stands still at the last contact.
TEST_F(WorkModelTest, TheConsoleShowsASilentAgent) {
  track(false);
  clock_->advance(30s);
  EXPECT_EQ(sync()["tracked"], 30);
  clock_->advance(5min);
  const Json person = call("GET", "/dev/summary", nullptr)["people"][0];
  EXPECT_EQ(person["state"], "silent");
  EXPECT_EQ(person["trackedSecs"], 30);
}

// A break is a break whether or not the timer ran when it began: the chart, the console and the
// break record agree on its minutes, and it counts as worked time unless the company says not.
TEST_F(WorkModelTest, ABreakTakenWhilePausedCountsAsABreak) {
  for (const bool counts : {true, false}) {
    SCOPED_TRACE(counts ? "breaks count as work" : "breaks do not count");
    {
      std::lock_guard lock(server_.mutex());
      server_.state()["people"] = Json::object();
      server_.state()["breaks"]["countAsWork"] = counts;
    }
    track(true);
    const int before = call("GET", "/api/my/breaks", kAna)["breakMin"].get<int>();
    call("POST", "/api/my/break/start", kAna, Json{{"type", "tea"}});
    for (int i = 0; i < 20; ++i) {  // ten minutes, the paused agent syncing
      clock_->advance(30s);
      sync();
    }
    // The break record the page reads says the same.
    EXPECT_EQ(call("GET", "/api/my/breaks", kAna)["breakMin"].get<int>() - before, 10);
    call("POST", "/api/my/break/end", kAna, Json::object());
    EXPECT_EQ(sync()["tracked"], counts ? 600 : 0);
    const Json hour = summary()["today"]["hours24"][now() / 3'600'000 % 24];
    EXPECT_EQ(hour["b"], 10) << hour;
    EXPECT_EQ(hour["n"], 0);
    const Json person = call("GET", "/dev/summary", nullptr)["people"][0];
    EXPECT_EQ(person["minutes"]["break"], 10);
    EXPECT_EQ(person["trackedSecs"], counts ? 600 : 0);
  }
}

// The dashboard pauses one person: their time stops and their next sync says so; nobody else
// is touched. Resumed, their time runs again.
TEST_F(WorkModelTest, TheDashboardPausesAndResumesOnePerson) {
  track(false);
  sync(kBo);
  beats(5, kActive);
  const Json ana{{"person", "ana@example.com"}, {"paused", true}};
  EXPECT_EQ(call("POST", "/dev/person", nullptr, ana), Json({{"ok", true}}));
  clock_->advance(1min);
  EXPECT_EQ(sync(), Json({{"paused", true}, {"tracked", 300}, {"shots", 0}}));
  EXPECT_EQ(sync(kBo)["paused"], false);
  // The agent resumes from the sync's answer without reporting: the time runs again anyway.
  call("POST", "/dev/person", nullptr, Json{{"person", "ana@example.com"}, {"paused", false}});
  EXPECT_EQ(sync()["paused"], false);
  clock_->advance(1min);
  EXPECT_EQ(sync()["tracked"], 360);
  EXPECT_EQ(call("POST", "/dev/person", nullptr, Json{{"person", "x"}, {"paused", true}})["error"],
            "Nobody by that name has signed in");
}

// What the dashboard scripts wins over the model; a refused heartbeat is not counted, since the
// agent sends it again.
TEST_F(WorkModelTest, ScriptedAnswersWinAndRefusedHeartbeatsDoNotCount) {
  track(false);
  clock_->advance(30s);
  {
    std::lock_guard lock(server_.mutex());
    server_.state()["tracking"]["tracked"] = 99;
    server_.state()["tracking"]["paused"] = true;
    server_.state()["tracking"]["heartbeatStatuses"] = Json::array({500});
  }
  EXPECT_EQ(sync(), Json({{"paused", true}, {"tracked", 99}, {"shots", 0}}));
  clock_->advance(1min);  // paused by the dashboard: no time runs
  {
    std::lock_guard lock(server_.mutex());
    server_.state()["tracking"].erase("tracked");
  }
  EXPECT_EQ(sync()["tracked"], 30);
  track(false);  // a pause report keeps the scripted flag in step
  EXPECT_EQ(sync()["paused"], false);
  call("POST", "/api/agent/heartbeat", kAna, kIdle);
  call("POST", "/api/agent/heartbeat", kAna, kActive);
  std::lock_guard lock(server_.mutex());
  EXPECT_EQ(server_.state()["people"]["ana@example.com"]["beats"].size(), 1u);
}

// Screenshots count on the day they were taken: a queued one names its capture time.
TEST_F(WorkModelTest, ScreenshotsAreCountedOnTheirDay) {
  track(false);
  httplib::Client c("127.0.0.1", server_.port());
  const httplib::Headers auth{{"Authorization", kAna}};
  const std::string yesterday = std::to_string(now() - 24 * 3'600'000LL);
  ASSERT_EQ(c.Post("/api/agent/screenshot", auth,
                   httplib::MultipartFormDataItems{{"act", "80", "", ""},
                                                   {"shot", "jpeg", "shot.jpg", "image/jpeg"}})
                ->status,
            200);
  ASSERT_EQ(c.Post("/api/agent/screenshot", auth,
                   httplib::MultipartFormDataItems{{"act", "80", "", ""},
                                                   {"at", yesterday, "", ""},
                                                   {"shot", "jpeg", "shot.jpg", "image/jpeg"}})
                ->status,
            200);
  EXPECT_EQ(sync()["shots"], 1);
}

}  // namespace
}  // namespace pm::dev
