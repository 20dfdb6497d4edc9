#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "agent/app_context.h"
#include "agent/server.h"
#include "base/version.h"
#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "lib/commands.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::RecordingDesktop;
using test::TempDir;

struct Answer {
  bool ok = false;
  Json value;
  std::thread::id thread;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    load_local_state(dir_.path());
    APP.set(std::unique_ptr<Desktop>(desktop_));
    ASSERT_GT(server_.start(), 0);
    configured_server_.emplace("PM_SERVER", server_.base_url());
    auto s = ctx();
    s->server = server_.base_url();
    s->token = dev::kDevToken;
  }

  // Invokes a command and waits for its answer; nullopt when the name is not taken.
  std::optional<Answer> call(std::string_view name, const std::optional<Json>& payload) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    const bool taken = invoke_handler(name, payload, [promise](bool ok, Json value) {
      promise->set_value(Answer{ok, std::move(value), std::this_thread::get_id()});
    });
    if (!taken) return std::nullopt;
    if (answer.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return std::nullopt;
    }
    return answer.get();
  }
  // A call as the bridge makes it: {"a": a}.
  Json value_of(std::string_view name, const Json& a = Json()) {
    auto answer = call(name, Json{{"a", a}});
    EXPECT_TRUE(answer && answer->ok) << name;
    return answer ? answer->value : Json();
  }
  Json body_of_last(const std::string& path) {
    auto requests = server_.requests(path);
    return requests.empty() ? Json() : requests.back().json();
  }
  Json file_prefs() { return parse_json(read_text(prefs_path()).value_or("")).value_or(Json()); }

  TempDir dir_;
  RecordingDesktop* desktop_ = new RecordingDesktop();
  dev::DevServer& server_ = test::lasting_server();
  std::optional<test::ScopedEnv> configured_server_;
};

