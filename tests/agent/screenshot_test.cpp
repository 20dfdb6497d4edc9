// Screenshots against the development server, with a fake clock and a scripted window in
// front. Captures are real (the harness's Xvfb screen); cases that need one skip without X.

#include "agent/screenshot.h"

#include <cstdlib>
#include <functional>
#include <thread>

#include "agent/core_fixture.h"
#include "agent/offline_queue.h"
#include "agent/status.h"
#include "capture/picture_probe.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::decode;

// take_screenshot's decisions. The screen is the harness's; without X the capture finds no
// monitor and the call ends false after the decisions.
class Shots : public test::AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    set_running();
    os_.set_window("Quarterly report", "/usr/bin/libreoffice");
    auto s = ctx();
    s->config.restricted_apps = Json::array({"secretapp", "online banking"});
    s->online = true;
  }

  std::int64_t shots() { return ctx()->shots; }
  std::size_t uploads() { return server_.count("/api/agent/screenshot"); }
};

TEST_F(Shots, RefusedWhenTheStateForbidsIt) {
  struct Case {
    const char* name;
    std::function<void(AgentState&)> edit;
    bool allowed;
  };
  const Case cases[] = {
      {"signed out", [](AgentState& s) { s.token.reset(); }, false},
      {"not tracking", [](AgentState& s) { s.tracking = false; }, false},
      {"paused", [](AgentState& s) { s.paused = true; }, false},
      {"auto-paused", [](AgentState& s) { s.auto_paused = true; }, false},
      {"locked", [](AgentState& s) { s.locked = true; }, false},
      {"break",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}};
       },
       false},
      {"break, 1",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"screenshotsDuringBreak", 1}};
       },
       false},
      {"break, \"true\"",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"screenshotsDuringBreak", "true"}};
       },
       false},
      {"break, true",
       [](AgentState& s) {
         s.breaks = Json{{"active", {{"type", "lunch"}}}, {"screenshotsDuringBreak", true}};
       },
       true},
      {"no break", [](AgentState&) {}, true},
  };
  for (const Case& c : cases) {
    {
      auto s = ctx();
      s->token = dev::kDevToken;
      s->tracking = true;
      s->paused = s->auto_paused = s->locked = false;
      s->breaks = Json();
      // A batch a second ago: an allowed call ends as "too recent" (true) without capturing.
      s->last_shot_at = mono() - 1s;
      c.edit(*s);
    }
    EXPECT_EQ(take_screenshot(), c.allowed) << c.name;
    EXPECT_EQ(shots(), 0) << c.name;
  }
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(Shots, RestrictedAppInFrontIsSkippedAndNamed) {
  os_.set_window("Vault", "/opt/secretapp/secretapp");
  EXPECT_FALSE(take_screenshot());
  {
    auto s = ctx();
    EXPECT_EQ(s->skips, 1);
    EXPECT_EQ(s->last_skip, "secretapp");
  }
  // A process that cannot be named: the title stands for it.
  os_.set_window("Online Banking \xe2\x80\x94 Statement", "");
  clock_->advance(3001ms);  // past the probe cache
  EXPECT_FALSE(take_screenshot());
  {
    auto s = ctx();
    EXPECT_EQ(s->skips, 2);
    EXPECT_EQ(s->last_skip, "Online Banking \xe2\x80\x94 Statement");
    EXPECT_EQ(s->shots, 0);
  }
  EXPECT_EQ(uploads(), 0u);
  EXPECT_FALSE(desktop_->events().empty()) << "the status is refreshed";
}

