#include "lib/commands.h"

#include <array>
#include <utility>

#include "agent/app_context.h"
#include "agent/breaks.h"
#include "agent/policy.h"
#include "agent/server.h"
#include "agent/session.h"
#include "agent/shell.h"
#include "agent/signin.h"
#include "agent/status.h"
#include "agent/tasks.h"
#include "agent/tracking.h"
#include "base/log.h"
#include "base/task_pool.h"
#include "base/version.h"

namespace pm {

namespace {

constexpr const char* kWebsite = "https://pellomatic.com";
constexpr const char* kReportMail =
    "mailto:support@pellomatic.com?subject=Pellomatic%20Agent%20issue";
constexpr std::size_t kStopNoteMaxChars = 300;

// What an asynchronous command does with its argument: answer at once, or run a body on the
// blocking pool.
struct Prepared {
  std::optional<Json> immediate;
  std::function<Json()> body;
};

using SyncBody = Json (*)(const Json& a);
using AsyncPrepare = Prepared (*)(const Json& a);

struct Command {
  std::string_view name;
  SyncBody sync = nullptr;
  AsyncPrepare prepare = nullptr;
};

Prepared run(std::function<Json()> body) {
  return Prepared{std::nullopt, std::move(body)};
}

// The first `max_chars` code points of valid UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// The preferences as the page may see them: the sign-in token, which older files kept in the
// saved session, never leaves the process.
Json prefs_for_page() {
  Json copy = *prefs();
  if (copy.is_object()) {
    auto session = copy.find("session");
    if (session != copy.end() && session->is_object()) session->erase("token");
  }
  return copy;
}

// ---- synchronous bodies -------------------------------------------------------------------

Json cmd_link_cancel(const Json&) {
  clear_link_secret();
  return nullptr;
}

Json cmd_open_signup(const Json&) {
  open_in_browser(trim_trailing_slashes(server_url()) + "/signup");
  return nullptr;
}

Json cmd_stop(const Json&) {
  pause_tracking();
  return nullptr;
}

Json cmd_logout(const Json&) {
  logout();
  return nullptr;
}

Json cmd_get_prefs(const Json&) {
  return prefs_for_page();
}

Json cmd_default_server(const Json&) {
  std::string url = server_url();
  if (!url.empty()) return url;
  return json_string(*prefs(), "server");
}

Json cmd_set_pref(const Json& a) {
  const Json arg = a.is_null() ? Json::object() : a;
  const std::string key = json_string(arg, "k");
  const Json* v = json_get(arg, "v");
  Json value = v != nullptr ? *v : Json();
  {
    auto p = prefs();
    (*p)[key] = std::move(value);
  }
  save_prefs();
  if (key == "startup") apply_autostart(pref_bool("startup", false));
  refresh_status();
  return prefs_for_page();
}

Json cmd_get_team(const Json&) {
  auto s = ctx();
  Json team = s->config.to_json();
  team["restrictedCount"] = restricted_set(*s).size();
  Json company = "";
  if (!s->company.empty()) {
    company = s->company;
  } else if (const Json* own = json_get(s->config.extra, "company")) {
    company = *own;
  }
  team["company"] = std::move(company);
  team["version"] = kVersion;
  return team;
}

Json cmd_get_perms(const Json&) {
  auto s = ctx();
  return s->config.employee_perms.value_or(Json::object());
}

Json cmd_open_checkin(const Json&) {
  open_in_browser(web_url("#mycheckin"));
  return nullptr;
}

Json cmd_open_dashboard(const Json&) {
  open_in_browser(web_url(""));
  return nullptr;
}

Json cmd_hide_to_tray(const Json&) {
  hide_to_tray();
  return nullptr;
}

Json cmd_open_update(const Json&) {
  std::optional<std::string> url;
  {
    auto s = ctx();
    if (const Json* u = json_get(s->update, "url"); u != nullptr && u->is_string()) {
      url = u->get<std::string>();
    }
  }
  if (url) open_in_browser(*url);
  return nullptr;
}

Json cmd_visit_website(const Json&) {
  open_in_browser(kWebsite);
  return nullptr;
}

Json cmd_report_error(const Json&) {
  open_in_browser(kReportMail);
  return nullptr;
}

Json cmd_open_url(const Json& a) {
  open_in_browser(arg_string(a));
  return nullptr;
}

// ---- asynchronous halves ------------------------------------------------------------------

Prepared async_login(const Json& a) {
  Json arg = a.is_null() ? Json::object() : a;
  return run([arg = std::move(arg)] { return login(arg); });
}

Prepared async_link_start(const Json& a) {
  const Json* via = json_get(a, "via");
  const bool google = via != nullptr && via->is_string() && *via == "google";
  return run([google] { return link_start(google); });
}

Prepared async_start(const Json&) {
  return run([] { return start(); });
}

Prepared async_discover_server(const Json& a) {
  return run([address = arg_string(a)] { return discover_server(address); });
}

Prepared async_restore_session(const Json&) {
  return run([] { return restore_session(); });
}

Prepared async_set_track_context(const Json& a) {
  return run([context = arg_string(a)] { return set_track_context(context); });
}

Prepared async_get_breaks(const Json&) {
  return run([] { return get_breaks(); });
}

Prepared async_start_break(const Json& a) {
  return run([type = arg_string(a)] { return start_break(type); });
}

Prepared async_end_break(const Json&) {
  return run([] { return end_break(); });
}

Prepared async_get_summary(const Json&) {
  return run([] { return get_summary(); });
}

Prepared async_get_tasks(const Json&) {
  return run([] { return get_tasks(); });
}

Prepared async_set_task(const Json& a) {
  return run([id = a] { return set_task(id); });
}

Prepared async_stop_note(const Json& a) {
  std::string note = first_code_points(arg_string(a), kStopNoteMaxChars);
  if (note.empty()) return Prepared{Json{{"ok", true}}, {}};
  return run([note = std::move(note)] { return stop_note(note); });
}

constexpr std::array<Command, 29> kCommands{{
    {"login", nullptr, async_login},
    {"link_start", nullptr, async_link_start},
    {"start", nullptr, async_start},
    {"discover_server", nullptr, async_discover_server},
    {"restore_session", nullptr, async_restore_session},
    {"set_track_context", nullptr, async_set_track_context},
    {"get_breaks", nullptr, async_get_breaks},
    {"start_break", nullptr, async_start_break},
    {"end_break", nullptr, async_end_break},
    {"get_summary", nullptr, async_get_summary},
    {"get_tasks", nullptr, async_get_tasks},
    {"set_task", nullptr, async_set_task},
    {"stop_note", nullptr, async_stop_note},
    {"link_cancel", cmd_link_cancel, nullptr},
    {"open_signup", cmd_open_signup, nullptr},
    {"stop", cmd_stop, nullptr},
    {"logout", cmd_logout, nullptr},
    {"get_prefs", cmd_get_prefs, nullptr},
    {"default_server", cmd_default_server, nullptr},
    {"set_pref", cmd_set_pref, nullptr},
    {"get_team", cmd_get_team, nullptr},
    {"get_perms", cmd_get_perms, nullptr},
    {"open_checkin", cmd_open_checkin, nullptr},
    {"open_dashboard", cmd_open_dashboard, nullptr},
    {"hide_to_tray", cmd_hide_to_tray, nullptr},
    {"open_update", cmd_open_update, nullptr},
    {"visit_website", cmd_visit_website, nullptr},
    {"report_error", cmd_report_error, nullptr},
    {"open_url", cmd_open_url, nullptr},
}};

std::string failure_text(std::string_view name) {
  return "command `" + std::string(name) + "` failed";
}

}  // namespace

std::vector<CommandName> command_names() {
  std::vector<CommandName> names;
  for (const Command& c : kCommands)
    names.push_back({c.name, c.sync != nullptr});
  return names;
}

std::string arg_string(const Json& a) {
  return a.is_string() ? a.get<std::string>() : std::string();
}

bool invoke_handler(std::string_view name, const std::optional<Json>& payload, Resolver resolver) {
  const Command* command = nullptr;
  for (const auto& c : kCommands) {
    if (c.name == name) {
      command = &c;
      break;
    }
  }
  if (command == nullptr) return false;

  if (!payload) {
    resolver(false, Json("invalid args `a` for command `" + std::string(name) +
                         "`: the payload is not JSON"));
    return true;
  }
  // A missing "a" and null are the same: no value. Other keys are ignored.
  const Json* found = json_get(*payload, "a");
  const Json a = found != nullptr ? *found : Json();

  if (command->sync != nullptr) {
    Json result;
    try {
      result = command->sync(a);
    } catch (...) {
      // A body that fails unexpectedly must not take the event loop down with it.
      log_caught("command " + std::string(name));
      resolver(false, Json(failure_text(name)));
      return true;
    }
    resolver(true, std::move(result));
    return true;
  }

  Prepared prepared;
  try {
    prepared = command->prepare(a);
  } catch (...) {
    log_caught("command " + std::string(name));
    resolver(false, Json(failure_text(name)));
    return true;
  }
  if (prepared.immediate) {
    resolver(true, std::move(*prepared.immediate));
    return true;
  }
  run_blocking(
      std::move(prepared.body), [resolver](Json value) { resolver(true, std::move(value)); },
      [resolver, text = failure_text(name)] { resolver(false, Json(text)); });
  return true;
}

}  // namespace pm
