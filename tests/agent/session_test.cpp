/*
 * Tests how a saved sign-in is kept, brought back and dropped. Signing in moves the token out of
 * the preferences, into the keyring or a 0600 file. restore_session reads the token back and
 * checks it with the server's /api/me. Logout removes it. SetUp points PM_SERVER at the fixture's
 * development server, and a restart is acted out with forget_state, which clears the state but
 * leaves the preferences. Cases cover which saved server counts as the configured one, which
 * replies forget the session, which ones restore it offline, and what an offline restore takes
 * from the preferences.
 */
#include "agent/session.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/core_fixture.h"
#include "agent/signin.h"
#include "agent/sync.h"
#include "base/time_text.h"
#include "os/keyring_support.h"
#include "os/secret_store.h"

namespace pm {
namespace {

using std::chrono::seconds;

class SessionTest : public test::AgentCoreTest {
 protected:
  void SetUp() override {
    // Starts a keyring where the platform can, so the token may go to the keyring. Tests that look
    // at where the token went accept either place, as recorded in "tokenIn".
    test::start_keyring_if_possible();
    AgentCoreTest::SetUp();
    // Held in env_ for the whole test, so every restore compares the saved server with the
    // development server unless a case sets its own ScopedEnv.
    env_.emplace("PM_SERVER", server_.base_url());
    // Each test starts with no token in the state, whatever the base fixture's setup left there.
    ctx()->token.reset();
  }

  // A session as an older agent saved it, with the token in the preferences.
  void save_legacy_session(const std::string& server, const Json& token = dev::kDevToken) {
    (*prefs())["session"] =
        Json{{"token", token}, {"name", "Saved Name"}, {"server", server}, {"at", 1}};
  }

  // What a restart leaves: the preferences, nothing of the state.
  void forget_state() {
    auto s = ctx();
    s->token.reset();
    s->user_name.clear();
    // A leftover server in the state must not decide the restore. The first test checks that
    // ctx()->server ends up as the development server's address again.
    s->server = "http://unused.invalid";
  }

  // A copy of the preference; it is null when nothing is saved, and the tests compare it with
  // Json().
  Json session() { return (*prefs())["session"]; }

  // Signs in with the development server's own account; the command's result.
  Json sign_in() {
    // Password sign-in, so the session ends up saved in the preferences the way a real sign-in
    // leaves it.
    return login(Json{{"server", server_.base_url()},
                      {"email", dev::kDevEmail},
                      {"password", dev::kDevPassword}});
  }

  // Emplaced only after the base fixture's setup, and kept so PM_SERVER stays set until the
  // fixture goes away.
  std::optional<test::ScopedEnv> env_;
};

TEST_F(SessionTest, SignInThenRestoreOnTheSameServer) {
  ASSERT_EQ(sign_in()["ok"], true);
  ASSERT_TRUE(settle());
  const Json saved = session();
  EXPECT_FALSE(saved.contains("token"));
  // "tokenIn" records where the token went. The token itself must never be in the preferences.
  const std::string where = saved["tokenIn"];
  if (where == "file") {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "session-token").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means only the owner may read and
    // write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_text(dir_ / "session-token"), std::string(dev::kDevToken));
  } else {
    EXPECT_EQ(where, "keyring");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "session-token"));
    // The keyring entry is looked up under the agent's directory path, and the file must not exist
    // at the same time.
    EXPECT_EQ(os::load_secret(dir_.path().string()), std::string(dev::kDevToken));
  }

  forget_state();
  // Clearing the log first makes index 0 of the /api/me requests the restore's own request.
  server_.clear_requests();
  EXPECT_EQ(restore_session(), Json({{"name", dev::kDevName}}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(auth_token(), std::string(dev::kDevToken));
  EXPECT_EQ(ctx()->server, server_.base_url());
  EXPECT_EQ(server_.requests("/api/me").at(0).header("Authorization"),
            std::string("Bearer ") + dev::kDevToken);
  // The restore also stored the team policy and the company; an offline restore later reads these
  // two entries.
  const Json all = *prefs();
  EXPECT_TRUE(all["lastTeam"].is_object());
  EXPECT_TRUE(all["lastCompany"].is_string());

  // Logout drops the token wherever it was kept.
  logout();
  EXPECT_EQ(session(), Json());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "session-token"));
  // The keyring is only checked when the token went there; in the file case the file check above
  // covers it.
  if (where == "keyring") {
    EXPECT_FALSE(os::load_secret(dir_.path().string()));
  }
  forget_state();
  // With the session gone, a restart has nothing to restore and the result is false.
  EXPECT_EQ(restore_session(), Json(false));
}

