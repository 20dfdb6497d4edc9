#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/core_fixture.h"
#include "base/version.h"

namespace pm {
namespace {

using dev::Fault;
using test::AgentCoreTest;

TEST(DomainOf, AddressBarTexts) {
  struct Case {
    const char* text;
    const char* domain;
  };
  const Case cases[] = {
      {"https://www.example.com/path?q=1#top", "example.com"},
      {"example.com", "example.com"},
      {"  HTTP://News.Example.CO.UK:8080/a  ", "news.example.co.uk"},
      {"https://user:pw@mail.example.org/inbox", "mail.example.org"},
      {"www.github.com", "github.com"},
      {"https://http://example.com", "example.com"},  // each scheme removed once, in order
      {"http://https://example.com", ""},             // "https:" then keeps no host
      {"sub-domain.my-site.io?x#y", "sub-domain.my-site.io"},
      {"example.com#frag/x", "example.com"},
      {"about:blank", ""},
      {"chrome://settings", ""},
      {"edge://flags", ""},
      {"file:///home/me/a.html", ""},
      {"localhost:18090/index.html", ""},
      {"http://192.168.1.10/admin", ""},
      {"example.c", ""},
      {"example.c0m", ""},
      {"exa_mple.com", ""},
      {"exämple.com", ""},
      {"", ""},
      {"   ", ""},
      {"\xE2\x80\x83"
       "example.com"
       "\xC2\xA0",
       "example.com"},  // Unicode white space trimmed
      {"EXAMPLE.\xE2\x84\xAA"
       "Z",
       "example.kz"},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_of(c.text), c.domain) << c.text;
  }
  const std::string long_host = std::string(100, 'a') + ".com";
  EXPECT_EQ(domain_of(long_host), long_host.substr(0, 80));
}

TEST(AppNameOf, FileNameWithoutExe) {
  EXPECT_EQ(app_name_of("/usr/lib/chromium/chromium"), "chromium");
  EXPECT_EQ(app_name_of("C:\\Program Files\\Google\\chrome.exe"), "chrome");
  EXPECT_EQ(app_name_of("C:/Tools/NOTEPAD.EXE"), "NOTEPAD");
  EXPECT_EQ(app_name_of("/opt/app/Tool.Exe"), "Tool.Exe");
  EXPECT_EQ(app_name_of("/usr/bin/.exe"), "");
  EXPECT_EQ(app_name_of(""), "");
}

class HeartbeatTest : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    set_running();
    set_company_policy(Json::object());
  }
  // The policy the server hands out, over a plain base.
  void set_company_policy(const Json& changes) {
    Json policy = {
        {"screenshotInterval", 6},
        {"autoPause", 5},
        {"appTracking", true},
        {"restrictedApps", {"keepassxc"}},
        {"personalRestricted", {"spotify"}},
        {"aiWait", {{"on", true}, {"list", {"claude.ai", "chatgpt"}}, {"minutes", 20}}},
    };
    for (const auto& [k, v] : changes.items())
      policy[k] = v;
    server_state([&](Json& s) { s["config"] = policy; });
  }
  // One tick on a fresh probe.
  void tick() {
    clock_->advance(std::chrono::seconds(5));
    activity_tick();
    ASSERT_TRUE(settle());
  }
  Json last_heartbeat() {
    const auto all = bodies("/api/agent/heartbeat");
    return all.empty() ? Json() : all.back();
  }
  std::size_t queued() { return offline_queue()->size(); }
};

