/*
 * Tests the sign-in commands. login signs in with a password or a pairing code. link_start begins
 * a browser sign-in; its poller asks /api/agent/link/status on the fixture's test clock. The
 * poller stops on an ending status, after ten minutes of the agent's monotonic time, or when the
 * link secret is cleared. SetUp points PM_SERVER at the development server. Results are read from
 * the command's reply, ctx(), the preferences, the server's recorded requests and the "link"
 * events sent to the desktop. Faults set on the server replace its replies to produce errors,
 * wrong types, redirects and resets.
 */
#include "agent/signin.h"

#include <gtest/gtest.h>

#include "agent/core_fixture.h"
#include "agent/session.h"

namespace pm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class SignInTest : public test::AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    env_.emplace("PM_SERVER", server_.base_url());
    auto s = ctx();
    s->token.reset();
    // A placeholder in the state, so the tests can see that login sets the chosen server itself,
    // even when the sign-in is refused.
    s->server = "http://unused.invalid";
  }

  Json login_as(const std::string& email, const std::string& password = dev::kDevPassword) {
    // The added "//" checks that trailing slashes are trimmed; the tests expect ctx()->server to
    // be the bare base URL.
    return login(
        Json{{"server", server_.base_url() + "//"}, {"email", email}, {"password", password}});
  }

  // The link events the page received, parsed.
  std::vector<Json> link_events() {
    std::vector<Json> out;
    for (const auto& e : desktop_->events()) {
      // A payload that does not parse becomes the string "bad", so a malformed event still shows
      // up and fails comparisons.
      if (e.name == "link") out.push_back(parse_json(e.payload).value_or(Json("bad")));
    }
    return out;
  }

  // Lets the waiting pollers run one pass: 2 s later, and waits until `n` status requests in
  // all have arrived or an event came.
  void poll_pass(std::size_t requests_before) {
    // Advancing before the poller sleeps would skip its wait, so the test first waits until one
    // sleeper is on the clock.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
    clock_->advance(seconds(2));
    // An event counts as well as a request, because a poller that ends on expiry or on a cleared
    // secret sends no request.
    eventually([&] {
      return server_.count("/api/agent/link/status") > requests_before || !link_events().empty();
    });
  }

  std::optional<test::ScopedEnv> env_;  // the configured server: the development server
};

