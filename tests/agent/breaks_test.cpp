#include "agent/breaks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/api.h"
#include "agent/work_fixture.h"
#include "net/http.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using dev::Fault;
using test::WorkTest;

class BreaksTest : public WorkTest {
 protected:
  Json breaks_now() { return ctx()->breaks; }
};

TEST_F(BreaksTest, StartBreakSendsTheTypeAndStoresTheServerState) {
  struct Case {
    std::string arg;
    std::string sent;
  };
  for (const Case& c : {Case{"", "tea"}, Case{"lunch", "lunch"}}) {
    SCOPED_TRACE(c.arg);
    server_.clear_requests();
    const Json result = start_break(c.arg);
    ASSERT_EQ(result["ok"], true) << result;
    const auto sent = server_.requests("/api/my/break/start");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"type":")" + c.sent + R"("})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + dev::kDevToken);
    EXPECT_EQ(result["state"]["active"]["type"], c.sent);
    EXPECT_EQ(breaks_now(), result["state"]);
    // The status pushed to the page carries the new break.
    EXPECT_EQ(last_status()["breaks"], result["state"]);

    const Json ended = end_break();
    ASSERT_EQ(ended["ok"], true) << ended;
    EXPECT_EQ(server_.requests("/api/my/break/end").back().body, "{}");
    EXPECT_TRUE(ended["state"]["active"].is_null());
    EXPECT_EQ(breaks_now(), ended["state"]);
  }
}

TEST_F(BreaksTest, ServerStateCountsDownWithTheClock) {
  ASSERT_EQ(start_break("tea")["ok"], true);
  clock_->advance(5min);
  Json active = get_breaks()["active"];
  EXPECT_EQ(active["remainSec"], 600);
  EXPECT_EQ(active["over"], 0);
  clock_->advance(12min);
  active = get_breaks()["active"];
  EXPECT_EQ(active["remainSec"], 0);
  EXPECT_EQ(active["over"], 2);
  // The tea type now counts one of its three.
  EXPECT_EQ(get_breaks()["types"]["tea"]["used"], 1);
  ASSERT_EQ(end_break()["state"]["breakMin"], 17);
  // The next day starts afresh.
  clock_->advance(std::chrono::hours(24));
  const Json next_day = get_breaks();
  EXPECT_EQ(next_day["types"]["tea"]["used"], 0);
  EXPECT_EQ(next_day["breakMin"], 0);
}

TEST_F(BreaksTest, RefusalsGiveTheServerTextOrTheFallback) {
  struct Case {
    const char* name;
    Fault fault;
    Json expected;
  };
  const Case cases[] = {
      {"409 with text", Fault{.status = 409, .body = R"({"error":"Already on a break"})"},
       Json{{"ok", false}, {"error", "Already on a break"}}},
      {"500 with HTML",
       Fault{.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
       Json{{"ok", false}, {"error", "@"}}},
      {"403 error not text", Fault{.status = 403, .body = R"({"error":{"code":5}})"},
       Json{{"ok", false}, {"error", "@"}}},
      {"400 empty", Fault{.status = 400, .body = ""}, Json{{"ok", false}, {"error", "@"}}},
      {"302", Fault{.status = 302, .body = R"({"error":"moved"})"},
       Json{{"ok", false}, {"error", "moved"}}},
  };
  ASSERT_EQ(start_break("tea")["ok"], true);
  const Json before = breaks_now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_fault("POST", "/api/my/break/start", c.fault);
    server_.set_fault("POST", "/api/my/break/end", c.fault);
    Json expect_start = c.expected;
    Json expect_end = c.expected;
    if (expect_start["error"] == "@") {
      expect_start["error"] = "Could not start the break";
      expect_end["error"] = "Could not end the break";
    }
    EXPECT_EQ(start_break("lunch"), expect_start);
    EXPECT_EQ(end_break(), expect_end);
    EXPECT_EQ(breaks_now(), before);
  }
}

