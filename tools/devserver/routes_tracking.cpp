// The tracking endpoints: the sync, heartbeats, the pause report and the AI-wait trim.
//
// state()["tracking"] holds what the dashboard shows, and a test (under mutex()) or a person
// (POST /dev/tracking with a JSON object to merge) may change it:
//   "paused":  the dashboard's paused flag; the agent's own pause reports set it too;
//   "tracked": seconds tracked today, sent in the sync reply when it is a number;
//   "shots":   screenshots today, sent in the sync reply when it is a number;
//   "heartbeatStatuses": statuses the next heartbeats are answered with, one each, in order
//              (an empty or missing list: 200).
// Every endpoint but /dev/tracking wants a bearer token, like the real server.
#include "devserver/routes_tracking.h"
#include "devserver/devserver.h"
#include "devserver/routes.h"

#include <map>
#include <mutex>

namespace pm::dev {

namespace {

// Accepted, with no body: the agent does not read one here, and a reply without a body goes
// out in one write, so a kept-alive connection never waits for a delayed acknowledgement.
void ok(httplib::Response& res) {
  res.status = 200;
}

// False (after answering 401) when the request carries no bearer token.
bool signed_in(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && auth.rfind("Bearer ", 0) == 0) return true;
  reply_json(res, Json{{"error", "Unauthorized"}}, 401);
  return false;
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
      server.state()["tracking"] =
          Json{{"paused", false}, {"tracked", nullptr}, {"shots", nullptr}};
    }
  }

  server.route("GET", "/api/agent/sync",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 Json body = Json::object();
                 {
                   std::lock_guard lock(server.mutex());
                   const Json& t = server.state()["tracking"];
                   body["paused"] = json_true(t, "paused");
                   for (const char* key : {"tracked", "shots"}) {
                     if (const Json* v = json_get(t, key); v != nullptr && v->is_number())
                       body[key] = *v;
                   }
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
                   Json& script = server.state()["tracking"]["heartbeatStatuses"];
                   if (script.is_array() && !script.empty()) {
                     if (script.front().is_number_integer()) status = script.front().get<int>();
                     script.erase(script.begin());
                   }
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
                   server.state()["tracking"]["paused"] = *paused;
                 }
                 ok(res);
               });

  server.route("POST", "/api/agent/aiwait/trim",
               [](const httplib::Request& req, httplib::Response& res) {
                 if (signed_in(req, res)) ok(res);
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
