#include "agent/agent_state.h"

namespace pm {

AgentState initial_agent_state() {
  return AgentState{};
}

bool is_running(const AgentState& state) {
  return state.token.has_value() && state.tracking && !state.paused && !state.auto_paused &&
         !state.locked;
}

}  // namespace pm
