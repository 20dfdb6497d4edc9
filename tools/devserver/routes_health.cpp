/*
 * Adds GET /api/health, which answers every request with {"ok": true} and checks no sign-in.
 */
#include "devserver/devserver.h"
#include "devserver/routes.h"

namespace pm::dev {

void add_health_routes(DevServer& server) {
  server.route("GET", "/api/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, Json{{"ok", true}});
  });
}

}  // namespace pm::dev
