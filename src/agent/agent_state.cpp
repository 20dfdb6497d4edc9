#include "agent/agent_state.h"

namespace pm {

Json start_policy() {
  Json perms = Json::object();
  for (const char* key :
       {"startup", "autoStart", "shotNotif", "primaryOnly", "idleNotif", "minimizeTray"}) {
    perms[key] = true;
  }
  return Json{
      {"screenshotInterval", 6},         {"autoPause", 5},           {"weeklyLimit", "No limit"},
      {"allowOffline", false},           {"activityTracking", true}, {"appTracking", true},
      {"restrictedApps", Json::array()}, {"restrictedMode", "skip"}, {"employeePerms", perms},
  };
}

AgentState initial_agent_state() {
  AgentState state;
  state.config = start_policy();
  return state;
}

bool is_running(const AgentState& state) {
  return state.token.has_value() && state.tracking && !state.paused && !state.auto_paused &&
         !state.locked;
}

}  // namespace pm
