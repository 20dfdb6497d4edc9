#pragma once
// The company policy and the matching of apps against its word lists. The readers take the
// state as an argument and are called with the state lock held; they take no lock.

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.h"
#include "base/json.h"

namespace pm {

struct ForegroundApp {
  std::string app;
  std::string title;
  std::string site;
};

// Turns a reply of GET /api/agent/config into the policy (AgentConfig::from_reply), with the
// company name, avatar and colour; hands its "recording" to the recorder and plans the next
// screenshot anew when the interval changed. Takes the state lock itself.
void apply_config(const Json& reply);
AiWaitSettings ai_wait_settings(const AgentState& state);
std::vector<std::string> restricted_set(const AgentState& state);
bool word_match(std::string_view text, std::string_view word);
bool is_restricted(const AgentState& state, const ForegroundApp& app);
bool is_personal(const AgentState& state, const ForegroundApp& app);

}  // namespace pm
