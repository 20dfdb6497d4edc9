#include "agent/session.h"

#include <filesystem>
#include <system_error>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/breaks.h"
#include "agent/policy.h"
#include "agent/recorder_state.h"
#include "agent/reply_shapes.h"
#include "agent/server.h"
#include "agent/signin.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "agent/tasks.h"
#include "agent/tracking.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/time_text.h"
#include "net/http.h"
#include "os/secret_store.h"

namespace pm {

namespace {

constexpr long kApiTimeoutS = 30;

// The token of the saved session is never written into the preferences, which the page can
// read in full: it lives in the user's keyring, or when none answers in an owner-only file
// beside the preferences. The session names the place under this key. A session saved by an
// older agent holds the token itself under "token"; it is still read, and moved out on the
// next restore.
constexpr const char* kTokenInKey = "tokenIn";
constexpr const char* kTokenInKeyring = "keyring";
constexpr const char* kTokenInFile = "file";
constexpr const char* kTokenFile = "session-token";

std::filesystem::path token_file() {
  return app_context().data_dir / kTokenFile;
}

// The keyring entry belongs to this data folder, so two profiles never share a token.
std::string keyring_account() {
  return app_context().data_dir.string();
}

void remove_token_file() {
  std::error_code ec;
  std::filesystem::remove(token_file(), ec);
}

// Keeps `token` away from the preferences and returns where it went.
std::string keep_token(const std::string& token) {
  if (os::save_secret(keyring_account(), token)) {
    remove_token_file();
    return kTokenInKeyring;
  }
  // A failed write leaves no token behind: the session then lasts until the agent exits.
  if (!write_file_atomic(token_file(), token)) remove_token_file();
  return kTokenInFile;
}

// The token that `session` refers to; nullopt when it cannot be had.
std::optional<std::string> saved_token(const Json& session) {
  if (const Json* legacy = json_get(session, "token"); legacy && legacy->is_string()) {
    return legacy->get<std::string>();
  }
  const std::string where = json_string(session, kTokenInKey);
  if (where == kTokenInKeyring) return os::load_secret(keyring_account());
  if (where == kTokenInFile) return read_file(token_file(), std::size_t{1} << 20);
  return std::nullopt;
}

void drop_saved_token(const Json& session) {
  if (json_string(session, kTokenInKey) == kTokenInKeyring) os::erase_secret(keyring_account());
  remove_token_file();
}

Json saved_session() {
  auto p = prefs();
  const Json* s = json_get(*p, "session");
  return s ? *s : Json();
}

// Moves the token of an older agent's session out of the preferences.
void move_legacy_token(Json session, const std::string& token) {
  session.erase("token");
  session[kTokenInKey] = keep_token(token);
  {
    auto p = prefs();
    (*p)["session"] = std::move(session);
  }
  save_prefs();
}

void load_policy() {
  if (auto config = api_get("/api/agent/config", config_reply_shape())) apply_config(*config);
}

// True when the reply to "/api/me" refuses the session itself: a 401, or the server's own
// answer that it knows no such session (a 403 with its JSON error reply, or a 2xx whose "id"
// is null). Anything else without an "id" (a proxy's 502 page, 503 during maintenance, 429, a
// 500, a body cut short) says nothing about the session.
bool refuses_session(const ApiResponse& reply, const Json& me) {
  if (reply.status == 401) return true;
  if (reply.status == 403) return is_server_error_reply(reply.body);
  const Json* id = json_get(me, "id");
  return reply.status >= 200 && reply.status <= 299 && id != nullptr && id->is_null();
}

// Today's worked seconds as the sync last saved them, or 0.
std::int64_t saved_worked_today(const Json& all_prefs) {
  const Json* last = json_get(all_prefs, "lastWorked");
  if (last == nullptr) return 0;
  const Json* day = json_get(*last, "d");
  if (day == nullptr || !day->is_string() || day->get<std::string>() != local_date_text(now_ms()))
    return 0;
  return json_int(*last, "w").value_or(0);
}

Json offline_restore(const Json& session) {
  Json all;
  {
    auto p = prefs();
    all = *p;
  }
  std::string name;
  {
    auto state = ctx();
    state->user_name = json_string(session, "name");
    if (const Json* last_team = json_get(all, "lastTeam")) state->config.merge(*last_team);
    if (const Json* company = json_get(all, "lastCompany"); company && company->is_string()) {
      state->company = company->get<std::string>();
    }
    state->worked_secs = saved_worked_today(all);
    state->last_skip.clear();
    state->tracking = false;
    state->paused = false;
    state->auto_paused = false;
    state->shots = 0;
    state->skips = 0;
    state->pause_report_pending = true;
    state->report_paused = true;
    state->state_changed_at = mono_now();
    name = state->user_name;
  }
  set_online(false);
  start_tracking();
  refresh_status();
  return Json{{"name", name}, {"offline", true}};
}

}  // namespace

void store_session(const Json& reply) {
  const Json* token_value = json_get(reply, "token");
  std::optional<std::string> token;
  if (token_value != nullptr && token_value->is_string()) token = token_value->get<std::string>();
  const Json* user = json_get(reply, "user");
  const std::string name = user ? json_string(*user, "name") : std::string();
  {
    auto state = ctx();
    state->token = token;
    state->user_name = name;
    state->last_skip.clear();
    state->worked_secs = 0;
    state->shots = 0;
    state->skips = 0;
  }

  Json session = Json::object();
  session["name"] = name;
  session["server"] = server_base();
  session["at"] = now_ms();
  if (token) {
    session[kTokenInKey] = keep_token(*token);
  } else {
    // Not a usable token (no secret): kept as it came, so the next start refuses it.
    session["token"] = token_value ? *token_value : Json();
  }
  {
    auto p = prefs();
    (*p)["session"] = std::move(session);
  }
  save_prefs();

  load_policy();
  {
    auto state = ctx();
    state->breaks = Json();
  }
  refresh_breaks();
  refresh_tasks();
}

Json restore_session() {
  {
    // The page loaded again while signed in (its process was let go while the window was
    // hidden, or it crashed): the session goes on as it is, with the day's counters and the
    // timer untouched.
    auto state = ctx();
    if (state->token) return Json{{"name", state->user_name}};
  }
  const Json session = saved_session();
  if (!session.is_object()) return false;
  const std::optional<std::string> token = saved_token(session);
  if (!token) return false;

  const std::string configured = server_url();
  const Json* saved_server = json_get(session, "server");
  const std::string saved = trim_trailing_slashes(
      saved_server && saved_server->is_string() ? saved_server->get<std::string>() : "");
  if (!configured.empty() && !saved.empty() && trim_trailing_slashes(configured) != saved) {
    forget_session();
    return false;
  }

  if (const Json* legacy = json_get(session, "token"); legacy && legacy->is_string()) {
    move_legacy_token(session, *token);
  }

  {
    auto state = ctx();
    state->server = saved.empty() ? configured : saved;
    state->token = token;
  }

  auto reply = api_request("GET", server_base() + "/api/me", token, std::nullopt, std::nullopt,
                           kApiTimeoutS);
  if (!reply) return offline_restore(session);

  static const JsonShape kMe =
      JsonShape::object({{"id", JsonShape::any()}, {"name", JsonShape::scalar()}});
  const Json me = parse_json_body(reply->body, kMe);
  if (refuses_session(*reply, me)) {
    {
      auto state = ctx();
      state->token.reset();
    }
    forget_session();
    return false;
  }
  if (const Json* id = json_get(me, "id"); id == nullptr || id->is_null()) {
    // The server could not say: the session goes on offline, as when it cannot be reached.
    return offline_restore(session);
  }

  std::string name;
  {
    auto state = ctx();
    const Json* me_name = json_get(me, "name");
    state->user_name = me_name && me_name->is_string() ? me_name->get<std::string>()
                                                       : json_string(session, "name");
    state->last_skip.clear();
    state->worked_secs = 0;
    state->shots = 0;
    state->skips = 0;
  }
  load_policy();
  {
    auto state = ctx();
    state->breaks = Json();
  }
  refresh_breaks();

  Json config;
  std::string company;
  {
    auto state = ctx();
    config = state->config.to_json();
    company = state->company;
  }
  {
    auto p = prefs();
    (*p)["lastTeam"] = std::move(config);
    (*p)["lastCompany"] = company;
  }
  save_prefs();
  refresh_tasks();
  {
    auto state = ctx();
    name = state->user_name;
  }
  return Json{{"name", name}};
}

void logout() {
  stop_recorder();
  {
    auto state = ctx();
    state->session_started = false;
    state->next_shot_at = MonoTime{};
  }
  clear_link_secret();
  forget_session();
  {
    auto state = ctx();
    state->token.reset();
    state->tracking = false;
    state->last_skip.clear();
    state->user_name.clear();
    state->company.clear();
    state->worked_secs = 0;
    state->shots = 0;
    state->skips = 0;
    state->breaks = Json();
    state->locked = false;
  }
  emit_event("loggedout", Json());
  refresh_status();
}

void forget_session() {
  Json old;
  {
    auto p = prefs();
    if (const Json* s = json_get(*p, "session")) old = *s;
    (*p)["session"] = nullptr;
  }
  save_prefs();
  drop_saved_token(old);
}

}  // namespace pm
