/*
 * Tests start a DevServer on a loopback port and drive it through an httplib client. They cover
 * plain answers and the requests it records, injected faults, the developer console's switches,
 * stored screenshots and live frames, sign-in links, and per-system update answers. Each fixture
 * starts its own server in SetUp. Results are read back through requests(), count(), summary() or
 * state(), the last under mutex(). A fault set with set_fault matches one method and path, and
 * holds until its times are used up or clear_faults is called.
 */
#include <gtest/gtest.h>

#include "base/version.h"
#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "support/fake_clock.h"

namespace pm::dev {
namespace {

class DevServerTest : public ::testing::Test {
 protected:
  // A failed start stops the test here, before any request is sent to a port that is not
  // listening.
  void SetUp() override { ASSERT_GT(server_.start(), 0); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port());
    // A 5-second read timeout makes a hung server fail the request instead of blocking the test;
    // DelayHoldsTheAnswer lowers it on its own client.
    c.set_read_timeout(5, 0);
    return c;
  }
  // One server per test object, so recorded requests, faults and state never carry over between
  // tests.
  DevServer server_;
};

TEST_F(DevServerTest, AnswersHealthAndRecordsRequests) {
  auto c = client();
  auto res = c.Get("/api/health?x=1", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(parse_json(res->body).value(), Json({{"ok", true}}));
  res = c.Post("/api/nothing", "{\"a\":1}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);

  // Requests are listed in arrival order, and the 404 for an unknown path is recorded like any
  // other.
  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/api/health");
  EXPECT_EQ(all[0].query.at("x"), "1");
  // The header was sent as "Authorization" but is found by its lowercase name.
  EXPECT_EQ(all[0].header("authorization"), "Bearer t");
  EXPECT_EQ(all[1].method, "POST");
  // json() parses the recorded body, here the posted object.
  EXPECT_EQ(all[1].json(), Json({{"a", 1}}));
}

TEST_F(DevServerTest, FaultsReplaceStatusForAFewRequests) {
  // With times = 2, the first two GETs get 503 and "<html>", and the third gets the normal 200.
  server_.set_fault("GET", "/api/health", Fault{.status = 503, .body = "<html>", .times = 2});
  auto c = client();
  EXPECT_EQ(c.Get("/api/health")->status, 503);
  EXPECT_EQ(c.Get("/api/health")->body, "<html>");
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  // Faulted answers are counted too: 3, not 1.
  EXPECT_EQ(server_.count("/api/health"), 3u);
}

TEST_F(DevServerTest, DroppedConnectionIsATransportFailure) {
  server_.set_fault("GET", "/api/health", Fault{.drop = true});
  auto c = client();
  auto res = c.Get("/api/health");
  // A dropped connection may show as no response at all or as a short partial body, and both are
  // accepted.
  EXPECT_TRUE(!res || res->body.size() < 1024);
  // This fault has no times, so it holds until cleared.
  server_.clear_faults();
  EXPECT_EQ(client().Get("/api/health")->status, 200);
}

TEST_F(DevServerTest, ResetGivesNoReplyAtAll) {
  // The fault is on POST only, so the GET below is untouched.
  server_.set_fault("POST", "/api/health", Fault{.reset = true, .times = 1});
  auto c = client();
  // A reset leaves the client with no response object, so the result converts to false.
  EXPECT_FALSE(c.Post("/api/health", "{}", "application/json"));
  EXPECT_EQ(client().Get("/api/health")->status, 200);
}

TEST_F(DevServerTest, DelayHoldsTheAnswer) {
  server_.set_fault("GET", "/api/health", Fault{.delay = std::chrono::milliseconds(300)});
  auto c = client();
  c.set_read_timeout(0, 100000);  // 100 ms
  // The 300 ms delay outlasts the 100 ms read timeout, so the client gives up with no response.
  EXPECT_FALSE(c.Get("/api/health"));
}

}  // namespace
}  // namespace pm::dev

namespace pm::dev {
namespace {

// The console: what a developer sees of the agent's uploads, and the switches for the policy
// and the live view.
class ConsoleTest : public DevServerTest {
 protected:
  // Returns an empty Json when the request fails or the body is not JSON; a non-200 answer also
  // fails the expectation.
  Json summary() {
    auto res = client().Get("/dev/summary");
    EXPECT_TRUE(res && res->status == 200);
    return res ? parse_json(res->body).value_or(Json()) : Json();
  }
  // Sent on /api/agent routes, which read the agent's token.
  const httplib::Headers bearer_{{"Authorization", "Bearer t"}};
};

TEST_F(ConsoleTest, PageAndSwitchesReachWhatTheAgentReads) {
  auto c = client();
  auto page = c.Get("/dev");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);