TEST_F(CommandsTest, EveryNameIsTakenAndAPayloadWithoutJsonIsRefused) {
  // The table: 29 names, none twice, 16 of them answered on the event-loop thread.
  const auto commands = command_names();
  std::set<std::string_view> distinct;
  for (const auto& c : commands)
    distinct.insert(c.name);
  EXPECT_EQ(distinct.size(), 29u);
  EXPECT_EQ(commands.size(), 29u);
  EXPECT_EQ(
      std::count_if(commands.begin(), commands.end(), [](const auto& c) { return c.synchronous; }),
      16);
  for (const auto& c : commands) {
    const std::string name(c.name);
    auto answer = call(name, std::nullopt);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_FALSE(answer->ok) << name;
    ASSERT_TRUE(answer->value.is_string()) << name;
    const std::string text = answer->value.get<std::string>();
    EXPECT_NE(text.find("`" + name + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("`a`"), std::string::npos) << text;
  }
  // Nothing ran: still signed in, no request reached the server, nothing was opened.
  EXPECT_TRUE(ctx()->token.has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(desktop_->opened_urls().empty());
  EXPECT_EQ(desktop_->hides(), 0);
}

TEST_F(CommandsTest, NamesMatchExactly) {
  const char* near_misses[] = {"Login",    "login ",      " login",     "logi",
                               "LOGOUT",   "get_pref",    "stop_notes", "",
                               "open-url", "hide_to_tra", "stop\n"};
  for (const char* name : near_misses) {
    bool answered = false;
    EXPECT_FALSE(invoke_handler(name, Json{{"a", nullptr}}, [&answered](bool, Json) {
      answered = true;
    })) << name;
    EXPECT_FALSE(answered) << name;
  }
  EXPECT_FALSE(invoke_handler(std::string_view("stop\0", 5), Json::object(), [](bool, Json) {}));
  EXPECT_TRUE(ctx()->token.has_value());
  EXPECT_FALSE(ctx()->paused);
}

TEST_F(CommandsTest, GetPrefsNeverShowsTheSignInToken) {
  {
    auto p = prefs();
    (*p)["session"] = Json{{"token", "secret-token"}, {"name", "Ana"}, {"server", "http://x"}};
  }
  // No "a" key at all and other keys are the same as no value.
  auto answer = call("get_prefs", Json{{"b", 1}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value["session"], (Json{{"name", "Ana"}, {"server", "http://x"}}));
  EXPECT_EQ(answer->value["primaryOnly"], true);
  EXPECT_EQ(answer->thread, std::this_thread::get_id());  // synchronous

  const Json after_set = value_of("set_pref", Json{{"k", "shotNotif"}, {"v", true}});
  EXPECT_FALSE(after_set["session"].contains("token"));
  EXPECT_EQ(after_set["shotNotif"], true);
}

TEST_F(CommandsTest, SetPrefStoresAnyKeyAndValue) {
  struct Case {
    Json a;
    std::string key;
    Json stored;
    std::vector<bool> autostart;
  };
  const Case cases[] = {
      {Json{{"k", "startup"}, {"v", true}}, "startup", true, {true}},
      {Json{{"k", "startup"}, {"v", "yes"}}, "startup", "yes", {false}},
      {Json{{"k", "startup"}, {"v", "true"}}, "startup", "true", {false}},
      {Json{{"k", "minimizeTray"}, {"v", false}}, "minimizeTray", false, {}},
      {Json{{"v", 5}}, "", 5, {}},
      {Json{{"k", 3}, {"v", "x"}}, "", "x", {}},
      {Json{{"k", "custom"}}, "custom", Json(), {}},
      {Json(), "", Json(), {}},
      {Json("startup"), "", Json(), {}},
  };
  for (const auto& c : cases) {
    const std::size_t autostart_before = desktop_->autostart_calls().size();
    const std::size_t events_before = desktop_->events().size();
    const Json answer = value_of("set_pref", c.a);
    ASSERT_TRUE(answer.contains(c.key)) << c.a;
    EXPECT_EQ(answer[c.key], c.stored) << c.a;
    EXPECT_EQ(file_prefs()[c.key], c.stored) << c.a;
    auto calls = desktop_->autostart_calls();
    EXPECT_EQ(std::vector<bool>(calls.begin() + static_cast<long>(autostart_before), calls.end()),
              c.autostart)
        << c.a;
    auto events = desktop_->events();
    ASSERT_GT(events.size(), events_before) << c.a;
    EXPECT_EQ(events.back().name, "status");
  }
}

TEST_F(CommandsTest, TeamAndPermissions) {
  ctx()->token.reset();
  Json team = value_of("get_team");
  Json expected = AgentConfig{}.to_json();
  expected["restrictedCount"] = 24;
  expected["company"] = "";
  expected["version"] = kVersion;
  EXPECT_EQ(team, expected);

  Json perms = value_of("get_perms");
  EXPECT_EQ(perms.size(), 6u);
  for (const auto& [k, v] : perms.items())
    EXPECT_EQ(v, true) << k;

  // A saved copy of the policy may carry any key.
  ctx()->config.merge(Json{{"company", "Policy Co"},
                           {"restrictedApps", Json::array({"bank", "Zoom"})},
                           {"version", "0.0.1"},
                           {"employeePerms", Json::array({1})}});
  team = value_of("get_team");
  EXPECT_EQ(team["company"], "Policy Co");
  EXPECT_EQ(team["restrictedCount"], 25);
  EXPECT_EQ(team["version"], kVersion);
  EXPECT_EQ(value_of("get_perms"), Json::array({1}));

  ctx()->company = "Acme";
  EXPECT_EQ(value_of("get_team")["company"], "Acme");

  ctx()->config.employee_perms.reset();
  EXPECT_EQ(value_of("get_perms"), Json::object());
}

TEST_F(CommandsTest, PagesOpenedInTheBrowser) {
  ctx()->server = "http://pm.example:8080//";
  EXPECT_TRUE(value_of("open_checkin").is_null());
  EXPECT_TRUE(value_of("open_dashboard").is_null());
  EXPECT_TRUE(value_of("report_error").is_null());
  EXPECT_TRUE(value_of("visit_website").is_null());
  EXPECT_TRUE(value_of("open_signup").is_null());
  const auto urls = desktop_->opened_urls();
  ASSERT_EQ(urls.size(), 5u);
  EXPECT_EQ(urls[0], "http://pm.example:8080/app#mycheckin");
  EXPECT_EQ(urls[1], "http://pm.example:8080/app");
  EXPECT_EQ(urls[2], "mailto:support@pellomatic.com?subject=Pellomatic%20Agent%20issue");
  EXPECT_EQ(urls[3].rfind("https://", 0), 0u);
  EXPECT_EQ(urls[4], server_.base_url() + "/signup");
}

TEST_F(CommandsTest, OpenUrlAndOpenUpdate) {
  const std::pair<Json, bool> cases[] = {
      {"https://pellomatic.com/help", true},
      {"mailto:ana@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {Json(), false},
      {42, false},
  };
  for (const auto& [a, opens] : cases) {
    const std::size_t before = desktop_->opened_urls().size();
    EXPECT_TRUE(value_of("open_url", a).is_null());
    const auto urls = desktop_->opened_urls();
    EXPECT_EQ(urls.size(), before + (opens ? 1 : 0)) << a;
    if (opens) {
      EXPECT_EQ(urls.back(), a.get<std::string>());
    }
  }

  const std::size_t before = desktop_->opened_urls().size();
  EXPECT_TRUE(value_of("open_update").is_null());
  ctx()->update = Json{{"url", 5}};
  EXPECT_TRUE(value_of("open_update").is_null());
  EXPECT_EQ(desktop_->opened_urls().size(), before);
  ctx()->update = Json{{"url", "https://pellomatic.com/download"}, {"version", "1.1.0"}};
  value_of("open_update");
  EXPECT_EQ(desktop_->opened_urls().back(), "https://pellomatic.com/download");
}

TEST_F(CommandsTest, DefaultServerIsTheConfiguredAddress) {
  {
    auto p = prefs();
    (*p)["server"] = "http://last-sign-in.example";
  }
  EXPECT_EQ(value_of("default_server"), server_.base_url());
  test::write_text(dir_.path() / "server.txt", "http://from-file.example/\n");
  EXPECT_EQ(value_of("default_server"), server_url());
  EXPECT_EQ(value_of("open_signup"), Json());
  EXPECT_EQ(desktop_->opened_urls().back(), server_url() + "/signup");
}

TEST_F(CommandsTest, StopLogoutHideAndLinkCancel) {
  ctx()->tracking = true;
  EXPECT_TRUE(value_of("stop").is_null());
  {
    auto s = ctx();
    EXPECT_FALSE(s->tracking);
    EXPECT_TRUE(s->paused);
  }
  EXPECT_TRUE(server_.wait_for("/api/my/track", 1, 5s));

  ctx()->link_secret = "pending";
  EXPECT_TRUE(value_of("link_cancel").is_null());
  EXPECT_FALSE(ctx()->link_secret.has_value());

  EXPECT_TRUE(value_of("hide_to_tray").is_null());
  EXPECT_EQ(desktop_->hides(), 1);

  EXPECT_TRUE(value_of("logout").is_null());
  EXPECT_FALSE(ctx()->token.has_value());
}

TEST_F(CommandsTest, StopNoteKeepsThreeHundredCharacters) {
  // 301 ASCII letters: the first 300 go out.
  Json answer = value_of("stop_note", std::string(301, 'n'));
  EXPECT_EQ(answer, (Json{{"ok", true}}));
  EXPECT_EQ(body_of_last("/api/agent/stop-note")["text"], std::string(300, 'n'));

  // 300 four-byte symbols are 300 characters: all of them go out; a 301st is cut.
  std::string clefs;
  for (int i = 0; i < 301; ++i)
    clefs += "\U0001D11E";
  value_of("stop_note", clefs);
  EXPECT_EQ(body_of_last("/api/agent/stop-note")["text"], clefs.substr(0, 1200));

  // Blanks are a note.
  value_of("stop_note", "   ");
  EXPECT_EQ(body_of_last("/api/agent/stop-note")["text"], "   ");
  EXPECT_EQ(server_.count("/api/agent/stop-note"), 3u);
}

TEST_F(CommandsTest, EmptyStopNoteAnswersAtOnce) {
  const Json empties[] = {"", Json(), 12, Json::array({"note"})};
  for (const auto& a : empties) {
    std::optional<Answer> answer;
    EXPECT_TRUE(invoke_handler("stop_note", Json{{"a", a}}, [&answer](bool ok, Json value) {
      answer = Answer{ok, std::move(value), std::this_thread::get_id()};
    }));
    ASSERT_TRUE(answer.has_value()) << a;  // answered before invoke_handler returned
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, (Json{{"ok", true}}));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.count("/api/agent/stop-note"), 0u);
}

TEST_F(CommandsTest, AsynchronousArgumentsReachTheirBodies) {
  // set_task: no value is null, 0 stays 0.
  value_of("set_task");
  EXPECT_EQ(body_of_last("/api/agent/task"), (Json{{"taskId", nullptr}}));
  value_of("set_task", 0);
  EXPECT_EQ(body_of_last("/api/agent/task"), (Json{{"taskId", 0}}));

  // start_break: a number is no text, so the body takes its default type.
  value_of("start_break", 5);
  EXPECT_EQ(body_of_last("/api/my/break/start")["type"], "tea");
  value_of("end_break");
  value_of("start_break", "lunch");
  EXPECT_EQ(body_of_last("/api/my/break/start")["type"], "lunch");

  // set_track_context: the text as it came.
  value_of("set_track_context", "self");
  EXPECT_EQ(body_of_last("/api/my/track-context"), (Json{{"mode", "self"}}));

  // The answer comes from a pool thread, and a body's refusal resolves the call.
  auto answer = call("login", Json{{"a", nullptr}});
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_EQ(answer->value["ok"], false);
}

TEST_F(CommandsTest, LinkStartTakesTheGoogleRoadOnlyForTheExactString) {
  const std::pair<Json, bool> cases[] = {
      {Json{{"via", "google"}}, true},
      {Json{{"via", "Google"}}, false},
      {Json{{"via", {"google"}}}, false},
      {Json("google"), false},
      {Json::object(), false},
      {Json(), false},
      {Json{{"via", ""}}, false},
  };
  for (const auto& [a, google] : cases) {
    const std::size_t before = desktop_->opened_urls().size();
    const Json answer = value_of("link_start", a);
    EXPECT_EQ(answer["ok"], true) << a;
    const auto urls = desktop_->opened_urls();
    ASSERT_EQ(urls.size(), before + 1) << a;
    const bool has_google = urls.back().find("&via=google") != std::string::npos;
    EXPECT_EQ(has_google, google) << a << " " << urls.back();
    value_of("link_cancel");
  }
}

TEST_F(CommandsTest, CallsOfTheSameCommandRunSideBySide) {
  server_.set_fault("GET", "/api/my/summary",
                    dev::Fault{.status = 200, .body = R"({"days":[]})", .delay = 1500ms});
  auto first = std::async(std::launch::async, [this] { return call("get_summary", Json{}); });
  auto second = std::async(std::launch::async, [this] { return call("get_summary", Json{}); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // Both requests reached the server before the first answer (1.5 s later) came back.
  const auto requests = server_.requests("/api/my/summary");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_LT(std::abs(requests[1].at_ms - requests[0].at_ms), 1500);
}

}  // namespace
}  // namespace pm