TEST_F(BreaksTest, RealServerRefusalAndSignedOut) {
  EXPECT_EQ(end_break(), Json({{"ok", false}, {"error", "You are not on a break"}}));
  // Lunch is once a day: the second one is refused with the server's reason.
  ASSERT_EQ(start_break("lunch")["ok"], true);
  EXPECT_EQ(start_break("tea"),
            Json({{"ok", false}, {"error", "Finish the break you are on first"}}));
  ASSERT_EQ(end_break()["ok"], true);
  const Json lunch = get_breaks()["types"]["lunch"];
  EXPECT_EQ(lunch["can"], false);
  EXPECT_EQ(lunch["why"], "Already taken today");
  EXPECT_EQ(start_break("lunch"), Json({{"ok", false}, {"error", "Already taken today"}}));
  server_.clear_requests();
  const Json before = breaks_now();
  sign_out();
  EXPECT_EQ(start_break("tea"), Json({{"ok", false}, {"error", "Please sign in again."}}));
  // Signed out the request still goes, without a token.
  const auto sent = server_.requests("/api/my/break/start");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "");
  EXPECT_EQ(breaks_now(), before);
}

TEST_F(BreaksTest, SuccessWithoutStateStoresNull) {
  for (const char* body : {R"({"ok":true})", "<html>", "", R"({"state":)", "[1,2]"}) {
    SCOPED_TRACE(body);
    ctx()->breaks = Json{{"active", {{"id", 1}}}};
    server_.set_fault("POST", "/api/my/break/start", Fault{.status = 201, .body = body});
    EXPECT_EQ(start_break("tea"), Json({{"ok", true}, {"state", nullptr}}));
    EXPECT_TRUE(breaks_now().is_null());
  }
}

TEST_F(BreaksTest, TransportFailureChangesNothing) {
  ASSERT_EQ(start_break("tea")["ok"], true);
  const Json before = breaks_now();
  unreachable();
  EXPECT_EQ(end_break(), Json({{"ok", false}, {"error", "Cannot reach the server."}}));
  EXPECT_EQ(start_break("lunch"), Json({{"ok", false}, {"error", "Cannot reach the server."}}));
  EXPECT_EQ(get_breaks(), before);
  EXPECT_EQ(breaks_now(), before);
}

TEST_F(BreaksTest, ConnectionCutMidBodyIsAReplyWithoutState) {
  // The status line arrived: the client hands over the status and what it read.
  ASSERT_EQ(start_break("tea")["ok"], true);
  server_.set_fault("POST", "/api/my/break/end", Fault{.drop = true});
  EXPECT_EQ(end_break(), Json({{"ok", true}, {"state", nullptr}}));
  EXPECT_TRUE(breaks_now().is_null());
}

TEST_F(BreaksTest, RefreshKeepsTheLastStateOnBadAnswers) {
  const Json first = get_breaks();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["enabled"], true);
  EXPECT_EQ(first["types"]["lunch"]["can"], true);

  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"error object with 200", Fault{.status = 200, .body = R"({"error":"busy"})"}},
      {"HTML", Fault{.status = 200, .body = "<!doctype html><p>hi</p>"}},
      {"empty", Fault{.status = 200, .body = ""}},
      {"truncated", Fault{.status = 200, .body = R"({"enabled":true,"types":{)"}},
      {"array", Fault{.status = 200, .body = "[]"}},
      {"string", Fault{.status = 200, .body = "\"active\""}},
      {"503 error", Fault{.status = 503, .body = R"({"error":"maintenance"})"}},
      {"cut connection", Fault{.drop = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_fault("GET", "/api/my/breaks", c.fault);
    EXPECT_EQ(get_breaks(), first);
  }
  // A 500 whose body is an object without "error" is accepted: only the content decides.
  server_.set_fault("GET", "/api/my/breaks", Fault{.status = 500, .body = R"({"enabled":false})"});
  EXPECT_EQ(get_breaks(), Json({{"enabled", false}}));
}

TEST_F(BreaksTest, SignedOutRefreshAsksNothing) {
  sign_out();
  EXPECT_TRUE(get_breaks().is_null());
  EXPECT_EQ(server_.count("/api/my/breaks"), 0u);
}

TEST_F(BreaksTest, BreakOverNoticeOnlyWhenTheServerEndsItAndIdleNotifIsOn) {
  const std::string title = "Pellomatic";
  const std::string text = "Break over \u2014 you are back on the clock.";
  auto end_on_server = [this] { server_state([](Json& s) { s["breaks"]["active"] = nullptr; }); };

  // "idleNotif" off (the default): the break ends quietly.
  ASSERT_EQ(start_break("tea")["ok"], true);
  end_on_server();
  refresh_breaks();
  EXPECT_TRUE(notices_titled(title).empty());

  // Ended through the agent: no notice either, whatever the preference.
  set_pref("idleNotif", true);
  ASSERT_EQ(start_break("tea")["ok"], true);
  ASSERT_EQ(end_break()["ok"], true);
  refresh_breaks();
  EXPECT_TRUE(notices_titled(title).empty());

  // Ended on the server's side while "idleNotif" is on: one notice at the next refresh.
  ASSERT_EQ(start_break("tea")["ok"], true);
  refresh_breaks();  // still running
  EXPECT_TRUE(notices_titled(title).empty());
  end_on_server();
  refresh_breaks();
  refresh_breaks();
  const auto shown = notices_titled(title);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, text);
}