  // The merge patch changes one key of the policy and keeps the rest.
  auto res = c.Post("/dev/config", R"({"recording": {"on": true}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const Json config = parse_json(c.Get("/api/agent/config", bearer_)->body).value();
  EXPECT_EQ(config["recording"]["on"], true);
  // The quality was not in the patch; it still reads "480", so the merge kept it.
  EXPECT_EQ(config["recording"]["quality"], "480");
  EXPECT_EQ(summary()["recording"]["on"], true);

  EXPECT_EQ(c.Post("/dev/live", R"({"watch": true})", "application/json")->status, 200);
  EXPECT_EQ(parse_json(c.Get("/api/agent/live", bearer_)->body).value()["watch"], true);

  // An empty body, an array and a non-boolean watch are each refused with 400.
  for (const char* bad : {"", "[]", R"({"watch": "yes"})"})
    EXPECT_EQ(c.Post("/dev/live", bad, "application/json")->status, 400) << bad;
  EXPECT_EQ(c.Post("/dev/config", "[1]", "application/json")->status, 400);
}

TEST_F(ConsoleTest, ShowsScreenshotsAndLiveFrames) {
  auto c = client();
  const std::string jpeg = "\xff\xd8 not really a picture \xff\xd9";
  httplib::MultipartFormDataItems items{{"act", "87", "", ""},
                                        {"shot", jpeg, "shot.jpg", "image/jpeg"}};
  ASSERT_EQ(c.Post("/api/agent/screenshot", bearer_, items)->status, 200);
  const Json shots = summary()["screenshots"];
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0]["act"], "87");
  // size is the byte count of the uploaded part, compared against the string's size.
  EXPECT_EQ(shots[0]["size"], jpeg.size());
  // The arrival in real time, whole: the page shows it as a local time of day.
  EXPECT_NEAR(static_cast<double>(shots[0]["receivedAt"].get<std::int64_t>()),
              static_cast<double>(real_now_ms()), 60'000.0);
  // The bytes come back exactly as uploaded.
  EXPECT_EQ(c.Get("/dev/screenshot?i=0")->body, jpeg);
  // An index past the end, a non-numeric one or a missing one all give 404.
  for (const char* bad : {"/dev/screenshot?i=1", "/dev/screenshot?i=x", "/dev/screenshot"})
    EXPECT_EQ(c.Get(bad)->status, 404) << bad;

  // No picture yet; then only the last 30 frames keep theirs, and the page gets the newest.
  EXPECT_EQ(c.Get("/dev/live/frame")->status, 404);
  // 35 frames carry pictures; the paused frame after them is empty, which makes 36 frames and 35
  // pictures.
  for (int i = 0; i < 35; ++i) {
    const std::string body = "frame " + std::to_string(i);
    ASSERT_EQ(c.Post("/api/agent/live/frame?state=live", bearer_, body, "image/jpeg")->status, 200);
  }
  ASSERT_EQ(c.Post("/api/agent/live/frame?state=paused", bearer_, "", "image/jpeg")->status, 200);
  // The empty paused frame does not replace the newest picture.
  EXPECT_EQ(c.Get("/dev/live/frame")->body, "frame 34");
  const Json live = summary()["live"];
  EXPECT_EQ(live["frames"], 36);
  EXPECT_EQ(live["pictures"], 35);
  EXPECT_EQ(live["lastState"], "paused");
  std::lock_guard lock(server_.mutex());
  const Json& frames = server_.state()["live"]["frames"];
  // Of the 36 frames, only the last 30 (indices 6 to 35) keep an image field, so index 5 has lost
  // it.
  EXPECT_FALSE(frames[5].contains("image"));
  EXPECT_TRUE(frames[6].contains("image"));
}

TEST_F(ConsoleTest, KeepsOnlyTheLastRequestsWhenTold) {
  // Only the newest 3 are kept: of n = 0 to 4, the ones left are 2, 3 and 4.
  server_.keep_requests(3);
  auto c = client();
  for (int i = 0; i < 5; ++i)
    c.Get("/api/health?n=" + std::to_string(i));
  const auto kept = server_.requests();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().query.at("n"), "2");
}

}  // namespace
}  // namespace pm::dev