TEST_F(HeartbeatTest, FieldsFollowIdleAppSiteAndPolicy) {
  const std::string chromium = "/usr/lib/chromium/chromium";
  const Json base = {{"act", 100}, {"active", true},        {"app", "code"}, {"interval", 15},
                     {"site", ""}, {"tz", "Europe/Berlin"}, {"v", kVersion}};
  struct Case {
    const char* name;
    std::uint64_t idle;
    std::string title;
    std::string exe;
    std::string bar;
    Json policy;
    Json expected;  // changes to `base`; null removes a key
  };
  const Case cases[] = {
      {"idle 0", 0, "main.cpp - Code", "/usr/share/code/code", "", {}, {}},
      {"idle 33", 33, "main.cpp", "/usr/share/code/code", "", {}, {{"act", 1}}},
      {"idle 34", 34, "main.cpp", "/usr/share/code/code", "", {}, {{"act", 0}}},
      {"idle 59", 59, "main.cpp", "/usr/share/code/code", "", {}, {{"act", 0}}},
      {"idle 60", 60, "main.cpp", "/usr/share/code/code", "", {}, {{"act", 0}, {"active", false}}},
      {"AI site, idle 59",
       59,
       "Claude",
       chromium,
       "https://claude.ai/chat/1",
       {},
       {{"act", 0}, {"app", "chromium"}, {"site", "claude.ai"}}},
      {"AI site, idle 60",
       60,
       "Claude",
       chromium,
       "https://claude.ai/chat/1",
       {},
       {{"act", 0},
        {"active", false},
        {"aiWait", true},
        {"app", "chromium"},
        {"site", "claude.ai"}}},
      {"AI word in the title",
       90,
       "ChatGPT",
       "/usr/bin/chatgpt-desktop",
       "",
       {},
       {{"act", 0}, {"active", false}, {"aiWait", true}, {"app", "chatgpt-desktop"}}},
      {"personal app",
       0,
       "Spotify Premium",
       "/usr/bin/spotify",
       "",
       {},
       {{"app", "Private"}, {"priv", true}}},
      {"personal site in a browser",
       0,
       "Spotify - Web Player",
       chromium,
       "open.spotify.com/album/1",
       Json{{"appTracking", false}},
       {{"app", "Private"}, {"priv", true}}},
      {"restricted page in a browser",
       0,
       "Online Banking",
       chromium,
       "https://mybank.com/x",
       {},
       {{"app", "chromium"}}},
      {"app tracking off",
       0,
       "main.cpp",
       "/usr/share/code/code",
       "",
       Json{{"appTracking", false}},
       {{"app", "Unknown"}}},
      {"app tracking not a boolean",
       0,
       "x",
       "/usr/bin/gimp",
       "example.com",
       Json{{"appTracking", "no"}},
       {{"app", "gimp"}}},
      {"title only", 0, "Some Window", "", "", {}, {{"app", "Some Window"}}},
      {"browser with a normal site",
       0,
       "News",
       chromium,
       "WWW.Example.COM:443/a",
       {},
       {{"app", "chromium"}, {"site", "example.com"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_company_policy(c.policy.is_null() ? Json::object() : c.policy);
    os_.set_window(c.title, c.exe, 4242, c.bar);
    os_.set_idle(c.idle);
    tick();
    Json expected = base;
    for (const auto& [k, v] : c.expected.items())
      expected[k] = v;
    EXPECT_EQ(last_heartbeat(), expected);
  }
  EXPECT_EQ(queued(), 0u);
}

TEST_F(HeartbeatTest, NothingInFrontIsReportedAsUnknown) {
  os_.no_window();
  tick();
  EXPECT_EQ(last_heartbeat()["app"], "Unknown");
  auto s = ctx();
  EXPECT_EQ(s->detect_ok, false);
  EXPECT_EQ(s->detected_app, "(not detected)");
  EXPECT_EQ(s->detected_site, "");
}

TEST_F(HeartbeatTest, RepliesDecideBetweenDeliveredQueuedAndDropped) {
  os_.set_window("main.cpp", "/usr/share/code/code");
  enum Outcome { kDelivered, kQueued, kDropped };
  struct Case {
    int status;  // 0: no HTTP answer
    Outcome outcome;
    bool maint;
    std::optional<bool> online;                   // after the reply, from unknown
    std::string body = R"({"error":"Refused"})";  // the server's own error reply
  };
  const Case cases[] = {
      {200, kDelivered, false, true},
      {204, kDelivered, false, true},
      {503, kQueued, true, {}},
      {500, kQueued, false, {}},
      {502, kQueued, false, {}},
      {401, kQueued, false, {}},
      {408, kQueued, false, {}},
      {429, kQueued, false, {}},
      {302, kQueued, false, {}},
      {400, kDropped, false, true},
      {404, kDropped, false, true},
      {0, kQueued, false, false},
      // A proxy's or gateway's page is no refusal by the server: kept.
      {404, kQueued, false, {}, "<html>Not Found</html>"},
      {400, kQueued, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    offline_queue()->clear();
    save_heartbeat_queue();
    {
      auto s = ctx();
      s->online.reset();
      s->maint = !c.maint;  // every answer writes it
      s->server = server_.base_url();
    }
    if (c.status == 0) {
      unreachable();
    } else if (c.status != 200) {
      server_.set_fault("POST", "/api/agent/heartbeat",
                        Fault{.status = c.status, .body = c.body, .times = 1});
    }
    const auto sent_before = server_.count("/api/agent/heartbeat");
    tick();
    if (c.status != 0) {
      EXPECT_EQ(server_.count("/api/agent/heartbeat"), sent_before + 1);
      EXPECT_EQ(ctx()->maint, c.maint);
    }
    EXPECT_EQ(ctx()->online, c.online);
    if (c.outcome == kQueued) {
      // Queued with its time, on disk as well; not flushed by this pass.
      ASSERT_EQ(queued(), 1u);
      const Json q = offline_queue()->front();
      EXPECT_EQ(q["at"], now());
      EXPECT_EQ(q["app"], "code");
      EXPECT_EQ(stored_heartbeats(), std::vector<Json>{q});
    } else {
      EXPECT_EQ(queued(), 0u);
    }
  }
}

TEST_F(HeartbeatTest, OfflineOrBacklogQueuesBehindAndKicksTheFlush) {
  os_.set_window("main.cpp", "/usr/share/code/code");
  // Offline: queued with "at" and flushed, never posted live.
  ctx()->online = false;
  tick();
  auto sent = bodies("/api/agent/heartbeat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["at"], now());
  EXPECT_EQ(queued(), 0u);

  // Online but older heartbeats wait: the new one goes behind them.
  ctx()->online = true;
  offline_queue()->push_back(Json{{"act", 7}, {"at", now() - 60'000}});
  tick();
  sent = bodies("/api/agent/heartbeat");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["act"], 7);
  EXPECT_EQ(sent[2]["at"], now());
  EXPECT_EQ(queued(), 0u);
}

// A live heartbeat whose reply never comes (the server took it, then the connection broke) holds
// neither the next sample, which goes through the queue with its own time meanwhile, nor its
// own time: the copy sent again carries the time of its sample, by which the server can tell
// it from the one it may already have.
TEST_F(HeartbeatTest, ASlowReplyHoldsNoSampleAndKeepsItsTime) {
  os_.set_window("main.cpp", "/usr/share/code/code");
  // Every answer is lost for now (libcurl may also try a lost one again by itself).
  server_.set_fault("POST", "/api/agent/heartbeat",
                    Fault{.delay = std::chrono::milliseconds(1'500), .reset = true});
  clock_->advance(std::chrono::seconds(5));
  const std::int64_t first_at = now();
  std::thread slow([] { activity_tick(); });
  ASSERT_TRUE(server_.wait_for("/api/agent/heartbeat", 1, std::chrono::seconds(5)));

  clock_->advance(std::chrono::seconds(15));
  const auto asked = std::chrono::steady_clock::now();
  activity_tick();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1'000))
      << "the second sample waited for the first one's reply";
  slow.join();
  ASSERT_TRUE(settle());
  EXPECT_EQ(queued(), 2u);

  server_.clear_faults();
  kick_flush();
  ASSERT_TRUE(settle());
  const auto sent = bodies("/api/agent/heartbeat");
  EXPECT_FALSE(sent.front().contains("at"));  // sent live; its reply never came
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2]["at"], first_at + 15'000);
  EXPECT_EQ(sent.back()["at"], first_at);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(HeartbeatTest, NoSampleUnlessTrackingRuns) {
  const Json policy = {{"screenshotInterval", 12}, {"autoPause", 7}};
  server_state([&](Json& s) { s["config"] = policy; });
  struct Case {
    const char* name;
    bool tracking, paused, auto_paused, locked;
  };
  for (const Case& c :
       {Case{"not tracking", false, false, false, false}, Case{"paused", true, true, false, false},
        Case{"auto-paused", true, false, true, false}, Case{"locked", true, false, false, true}}) {
    SCOPED_TRACE(c.name);
    {
      auto s = ctx();
      s->tracking = c.tracking;
      s->paused = c.paused;
      s->auto_paused = c.auto_paused;
      s->locked = c.locked;
    }
    server_.clear_requests();
    tick();
    EXPECT_EQ(server_.count("/api/agent/config"), 1u);
    EXPECT_EQ(server_.count("/api/my/breaks"), 1u);
    EXPECT_EQ(server_.count("/api/agent/heartbeat"), 0u);
    EXPECT_EQ(os_.window_probes, 0);
    EXPECT_EQ(ctx()->config.auto_pause, 7);
    EXPECT_FALSE(TICK_RUNNING);
  }
}

TEST_F(HeartbeatTest, SignedOutOrBusyDoesNothing) {
  ctx()->token.reset();
  activity_tick();
  EXPECT_TRUE(server_.requests().empty());

  ctx()->token = dev::kDevToken;
  TICK_RUNNING = true;
  activity_tick();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(TICK_RUNNING);  // not ours to clear
  TICK_RUNNING = false;
}

TEST_F(HeartbeatTest, ErrorPolicyKeepsThePreviousOne) {
  ctx()->config.auto_pause = 9;
  server_.set_fault("GET", "/api/agent/config",
                    Fault{.status = 200, .body = R"({"error":"later","autoPause":1})"});
  tick();
  EXPECT_EQ(ctx()->config.auto_pause, 9);
}

class ForegroundTest : public AgentCoreTest {};

TEST_F(ForegroundTest, ProbesAreCachedForThreeSeconds) {
  os_.set_window("Inbox", "/usr/lib/chromium/chromium", 77, "https://mail.example.org/u/0");
  const ForegroundApp first = foreground_app();
  EXPECT_EQ(first.app, "chromium");
  EXPECT_EQ(first.title, "Inbox");
  EXPECT_EQ(first.site, "mail.example.org");
  EXPECT_EQ(os_.window_probes, 1);
  EXPECT_EQ(os_.address_probes, 1);
  {
    auto s = ctx();
    EXPECT_EQ(s->detect_ok, true);
    EXPECT_EQ(s->detected_app, "chromium");
    EXPECT_EQ(s->detected_site, "mail.example.org");
    ASSERT_TRUE(s->fg_cache);
    EXPECT_EQ(s->fg_cache->address, "https://mail.example.org/u/0");  // raw text kept
  }

  os_.no_window();
  clock_->advance(std::chrono::milliseconds(2'999));
  const ForegroundApp cached = foreground_app();
  EXPECT_EQ(cached.app, "chromium");
  EXPECT_EQ(cached.site, "mail.example.org");
  EXPECT_EQ(os_.window_probes, 1);

  // A probe that found nothing is cached as well.
  clock_->advance(std::chrono::milliseconds(1));
  const ForegroundApp none = foreground_app();
  EXPECT_EQ(none.app, "");
  EXPECT_EQ(none.title, "");
  EXPECT_EQ(none.site, "");
  EXPECT_EQ(os_.window_probes, 2);
  EXPECT_EQ(ctx()->detected_app, "(not detected)");
  os_.set_window("Editor", "/usr/bin/gedit");
  clock_->advance(std::chrono::milliseconds(2'000));
  EXPECT_EQ(foreground_app().app, "");
  EXPECT_EQ(os_.window_probes, 2);
}

TEST_F(ForegroundTest, AddressBarReadOnlyForBrowsersAndOnlyAddresses) {
  struct Case {
    const char* exe;
    const char* bar;
    const char* site;
    int address_probes;
  };
  const Case cases[] = {
      {"/usr/bin/gedit", "example.com", "", 0},
      {"/usr/lib/firefox-esr/firefox-esr", "example.com/x", "example.com", 1},
      {"/opt/google/chrome/chrome", "search words with spaces.com", "", 1},
      {"/usr/lib/chromium/chromium", "about:blank", "", 1},
      {"/usr/lib/chromium/chromium", "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe + std::string(" ") + c.bar);
    os_.address_probes = 0;
    os_.set_window("Window", c.exe, 99, c.bar);
    clock_->advance(std::chrono::seconds(3));
    EXPECT_EQ(foreground_app().site, c.site);
    EXPECT_EQ(os_.address_probes, c.address_probes);
    EXPECT_EQ(ctx()->detected_site, c.site);
  }
}

}  // namespace
}  // namespace pm
