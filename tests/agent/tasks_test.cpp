/*
 * Tests the task and tracking-context calls against the fixture's test server. Covered are
 * get_tasks and the mode and current task it keeps in the shared state; set_task and the
 * text-to-number reading of its id; and stop_note. Also covered are the check-in and required-task
 * gates of start, set_track_context, and the auto-start decision of refresh_tasks. Faults set on a
 * path answer in place of the server's state until cleared. Around unreachable() the tests save
 * the server address and restore it afterwards. mode() and current() read what get_tasks writes
 * and what start and refresh_tasks decide from.
 */
#include "agent/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "agent/work_fixture.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using dev::Fault;
using test::WorkTest;

class TasksTest : public WorkTest {
 protected:
  std::string mode() { return ctx()->task_mode; }
  Json current() { return ctx()->current_task; }
  // Makes the server answer tasks in required mode with the given current id.
  void require_tasks(const Json& current_id) {
    server_state([&](Json& s) {
      s["tasks"]["mode"] = "required";
      s["tasks"]["current"] = current_id;
    });
  }
};

TEST_F(TasksTest, GetTasksPassesTheReplyThroughAndStoresModeAndCurrent) {
  require_tasks(102);
  // The reply goes to the caller as the server sent it, and its mode and current are also kept in
  // the shared state.
  const Json r = get_tasks();
  EXPECT_EQ(r["mode"], "required");
  EXPECT_EQ(r["current"], 102);
  ASSERT_EQ(r["tasks"].size(), 3u);
  for (const Json& t : r["tasks"]) {
    for (const char* key : {"id", "title", "colour", "due"})
      EXPECT_TRUE(t.contains(key)) << t;
  }
  EXPECT_EQ(mode(), "required");
  EXPECT_EQ(current(), 102);

  // An error object goes to the page as it is; the mode falls back, the current task stays.
  server_.set_fault("GET", "/api/agent/tasks", Fault{.status = 500, .body = R"({"error":"down"})"});
  EXPECT_EQ(get_tasks(), Json({{"error", "down"}}));
  EXPECT_EQ(mode(), "optional");
  EXPECT_EQ(current(), 102);

  // A body that is no JSON answers null and resets the mode the same way.
  require_tasks(nullptr);
  // Set by hand so the fallback to optional is visible.
  ctx()->task_mode = "required";
  server_.set_fault("GET", "/api/agent/tasks", Fault{.status = 200, .body = "<html>"});
  EXPECT_TRUE(get_tasks().is_null());
  EXPECT_EQ(mode(), "optional");
  EXPECT_EQ(current(), 102);

  // "current" present as null clears the task; a mode of another type counts as optional.
  server_.set_fault("GET", "/api/agent/tasks",
                    Fault{.status = 200, .body = R"({"mode":["required"],"current":null})"});
  // A mode that is not a text counts as optional, and a current key present as null clears the
  // stored task.
  get_tasks();
  EXPECT_EQ(mode(), "optional");
  EXPECT_TRUE(current().is_null());
}

TEST_F(TasksTest, GetTasksSignedOutAndOffline) {
  // Signed out, no request is made and the stored mode and current come back with an empty task
  // list.
  sign_out();
  EXPECT_EQ(get_tasks(), Json::parse(R"({"current":null,"mode":"optional","tasks":[]})"));
  EXPECT_EQ(server_.count("/api/agent/tasks"), 0u);

  ctx()->token = dev::kDevToken;
  {
    auto s = ctx();
    s->task_mode = "required";
    s->current_task = 7;
  }
  // Unreachable, the same shape carries the stored required mode and task 7.
  unreachable();
  EXPECT_EQ(get_tasks(), Json::parse(R"({"current":7,"mode":"required","tasks":[]})"));
}

