#pragma once
// Test hooks of the development server's tracking endpoints.

#include <functional>

#include "base/json.h"

namespace pm::dev {

class DevServer;

// Calls `hook` on the server's thread with the body of every heartbeat, before it is answered;
// an empty function removes it. Tests use it to look at the agent while a flush waits.
void on_heartbeat(DevServer& server, std::function<void(const Json& body)> hook);

}  // namespace pm::dev
