#include "devserver/devserver.h"
#include "devserver/routes.h"
#include "devserver/work_model.h"

namespace pm::dev {

namespace {

// A company as a real server would describe it; tests change state()["config"] to script
// other policies (and may remove keys or store any JSON value there).
Json default_company_config() {
  return Json{
      {"company", "Northwind Studio"},
      {"me", {{"avatar", "/uploads/avatars/17.png"}, {"color", "#7C5CFF"}}},
      {"screenshotInterval", 6},
      {"autoPause", 5},
      {"shotRandom", true},
      {"trackFor", "company"},
      {"canTrackSelf", true},
      {"weeklyLimit", "40h"},
      {"allowOffline", true},
      {"activityTracking", true},
      {"appTracking", true},
      {"restrictedApps", Json::array({"KeePassXC", "Online Banking"})},
      {"restrictedMode", "skip"},
      {"personalRestricted", Json::array({"Spotify"})},
      {"employeePerms",
       {{"startup", true},
        {"autoStart", true},
        {"shotNotif", true},
        {"primaryOnly", false},
        {"idleNotif", true},
        {"minimizeTray", true}}},
      {"aiWait", {{"on", true}, {"list", Json::array({"ChatGPT", "Claude"})}, {"minutes", 20}}},
      {"recording",
       {{"on", false},
        {"mode", "continuous"},
        {"quality", "480"},
        {"fps", 3},
        {"segmentMin", 5},
        {"clipEveryMin", 15},
        {"clipLenSec", 60},
        {"live", true},
        {"liveQuality", "720"}}},
  };
}

}  // namespace

void add_config_routes(DevServer& server) {
  {
    std::lock_guard lock(server.mutex());
    if (!server.state().contains("config")) server.state()["config"] = default_company_config();
  }
  server.route("GET", "/api/agent/config",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 // Like the real server, the policy is only given to a signed-in agent.
                 if (!signed_in(req, res)) return;
                 Json body;
                 {
                   std::lock_guard lock(server.mutex());
                   Json& st = server.state();
                   sender(st, req, clock_now_ms());  // the agent asks with every heartbeat
                   body = st["config"];
                 }
                 reply_json(res, body);
               });
}

}  // namespace pm::dev