TEST_F(TasksTest, SetTaskSendsTheIdAsThePageGaveIt) {
  struct Case {
    const char* name;
    Json arg;
    std::string body;
  };
  // Numbers, null, booleans and zero pass through; a text becomes a number only when all of it
  // reads as a finite decimal, so "7" becomes 7.0 while " 7", "", "inf" and "nan" become null.
  const Case cases[] = {
      {"number", 7, R"({"taskId":7})"},
      {"null", nullptr, R"({"taskId":null})"},
      {"number text", "7", R"({"taskId":7.0})"},
      {"word", "seven", R"({"taskId":null})"},
      {"leading space", " 7", R"({"taskId":null})"},
      {"empty text", "", R"({"taskId":null})"},
      {"inf", "inf", R"({"taskId":null})"},
      {"nan", "nan", R"({"taskId":null})"},
      {"boolean", true, R"({"taskId":true})"},
      {"zero", 0, R"({"taskId":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    set_task(c.arg);
    const auto sent = server_.requests("/api/agent/task");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
  }
}

TEST_F(TasksTest, TaskIdTextsReadAsDecimalNumbers) {
  struct Case {
    const char* text;
    Json id;
  };
  // Sign, a leading or trailing dot and an exponent are accepted; 1e-400 underflows to 0 and 1e400
  // overflows to null; hex, a cut-off exponent, a bare dot or sign, a trailing space, an
  // underscore and "infinity" are refused.
  const Case cases[] = {
      {"-2.5e1", -25.0}, {"+3", 3.0},           {".5", 0.5},        {"5.", 5.0},
      {"1E2", 100.0},    {"1e-400", 0.0},       {"1e400", nullptr}, {"0x10", nullptr},
      {"1e", nullptr},   {".", nullptr},        {"-", nullptr},     {"7 ", nullptr},
      {"1_0", nullptr},  {"infinity", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json id = task_id_of(c.text);
    EXPECT_EQ(id, c.id);
    if (!c.id.is_null()) {
      // Any accepted text gives a floating-point id, which is why "7" is sent as 7.0.
      EXPECT_TRUE(id.is_number_float());
    }
  }
  // A value that is not a text comes back unchanged.
  EXPECT_EQ(task_id_of(Json::array({1})), Json::array({1}));
}

TEST_F(TasksTest, SetTaskOutcomes) {
  // Success stores the id that was sent, not what the reply says.
  server_.set_fault("POST", "/api/agent/task",
                    Fault{.status = 200, .body = R"({"current":999})", .times = 1});
  // The reply names 999, yet the result and the stored task are the 103 that was sent.
  EXPECT_EQ(set_task(103), Json({{"ok", true}, {"current", 103}}));
  EXPECT_EQ(current(), 103);
  // A later tasks reply with "current" replaces it.
  EXPECT_EQ(get_tasks()["current"], nullptr);
  EXPECT_TRUE(current().is_null());

  // The real server refuses an unknown task with a "message".
  EXPECT_EQ(set_task(5), Json({{"ok", false}, {"error", "That task is not assigned to you"}}));
  EXPECT_TRUE(current().is_null());

  struct Case {
    const char* name;
    Fault fault;
    Json expected;
  };
  // Only a "message" that is a text is shown; an "error" key, a non-text message or HTML all give
  // the generic error.
  const Case cases[] = {
      {"only error", Fault{.status = 400, .body = R"({"error":"bad"})"},
       Json{{"ok", false}, {"error", "Could not set the task"}}},
      {"message not text", Fault{.status = 409, .body = R"({"message":1})"},
       Json{{"ok", false}, {"error", "Could not set the task"}}},
      {"HTML", Fault{.status = 500, .body = "<html>"},
       Json{{"ok", false}, {"error", "Could not set the task"}}},
      {"message", Fault{.status = 403, .body = R"({"message":"Locked by admin"})"},
       Json{{"ok", false}, {"error", "Locked by admin"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_fault("POST", "/api/agent/task", c.fault);
    EXPECT_EQ(set_task(101), c.expected);
    EXPECT_TRUE(current().is_null());
  }

  server_.clear_faults();
  // Saved because the unreachable() call below points the server elsewhere; it is restored after
  // the check.
  const std::string base = ctx()->server;
  unreachable();
  EXPECT_EQ(set_task(101), Json({{"ok", false}, {"error", "No connection"}}));
  EXPECT_TRUE(current().is_null());

  ctx()->server = base;
  server_.clear_requests();
  sign_out();
  const Json signed_out = set_task(101);
  // Signed out, the answer is a bare ok false, with no error key and no request.
  EXPECT_EQ(signed_out, Json({{"ok", false}}));
  EXPECT_FALSE(signed_out.contains("error"));
  EXPECT_EQ(server_.count("/api/agent/task"), 0u);
}

TEST_F(TasksTest, StopNoteAlwaysAnswersOk) {
  ctx()->current_task = 102;
  // The text is sent untouched, spaces included, with the current task id.
  EXPECT_EQ(stop_note("  Wrote the draft  "), Json({{"ok", true}}));
  server_.set_fault("POST", "/api/agent/stop-note", Fault{.status = 500, .body = "<html>"});
  EXPECT_EQ(stop_note(""), Json({{"ok", true}}));
  server_.clear_faults();
  sign_out();
  // Signed out, the note is still sent, without an Authorization header, and still answers ok.
  EXPECT_EQ(stop_note("offline?"), Json({{"ok", true}}));
  unreachable();
  // Nothing arrives here, which is why three of the four calls appear at the server.
  EXPECT_EQ(stop_note("nobody hears"), Json({{"ok", true}}));

  const auto sent = server_.requests("/api/agent/stop-note");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].body, R"({"taskId":102,"text":"  Wrote the draft  "})");
  EXPECT_EQ(sent[1].body, R"({"taskId":102,"text":""})");
  EXPECT_EQ(sent[2].header("Authorization"), "");
  server_state([](Json& s) {
    ASSERT_EQ(s["stopNotes"].size(), 1u);  // the refused ones were not kept
    EXPECT_EQ(s["stopNotes"][0]["text"], "  Wrote the draft  ");
  });
}

TEST_F(TasksTest, StartAsksForTheCheckInFirst) {
  struct Case {
    const char* name;
    Json checkin;
    bool needs;
  };
  // The check-in is due only when "required" is boolean true and "done" is not boolean true; the
  // text "true" counts for neither, and a non-object is never due.
  const Case cases[] = {
      {"required, no done", Json{{"required", true}}, true},
      {"required, done false", Json{{"required", true}, {"done", false}}, true},
      {"required, done text", Json{{"required", true}, {"done", "true"}}, true},
      {"required and done", Json{{"required", true}, {"done", true}}, false},
      {"required as text", Json{{"required", "true"}}, false},
      {"not required", Json{{"required", false}}, false},
      {"not an object", Json::array({true}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkin_due(c.checkin), c.needs);
  }

  server_state([](Json& s) { s["checkin"] = Json{{"required", true}}; });
  const Json r = start();
  // A due check-in stops the start: the page gets the check-in address, the desktop opens nothing,
  // tracking stays off and no report is sent.
  EXPECT_EQ(r, Json({{"needCheckin", true}, {"url", server_.base_url() + "/app#mycheckin"}}));
  EXPECT_FALSE(ctx()->tracking);
  EXPECT_TRUE(desktop_->opened_urls().empty());
  EXPECT_EQ(server_.count("/api/my/track"), 0u);

  server_state([](Json& s) { s["checkin"]["done"] = true; });
  EXPECT_EQ(start(), Json(true));
  EXPECT_TRUE(ctx()->tracking);
}

TEST_F(TasksTest, StartNeedsATaskInRequiredMode) {
  {
    auto s = ctx();
    s->task_mode = "required";
    s->current_task = nullptr;
  }
  // In required mode with no current task the start is refused before any report.
  EXPECT_EQ(start(), Json({{"needTask", true}}));
  EXPECT_FALSE(ctx()->tracking);
  EXPECT_EQ(server_.count("/api/my/track"), 0u);

  // 0 ("Admin / other work") is a task.
  ctx()->current_task = 0;
  EXPECT_EQ(start(), Json(true));
  EXPECT_TRUE(ctx()->tracking);
  // Waits up to 5 s for the report, which may reach the server after start returns.
  ASSERT_TRUE(server_.wait_for("/api/my/track", 1, 5s));
  EXPECT_EQ(server_.requests("/api/my/track")[0].json(), Json({{"paused", false}}));
}

TEST_F(TasksTest, StartGoesOnWhenTheCheckInCannotBeAsked) {
  // A dropped connection and an HTML body let the start go on, while a 500 whose body says
  // required still asks.
  for (Fault f : {Fault{.drop = true}, Fault{.status = 500, .body = R"({"required":true})"},
                  Fault{.status = 200, .body = "<html>"}}) {
    server_.set_fault("GET", "/api/agent/checkin", f);
    // Reset so each start begins from a stopped timer.
    ctx()->tracking = false;
    // A 500 with "required" true still asks: the keys decide, not the status.
    const Json r = start();
    if (f.status == 500) {
      EXPECT_EQ(r["needCheckin"], true);
    } else {
      EXPECT_EQ(r, Json(true));
    }
  }
  // Without a connection the check-in cannot block the start either.
  const std::string base = ctx()->server;
  unreachable();
  ctx()->tracking = false;
  EXPECT_EQ(start(), Json(true));
  EXPECT_TRUE(ctx()->tracking);
  ctx()->server = base;

  // Signed out the check-in is still asked, without a token, and the start goes on to resume
  // (which does nothing without a sign-in).
  server_.clear_faults();
  server_.clear_requests();
  sign_out();
  ctx()->tracking = false;
  // The check-in request goes out without a token and start still answers true.
  EXPECT_EQ(start(), Json(true));
  ASSERT_EQ(server_.count("/api/agent/checkin"), 1u);
  EXPECT_EQ(server_.requests("/api/agent/checkin")[0].header("Authorization"), "");
}

TEST_F(TasksTest, TrackContextSwitch) {
  {
    auto s = ctx();
    s->tracking = true;
    s->worked_secs = 3600;
    s->shots = 4;
    // Stale breaks are placed so the test can show the switch replaces them.
    s->breaks = Json{{"stale", true}};
  }
  // A successful switch stops and pauses tracking, clears worked time and shots, marks a local
  // change, and loads policy and breaks for the new context, one request each.
  const Json r = set_track_context("self");
  EXPECT_EQ(r, Json({{"ok", true}, {"mode", "self"}}));
  {
    auto s = ctx();
    EXPECT_FALSE(s->tracking);
    EXPECT_TRUE(s->paused);
    EXPECT_FALSE(s->auto_paused);
    EXPECT_EQ(s->worked_secs, 0);
    EXPECT_EQ(s->shots, 0);
    EXPECT_EQ(s->state_changed_at, mono_now());
    // The policy and the breaks of the new context were loaded.
    EXPECT_EQ(s->company, "Northwind Studio");
    EXPECT_EQ(s->config.track_for, "self");
    EXPECT_EQ(s->breaks["enabled"], true);
  }
  EXPECT_EQ(server_.requests("/api/my/track-context")[0].body, R"({"mode":"self"})");
  EXPECT_EQ(server_.count("/api/agent/config"), 1u);
  EXPECT_EQ(server_.count("/api/my/breaks"), 1u);
  // Nothing is reported to the server.
  EXPECT_EQ(server_.count("/api/my/track"), 0u);
}

TEST_F(TasksTest, TrackContextFailures) {
  ctx()->worked_secs = 60;
  struct Case {
    const char* name;
    Fault fault;
    Json expected;
  };
  // Only an "error" text is shown; a message alone or HTML gives the generic "Could not switch",
  // unlike set_task, which reads "message".
  const Case cases[] = {
      {"refused with text", Fault{.status = 403, .body = R"({"error":"Not allowed"})"},
       Json{{"ok", false}, {"error", "Not allowed"}}},
      {"HTML", Fault{.status = 500, .body = "<html>"},
       Json{{"ok", false}, {"error", "Could not switch"}}},
      {"message only", Fault{.status = 400, .body = R"({"message":"m"})"},
       Json{{"ok", false}, {"error", "Could not switch"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_fault("POST", "/api/my/track-context", c.fault);
    EXPECT_EQ(set_track_context("self"), c.expected);
  }
  const std::string base = ctx()->server;
  unreachable();
  EXPECT_EQ(set_track_context("self"),
            Json({{"ok", false}, {"error", "Cannot reach the server."}}));
  ctx()->server = base;
  // None of the failures changed worked time or asked for the policy.
  EXPECT_EQ(ctx()->worked_secs, 60);
  EXPECT_EQ(server_.count("/api/agent/config"), 0u);

  // The real server's own refusals: an unknown context, and "self" where the company does
  // not allow it.
  server_.clear_faults();
  // The test server refuses an empty context, and "self" where canTrackSelf is false, with its own
  // error texts.
  EXPECT_EQ(set_track_context(""), Json({{"ok", false}, {"error", "Unknown tracking context"}}));
  server_state([](Json& s) { s["config"]["canTrackSelf"] = false; });
  EXPECT_EQ(set_track_context("self"),
            Json({{"ok", false}, {"error", "Your company does not allow tracking for yourself"}}));

  // A 2xx without "mode" still switches.
  server_.set_fault("POST", "/api/my/track-context", Fault{.status = 204, .body = ""});
  // A 2xx with an empty body still switches and clears worked time; mode comes back null.
  EXPECT_EQ(set_track_context("company"), Json({{"ok", true}, {"mode", nullptr}}));
  EXPECT_EQ(ctx()->worked_secs, 0);

  sign_out();
  server_.clear_requests();
  // Signed out, the switch is refused before any request.
  EXPECT_EQ(set_track_context("self"), Json({{"ok", false}, {"error", "not signed in"}}));
  EXPECT_EQ(server_.count("/api/my/track-context"), 0u);
}

TEST_F(TasksTest, TrackContextAppliesAnyConfigAnswer) {
  // An error answer of the policy request resets the policy to its defaults.
  ctx()->config.screenshot_interval = 30.0;
  server_.set_fault("GET", "/api/agent/config", Fault{.status = 500, .body = R"({"error":"x"})"});
  EXPECT_EQ(set_track_context("company")["ok"], true);
  EXPECT_EQ(ctx()->config.screenshot_interval, 6);
  EXPECT_EQ(ctx()->company, "");
}

class RefreshTasksTest : public TasksTest {};

// With autoStart off no tasks are asked for; the timer is neither tracking nor paused, yet it
// reports paused true and marks the session started.
TEST_F(RefreshTasksTest, AutoStartOffAsksNothingAndReportsPaused) {
  refresh_tasks();
  EXPECT_EQ(server_.count("/api/agent/tasks"), 0u);
  {
    auto s = ctx();
    EXPECT_FALSE(s->tracking);
    EXPECT_FALSE(s->paused);
    EXPECT_FALSE(s->auto_paused);
    EXPECT_TRUE(s->report_paused);
    EXPECT_TRUE(s->session_started);
  }
  ASSERT_TRUE(server_.wait_for("/api/my/track", 1, 5s));
  EXPECT_EQ(server_.requests("/api/my/track")[0].json(), Json({{"paused", true}}));
}

TEST_F(RefreshTasksTest, AutoStartTracksUnlessATaskIsNeeded) {
  struct Case {
    const char* name;
    Json mode;
    Json current;
    bool tracking;
  };
  // Tracking starts unless the mode is required and no task is current; 0 counts as a task.
  const Case cases[] = {
      {"optional", "optional", nullptr, true},
      {"required, none", "required", nullptr, false},
      {"required, chosen", "required", 101, true},
      {"required, admin", "required", 0, true},
  };
  set_pref("autoStart", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_state([&](Json& s) {
      s["tasks"]["mode"] = c.mode;
      s["tasks"]["current"] = c.current;
    });
    refresh_tasks();
    EXPECT_EQ(ctx()->tracking, c.tracking);
    // report_paused is the opposite of tracking in every case.
    EXPECT_EQ(ctx()->report_paused, !c.tracking);
  }
}

TEST_F(RefreshTasksTest, FailedTasksRequestDecidesFromStoredValues) {
  set_pref("autoStart", true);
  {
    auto s = ctx();
    s->task_mode = "required";
    s->current_task = nullptr;
  }
  const std::string base = ctx()->server;
  unreachable();
  // With the request failing, the stored required mode and missing task decide, so tracking stays
  // off.
  refresh_tasks();
  EXPECT_FALSE(ctx()->tracking);
  EXPECT_EQ(mode(), "required");
  ctx()->server = base;

  // An answer of any status counts: a 503 error object resets the mode and lets it start.
  server_.set_fault("GET", "/api/agent/tasks",
                    Fault{.status = 503, .body = R"({"error":"maintenance"})"});
  // A 503 error object is still an answer: the mode resets to optional and tracking starts.
  refresh_tasks();
  EXPECT_EQ(mode(), "optional");
  EXPECT_TRUE(ctx()->tracking);
}

}  // namespace
}  // namespace pm