TEST_F(SessionTest, WhichServerTheSessionBelongsTo) {
  struct Case {
    std::string name;
    std::string saved;               // the session's "server"
    std::optional<std::string> env;  // PM_SERVER
    bool used;
  };
  const std::string base = server_.base_url();
  // Trailing slashes on either side are ignored. An empty saved server counts as the configured
  // one. A configured address of only slashes counts as empty, and the saved server is then used.
  // A saved server that differs, here port 1, drops the session without any /api/me request.
  const std::vector<Case> cases = {
      {"same", base, base, true},
      {"saved with a slash", base + "/", base, true},
      {"configured with slashes", base, base + "//", true},
      {"saved empty", "", base, true},
      {"configured empty", base, "/", true},
      {"another server", "http://127.0.0.1:1", base, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overrides the fixture's PM_SERVER for this case only.
    test::ScopedEnv env("PM_SERVER", c.env);
    server_.clear_requests();
    // The session is saved in the legacy form with the token inside the preferences, so a used
    // case also shows the token being moved out.
    save_legacy_session(c.saved);
    forget_state();
    const Json result = restore_session();
    ASSERT_TRUE(settle());
    if (c.used) {
      EXPECT_EQ(result, Json({{"name", dev::kDevName}}));
      EXPECT_EQ(ctx()->server, base);
      // The old session's token has moved out of the preferences.
      EXPECT_FALSE(session().contains("token"));
      EXPECT_TRUE(session().contains("tokenIn"));
      // Checked on the file on disk, so the preferences were written out again without the token.
      EXPECT_EQ(test::read_text(prefs_path())->find(dev::kDevToken), std::string::npos);
    } else {
      EXPECT_EQ(result, Json(false));
      EXPECT_EQ(session(), Json());
      EXPECT_FALSE(auth_token());
      EXPECT_EQ(server_.count("/api/me"), 0u);
    }
  }
}

TEST_F(SessionTest, NothingToRestore) {
  // A null, a string, an object without a token, a non-string token, and a token said to be in a
  // file that does not exist. None of them changes the preference or reaches the server.
  for (const Json& saved :
       {Json(), Json("text"), Json{{"name", "x"}}, Json{{"token", 5}, {"server", "x"}},
        Json{{"tokenIn", "file"}, {"name", "x"}}}) {  // file missing
    SCOPED_TRACE(dump_json(saved));
    (*prefs())["session"] = saved;
    EXPECT_EQ(restore_session(), Json(false));
    EXPECT_EQ(session(), saved);  // left as it was
    EXPECT_FALSE(auth_token());
  }
  EXPECT_EQ(server_.count("/api/me"), 0u);
}

// Only the server's own refusal of the session forgets it.
TEST_F(SessionTest, InvalidSessionIsForgotten) {
  // A case without a fault gets the development server's normal reply to an unknown token, which
  // is 401.
  struct Case {
    std::string name;
    std::optional<dev::Fault> fault;
  };
  const std::vector<Case> cases = {
      {"unknown token: 401", std::nullopt},
      {"401 without a body", dev::Fault{.status = 401, .body = ""}},
      {"403 from the server", dev::Fault{.status = 403, .body = R"({"error":"Account disabled"})"}},
      {"null id", dev::Fault{.status = 200, .body = R"({"id":null,"name":"x"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    if (c.fault) server_.set_fault("GET", "/api/me", *c.fault);
    // "stale-token" makes the development server itself refuse. With a fault set, the good token
    // is used, so only the fault causes the refusal.
    save_legacy_session(server_.base_url(), c.fault ? dev::kDevToken : "stale-token");
    forget_state();
    EXPECT_EQ(restore_session(), Json(false));
    EXPECT_EQ(session(), Json());
    EXPECT_FALSE(auth_token());
    // The forgetting must reach the file on disk as "session":null, not only the in-memory
    // preferences.
    EXPECT_EQ(test::read_text(prefs_path())->find("\"session\":null") != std::string::npos, true);
  }
}

// A reply that is not the server's word on the session (a proxy's page, maintenance, a limit,
// a body cut short, a reset) restores the session offline, as an unreachable server does,
// instead of signing the person out.
TEST_F(SessionTest, AReplyThatCannotSayKeepsTheSessionOffline) {
  const std::vector<std::pair<std::string, dev::Fault>> cases = {
      {"502 page of a proxy",
       dev::Fault{.status = 502, .body = "<html>Bad Gateway</html>", .content_type = "text/html"}},
      {"503 maintenance", dev::Fault{.status = 503, .body = R"({"error":"Maintenance"})"}},
      {"429", dev::Fault{.status = 429, .body = R"({"error":"Slow down"})"}},
      {"500 page", dev::Fault{.status = 500, .body = "<html>Server error</html>"}},
      {"404 page of a proxy", dev::Fault{.status = 404, .body = "<html>Not Found</html>"}},
      {"403 page of a proxy", dev::Fault{.status = 403, .body = "<html>Forbidden</html>"}},
      {"empty body", dev::Fault{.status = 200, .body = ""}},
      {"cut short", dev::Fault{.status = 200, .body = R"({"id":1,"na)"}},
      {"cut mid-body", dev::Fault{.status = 200, .body = R"({"id":1,"name":"Ana"})", .drop = true}},
      {"reset", dev::Fault{.reset = true}},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    server_.set_fault("GET", "/api/me", fault);
    save_legacy_session(server_.base_url());
    forget_state();
    // No user came from the server, so the name comes from the saved session and "offline" marks
    // the result.
    EXPECT_EQ(restore_session(), Json({{"name", "Saved Name"}, {"offline", true}}));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(session().is_object());
    // The saved token stays in the state, so work can go on once the server answers again.
    EXPECT_EQ(auth_token(), std::string(dev::kDevToken));
  }
}

TEST_F(SessionTest, ValidReplyOfOtherTypesKeepsTheSavedName) {
  // A well-formed reply whose name is 7, not a string: the session is valid but the saved name is
  // kept, and the result is not offline.
  server_.set_fault("GET", "/api/me", dev::Fault{.status = 200, .body = R"({"id":"u1","name":7})"});
  save_legacy_session(server_.base_url());
  EXPECT_EQ(restore_session(), Json({{"name", "Saved Name"}}));
  ASSERT_TRUE(settle());
}

TEST_F(SessionTest, OfflineRestoreFromWhatThePreferencesRemember) {
  struct Case {
    std::string name;
    Json last_worked;
    std::int64_t worked;
  };
  const std::string today = local_date_text(now_ms());
  // 86,400,000 ms is one day, so this gives yesterday's local date text.
  const std::string yesterday = local_date_text(now_ms() - 86'400'000);
  // Seconds worked are taken only when "d" is today's local date and "w" is an integer. Yesterday,
  // 1.5, the wrong types or no entry at all each give 0.
  const std::vector<Case> cases = {
      {"today", Json{{"d", today}, {"w", 300}}, 300},
      {"another day", Json{{"d", yesterday}, {"w", 300}}, 0},
      {"a fraction", Json{{"d", today}, {"w", 1.5}}, 0},
      {"wrong types", Json{{"d", 5}, {"w", "300"}}, 0},
      {"missing", Json(), 0},
  };
  // No server answers at this address, so every restore in this test is offline.
  test::ScopedEnv env("PM_SERVER", "http://127.0.0.1:9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved with a trailing slash, configured without one; the two still match.
    save_legacy_session("http://127.0.0.1:9/");
    {
      // The handle from prefs() ends with this block, before the restore reads the preferences.
      auto p = prefs();
      (*p)["lastWorked"] = c.last_worked;
      (*p)["lastTeam"] = Json{{"screenshotInterval", 12}, {"newKey", "added"}};
      (*p)["lastCompany"] = "Acme";
    }
    {
      auto s = ctx();
      // Values the restore must reset: tracking becomes false, shots 4 become 0, and
      // session_started becomes true.
      s->tracking = true;
      s->shots = 4;
      s->session_started = false;
    }
    forget_state();
    EXPECT_EQ(restore_session(), Json({{"name", "Saved Name"}, {"offline", true}}));
    ASSERT_TRUE(settle());
    auto s = ctx();
    EXPECT_EQ(s->token, std::optional<std::string>(dev::kDevToken));
    EXPECT_EQ(s->server, "http://127.0.0.1:9");
    EXPECT_EQ(s->worked_secs, c.worked);
    EXPECT_EQ(s->company, "Acme");
    const Json config = s->config.to_json();
    EXPECT_EQ(config["screenshotInterval"], 12);
    EXPECT_EQ(config["newKey"], "added");
    // The saved policy is merged over the current one. 12 overwrites, "newKey" is added, and
    // autoPause keeps its value of 5.
    EXPECT_EQ(config["autoPause"], 5);  // keys the saved policy lacks keep their values
    EXPECT_FALSE(s->tracking);
    EXPECT_TRUE(s->pause_report_pending);
    EXPECT_TRUE(s->report_paused);
    EXPECT_EQ(s->shots, 0);
    EXPECT_EQ(s->online, std::optional<bool>(false));
    EXPECT_TRUE(s->session_started);
  }
}

TEST_F(SessionTest, PageLoadedAgainWhileSignedInKeepsTheSessionAsItIs) {
  ASSERT_EQ(sign_in()["ok"], true);
  ASSERT_TRUE(settle());
  {
    auto s = ctx();
    s->tracking = true;
    s->worked_secs = 600;
    s->shots = 3;
  }
  server_.clear_requests();
  // The token is still in the state, so the restore only returns the name: it sends no /api/me
  // request and leaves tracking, time and shots as they were.
  EXPECT_EQ(restore_session(), Json({{"name", dev::kDevName}}));
  ASSERT_TRUE(settle());
  auto s = ctx();
  EXPECT_TRUE(s->tracking);
  EXPECT_EQ(s->worked_secs, 600);
  EXPECT_EQ(s->shots, 3);
  EXPECT_EQ(server_.count("/api/me"), 0u);
}

TEST_F(SessionTest, OfflineRestoreWithoutACompanyKeepsTheOne) {
  test::ScopedEnv env("PM_SERVER", "http://127.0.0.1:9");
  save_legacy_session("http://127.0.0.1:9");
  // Without a "lastCompany" in the preferences, the offline restore leaves the company already in
  // the state.
  ctx()->company = "Kept";
  EXPECT_EQ(restore_session()["offline"], true);
  ASSERT_TRUE(settle());
  EXPECT_EQ(ctx()->company, "Kept");
}

TEST_F(SessionTest, LogoutDuringABrowserSignIn) {
  ASSERT_EQ(link_start(false)["ok"], true);
  // The browser sign-in's poller must be asleep on the test clock before logout, so that the
  // logout happens while it waits.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, seconds(5)));
  save_legacy_session(server_.base_url());
  {
    auto s = ctx();
    s->token = dev::kDevToken;
    s->tracking = true;
    s->user_name = "Someone";
    s->company = "Acme";
    s->worked_secs = 60;
    s->breaks = Json{{"active", true}};
    s->locked = true;
    s->session_started = true;
    // A nonzero time, so the reset to MonoTime{} can be seen.
    s->next_shot_at = MonoTime(std::chrono::milliseconds(5));
  }
  logout();
  {
    auto s = ctx();
    EXPECT_FALSE(s->token);
    EXPECT_FALSE(s->tracking);
    EXPECT_EQ(s->user_name, "");
    EXPECT_EQ(s->company, "");
    EXPECT_EQ(s->worked_secs, 0);
    EXPECT_EQ(s->breaks, Json());
    EXPECT_FALSE(s->locked);
    EXPECT_FALSE(s->session_started);
    EXPECT_EQ(s->next_shot_at, MonoTime{});
    EXPECT_FALSE(s->link_secret);
  }
  const auto events = desktop_->events();
  ASSERT_FALSE(events.empty());
  bool loggedout = false;
  // Other events may come first; the test only needs one "loggedout" with a null payload.
  for (const auto& e : events)
    loggedout = loggedout || (e.name == "loggedout" && e.payload == "null");
  EXPECT_TRUE(loggedout);
  EXPECT_NE(test::read_text(prefs_path())->find("\"session\":null"), std::string::npos);

  // The poller stops at its next check without a word.
  clock_->advance(seconds(2));
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_.count("/api/agent/link/status"), 0u);
  for (const auto& e : desktop_->events())
    EXPECT_NE(e.name, "link");
}

}  // namespace
}  // namespace pm
