#pragma once
// The status derived from the agent state: tray, notices and the "status" event.

#include <string>

#include "agent/agent_state.h"
#include "base/json.h"

namespace pm {

// "off", "paused" or "running".
std::string mode(const AgentState& state);
// True when the breaks record has an "active" that is neither null nor false.
bool break_active(const AgentState& state);
// Repaints the tray, shows a notice on a change of mode and emits "status" (only while the page
// is on the screen). Any thread; the caller must not hold any lock.
void refresh_status();
// Sends an event to the page; dropped while APP is unset. Any thread.
void emit_event(const std::string& name, const Json& payload);

}  // namespace pm
