#include "agent/signin.h"

#include <string>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/server.h"
#include "agent/session.h"
#include "agent/status.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/unicode.h"
#include "net/http.h"
#include "os/probes.h"

namespace pm {

namespace {

constexpr std::chrono::milliseconds kLinkLifetime{600'000};
constexpr std::chrono::milliseconds kPollPeriod{2'000};
constexpr long kApiTimeoutS = 30;

std::string device_name() {
  const auto& probe = os::probes().device_name;
  if (!probe) return {};
  try {
    return to_valid_utf8(probe());
  } catch (...) {
    log_caught("device name");
    return {};
  }
}

std::string pref_server() {
  auto p = prefs();
  return json_string(*p, "server");
}

void set_state_server(const std::string& server) {
  auto state = ctx();
  state->server = server;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An eight-letter-or-digit code, optionally with one "-": 8 or 9 bytes, no "@".
bool is_pairing_code(std::string_view input) {
  if (input.find('@') != std::string_view::npos) return false;
  if (input.size() != 8 && input.size() != 9) return false;
  std::size_t kept = 0;
  for (char c : input) {
    if (c == '-') continue;
    if (!is_ascii_alnum(c)) return false;
    ++kept;
  }
  return kept == 8;
}

// Watches one browser sign-in until it ends. It acts only while its own secret is the pending
// one: a cancel or a newer start silently ends it at its next check.
void poll_link(const std::string& secret) {
  try {
    while (true) {
      sleep_for(kPollPeriod);
      std::optional<std::string> current;
      MonoTime expires_at;
      {
        auto state = ctx();
        current = state->link_secret;
        expires_at = state->link_expires_at;
      }
      if (!current || *current != secret) return;
      if (mono_now() > expires_at) {
        {
          auto state = ctx();
          state->link_secret.reset();
        }
        emit_event("link", Json{{"status", "expired"}});
        return;
      }
      const std::string url =
          server_base() + "/api/agent/link/status?secret=" + percent_encode(secret);
      auto reply = api_request("GET", url, std::nullopt, std::nullopt, std::nullopt, kApiTimeoutS);
      if (!reply) continue;
      const Json body = parse_json_body(reply->body);
      const std::string word = json_string(body, "status");
      if (word.empty() || word == "pending") continue;

      {
        auto state = ctx();
        state->link_secret.reset();
      }
      if (word == "approved" && json_get(body, "token") != nullptr) {
        store_session(body);
        const Json* user = json_get(body, "user");
        emit_event("link", Json{{"status", "approved"}, {"user", user ? *user : Json()}});
      } else {
        emit_event("link", Json{{"status", word}});
      }
      return;
    }
  } catch (...) {
    // A poller that fails ends quietly; the page offers the sign-in again when the user asks.
    log_caught("device-link poll");
  }
}

}  // namespace

Json login(const Json& a) {
  const std::string arg_server = json_string(a, "server");
  const std::string email = json_string(a, "email");
  const std::string password = json_string(a, "password");

  std::string server = arg_server;
  if (server.empty()) server = server_url();
  if (server.empty()) server = pref_server();
  set_state_server(trim_trailing_slashes(server));

  const std::string input(trim_unicode(email));
  const std::string base = server_base();
  const ApiResult reply = is_pairing_code(input)
                              ? send_json(base + "/api/agent/pair", std::nullopt,
                                          Json{{"code", input}, {"device", device_name()}})
                              : send_json(base + "/api/auth/login", std::nullopt,
                                          Json{{"email", email}, {"password", password}});

  if (!reply) {
    return Json{{"ok", false}, {"error", "Cannot reach server. Is it running at " + base + "?"}};
  }
  const Json body = parse_json_body(reply->body);
  if (!is_2xx(reply)) {
    return Json{{"ok", false}, {"error", json_string(body, "error", "Login failed")}};
  }
  if (json_true(body, "need2fa")) {
    return Json{{"ok", false},
                {"error",
                 "This account uses two-step login. Use \u201cSign in with your browser\u201d "
                 "instead."}};
  }

  bool server_changed = false;
  {
    auto p = prefs();
    const Json* saved = json_get(*p, "server");
    if (saved == nullptr || !saved->is_string() || saved->get<std::string>() != base) {
      (*p)["server"] = base;
      server_changed = true;
    }
  }
  if (server_changed) save_prefs();
  store_session(body);
  const Json* user = json_get(body, "user");
  return Json{{"ok", true}, {"user", user ? *user : Json()}};
}

Json link_start(bool google) {
  clear_link_secret();

  std::string server = server_url();
  if (server.empty()) server = pref_server();
  set_state_server(trim_trailing_slashes(server));

  const std::string base = server_base();
  auto reply =
      send_json(base + "/api/agent/link/new", std::nullopt, Json{{"device", device_name()}});
  if (!reply) {
    return Json{{"ok", false}, {"error", "Cannot reach the server at " + base + "."}};
  }
  const Json body = parse_json_body(reply->body);
  if (!is_2xx(reply)) {
    return Json{{"ok", false}, {"error", json_string(body, "error", "Could not start sign-in.")}};
  }

  const std::string secret = json_string(body, "secret");
  {
    auto state = ctx();
    state->link_secret = secret;
    state->link_expires_at = mono_now() + kLinkLifetime;
  }
  const std::string page = json_string(body, "url");
  // Where no browser can be opened the page says so and shows the address instead.
  const bool opened = open_in_browser(google ? page + "&via=google" : page);

  // Counted with the agent's jobs: the poller ends on its own once the sign-in is decided,
  // expired, cancelled or replaced.
  start_job([secret] { poll_link(secret); });

  const Json* code = json_get(body, "code");
  const Json* expires = json_get(body, "expiresInMinutes");
  return Json{{"ok", true},
              {"code", code ? *code : Json()},
              {"url", page},
              {"opened", opened},
              {"expiresInMinutes", expires ? *expires : Json()}};
}

void clear_link_secret() {
  auto state = ctx();
  state->link_secret.reset();
}

}  // namespace pm
