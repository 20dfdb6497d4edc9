#pragma once
// Which server the agent talks to, local discovery, and pages opened in the browser.

#include <string>

#include "base/json.h"

namespace pm {

// The configured server address: the first "server.txt" that gives one, in the folders of the
// program's configuration (os::program_config_dirs: beside the program, then the system's
// folder for the agent) and then in the data folder; else PM_SERVER; else the hosted service.
std::string server_url();
// server_base() + "/app" + suffix.
std::string web_url(const std::string& suffix);
// Opens http:, https: and mailto: addresses in the default browser or mail program; anything
// else is ignored. False when nothing was opened: a refused address, APP unset, or no program
// could take it. Any thread (see Desktop::open_url for how long it may wait).
bool open_in_browser(const std::string& url);
// Body of the command "discover_server".
Json discover_server(const std::string& address);

}  // namespace pm
