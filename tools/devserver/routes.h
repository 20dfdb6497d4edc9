#pragma once
// The endpoint groups of the development server; `DevServer` adds each group once.

namespace pm::dev {

class DevServer;

void add_health_routes(DevServer& server);
void add_recording_routes(DevServer& server);
void add_auth_routes(DevServer& server);
void add_config_routes(DevServer& server);
void add_work_routes(DevServer& server);
void add_tracking_routes(DevServer& server);
void add_capture_routes(DevServer& server);
void add_console_routes(DevServer& server);

}  // namespace pm::dev