TEST_F(Shots, HalfPeriodGap) {
  struct Case {
    Json interval;  // "screenshotInterval"
    std::int64_t ago_ms;
    bool too_recent;
  };
  const Case cases[] = {
      {6, 4 * 60'000, true},      {6, 299'999, true},     {6, 300'000, false},
      {6, 5 * 60'000 + 1, false}, {0.5, 1'799'999, true}, {0.5, 1'800'000, false},
      {120, 29'999, true},        {120, 30'000, false},   {Json(), 299'999, true},
  };
  // Without a screen a capture finds no monitor and ends false; CI has one.
  const bool screen = test::usable(test::has_display(), "a display");
  for (const Case& c : cases) {
    {
      auto s = ctx();
      s->config.merge(Json{{"screenshotInterval", c.interval}});  // null: the default
      s->last_shot_at = mono() - std::chrono::milliseconds(c.ago_ms);
      s->shots = 0;
    }
    const bool result = take_screenshot();
    if (c.too_recent) {
      EXPECT_TRUE(result) << c.interval << " " << c.ago_ms;
      EXPECT_EQ(shots(), 0) << c.interval << " " << c.ago_ms;
    } else {
      // Goes on to capture: a batch with a screen, nothing without one.
      EXPECT_EQ(result, screen) << c.interval << " " << c.ago_ms;
      EXPECT_EQ(shots(), screen ? 1 : 0) << c.interval << " " << c.ago_ms;
    }
    clock_->advance(3001ms);
  }
}

TEST_F(Shots, CapturedBatchIsUploadedAndCounted) {
  PM_NEEDS(test::has_display(), "a display");
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  // The agent runs under the desktop's locale (GTK sets it): "Last screenshot" keeps its form.
  test::ScopedLocale locale("ja_JP.UTF-8");
  ASSERT_TRUE(locale.active());
  os_.set_idle(4);  // act 88
  (*prefs())["shotNotif"] = true;
  ASSERT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(uploads(), 1u);
  {
    auto s = ctx();
    EXPECT_EQ(s->shots, 1);
    EXPECT_EQ(s->last_shot_at, mono());
    EXPECT_EQ(s->last_shot, "8:26 PM");  // the fake clock's 2026-05-28 20:26:40 UTC
    EXPECT_EQ(s->online, std::optional<bool>(true));
  }
  Json shot;
  {
    std::lock_guard lock(server_.mutex());
    shot = server_.state()["screenshots"][0];
  }
  EXPECT_EQ(shot["fields"], (Json{{"act", "88"}}));
  EXPECT_EQ(shot["filename"], "shot.jpg");
  EXPECT_EQ(shot["contentType"], "image/jpeg");
  const auto& bytes = shot["image"].get_binary();
  const auto d = decode(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1280);  // 1920 x 1080 within 1280 x 800
  EXPECT_EQ(d->height, 720);
  EXPECT_TRUE(eventually([&] { return notices_titled("Pellomatic").size() == 1; }));
  EXPECT_EQ(notices_titled("Pellomatic")[0].body, "Screenshot captured");
}

TEST_F(Shots, LastScreenshotTellsWhenTheBatchEnded) {
  PM_NEEDS(test::has_display(), "a display");
  test::ScopedEnv tz("TZ", "UTC");
  tzset();
  // The server holds the upload while the test moves the clock on by three minutes.
  server_.set_fault("POST", "/api/agent/screenshot", dev::Fault{.delay = 2s});
  const MonoTime captured = mono();
  bool taken = false;
  std::thread batch([&] { taken = take_screenshot(); });
  const bool arrived = server_.wait_for("/api/agent/screenshot", 1, 10s);
  clock_->advance(3min);
  batch.join();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(taken);
  auto s = ctx();
  EXPECT_EQ(s->last_shot_at, captured) << "the schedule counts from the capture";
  EXPECT_EQ(s->last_shot, "8:29 PM") << "captured at 8:26 PM, uploaded at 8:29 PM";
}

// What becomes of one captured picture, by the server's answer.
struct UploadCase {
  int status;  // 0: the server cannot be reached
  bool queued;
  std::optional<bool> online;  // after the call; nullopt: unchanged (stays "unknown")
  const char* body = R"({"error":"Refused"})";  // the server's own error reply
};

class ShotUploadResult : public Shots, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(ShotUploadResult, QueuedDroppedOrDelivered) {
  PM_NEEDS(test::has_display(), "a display");
  const UploadCase c = GetParam();
  ctx()->online.reset();  // not yet known: counts as online
  if (c.status == 0) {
    unreachable();
  } else if (c.status != 200) {
    server_.set_fault("POST", "/api/agent/screenshot", dev::Fault{c.status, c.body});
  }
  ASSERT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(list_offline_shots().size(), c.queued ? 1u : 0u);
  EXPECT_EQ(ctx()->online, c.online);
  EXPECT_EQ(ctx()->shots, 1) << "every picture counts, whatever became of it";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShotUploadResult,
    ::testing::Values(UploadCase{0, true, false}, UploadCase{200, false, true},
                      UploadCase{401, true, std::nullopt}, UploadCase{408, true, std::nullopt},
                      UploadCase{429, true, std::nullopt}, UploadCase{403, false, true},
                      UploadCase{404, false, true}, UploadCase{500, true, std::nullopt},
                      UploadCase{503, true, std::nullopt}, UploadCase{302, true, std::nullopt},
                      // A proxy's page says nothing of the picture: it is kept.
                      UploadCase{404, true, std::nullopt, "<html>Not Found</html>"}),
    [](const auto& p) {
      return "status_" + std::to_string(p.param.status) + (p.param.body[0] == '<' ? "_page" : "");
    });

TEST_F(Shots, QueuedShotsGoFirstEvenOnline) {
  PM_NEEDS(test::has_display(), "a display");
  queue_offline_shot("older", 50, now() - 60'000);
  // The flush would send the queue at once: keep the server refusing for the moment.
  server_.set_fault("POST", "/api/agent/screenshot", dev::Fault{500, "{}"});
  ASSERT_TRUE(take_screenshot());
  ASSERT_TRUE(settle());
  EXPECT_EQ(list_offline_shots().size(), 2u) << "the new picture waits behind the old one";
  EXPECT_GE(uploads(), 1u) << "the flush was started";
}

}  // namespace
}  // namespace pm
