#include "agent/agent_state.h"

namespace pm {

AgentState initial_agent_state() {
  return AgentState{};
}

}  // namespace pm