TEST_F(SignInTest, PairingCodeOrEmail) {
  struct Case {
    std::string input;
    std::string path;  // where the request went
    Json body;
  };
  // A pairing code is four characters, a dash and four characters, or eight ASCII letters and
  // digits; surrounding spaces are trimmed. Any other grouping, a shorter code, a non-ASCII letter
  // or an "@" goes to the password login. There the e-mail is sent as typed, trailing space
  // included.
  const std::vector<Case> cases = {
      {"ABCD-1234", "/api/agent/pair", Json{{"code", "ABCD-1234"}, {"device", "test-pc"}}},
      {"  abcd1234 ", "/api/agent/pair", Json{{"code", "abcd1234"}, {"device", "test-pc"}}},
      {"Ab3d9xY0", "/api/agent/pair", Json{{"code", "Ab3d9xY0"}, {"device", "test-pc"}}},
      {"AB-CD-1234", "/api/auth/login", Json{{"email", "AB-CD-1234"}, {"password", "pw"}}},
      {"ABCD\xC3\x89"
       "123",
       "/api/auth/login",
       Json{{"email",
             "ABCD\xC3\x89"
             "123"},
            {"password", "pw"}}},
      {"ABC-1234", "/api/auth/login", Json{{"email", "ABC-1234"}, {"password", "pw"}}},
      {"a@b", "/api/auth/login", Json{{"email", "a@b"}, {"password", "pw"}}},
      {"ABCD@123", "/api/auth/login", Json{{"email", "ABCD@123"}, {"password", "pw"}}},
      {"ana@example.com ", "/api/auth/login",
       Json{{"email", "ana@example.com "}, {"password", "pw"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    server_.clear_requests();
    login_as(c.input, "pw");
    // Only the sign-in requests: a signed-in agent's own jobs may talk to the server too.
    std::vector<dev::Recorded> sent;
    // Keeps only the two sign-in paths, because a signed-in agent may send other requests at the
    // same time.
    for (const auto& r : server_.requests()) {
      if (r.path == "/api/agent/pair" || r.path == "/api/auth/login") sent.push_back(r);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].json(), c.body);
    // Sign-in requests carry no bearer token.
    EXPECT_EQ(sent[0].header("Authorization"), "");
  }
}

TEST_F(SignInTest, PasswordSignInKeepsTheSessionButNotTheTokenInThePreferences) {
  const Json result = login_as(dev::kDevEmail);
  EXPECT_EQ(result,
            Json({{"ok", true},
                  {"user", {{"id", 1}, {"name", dev::kDevName}, {"email", dev::kDevEmail}}}}));
  {
    auto s = ctx();
    EXPECT_EQ(s->server, server_.base_url());
    EXPECT_EQ(s->token, std::optional<std::string>(dev::kDevToken));
    EXPECT_EQ(s->user_name, dev::kDevName);
  }
  const Json saved = (*prefs());
  EXPECT_EQ(saved["server"], server_.base_url());
  const Json& session = saved["session"];
  EXPECT_EQ(session["name"], dev::kDevName);
  EXPECT_EQ(session["server"], server_.base_url());
  // The fixture's clock is fixed, so the session's "at" equals now_ms() exactly.
  EXPECT_EQ(session["at"], now_ms());
  EXPECT_FALSE(session.contains("token"));
  EXPECT_TRUE(session["tokenIn"] == "keyring" || session["tokenIn"] == "file");
  const auto file = test::read_text(prefs_path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find(dev::kDevToken), std::string::npos);
  // The policy was asked for with the new token.
  ASSERT_FALSE(server_.requests("/api/agent/config").empty());
  EXPECT_EQ(server_.requests("/api/agent/config").back().header("Authorization"),
            std::string("Bearer ") + dev::kDevToken);
}

TEST_F(SignInTest, RefusalsKeepNothing) {
  struct Case {
    std::string name;
    std::string email;
    std::optional<dev::Fault> fault;
    std::string error;
  };
  const std::string two_step =
      "This account uses two-step login. Use \u201cSign in with your browser\u201d instead.";
  // An "error" string from the server is shown even on a 5xx. Otherwise the message is "Login
  // failed": for an HTML page, for need2fa on a 5xx, and for an "error" that is not a string.
  const std::vector<Case> cases = {
      {"wrong password", dev::kDevEmail, std::nullopt, "Invalid email or password"},
      {"two-step", "bo@example.com", std::nullopt, two_step},
      {"HTML error", dev::kDevEmail, dev::Fault{.status = 500, .body = "<html>oops</html>"},
       "Login failed"},
      {"5xx with need2fa", dev::kDevEmail, dev::Fault{.status = 503, .body = R"({"need2fa":true})"},
       "Login failed"},
      {"5xx with error", dev::kDevEmail,
       dev::Fault{.status = 502, .body = R"({"need2fa":true,"error":"Down"})"}, "Down"},
      {"error not a string", dev::kDevEmail,
       dev::Fault{.status = 400, .body = R"({"error":{"text":"x"}})"}, "Login failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    if (c.fault) server_.set_fault("POST", "/api/auth/login", *c.fault);
    const Json result = login_as(c.email, c.name == "wrong password" ? "nope" : dev::kDevPassword);
    EXPECT_EQ(result, Json({{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(auth_token());
    EXPECT_EQ((*prefs())["session"], Json());
    // A refused sign-in saves neither the server nor a session in the preferences.
    EXPECT_EQ((*prefs())["server"], "");
    EXPECT_EQ(ctx()->server, server_.base_url());  // the chosen server stays in place
  }
}

// A sign-in redirected to another port is refused there: the e-mail and password never go to
// the place the Location names.
TEST_F(SignInTest, ARedirectNeverCarriesThePasswordElsewhere) {
  dev::DevServer other;
  ASSERT_GT(other.start(), 0);
  // Both a 302 and a 307 redirect to the second server are refused.
  for (const int status : {302, 307}) {
    SCOPED_TRACE(status);
    server_.set_fault(
        "POST", "/api/auth/login",
        dev::Fault{.status = status, .location = other.base_url() + "/api/auth/login"});
    const Json result = login_as(dev::kDevEmail);
    // The default of true makes a reply without "ok" fail the check.
    EXPECT_EQ(result.value("ok", true), false);
    EXPECT_FALSE(auth_token());
  }
  // The e-mail and password never reach the second server.
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(SignInTest, ServerChoiceAndUnreachableServer) {
  // No argument: the configured server, then the preference.
  test::ScopedEnv env("PM_SERVER", "http://127.0.0.1:9/");
  Json result = login(Json());
  EXPECT_EQ(result, Json({{"ok", false},
                          {"error", "Cannot reach server. Is it running at http://127.0.0.1:9?"}}));
  EXPECT_EQ(ctx()->server, "http://127.0.0.1:9");

  // The inner ScopedEnv overrides the outer one. With only "/" configured, the address is taken
  // from the "server" preference.
  test::ScopedEnv only_slashes("PM_SERVER", "/");  // configured address empty
  (*prefs())["server"] = server_.base_url();
  // An argument that is not an object gives an empty e-mail and password. They go to the password
  // login and are refused there.
  result = login(Json("not an object"));
  EXPECT_EQ(result, Json({{"ok", false}, {"error", "Invalid email or password"}}));
  EXPECT_EQ(server_.requests("/api/auth/login").back().json(),
            Json({{"email", ""}, {"password", ""}}));
}

TEST_F(SignInTest, SuccessWithoutTokenStaysSignedOut) {
  // A 201 whose token is 42, not a string.
  server_.set_fault("POST", "/api/agent/pair",
                    dev::Fault{.status = 201, .body = R"({"token":42,"user":"odd"})"});
  const Json result = login_as("WXYZ-0000");
  // The reply's "user" is passed on as it is, but no token is taken, so the state stays signed
  // out.
  EXPECT_EQ(result, Json({{"ok", true}, {"user", "odd"}}));
  EXPECT_FALSE(auth_token());
  EXPECT_EQ(ctx()->user_name, "");
  // The session is still written with the raw 42, and restore_session refuses it because the token
  // is not a string.
  EXPECT_EQ((*prefs())["session"]["token"], 42);
  EXPECT_EQ(restore_session(), Json(false));
}

TEST_F(SignInTest, LinkApprovedInTheBrowser) {
  const Json result = link_start(false);
  ASSERT_EQ(result["ok"], true);
  const std::string code = result["code"];
  // Ten minutes: link_expires_at below is 600,000 ms after mono_now().
  EXPECT_EQ(result["expiresInMinutes"], 10);
  EXPECT_EQ(result["url"], server_.base_url() + "/link?code=" + code);
  EXPECT_EQ(desktop_->opened_urls(), std::vector<std::string>{result["url"]});
  EXPECT_EQ(result["opened"], true);
  EXPECT_EQ(server_.requests("/api/agent/link/new").at(0).json(), Json({{"device", "test-pc"}}));
  EXPECT_EQ(ctx()->link_expires_at, mono_now() + std::chrono::milliseconds(600'000));

  // The page behind the url shows the code and the buttons.
  httplib::Client page("127.0.0.1", server_.port());
  auto html = page.Get("/link?code=" + code);
  ASSERT_TRUE(html);
  EXPECT_NE(html->body.find(code), std::string::npos);
  EXPECT_NE(html->body.find("Approve"), std::string::npos);

  // The first pass finds the link pending and sends no event. It also shows that status requests
  // carry no Authorization header.
  poll_pass(0);  // still pending
  EXPECT_TRUE(link_events().empty());
  EXPECT_EQ(server_.requests("/api/agent/link/status").at(0).header("Authorization"), "");

  // The person approves with the page's form.
  auto decided =
      page.Post("/link/decide", "code=" + code + "&decision=approve&email=ana%40example.com",
                "application/x-www-form-urlencoded");
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->status, 200);
  // The second pass sees the approval and emits the event with the user; the token is set and the
  // link secret cleared.
  poll_pass(1);
  ASSERT_TRUE(eventually([&] { return !link_events().empty(); }));
  EXPECT_EQ(link_events(),
            std::vector<Json>{
                Json({{"status", "approved"},
                      {"user", {{"id", 1}, {"name", dev::kDevName}, {"email", dev::kDevEmail}}}})});
  EXPECT_EQ(auth_token(), std::optional<std::string>(dev::kDevToken));
  EXPECT_FALSE(ctx()->link_secret);
  EXPECT_EQ((*prefs())["session"]["name"], dev::kDevName);
}

// With the diagnostic log on, failed sign-ins are told without their secrets: no password,
// pairing code, device-link secret or token.
TEST_F(SignInTest, TheDiagnosticLogKeepsTheSecretsOut) {
  // PM_LOG=1 turns the diagnostic log on; CapturedStderr collects it.
  test::ScopedEnv log_on("PM_LOG", "1");
  test::CapturedStderr err;
  const std::string nowhere = "http://127.0.0.1:9";
  EXPECT_EQ(
      login(Json{{"server", nowhere}, {"email", "ana@example.com"}, {"password", "pa55w0rd"}}),
      Json({{"ok", false}, {"error", "Cannot reach server. Is it running at " + nowhere + "?"}}));
  // Unreachable pairing sign-in; "K7P2", a piece of this code, must not be logged.
  EXPECT_EQ(login(Json{{"server", nowhere}, {"email", "K7P2-M9QX"}})["ok"], false);
  // A browser sign-in whose status requests then find no server.
  server_.set_fault("GET", "/api/agent/link/status", dev::Fault{.reset = true});
  ASSERT_EQ(link_start(false)["ok"], true);
  // Copied before clear_link_secret drops it, so the log can be searched for it; "(none)" stands
  // in if no secret was set.
  const std::string secret = ctx()->link_secret.value_or("(none)");
  poll_pass(0);
  ASSERT_TRUE(
      eventually([&] { return err.text().find("/api/agent/link/status:") != std::string::npos; }));
  // Clearing the secret is how the poller is told to stop at its next pass.
  clear_link_secret();
  // The poller, asleep until its next pass, finds its link gone and ends.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  clock_->advance(seconds(2));
  ASSERT_TRUE(settle()) << "the poller ends";

  const std::string text = err.text();
  // Each failure is logged with its method and URL, and for the connection failures with the
  // transport's message.
  for (const std::string& told :
       {" http: POST " + nowhere + "/api/auth/login: Couldn't connect to server",
        " http: POST " + nowhere + "/api/agent/pair: Couldn't connect to server",
        " http: GET " + server_.base_url() + "/api/agent/link/status: "}) {
    EXPECT_NE(text.find(told), std::string::npos) << told << "\n" << text;
  }
  for (const std::string& secret_text :
       {std::string("pa55w0rd"), std::string("K7P2"), secret, std::string(dev::kDevToken)}) {
    EXPECT_EQ(text.find(secret_text), std::string::npos) << secret_text << "\n" << text;
  }
}

TEST_F(SignInTest, LinkEndings) {
  struct Case {
    std::string name;
    std::optional<dev::Fault> status_reply;
    bool deny;
    Json event;
  };
  // A denial in the browser ends the sign-in. A 404 that carries a status word is taken by that
  // word. "approved" without a token ends without signing in. Any other word ends the sign-in
  // under that word, and a token beside it is ignored.
  const std::vector<Case> cases = {
      {"denied in the browser", std::nullopt, true, Json{{"status", "denied"}}},
      {"404 with a word", dev::Fault{.status = 404, .body = R"({"status":"denied"})"}, false,
       Json{{"status", "denied"}}},
      {"approved without token", dev::Fault{.status = 200, .body = R"({"status":"approved"})"},
       false, Json{{"status", "approved"}}},
      {"another word", dev::Fault{.status = 200, .body = R"({"status":"revoked","token":"t"})"},
       false, Json{{"status", "revoked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events from earlier cases stay in the desktop's list, so only new ones count.
    const std::size_t events_before = link_events().size();
    server_.clear_faults();
    server_.clear_requests();
    const Json started = link_start(false);
    ASSERT_EQ(started["ok"], true);
    if (c.deny) {
      ASSERT_TRUE(dev::decide_link(server_, started["code"], false));
    }
    if (c.status_reply) server_.set_fault("GET", "/api/agent/link/status", *c.status_reply);
    poll_pass(0);
    ASSERT_TRUE(eventually([&] { return link_events().size() > events_before; }));
    EXPECT_EQ(link_events().back(), c.event);
    EXPECT_FALSE(auth_token());
    EXPECT_FALSE(ctx()->link_secret);
  }
}

TEST_F(SignInTest, NonJsonStatusRepliesCountAsPendingUntilExpiry) {
  ASSERT_EQ(link_start(true)["ok"], true);
  const auto opened = desktop_->opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  // link_start(true) appends "&via=google", which is 11 characters, to the opened URL.
  EXPECT_EQ(opened[0].substr(opened[0].size() - 11), "&via=google");

  // An HTML body, an empty object and a real "pending" reply each count as pending, so three
  // passes give three requests and no event.
  server_.set_fault("GET", "/api/agent/link/status", dev::Fault{.status = 200, .body = "<html>"});
  poll_pass(0);
  server_.set_fault("GET", "/api/agent/link/status", dev::Fault{.status = 200, .body = "{}"});
  poll_pass(1);
  server_.clear_faults();
  poll_pass(2);  // {"status": "pending"}
  EXPECT_TRUE(link_events().empty());
  EXPECT_EQ(server_.count("/api/agent/link/status"), 3u);

  // Ten minutes after the start: the next check ends it without a request.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  // Expiry is checked before asking the server. At 606 s after the start the poller reports
  // "expired" without a fourth request.
  clock_->advance(seconds(600));
  ASSERT_TRUE(eventually([&] { return !link_events().empty(); }));
  EXPECT_EQ(link_events(), std::vector<Json>{Json({{"status", "expired"}})});
  EXPECT_EQ(server_.count("/api/agent/link/status"), 3u);
  EXPECT_FALSE(ctx()->link_secret);
}

// The ten minutes are the agent's own: setting the system time an hour ahead does not end a
// sign-in, and setting it back does not keep one beyond them.
TEST_F(SignInTest, LinkExpiryIgnoresWallClockSteps) {
  ASSERT_EQ(link_start(false)["ok"], true);
  // The server keeps the link pending whatever its own clock says.
  server_.set_fault("GET", "/api/agent/link/status",
                    dev::Fault{.status = 200, .body = R"({"status": "pending"})"});
  // The wall clock moves an hour ahead before the first pass; the link is still pending after 2 s.
  clock_->step_wall(std::chrono::hours(1));
  poll_pass(0);  // 2 s after the start
  EXPECT_TRUE(link_events().empty());
  EXPECT_EQ(server_.count("/api/agent/link/status"), 1u);

  clock_->step_wall(-std::chrono::hours(2));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  // 2 s plus 599 s is 601 s of monotonic time, past the 600 s limit. This holds even though the
  // wall clock now reads an hour earlier than at the start.
  clock_->advance(seconds(599));  // 601 s after the start
  ASSERT_TRUE(eventually([&] { return !link_events().empty(); }));
  EXPECT_EQ(link_events(), std::vector<Json>{Json({{"status", "expired"}})});
  EXPECT_EQ(server_.count("/api/agent/link/status"), 1u);
}

TEST_F(SignInTest, CancelledOrReplacedPollersEndSilently) {
  const Json first = link_start(false);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  // The new link replaces the secret; the first poller stays asleep until its next pass.
  const Json second = link_start(false);  // replaces the first
  ASSERT_TRUE(clock_->wait_for_sleepers(2, seconds(5)));
  // The first link is approved but its poller only sees that it was replaced and ends without
  // asking. The current link is denied, so the only event is "denied".
  ASSERT_TRUE(dev::decide_link(server_, first["code"], true));
  ASSERT_TRUE(dev::decide_link(server_, second["code"], false));
  clock_->advance(seconds(2));
  ASSERT_TRUE(settle()) << "both pollers end";
  EXPECT_EQ(link_events(), std::vector<Json>{Json({{"status", "denied"}})});
  EXPECT_EQ(server_.count("/api/agent/link/status"), 1u);  // only the current poller asked
  EXPECT_FALSE(auth_token());

  // Cancelled: no request, no event.
  link_start(false);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  clear_link_secret();
  clock_->advance(seconds(2));
  ASSERT_TRUE(settle()) << "the poller ends";
  // No poller is left waiting on the clock.
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(server_.count("/api/agent/link/status"), 1u);
  EXPECT_EQ(link_events().size(), 1u);
}

TEST_F(SignInTest, LinkStartFailures) {
  struct Case {
    std::optional<dev::Fault> fault;
    std::string error;
  };
  // An HTML 500 gives the generic message, and an "error" string from the server is used as it
  // stands.
  const std::vector<Case> cases = {
      {dev::Fault{.status = 500, .body = "<html>"}, "Could not start sign-in."},
      {dev::Fault{.status = 429, .body = R"({"error":"Too many sign-ins"})"}, "Too many sign-ins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    server_.set_fault("POST", "/api/agent/link/new", *c.fault);
    EXPECT_EQ(link_start(false), Json({{"ok", false}, {"error", c.error}}));
    EXPECT_FALSE(ctx()->link_secret);
  }
  // Unreachable, with the two trailing slashes trimmed from the address in the message.
  test::ScopedEnv gone("PM_SERVER", "http://127.0.0.1:9//");
  EXPECT_EQ(link_start(false),
            Json({{"ok", false}, {"error", "Cannot reach the server at http://127.0.0.1:9."}}));
  EXPECT_TRUE(desktop_->opened_urls().empty());
  // A failed start opens nothing and leaves no poller.
  EXPECT_EQ(clock_->sleepers(), 0u);
}

// A desktop without a browser: the answer says so, so that the page shows the address instead
// of claiming a browser opened, and the sign-in still goes on; here it is approved from the
// development server's console.
TEST_F(SignInTest, LinkWithoutABrowserSaysSoAndStillSignsIn) {
  desktop_->set_open_answer(false);
  const Json result = link_start(false);
  ASSERT_EQ(result["ok"], true);
  EXPECT_EQ(result["opened"], false);
  EXPECT_EQ(result["url"], server_.base_url() + "/link?code=" + result["code"].get<std::string>());

  httplib::Client console("127.0.0.1", server_.port());
  // The development server's summary lists the waiting sign-in with its code and device.
  const Json pending = parse_json(console.Get("/dev/summary")->body).value()["signIn"]["pending"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["code"], result["code"]);
  EXPECT_EQ(pending[0]["device"], "test-pc");
  const Json approve{{"code", result["code"]}, {"decision", "approve"}, {"email", dev::kDevEmail}};
  EXPECT_EQ(console.Post("/dev/link", dump_json(approve), "application/json")->status, 200);
  // A second decision on the same code is refused with 409.
  EXPECT_EQ(console.Post("/dev/link", dump_json(approve), "application/json")->status, 409);
  poll_pass(0);
  ASSERT_TRUE(eventually([&] { return !link_events().empty(); }));
  EXPECT_EQ(link_events().back()["status"], "approved");
  EXPECT_EQ(auth_token(), std::optional<std::string>(dev::kDevToken));
}

// A start reply with values of the wrong types: passed on as they are, or taken as empty.
TEST_F(SignInTest, LinkStartReplyOfOtherTypes) {
  server_.set_fault(
      "POST", "/api/agent/link/new",
      dev::Fault{.status = 200,
                 .body = R"({"secret":5,"url":7,"code":[1],"expiresInMinutes":"soon"})"});
  // "code" and "expiresInMinutes" are passed on as they came. The url 7 becomes "", and the secret
  // 5 becomes the empty string kept in link_secret.
  EXPECT_EQ(link_start(true), Json({{"ok", true},
                                    {"code", {1}},
                                    {"url", ""},
                                    {"opened", false},
                                    {"expiresInMinutes", "soon"}}));
  EXPECT_TRUE(desktop_->opened_urls().empty());  // "&via=google" alone is no address
  EXPECT_EQ(ctx()->link_secret, std::optional<std::string>(""));
  poll_pass(0);
  ASSERT_TRUE(eventually([&] { return !link_events().empty(); }));
  // The empty secret is still sent as a query parameter, and the development server answers with
  // 404 and "invalid".
  EXPECT_EQ(server_.requests("/api/agent/link/status").at(0).query.count("secret"), 1u);
  EXPECT_EQ(link_events(), std::vector<Json>{Json({{"status", "invalid"}})});  // 404 of the server
}

// The secret goes into the query percent-encoded; checked on the raw request line.
TEST_F(SignInTest, LinkSecretIsPercentEncoded) {
  // A plain httplib server records the request target exactly as the agent sent it.
  httplib::Server raw;
  std::mutex mutex;
  std::vector<std::string> targets;
  raw.Post("/api/agent/link/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
    // The secret holds reserved characters, a space, the unreserved "-._~" and a UTF-8 é; the url
    // is a file: address.
    dev::reply_json(res, Json{{"secret", "a+b/c=d -._~\xC3\xA9Z9"}, {"url", "file:///x"}});
  });
  raw.Get("/api/agent/link/status", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      targets.push_back(req.target);
    }
    res.set_header("Connection", "close");
    dev::reply_json(res, Json{{"status", "gone"}});
  });
  const int port = raw.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serve([&] { raw.listen_after_bind(); });
  // Waits until the server is running, so link_start does not find nothing listening.
  while (!raw.is_running())
    std::this_thread::sleep_for(milliseconds(1));

  test::ScopedEnv env("PM_SERVER", "http://127.0.0.1:" + std::to_string(port));
  const Json result = link_start(false);
  // Missing "code" and "expiresInMinutes" come back as null.
  EXPECT_EQ(result, Json({{"ok", true},
                          {"code", nullptr},
                          {"url", "file:///x"},
                          {"opened", false},
                          {"expiresInMinutes", nullptr}}));
  EXPECT_TRUE(desktop_->opened_urls().empty());  // not an http(s) page: not opened
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  clock_->advance(seconds(2));
  ASSERT_TRUE(eventually([&] { return !link_events().empty(); }));
  // Stopped only after the event, so the single status request has been recorded before the check.
  raw.stop();
  serve.join();
  ASSERT_EQ(targets.size(), 1u);
  // "+", "/", "=" and the space become %2B, %2F, %3D and %20, the é becomes %C3%A9, and "-._~",
  // letters and digits stay as they are.
  EXPECT_EQ(targets[0], "/api/agent/link/status?secret=a%2Bb%2Fc%3Dd%20-._~%C3%A9Z9");
  EXPECT_EQ(link_events().back(), Json({{"status", "gone"}}));
}

}  // namespace
}  // namespace pm
