#include "agent/update.h"

#include <optional>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/server.h"
#include "agent/shell.h"
#include "agent/status.h"
#include "base/log.h"
#include "base/version.h"
#include "net/http.h"
#include "os/installation.h"

namespace pm {

namespace {

// The agent's own version, as in its user agent.

Json copy_or(const Json& obj, std::string_view key, Json def) {
  const Json* v = json_get(obj, key);
  return v != nullptr ? *v : def;
}

}  // namespace

std::string update_check_url(std::string_view server) {
  return trim_trailing_slashes(server) + "/api/agent/update?v=" + std::string(kVersion) +
         "&os=" + std::string(os::update_system_name());
}

Json update_info_of(const Json& answer) {
  if (!json_true(answer, "update")) return nullptr;
  return Json{{"version", copy_or(answer, "version", nullptr)},
              {"url", copy_or(answer, "url", nullptr)},
              {"notes", copy_or(answer, "notes", "")}};
}

std::string update_version_text(const Json& answer) {
  return json_string(answer, "version", "");
}

bool update_notice_due(const Json& notified, std::string_view version, std::int64_t now) {
  const Json* v = json_get(notified, "v");
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>() != version) return true;
  std::int64_t at = json_int(notified, "at").value_or(0);
  if (at < 0) at = 0;
  // A clock far in the past (now < at) also counts as "announced recently".
  return now - at > kUpdateNoticeGapMs;
}

void check_for_update() {
  // The check goes to the installation's server, never with the sign-in token.
  auto reply = api_request("GET", update_check_url(server_url()), std::nullopt, std::nullopt,
                           std::nullopt, 30);
  if (!reply || reply->status < 200 || reply->status > 299) return;
  const Json answer = parse_json_body(reply->body);
  Json info = update_info_of(answer);
  const bool found = !info.is_null();
  ctx()->update = std::move(info);
  refresh_status();
  if (!found) return;

  const std::string version = update_version_text(answer);
  Json notified;
  {
    auto p = prefs();
    if (const Json* rec = json_get(*p, "updNotified")) notified = *rec;
  }
  const std::int64_t now = now_ms();
  if (!update_notice_due(notified, version, now)) return;
  (*prefs())["updNotified"] = Json{{"v", version}, {"at", now}};
  save_prefs();
  notify("Pellomatic " + version + " is available",
         "Open Pellomatic to download the update. Your sign-in and settings are kept.");
}

void update_check_loop() {
  sleep_for(kFirstUpdateCheck);
  for (;;) {
    try {
      check_for_update();
    } catch (...) {
      // A failed check changes nothing; the next one comes at the usual time.
      log_caught("update check");
    }
    sleep_for(kUpdateCheckPeriod);
  }
}

}  // namespace pm