TEST_F(BreaksTest, ActiveFalseEndsTheBreakToo) {
  set_pref("idleNotif", true);
  ctx()->breaks = Json{{"active", {{"id", 9}}}};
  server_.set_fault("GET", "/api/my/breaks",
                    Fault{.status = 200, .body = R"({"active":false,"enabled":true})"});
  refresh_breaks();
  EXPECT_EQ(notices_titled("Pellomatic").size(), 1u);

  // A preference that is not the boolean true counts as off.
  set_pref("idleNotif", "true");
  ctx()->breaks = Json{{"active", {{"id", 10}}}};
  refresh_breaks();
  EXPECT_EQ(notices_titled("Pellomatic").size(), 1u);
}

// The state keeps of a breaks reply what the page and the monitor read, each text bounded, and
// nothing else: a reply of many megabytes costs the state (and every status that copies it) a
// few hundred bytes. The server's own record passes whole.
TEST_F(BreaksTest, AHugeReplyKeepsOnlyWhatIsRead) {
  refresh_breaks();
  const auto whole = api_get("/api/my/breaks");
  ASSERT_TRUE(whole && whole->is_object());
  EXPECT_EQ(breaks_now(), *whole);

  Json big = *whole;
  big["types"]["tea"]["label"] = std::string(100'000, 'T');
  std::string body = dump_json(big);
  body.pop_back();
  body += R"(,"padding":[)";
  while (body.size() < (20u << 20))
    body += R"({"id":1,"name":"x"},)";
  body.back() = ']';
  body += '}';
  server_.set_fault("GET", "/api/my/breaks", Fault{.status = 200, .body = body});
  refresh_breaks();
  Json expected = *whole;
  expected["types"]["tea"]["label"] = std::string(2'048, 'T');
  EXPECT_EQ(breaks_now(), expected);
  EXPECT_LT(dump_json(breaks_now()).size(), 4'000u);
}

class SummaryTest : public BreaksTest {
 protected:
  std::size_t asked() { return server_.count("/api/my/summary"); }
};

TEST_F(SummaryTest, ServerSummaryHasTheShapeThePageDraws) {
  const Json s = get_summary();
  ASSERT_TRUE(s.is_object()) << s;
  EXPECT_EQ(server_.requests("/api/my/summary")[0].query.at("days"), "14");
  ASSERT_EQ(s["days"].size(), 14u);
  for (const Json& day : s["days"]) {
    EXPECT_TRUE(day["date"].is_string());
    EXPECT_EQ(day["date"].get<std::string>().size(), 10u);
    EXPECT_TRUE(day["tracked"].is_number());
    EXPECT_TRUE(day["activity"].is_number());
  }
  EXPECT_TRUE(s["week"].is_number());
  ASSERT_EQ(s["today"]["hours24"].size(), 24u);
  for (const char* key : {"p", "n", "w", "i", "b"})
    EXPECT_TRUE(s["today"]["hours24"][10][key].is_number());
  EXPECT_EQ(s["today"]["ribbon"].get<std::string>().size(), 54u);
  EXPECT_EQ(s["today"]["work"]["flexible"], false);
}

TEST_F(SummaryTest, CachedForSixtySeconds) {
  const Json first = get_summary();
  ASSERT_TRUE(first.is_object());
  clock_->advance(59'999ms);
  EXPECT_EQ(get_summary(), first);
  EXPECT_EQ(asked(), 1u);
  clock_->advance(1ms);
  server_state([](Json& s) { s["summary"] = Json{{"days", Json::array()}, {"week", 7}}; });
  EXPECT_EQ(get_summary()["week"], 7);
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(get_summary()["week"], 7);
  EXPECT_EQ(asked(), 2u);
}

TEST_F(SummaryTest, EndingABreakEmptiesTheCache) {
  ASSERT_TRUE(get_summary().is_object());
  ASSERT_EQ(start_break("tea")["ok"], true);
  get_summary();
  EXPECT_EQ(asked(), 1u);  // starting does not empty it
  ASSERT_EQ(end_break()["ok"], true);
  get_summary();
  EXPECT_EQ(asked(), 2u);
  // A refused end keeps the cache.
  ASSERT_EQ(end_break()["ok"], false);
  get_summary();
  EXPECT_EQ(asked(), 2u);
}

TEST_F(SummaryTest, FailuresAnswerFromTheCacheWhateverItsAge) {
  // Nothing cached yet: null.
  server_.set_fault("GET", "/api/my/summary", Fault{.status = 200, .body = R"({"error":"x"})"});
  EXPECT_TRUE(get_summary().is_null());
  server_.clear_faults();

  server_state([](Json& s) { s["summary"] = Json{{"week", 1}}; });
  ASSERT_EQ(get_summary(), Json({{"week", 1}}));

  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"error object", Fault{.status = 200, .body = R"({"error":"busy"})"}},
      {"HTML", Fault{.status = 502, .body = "<html>bad gateway</html>"}},
      {"array", Fault{.status = 200, .body = "[1]"}},
      {"cut connection", Fault{.drop = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->advance(std::chrono::hours(5));
    server_.set_fault("GET", "/api/my/summary", c.fault);
    EXPECT_EQ(get_summary(), Json({{"week", 1}}));
  }
  // An error answer was not cached: the next good answer is asked for at once.
  server_.clear_faults();
  server_state([](Json& s) { s["summary"] = Json{{"week", 2}}; });
  EXPECT_EQ(get_summary(), Json({{"week", 2}}));
  unreachable();
  clock_->advance(std::chrono::hours(48));
  EXPECT_EQ(get_summary(), Json({{"week", 2}}));
}

TEST_F(SummaryTest, SignedOutAnswersNullButKeepsTheCache) {
  const Json first = get_summary();
  ASSERT_TRUE(first.is_object());
  sign_out();
  EXPECT_TRUE(get_summary().is_null());
  EXPECT_EQ(asked(), 1u);
  clock_->advance(30s);
  ctx()->token = dev::kDevToken;
  EXPECT_EQ(get_summary(), first);
  EXPECT_EQ(asked(), 1u);
}

TEST_F(SummaryTest, ReplyBeyondTheSizeLimitIsNoSummary) {
#ifdef __SANITIZE_ADDRESS__
  // Reading 64 MiB through the sanitizer's slow paths takes most of the time budget of a test;
  // the optimised build runs it.
  GTEST_SKIP() << "runs in the optimised build";
#endif
  // A summary behind more white space than the client reads: cut at the limit, nothing of it
  // is left.
  std::string huge(kMaxReplyBytes, ' ');
  huge += R"({"week":1})";
  server_.set_fault("GET", "/api/my/summary", Fault{.status = 200, .body = std::move(huge)});
  EXPECT_TRUE(get_summary().is_null());
  // The same summary within the limit is read.
  server_.set_fault("GET", "/api/my/summary", Fault{.status = 200, .body = R"(  {"week":1})"});
  EXPECT_EQ(get_summary(), Json({{"week", 1}}));
}

TEST(BreakReaders, ReplyStateAndErrorText) {
  EXPECT_EQ(break_reply_state(R"({"state":{"active":null}})"), Json({{"active", nullptr}}));
  EXPECT_TRUE(break_reply_state(R"({"state":null})").is_null());
  EXPECT_TRUE(break_reply_state(R"([{"state":1}])").is_null());
  EXPECT_TRUE(break_reply_state("{\"state\":1} x").is_null());
  EXPECT_EQ(reply_error_text(R"({"error":"no"})", "error", "fb"), "no");
  EXPECT_EQ(reply_error_text(R"({"error":["no"]})", "error", "fb"), "fb");
  EXPECT_EQ(reply_error_text(R"({"message":"m"})", "error", "fb"), "fb");
  EXPECT_FALSE(is_accepted_record(std::nullopt));
  EXPECT_FALSE(is_accepted_record(Json()));
  EXPECT_FALSE(is_accepted_record(Json{{"error", nullptr}}));
  EXPECT_TRUE(is_accepted_record(Json::object()));
}

}  // namespace
}  // namespace pm
