/*
 * Checks how a server's config reply becomes the agent's policy. apply_config merges the reply
 * into the shared context: its AgentConfig, company, avatar and colour. It also hands the
 * recording settings to the recorder and may reschedule the next screenshot. word_match, word_list
 * and restricted_set turn the word lists into the answers that is_restricted, is_personal and
 * ai_wait_settings give. Fixture cases load local state from their own temporary folder and read
 * the result back as JSON, while the plain tests build AgentConfig values directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/policy.h"
#include "agent/recorder_state.h"
#include "devserver/devserver.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace pm {
namespace {

using test::TempDir;

class PolicyTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture, and so a new TempDir, for each case, so no case reads state saved
  // by another.
  void SetUp() override { load_local_state(dir_.path()); }
  // Reads the policy back in the same JSON form a saved copy holds, so the expectations compare
  // keys rather than fields.
  Json config() { return ctx()->config.to_json(); }

  TempDir dir_;
};

TEST_F(PolicyTest, EmptyReplyGivesEveryDefault) {
  apply_config(Json::object());
  const Json c = config();
  // The fourteen keys are the nine of the start policy plus the five an answered reply adds:
  // shotRandom, trackFor, canTrackSelf, aiWait and personalRestricted.
  EXPECT_EQ(c.size(), 14u);
  EXPECT_EQ(c["screenshotInterval"], 6);
  EXPECT_EQ(c["autoPause"], 5);
  EXPECT_EQ(c["shotRandom"], true);
  EXPECT_EQ(c["trackFor"], "company");
  EXPECT_EQ(c["canTrackSelf"], false);
  EXPECT_EQ(c["weeklyLimit"], "No limit");
  EXPECT_EQ(c["allowOffline"], false);
  EXPECT_EQ(c["activityTracking"], true);
  EXPECT_EQ(c["appTracking"], true);
  EXPECT_EQ(c["restrictedApps"], Json::array());
  EXPECT_EQ(c["restrictedMode"], "skip");
  EXPECT_EQ(c["aiWait"], Json());
  EXPECT_EQ(c["personalRestricted"], Json::array());
  // The start policy's permissions survive a reply without them.
  EXPECT_EQ(c["employeePerms"].size(), 6u);
  // A reply without "company" leaves the company as an empty string.
  EXPECT_EQ(ctx()->company, "");
}

// Until the server answers: the start policy, with the keys it has always listed.
TEST(AgentConfig, StartPolicy) {
  const Json perms = {{"startup", true},     {"autoStart", true}, {"shotNotif", true},
                      {"primaryOnly", true}, {"idleNotif", true}, {"minimizeTray", true}};
  // The start policy has only nine keys; shotRandom, trackFor, canTrackSelf, aiWait and
  // personalRestricted appear only once a reply has been applied.
  EXPECT_EQ(AgentConfig{}.to_json(), (Json{{"screenshotInterval", 6},
                                           {"autoPause", 5},
                                           {"weeklyLimit", "No limit"},
                                           {"allowOffline", false},
                                           {"activityTracking", true},
                                           {"appTracking", true},
                                           {"restrictedApps", Json::array()},
                                           {"restrictedMode", "skip"},
                                           {"employeePerms", perms}}));
  // An interval of 6 gives a 600-second period here, and the saved copy's 12 gives 300 below.
  EXPECT_EQ(AgentConfig{}.shot_period_s(), 600);
}

// The copy saved at sign-in ("lastTeam") gives the same policy back, unknown keys included.
TEST(AgentConfig, SavedCopyGivesThePolicyBack) {
  const Json reply = {{"screenshotInterval", 12},
                      {"autoPause", 2.5},
                      {"shotRandom", false},
                      {"trackFor", "self"},
                      {"appTracking", false},
                      {"restrictedApps", nullptr},
                      {"aiWait", {{"list", {"claude"}}}},
                      {"employeePerms", {{"startup", false}}}};
  // from_reply starts from the given base, the start policy here, and takes the reply's values
  // over it.
  const AgentConfig answered = AgentConfig::from_reply(reply, AgentConfig{});
  Json saved = answered.to_json();
  saved["newKey"] = "kept";
  AgentConfig restored;
  // merge keeps keys it does not know, so "newKey" survives and the JSON compares equal to what
  // was saved.
  restored.merge(saved);
  EXPECT_EQ(restored.to_json(), saved);
  EXPECT_FALSE(restored.shot_random);
  EXPECT_FALSE(restored.app_tracking);
  EXPECT_EQ(restored.shot_period_s(), 300);
  // An aiWait with a list and no "on" counts as switched on.
  EXPECT_TRUE(restored.ai_wait_settings().on);
  // Values of the wrong kind in a saved copy read as the defaults.
  restored.merge(Json{{"screenshotInterval", "12"}, {"autoPause", 0}, {"shotRandom", "no"}});
  EXPECT_EQ(restored.screenshot_interval, 6);
  EXPECT_EQ(restored.auto_pause, 5);
  EXPECT_TRUE(restored.shot_random);
}

TEST_F(PolicyTest, ValuesOfTheWrongKindFallBack) {
  apply_config(Json{{"screenshotInterval", 0},
                    {"autoPause", 0},
                    {"trackFor", "Self"},
                    {"shotRandom", "no"},
                    {"weeklyLimit", nullptr},
                    {"restrictedApps", nullptr},
                    {"restrictedMode", nullptr},
                    {"company", 5}});
  const Json c = config();
  EXPECT_EQ(c["screenshotInterval"], 6);
  EXPECT_EQ(c["autoPause"], 5);
  EXPECT_EQ(c["trackFor"], "company");
  EXPECT_EQ(c["shotRandom"], true);
  EXPECT_EQ(c["weeklyLimit"], "No limit");
  EXPECT_TRUE(c["restrictedApps"].is_null());
  EXPECT_TRUE(c["restrictedMode"].is_null());
  // Even with restrictedApps null, the built-in words still give 24 entries.
  EXPECT_EQ(restricted_set(*ctx()).size(), 24u);

  // A plain 12 is kept but stored as a floating-point number. A negative autoPause is accepted,
  // unlike zero. "self" is matched with its exact case, whereas "Self" above fell back to
  // "company".
  apply_config(Json{{"screenshotInterval", 12}, {"autoPause", -2.5}, {"trackFor", "self"}});
  EXPECT_TRUE(config()["screenshotInterval"].is_number_float());
  EXPECT_EQ(config()["screenshotInterval"], 12.0);
  EXPECT_EQ(ctx()->config.auto_pause, -2.5);
  EXPECT_EQ(config()["trackFor"], "self");
}

// Only an object replaces the permissions, and it replaces them whole: after the first reply just
// "startup" remains of the six start keys. Arrays and missing keys leave the last object in place.
TEST_F(PolicyTest, EmployeePermsSurviveRepliesWithoutAnObject) {
  apply_config(Json{{"employeePerms", {{"startup", false}}}});
  EXPECT_EQ(config()["employeePerms"], (Json{{"startup", false}}));
  apply_config(Json{{"employeePerms", Json::array({"startup"})}});
  EXPECT_EQ(config()["employeePerms"], (Json{{"startup", false}}));
  apply_config(Json::object());
  EXPECT_EQ(config()["employeePerms"], (Json{{"startup", false}}));
  // An error reply from the sign-in road resets the rest but keeps the permissions.
  apply_config(Json{{"error", "Unauthorized"}});
  EXPECT_EQ(config()["employeePerms"], (Json{{"startup", false}}));
}

// Trailing slashes are cut from the server, and the avatar is appended without adding a slash, so
// "u/2.png" runs into the host. Only a lower-case "http" prefix counts as an address. A non-text
// avatar or colour becomes empty, and a "me" that is not an object clears both.
TEST_F(PolicyTest, AvatarIsJoinedToTheServerUnlessItIsAnAddress) {
  struct Case {
    Json me;
    std::string avatar;
    std::string color;
  };
  const Case cases[] = {
      {{{"avatar", "/u/1.png"}, {"color", "#fff"}}, "https://pm.example/u/1.png", "#fff"},
      {{{"avatar", "http://cdn.example/a.png"}}, "http://cdn.example/a.png", ""},
      {{{"avatar", "u/2.png"}}, "https://pm.exampleu/2.png", ""},
      {{{"avatar", "HTTP/x.png"}}, "https://pm.exampleHTTP/x.png", ""},
      {{{"avatar", 7}, {"color", false}}, "", ""},
      {"not an object", "", ""},
  };
  for (const auto& c : cases) {
    ctx()->server = "https://pm.example//";
    apply_config(Json{{"me", c.me}});
    auto s = ctx();
    EXPECT_EQ(s->avatar, c.avatar) << c.me;
    EXPECT_EQ(s->color, c.color) << c.me;
  }
  // Without "me" the picture and colour stay.
  ctx()->avatar = "kept";
  apply_config(Json{{"company", "Acme"}});
  EXPECT_EQ(ctx()->avatar, "kept");
  EXPECT_EQ(ctx()->company, "Acme");
}

// The match ignores case, non-ASCII letters included. Letters, digits and the underscore count as
// word characters, so "bank_ing" and "bank2" fail. After a rejected occurrence the search goes on
// past it, which is how "databank bank" still matches. An empty word never matches.
TEST(WordMatch, WholeWordsOnly) {
  struct Case {
    const char* text;
    const char* word;
    bool match;
  };
  const Case cases[] = {
      {"my bank - statement", "bank", true},
      {"bank.exe", "bank", true},
      {"banking portal", "bank", false},
      {"banking portal", "banking", true},
      {"Online BANK", "bank", true},
      {"databank bank", "bank", true},  // the second occurrence passes
      {"bank_ing", "bank", false},
      {"bank2", "bank", false},
      {"c++builder", "c++", true},  // a word ending in a non-word character
      {"xc++", "c++", false},
      {"notes (c++)", "c++", true},
      {"anything", "", false},
      {"", "bank", false},
      {"Ünïcode BANKÉ", "bank", true},  // É is no word character
      {"ПРИВАТБАНК", "приватбанк", true},
      {"aaa", "aa", false},  // overlapping occurrences are not tried
  };
  for (const auto& c : cases) {
    EXPECT_EQ(word_match(c.text, c.word), c.match) << c.text << " / " << c.word;
  }
}

// Trimming removes Unicode spaces as well as ASCII ones, and lowering covers non-ASCII letters.
// Entries that are not text, or that end up empty, are dropped, and anything but an array gives an
// empty list.
TEST(WordList, TrimsLowersAndDropsNonText) {
  EXPECT_EQ(word_list(Json::array({"  Claude\t", 5, "", " \u3000 ", "ÄPFEL", nullptr})),
            (std::vector<std::string>{"claude", "äpfel"}));
  EXPECT_TRUE(word_list(Json("claude")).empty());
  EXPECT_TRUE(word_list(Json()).empty());
}

TEST_F(PolicyTest, RestrictedSetCountsEachWordOnce) {
  apply_config(Json{{"restrictedApps", {"Bank", "bank", " Zoom "}},
                    {"personalRestricted", {"zoom", "Spotify"}}});
  const auto words = restricted_set(*ctx());
  // Words are trimmed and lower-cased before duplicates are removed, so "Bank" and " Zoom " merge
  // with words already present.
  EXPECT_EQ(words.size(), 26u);  // 24 built in + zoom + spotify
  // Built-in words come first and the personal list's words come last.
  EXPECT_EQ(words.front(), "bank");
  EXPECT_EQ(std::count(words.begin(), words.end(), "bank"), 1);
  EXPECT_EQ(words.back(), "spotify");
}

// is_restricted looks for the company and built-in words in the app name and the title, but not
// the site. is_personal uses only the company's personal list and searches the site too, with dots
// counting as word boundaries.
TEST_F(PolicyTest, RestrictedAndPersonalApps) {
  apply_config(Json{{"restrictedApps", {"KeePassXC"}}});
  struct Case {
    ForegroundApp app;
    bool restricted;
  };
  const Case cases[] = {
      {{"", "", "bank.com"}, false},  // nothing but a site: the site is not searched
      {{"chromium", "My Bank - Statement", ""}, true},
      {{"chromium", "Banking tips", ""}, true},  // "banking" is a word of its own
      {{"chromium", "Bankrupt", ""}, false},
      {{"keepassxc", "Passwords.kdbx", ""}, true},
      {{"WhatsApp", "", ""}, true},
      {{"gedit", "notes.txt", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_restricted(*ctx(), c.app), c.restricted) << c.app.app << " " << c.app.title;
  }

  // Built-in words never make an app personal; the company's personal list does, site included.
  EXPECT_FALSE(is_personal(*ctx(), {"WhatsApp", "Chats", ""}));
  apply_config(Json{{"personalRestricted", {" Spotify", "reddit"}}});
  EXPECT_TRUE(is_personal(*ctx(), {"spotify", "", ""}));
  EXPECT_TRUE(is_personal(*ctx(), {"chromium", "Home", "www.reddit.com"}));
  EXPECT_FALSE(is_personal(*ctx(), {"chromium", "Home", "redditor.example"}));
  EXPECT_TRUE(is_restricted(*ctx(), {"Spotify", "", ""}));
}

// "on" is read only when it is a boolean, and an empty or missing list turns the feature off
// whatever "on" says. minutes stays at 20 unless the reply gives a positive number.
TEST_F(PolicyTest, AiWaitSettings) {
  struct Case {
    Json ai_wait;
    bool on;
    std::vector<std::string> list;
    double minutes;
  };
  const Case cases[] = {
      {{{"list", {"  Claude ", 5, ""}}}, true, {"claude"}, 20},
      {{{"on", false}, {"list", {"claude"}}}, false, {"claude"}, 20},
      {{{"on", "no"}, {"list", {"claude"}}, {"minutes", 7.5}}, true, {"claude"}, 7.5},
      {{{"on", true}, {"list", Json::array()}}, false, {}, 20},
      {{{"list", {"chatgpt"}}, {"minutes", -3}}, true, {"chatgpt"}, 20},
      {{{"list", {"chatgpt"}}, {"minutes", "10"}}, true, {"chatgpt"}, 20},
      {Json(), false, {}, 20},
  };
  for (const auto& c : cases) {
    apply_config(Json{{"aiWait", c.ai_wait}});
    const AiWaitSettings s = ai_wait_settings(*ctx());
    EXPECT_EQ(s.on, c.on) << c.ai_wait;
    EXPECT_EQ(s.list, c.list) << c.ai_wait;
    EXPECT_EQ(s.minutes, c.minutes) << c.ai_wait;
  }
}

// The inner block ends the recorder_state() handle before apply_config reaches the recorder again.
TEST_F(PolicyTest, RecordingSettingsGoToTheRecorder) {
  apply_config(Json{{"recording", {{"on", true}, {"mode", "clips"}}}});
  {
    auto rec = recorder_state();
    ASSERT_TRUE(rec->has_value());
    EXPECT_EQ((*rec)->settings, (Json{{"on", true}, {"mode", "clips"}}));
  }
  apply_config(Json::object());
  // A reply without "recording" gives the recorder {"on": false}.
  EXPECT_EQ((*recorder_state())->settings, (Json{{"on", false}}));
}

// next_shot_at moves only once session_started is set and the interval differs from the current
// one; the second reply of 12 changes nothing.
TEST_F(PolicyTest, ChangedIntervalReschedulesOnlyOnceTrackingStarted) {
  ctx()->next_shot_at = MonoTime{};
  apply_config(Json{{"screenshotInterval", 12}});
  EXPECT_EQ(ctx()->next_shot_at, MonoTime{});  // tracking has not started

  ctx()->session_started = true;
  apply_config(Json{{"screenshotInterval", 12}});
  EXPECT_EQ(ctx()->next_shot_at, MonoTime{});  // the same number

  apply_config(Json{{"screenshotInterval", 30}});
  EXPECT_GT(ctx()->next_shot_at, MonoTime{});
}

TEST_F(PolicyTest, DevelopmentServerPolicyApplies) {
  // Never stopped: stopping it while the HTTP client keeps its connection alive would wait out
  // the server's keep-alive time.
  auto& server = *new dev::DevServer;
  // start() returns the port it bound, so a positive value means the server is listening.
  ASSERT_GT(server.start(), 0);
  {
    // The server's state is edited under its own mutex.
    std::lock_guard lock(server.mutex());
    server.state()["config"]["screenshotInterval"] = 12;
    server.state()["config"]["me"]["avatar"] = "/a/me.png";
  }
  // The trailing "/" checks that the avatar is still joined to the base URL without a doubled
  // slash.
  ctx()->server = server.base_url() + "/";
  ctx()->token = "t";
  auto reply = api_get("/api/agent/config");
  ASSERT_TRUE(reply.has_value());
  apply_config(*reply);
  auto s = ctx();
  EXPECT_EQ(s->company, "Northwind Studio");
  EXPECT_EQ(s->avatar, server.base_url() + "/a/me.png");
  EXPECT_EQ(s->config.screenshot_interval, 12.0);
  // The development server's config adds three words to the 24 built-in ones.
  EXPECT_EQ(restricted_set(*s).size(), 24u + 3u);  // keepassxc, online banking, spotify
}

}  // namespace
}  // namespace pm
