// The tracking endpoints: the sync, heartbeats, the pause report and the AI-wait trim. Each
// feeds the sender's work model (work_model.h), and the sync answers from it.
//
// state()["tracking"] is the dashboard's hand on the answers; a test (under mutex()) or a
// person (POST /dev/tracking with a JSON object to merge) may script it:
//   "paused":  when present, the sync answers it instead of the person's last pause report,
//              and pause reports keep it up to date;
//   "tracked": seconds tracked today, sent in the sync reply instead of the model's when it is
//              a number;
//   "shots":   screenshots today, sent instead of the model's when it is a number;
//   "heartbeatStatuses": statuses the next heartbeats are answered with, one each, in order
//              (an empty or missing list: 200).
// Every endpoint but those under /dev wants a bearer token, like the real server.
#include "devserver/routes_tracking.h"
#include "devserver/devserver.h"
#include "devserver/routes.h"
#include "devserver/work_model.h"

#include <map>
#include <mutex>

namespace pm::dev {

namespace {

// Accepted, with no body: the agent does not read one here, and a reply without a body goes
// out in one write, so a kept-alive connection never waits for a delayed acknowledgement.
void ok(httplib::Response& res) {
  res.status = 200;
}

// The sync's answer: the dashboard's scripted values where there are any, else the sender's
// work model. "tracked" and "shots" are left out while the model has nothing for today.
Json sync_answer(DevServer& server, const httplib::Request& req) {
  const std::int64_t now = clock_now_ms();
  Json& st = server.state();
  Json& p = sender(st, req, now);
  const Json& t = st["tracking"];
  Json body = Json::object();
  if (json_get(t, "paused") != nullptr) {
    // The dashboard paused or resumed everyone, and the agent follows without a report of its
    // own: this person's running time ends, or starts again, here.
    const bool paused = json_true(t, "paused");
    body["paused"] = paused;
    if (paused && json_int(p, "open")) note_track(p, true, now);
    if (!paused && !json_int(p, "open") && json_true(p, "paused")) note_track(p, false, now);
  } else {
    body["paused"] = json_true(p, "paused");
  }
  const auto tracked = tracked_today(p, st["breaks"], now);
  if (tracked) {
    body["tracked"] = *tracked;
    body["shots"] = shots_today(p, now);
  }
  for (const char* key : {"tracked", "shots"}) {
    if (const Json* v = json_get(t, key); v != nullptr && v->is_number()) body[key] = *v;
  }
  return body;
}

std::mutex g_hooks_mutex;
std::map<const DevServer*, std::function<void(const Json&)>>& hooks() {
  static auto* map = new std::map<const DevServer*, std::function<void(const Json&)>>();
  return *map;
}

}  // namespace

void add_tracking_routes(DevServer& server) {
  {
    std::lock_guard lock(server.mutex());
    if (!server.state().contains("tracking")) {
      server.state()["tracking"] = Json{{"tracked", nullptr}, {"shots", nullptr}};
    }
  }

  server.route("GET", "/api/agent/sync",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 Json body;
                 {
                   std::lock_guard lock(server.mutex());
                   body = sync_answer(server, req);
                 }
                 reply_json(res, body);
               });

  server.route("POST", "/api/agent/heartbeat",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 const auto body = parse_json(req.body);
                 if (!body || !body->is_object()) {
                   reply_json(res, Json{{"error", "Bad heartbeat"}}, 400);
                   return;
                 }
                 std::function<void(const Json&)> hook;
                 {
                   std::lock_guard lock(g_hooks_mutex);
                   if (auto it = hooks().find(&server); it != hooks().end()) hook = it->second;
                 }
                 if (hook) hook(*body);
                 int status = 200;
                 {
                   std::lock_guard lock(server.mutex());
                   Json& st = server.state();
                   Json& script = st["tracking"]["heartbeatStatuses"];
                   if (script.is_array() && !script.empty()) {
                     if (script.front().is_number_integer()) status = script.front().get<int>();
                     script.erase(script.begin());
                   }
                   // Only a delivered heartbeat counts: a refused one comes again later.
                   const std::int64_t now = clock_now_ms();
                   Json& p = sender(server.state(), req, now);
                   const Json* task = json_get(st["tasks"], "current");
                   if (status == 200)
                     note_heartbeat(p, *body, task != nullptr && !task->is_null(), now);
                 }
                 if (status == 200) {
                   ok(res);
                 } else {
                   reply_json(res, Json{{"error", "Scripted answer"}}, status);
                 }
               });

  server.route("POST", "/api/my/track",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 const auto body = parse_json(req.body);
                 const Json* paused = body ? json_get(*body, "paused") : nullptr;
                 if (paused == nullptr || !paused->is_boolean()) {
                   reply_json(res, Json{{"error", "paused must be true or false"}}, 400);
                   return;
                 }
                 {
                   std::lock_guard lock(server.mutex());
                   const std::int64_t now = clock_now_ms();
                   note_track(sender(server.state(), req, now), paused->get<bool>(), now);
                   Json& t = server.state()["tracking"];
                   if (json_get(t, "paused") != nullptr) t["paused"] = *paused;
                 }
                 ok(res);
               });

  server.route("POST", "/api/agent/aiwait/trim",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 const auto from = json_int(parse_json(req.body).value_or(Json()), "from");
                 if (!from) {
                   reply_json(res, Json{{"error", "from must be a time in ms"}}, 400);
                   return;
                 }
                 {
                   std::lock_guard lock(server.mutex());
                   const std::int64_t now = clock_now_ms();
                   note_trim(sender(server.state(), req, now), *from, now);
                 }
                 ok(res);
               });

  // The web dashboard pauses or resumes one person, {"person": key, "paused": bool}: the
  // person's next sync carries it and their agent follows.
  server.route("POST", "/dev/person",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 const Json body = parse_json(req.body).value_or(Json());
                 const Json* paused = json_get(body, "paused");
                 if (paused == nullptr || !paused->is_boolean()) {
                   reply_json(res, Json{{"error", R"(Expected {"person", "paused": bool})"}}, 400);
                   return;
                 }
                 std::lock_guard lock(server.mutex());
                 Json& people = server.state()["people"];
                 const std::string key = json_string(body, "person");
                 if (!people.is_object() || !people.contains(key)) {
                   reply_json(res, Json{{"error", "Nobody by that name has signed in"}}, 404);
                   return;
                 }
                 // The agent follows at its next sync without reporting: the dashboard's word
                 // opens or closes the running span itself.
                 note_track(people[key], paused->get<bool>(), clock_now_ms());
                 reply_json(res, Json{{"ok", true}});
               });

  server.route("GET", "/dev/tracking", [&server](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(server.mutex());
    reply_json(res, server.state()["tracking"]);
  });

  server.route("POST", "/dev/tracking",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 const auto body = parse_json(req.body);
                 if (!body || !body->is_object()) {
                   reply_json(res, Json{{"error", "Send a JSON object"}}, 400);
                   return;
                 }
                 std::lock_guard lock(server.mutex());
                 for (const auto& [key, value] : body->items())
                   server.state()["tracking"][key] = value;
                 reply_json(res, server.state()["tracking"]);
               });
}

void on_heartbeat(DevServer& server, std::function<void(const Json& body)> hook) {
  std::lock_guard lock(g_hooks_mutex);
  if (hook) {
    hooks()[&server] = std::move(hook);
  } else {
    hooks().erase(&server);
  }
}

}  // namespace pm::dev