namespace pm::dev {
namespace {

// The console answers browser sign-ins the way the link's page does, lists only those still
// waiting, and serves the icon its pages ask for.
TEST_F(ConsoleTest, ListsWaitingSignInsAndAnswersThem) {
  auto c = client();
  // Each call opens a new link and returns its answer, which holds the code the console decides on
  // and the secret the agent polls with.
  auto start = [&](const char* device) {
    return parse_json(c.Post("/api/agent/link/new", dump_json(Json{{"device", device}}),
                             "application/json")
                          ->body)
        .value();
  };
  const Json first = start("desk-1");
  const Json second = start("desk-2");
  Json pending = summary()["signIn"]["pending"];
  ASSERT_EQ(pending.size(), 2u);
  const Json accounts = summary()["signIn"]["accounts"];
  EXPECT_EQ(accounts[0]["pairingCodes"], Json::array({"ABCD-1234"}));
  EXPECT_EQ(accounts[1]["twoStep"], true);

  auto decide = [&](const Json& link, const char* decision) {
    return c
        .Post("/dev/link",
              dump_json(Json{
                  {"code", link["code"]}, {"decision", decision}, {"email", "bo@example.com"}}),
              "application/json")
        ->status;
  };
  // The status is read by secret alone, with no Authorization header.
  auto status_of = [&](const Json& link) {
    httplib::Params q{{"secret", link["secret"].get<std::string>()}};
    return parse_json(c.Get("/api/agent/link/status", q, httplib::Headers{})->body).value();
  };
  EXPECT_EQ(decide(first, "approve"), 200);
  // A link already answered refuses a second decision.
  EXPECT_EQ(decide(first, "deny"), 409);  // already answered
  EXPECT_EQ(decide(second, "deny"), 200);
  EXPECT_EQ(status_of(first)["user"]["email"], "bo@example.com");
  EXPECT_EQ(status_of(second)["status"], "denied");
  // A body with a code but no decision is refused with 400.
  EXPECT_EQ(c.Post("/dev/link", R"({"code": "X"})", "application/json")->status, 400);
  EXPECT_TRUE(summary()["signIn"]["pending"].empty());

  for (const char* icon : {"/favicon.ico", "/favicon.svg"}) {
    auto res = c.Get(icon);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << icon;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_NE(res->body.find("<svg"), std::string::npos);
  }
}

// A link nobody answers expires after ten minutes, as the agent gives up on it.
TEST(DevServerLinks, ExpireAfterTenMinutes) {
  // The fake clock is installed before the server is built, so link times follow it.
  auto clock = std::make_shared<FakeClock>();
  set_app_clock(clock);
  DevServer server;
  ASSERT_GT(server.start(), 0);
  httplib::Client c("127.0.0.1", server.port());
  const Json link =
      parse_json(c.Post("/api/agent/link/new", "{}", "application/json")->body).value();
  const httplib::Params q{{"secret", link["secret"].get<std::string>()}};
  clock->advance(std::chrono::minutes(10));
  // At exactly ten minutes the link is still pending; one second later it has expired.
  EXPECT_EQ(parse_json(c.Get("/api/agent/link/status", q, {})->body).value()["status"], "pending");
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(parse_json(c.Get("/api/agent/link/status", q, {})->body).value()["status"], "expired");
  // An expired link can no longer be decided.
  EXPECT_FALSE(decide_link(server, link["code"], true));
}

// The update check is answered per system: each gets its own package, and only when it is newer
// than the version the agent runs.
TEST_F(DevServerTest, UpdatesArePerSystem) {
  auto c = client();
  auto ask = [&](const std::string& query) {
    auto res = c.Get("/api/agent/update?" + query);
    // Yields an empty Json when the body is not JSON, as for the 404 below.
    return std::make_pair(res->status, parse_json(res->body).value_or(Json()));
  };
  // Before any release is posted there is nothing to offer.
  EXPECT_EQ(ask("v=1.0.1&os=linux").second, Json({{"update", false}}));
  ASSERT_EQ(
      c.Post("/dev/releases", R"({"linux": {"version": "1.0.10"}})", "application/json")->status,
      200);
  const auto [status, linux_answer] = ask("v=1.0.1&os=linux");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(linux_answer["update"], true);
  EXPECT_EQ(linux_answer["version"], "1.0.10");
  // The url is built from base_url and kVersion, not from the posted version.
  EXPECT_EQ(linux_answer["url"], server_.base_url() + "/downloads/pellomatic-agent_" +
                                     std::string(kVersion) + "_amd64.deb");
  EXPECT_EQ(ask("v=1.0.10&os=linux").second, Json({{"update", false}}));
  // A system with no posted release gets no update.
  EXPECT_EQ(ask("v=1.0.1&os=win").second, Json({{"update", false}}));
  // An unknown system name is answered with 404.
  EXPECT_EQ(ask("v=1.0.1&os=plan9").first, 404);
}

}  // namespace
}  // namespace pm::dev
