#pragma once
// Activity sampling: the foreground app and site, and the heartbeat every 15 s.

#include <string>
#include <string_view>

#include "agent/policy.h"

namespace pm {

// One sample and its heartbeat (thread body).
void activity_tick();
// The app, window title and web site in front; cached for 3,000 ms. Any thread.
ForegroundApp foreground_app();
std::string domain_of(std::string_view text);
bool looks_like_address(std::string_view text);

}  // namespace pm
