#include "agent/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "agent/work_fixture.h"
#include "base/version.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using dev::Fault;
using test::ScopedEnv;
using test::WorkTest;

const char* const kNoticeBody =
    "Open Pellomatic to download the update. Your sign-in and settings are kept.";

class UpdateTest : public WorkTest {
 protected:
  void SetUp() override {
    WorkTest::SetUp();
    // The check asks the configured server, not the one signed in to.
    env_.emplace("PM_SERVER", server_.base_url() + "//");
    unreachable();
  }
  void offer(const Json& answer) {
    server_state([&](Json& s) { s["update"] = answer; });
  }
  Json update_now() { return ctx()->update; }
  std::vector<test::RecordingDesktop::Notice> update_notices() {
    auto all = desktop_->notices();
    std::vector<test::RecordingDesktop::Notice> out;
    for (const auto& n : all) {
      if (n.body == kNoticeBody) out.push_back(n);
    }
    return out;
  }
  std::int64_t now() { return now_ms(); }

  std::optional<ScopedEnv> env_;
};

TEST_F(UpdateTest, FoundUpdateReachesTheStatusTheNoticeAndThePreferences) {
  offer({{"update", true},
         {"version", "1.2.0"},
         {"url", "https://dl.example.com/1.2.0"},
         {"notes", "Faster"}});
  check_for_update();

  const auto sent = server_.requests("/api/agent/update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query.at("v"), kVersion);
  EXPECT_EQ(sent[0].query.at("os"), "linux");
  EXPECT_EQ(sent[0].header("Authorization"), "");  // never the token, also when signed in

  const Json info = {
      {"notes", "Faster"}, {"url", "https://dl.example.com/1.2.0"}, {"version", "1.2.0"}};
  EXPECT_EQ(update_now(), info);
  EXPECT_EQ(last_status()["update"], info);
  const auto shown = update_notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Pellomatic 1.2.0 is available");
  const Json record = {{"at", now()}, {"v", "1.2.0"}};
  EXPECT_EQ((*prefs())["updNotified"], record);
  const auto file = parse_json(test::read_text(dir_ / "wl-prefs.json").value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["updNotified"], record);
}

// The server answers per system: this agent is offered the Linux package, not the Windows
// installer, and nothing once it runs the newest version.
TEST_F(UpdateTest, TheServerOffersThePackageOfThisSystem) {
  server_state([](Json& s) {
    s["update"] = nullptr;
    s["releases"]["linux"] = {{"version", "1.2.0"}, {"url", "/downloads/agent_1.2.0_amd64.deb"}};
    s["releases"]["win"] = {{"version", "1.3.0"}, {"url", "/downloads/Setup-1.3.0.exe"}};
  });
  check_for_update();
  EXPECT_EQ(update_now()["version"], "1.2.0");
  EXPECT_EQ(update_now()["url"], server_.base_url() + "/downloads/agent_1.2.0_amd64.deb");

  server_state([](Json& s) { s["releases"]["linux"]["version"] = kVersion; });
  check_for_update();
  EXPECT_TRUE(update_now().is_null());
}

TEST_F(UpdateTest, AnswersAndFailures) {
  offer({{"update", true}, {"version", "1.2.0"}, {"url", "u"}});
  check_for_update();
  const Json found = update_now();
  ASSERT_EQ(found["version"], "1.2.0");
  EXPECT_EQ(found["notes"], "");

  // Failures keep what was found.
  for (Fault f : {Fault{.status = 500, .body = R"({"update":false})"},
                  Fault{.status = 404, .body = "<html>"}, Fault{.status = 304, .body = ""}}) {
    server_.set_fault("GET", "/api/agent/update", f);
    check_for_update();
    EXPECT_EQ(update_now(), found);
  }
  server_.clear_faults();
  env_.emplace("PM_SERVER", "http://127.0.0.1:9");
  check_for_update();
  EXPECT_EQ(update_now(), found);
  env_.emplace("PM_SERVER", server_.base_url());

  // A 2xx answer without the value true clears it.
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cleared[] = {
      {"text yes", R"({"update":"yes","version":"9"})"},
      {"false", R"({"update":false})"},
      {"HTML", "<html>"},
      {"empty", ""},
      {"truncated", R"({"update":true,"version":"1.)"},
      {"array", "[true]"},
  };
  // A connection cut after the status line is a 2xx reply without a body.
  server_.set_fault("GET", "/api/agent/update", Fault{.drop = true});
  check_for_update();
  EXPECT_TRUE(update_now().is_null());
  for (const Case& c : cleared) {
    SCOPED_TRACE(c.name);
    ctx()->update = found;
    server_.set_fault("GET", "/api/agent/update", Fault{.status = 200, .body = c.body});
    check_for_update();
    EXPECT_TRUE(update_now().is_null());
    EXPECT_TRUE(last_status()["update"].is_null());
  }
  EXPECT_EQ(update_notices().size(), 1u);
}

TEST_F(UpdateTest, UpdateWithoutVersionAndSignedOut) {
  sign_out();
  offer({{"update", true}, {"version", 2}, {"notes", nullptr}});
  check_for_update();
  EXPECT_EQ(update_now(), Json({{"notes", nullptr}, {"url", nullptr}, {"version", 2}}));
  offer({{"update", true}});
  clock_->advance(std::chrono::hours(25));
  check_for_update();
  EXPECT_EQ(update_now(), Json({{"notes", ""}, {"url", nullptr}, {"version", nullptr}}));
  const auto shown = update_notices();
  // The version 2 is no text: both notices read an empty version.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Pellomatic  is available");
  EXPECT_EQ((*prefs())["updNotified"]["v"], "");
}

TEST_F(UpdateTest, NoticeRecordRules) {
  const std::int64_t t = 1'780'000'000'000;
  const std::int64_t day = kUpdateNoticeGapMs;
  struct Case {
    const char* name;
    Json record;
    std::string version;
    std::int64_t now;
    bool due;
  };
  const Case cases[] = {
      {"never", nullptr, "1.2.0", t, true},
      {"same, an hour ago", {{"v", "1.2.0"}, {"at", t - 3'600'000}}, "1.2.0", t, false},
      {"same, exactly a day", {{"v", "1.2.0"}, {"at", t - day}}, "1.2.0", t, false},
      {"same, a day and 1 ms", {{"v", "1.2.0"}, {"at", t - day - 1}}, "1.2.0", t, true},
      {"newer version", {{"v", "1.2.0"}, {"at", t}}, "1.3.0", t, true},
      {"version not text", {{"v", 120}, {"at", t}}, "120", t, true},
      {"at not integer", {{"v", "1.2.0"}, {"at", 1.5}}, "1.2.0", t, true},
      {"at negative", {{"v", "1.2.0"}, {"at", -5}}, "1.2.0", t, true},
      {"at in the future", {{"v", "1.2.0"}, {"at", t + day * 3}}, "1.2.0", t, false},
      {"record not object", Json::array({"1.2.0"}), "1.2.0", t, true},
      {"at huge", {{"v", "1.2.0"}, {"at", 18446744073709551615ull}}, "1.2.0", t, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_notice_due(c.record, c.version, c.now), c.due);
  }
  EXPECT_EQ(update_check_url("http://h:1///"),
            "http://h:1/api/agent/update?v=" + std::string(kVersion) + "&os=linux");
}

TEST_F(UpdateTest, LoopChecksAfterTwentySecondsThenEverySixHours) {
  offer({{"update", true}, {"version", "1.2.0"}, {"url", "u"}});
  std::thread(update_check_loop).detach();
  auto wait_asleep = [this] { ASSERT_TRUE(clock_->wait_for_sleepers(1, 5s)); };
  auto checks = [this] { return server_.count("/api/agent/update"); };
  // One period of the loop: advance, then wait for the check and for the loop to sleep again.
  auto step = [&](std::chrono::milliseconds d, std::size_t expected_checks) {
    clock_->advance(d);
    ASSERT_TRUE(server_.wait_for("/api/agent/update", expected_checks, 5s));
    wait_asleep();
    EXPECT_EQ(checks(), expected_checks);
  };

  wait_asleep();
  clock_->advance(19'999ms);
  wait_asleep();
  EXPECT_EQ(checks(), 0u);
  step(1ms, 1);
  EXPECT_EQ(update_notices().size(), 1u);

  const auto six_hours = kUpdateCheckPeriod;
  clock_->advance(six_hours - 1ms);
  wait_asleep();
  EXPECT_EQ(checks(), 1u);
  step(1ms, 2);  // 6 h: same version, no notice
  step(six_hours, 3);
  step(six_hours, 4);
  step(six_hours, 5);  // exactly 24 h after the notice: still quiet
  EXPECT_EQ(update_notices().size(), 1u);
  step(six_hours, 6);  // 30 h
  EXPECT_EQ(update_notices().size(), 2u);

  // A newer version is announced at the next check.
  offer({{"update", true}, {"version", "1.3.0"}});
  step(six_hours, 7);
  const auto shown = update_notices();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].title, "Pellomatic 1.3.0 is available");
}

}  // namespace
}  // namespace pm
