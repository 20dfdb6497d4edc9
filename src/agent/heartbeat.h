#pragma once
// Activity sampling: the foreground app and site, and the heartbeat every 15 s.

#include <string>
#include <string_view>

#include "agent/policy.h"

namespace pm {

// One sample and its heartbeat (thread body). The sample (idle time, the app in front, the
// time) is taken at once; then the policy and the breaks are refreshed and the heartbeat is
// built under the policy and delivered. That network half runs one pass at a time: a pass
// that finds another one's still waiting on the server queues its heartbeat with its time
// instead, so a slow server never costs a sample. Does nothing while signed out or while
// another pass samples; a heartbeat that cannot be delivered waits in the offline queue.
void activity_tick();
// The app, window title and web site in front; a probe younger than 3,000 ms is reused for
// every caller. Empty texts when nothing can be read. Any thread; the caller must not hold
// the state lock.
ForegroundApp foreground_app();
// The bare lower-case host of an address-bar text, at most 80 characters; empty when the text
// is no web address.
std::string domain_of(std::string_view text);
// The application name of an executable path: the file name without a final ".exe"/".EXE".
std::string app_name_of(std::string_view exe_path);

}  // namespace pm
