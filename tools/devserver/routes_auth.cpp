// Sign-in endpoints of the development server: password login, pairing codes, the browser
// sign-in by device link (with a page a person can approve or deny in a browser) and "/api/me".
//
// State, under DevServer::mutex(), in state()["auth"]:
//   "users":     [{"id", "name", "email", "password", "token", "need2fa"}]
//   "pairCodes": {"ABCD1234": email}   (codes compared without "-" and in upper case)
//   "links":     {secret: {"code", "status", "email", "device", "createdAt"}}; a link still
//                pending 10 minutes after "createdAt" (process clock) has expired
// Tests may change any of it; `decide_link` approves or denies a pending link, as the link's
// page and the console do.

#include <random>

#include "devserver/auth.h"
#include "devserver/devserver.h"
#include "devserver/routes.h"
#include "devserver/work_model.h"

namespace pm::dev {

namespace {

// Creates the auth state on first use with two seeded users, one pairing code and no links. It may
// write to server.state(), so callers hold server.mutex() for as long as they use the returned
// reference.
Json& auth_state(DevServer& server) {
  Json& s = server.state();
  if (!s.contains("auth")) {
    s["auth"] = Json{
        {"users", Json::array({
                      Json{{"id", 1},
                           {"name", "Ana Silva"},
                           {"email", kDevEmail},
                           {"password", kDevPassword},
                           {"token", kDevToken},
                           {"need2fa", false}},
                      Json{{"id", 2},
                           {"name", "Bo Two-Step"},
                           {"email", "bo@example.com"},
                           {"password", kDevPassword},
                           {"token", "dev-token-bo"},
                           {"need2fa", true}},
                  })},
        {"pairCodes", Json{{"ABCD1234", kDevEmail}}},
        {"links", Json::object()},
    };
  }
  return s["auth"];
}

// Ten minutes, the same lifetime that "/api/agent/link/new" reports as "expiresInMinutes".
constexpr std::int64_t kLinkLifetimeMs = 10 * 60'000;

// The link's status as of `now`: a pending link past its lifetime reads "expired".
std::string link_status(const Json& link, std::int64_t now) {
  const std::string status = json_string(link, "status");
  const auto created = json_int(link, "createdAt");
  // Expiry is worked out on each read and never stored, so the stored status stays "pending".
  // Example: with createdAt 0, now 600000 still reads pending and now 600001 reads "expired". A
  // link without "createdAt" never expires.
  if (status == "pending" && created && now - *created > kLinkLifetimeMs) return "expired";
  return status;
}

// A linear search in which the first match wins. The pointer refers into auth["users"], so it is
// only usable under the lock and while that array is unchanged.
const Json* find_user(const Json& auth, const std::string& key, const std::string& value) {
  for (const auto& u : auth["users"]) {
    if (json_string(u, key) == value) return &u;
  }
  return nullptr;
}

// Leaves out password, token and need2fa, so replies show only id, name and email.
Json public_user(const Json& u) {
  return Json{{"id", u["id"]}, {"name", u["name"]}, {"email", u["email"]}};
}

// Example: "abcd-1234" becomes "ABCD1234", the form of the "pairCodes" keys. Only ASCII a–z is
// upper-cased; every other character is kept.
std::string normalize_code(const std::string& code) {
  std::string out;
  for (char c : code) {
    if (c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// One generator, seeded once, is shared by every call. The static mutex is needed because handlers
// run on the server's thread pool. Callers pass non-empty alphabets, since the range ends at
// size() - 1.
std::string random_text(std::string_view alphabet, std::size_t n) {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(alphabet[pick(rng)]);
  return out;
}

// Escapes the five characters that are special in HTML, so codes, names, emails and notices can go
// into both element text and quoted attribute values.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The page behind a link's "url": shows the code and lets a person approve or deny it.
std::string link_page(const Json& auth, const std::string& code, const std::string& via,
                      const std::string& notice) {
  // A code no link holds shows "unknown" and no form. When several links share a code, the last
  // one iterated sets the status.
  std::string status = "unknown";
  for (const auto& [secret, link] : auth["links"].items()) {
    if (json_string(link, "code") == code) status = link_status(link, clock_now_ms());
  }
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pellomatic sign-in</title>"
      "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"
      "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto}"
      ".code{font-size:2em;letter-spacing:.1em;font-family:monospace}</style></head><body>"
      "<h1>Sign in to Pellomatic Agent</h1>";
  if (!notice.empty()) html += "<p><strong>" + html_escape(notice) + "</strong></p>";
  html += "<p>Check that the agent shows this code:</p><p class=\"code\">" + html_escape(code) +
          "</p><p>Status: " + html_escape(status) + "</p>";
  if (via == "google") html += "<p>(Google road of the sign-in page.)</p>";
  // Only a link that still reads pending gets the form. Approved, denied and expired links show
  // their status alone.
  if (status == "pending") {
    html +=
        "<form method=\"post\" action=\"/link/decide\">"
        "<input type=\"hidden\" name=\"code\" value=\"" +
        html_escape(code) + "\"><label>Account <select name=\"email\">";
    // Offers every account in the state, including any a test added. The chosen email is posted to
    // "/link/decide" together with the code.
    for (const auto& u : auth["users"]) {
      const std::string email = json_string(u, "email");
      html += "<option value=\"" + html_escape(email) + "\">" +
              html_escape(json_string(u, "name")) + " (" + html_escape(email) + ")</option>";
    }
    html +=
        "</select></label><p><button name=\"decision\" value=\"approve\">Approve</button> "
        "<button name=\"decision\" value=\"deny\">Deny</button></p></form>";
  }
  html += "</body></html>";
  return html;
}

}  // namespace

bool decide_link(DevServer& server, const std::string& code, bool approve,
                 const std::string& email) {
  // Takes the lock itself, so a caller must not already hold server.mutex() (std::mutex is not
  // recursive). This is why "/link/decide" calls it before locking.
  std::lock_guard lock(server.mutex());
  Json& auth = auth_state(server);
  for (auto& [secret, link] : auth["links"].items()) {
    // Skips links with another code and links that no longer read pending, including expired ones.
    // The first matching pending link is the one decided.
    if (json_string(link, "code") != code || link_status(link, clock_now_ms()) != "pending") {
      continue;
    }
    // Approving for an unknown account fails and leaves the link pending. A denial does not check
    // the email.
    if (approve && find_user(auth, "email", email) == nullptr) return false;
    // Once the status is no longer "pending", link_status stops applying expiry to this link.
    link["status"] = approve ? "approved" : "denied";
    link["email"] = email;
    return true;
  }
  return false;
}

Json sign_in_overview(DevServer& server) {
  std::lock_guard lock(server.mutex());
  const Json& auth = auth_state(server);
  const std::int64_t now = clock_now_ms();
  Json out = Json::array();
  for (const auto& [secret, link] : auth["links"].items()) {
    // Every link is judged against the same `now`, so one overview cannot count a link as both
    // pending and expired.
    if (link_status(link, now) != "pending") continue;
    out.push_back(Json{{"code", json_string(link, "code")},
                       {"device", json_string(link, "device")},
                       {"createdAt", json_int(link, "createdAt").value_or(0)}});
  }
  Json accounts = Json::array();
  for (const auto& u : auth["users"]) {
    const std::string email = json_string(u, "email");
    Json codes = Json::array();
    for (const auto& [code, owner] : auth["pairCodes"].items()) {
      if (owner == email)
        codes.push_back(code.size() == 8 ? code.substr(0, 4) + "-" + code.substr(4) : code);
    }
    accounts.push_back(Json{{"email", email},
                            {"name", json_string(u, "name")},
                            {"password", json_string(u, "password")},
                            {"twoStep", json_true(u, "need2fa")},
                            {"pairingCodes", std::move(codes)}});
  }
  return Json{{"pending", std::move(out)}, {"accounts", std::move(accounts)}};
}

void add_auth_routes(DevServer& server) {
  {
    // Seeds the state when the routes are registered, so the console and tests see the accounts
    // before any request arrives.
    std::lock_guard lock(server.mutex());
    auth_state(server);
  }

  server.route("POST", "/api/auth/login",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 const Json body = parse_json(req.body).value_or(Json());
                 const std::string email = json_string(body, "email");
                 const std::string password = json_string(body, "password");
                 std::lock_guard lock(server.mutex());
                 const Json* u = find_user(auth_state(server), "email", email);
                 // An unknown email and a wrong password get the same 401 reply.
                 if (u == nullptr || json_string(*u, "password") != password) {
                   reply_json(res, Json{{"error", "Invalid email or password"}}, 401);
                 } else if (json_true(*u, "need2fa")) {
                   reply_json(res, Json{{"need2fa", true}});
                 } else {
                   // Hands the new session to note_new_session with the process clock, under the
                   // same lock as the lookup.
                   note_new_session(server.state(), email, clock_now_ms());
                   reply_json(res, Json{{"token", (*u)["token"]}, {"user", public_user(*u)}});
                 }
               });

  server.route("POST", "/api/agent/pair",
               [&server](const httplib::Request& req, httplib::Response& res) {
                 const Json body = parse_json(req.body).value_or(Json());
                 const std::string code = normalize_code(json_string(body, "code"));
                 std::lock_guard lock(server.mutex());
                 Json& auth = auth_state(server);
                 const std::string email = json_string(auth["pairCodes"], code);
                 // A code that maps to an email with no matching user gets the same 400 reply as
                 // an unknown code.
                 const Json* u = email.empty() ? nullptr : find_user(auth, "email", email);
                 if (u == nullptr) {
                   reply_json(res, Json{{"error", "Invalid or expired pairing code"}}, 400);
                   return;
                 }
                 note_new_session(server.state(), email, clock_now_ms());
                 reply_json(res, Json{{"token", (*u)["token"]}, {"user", public_user(*u)}});
               });

  server.route(
      "POST", "/api/agent/link/new",
      [&server](const httplib::Request& req, httplib::Response& res) {
        // Secrets hold "+", "/" and "=" on purpose: the agent must percent-encode them.
        const std::string secret =
            random_text("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 22) +
            "+/=";
        // The code alphabet leaves out I, O, 0 and 1. Each code has the form "XXXX-XXXX", the same
        // form the link page and decide_link compare against.
        const std::string code = random_text("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4) + "-" +
                                 random_text("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 4);
        const std::string host = req.get_header_value("Host");
        const std::string url =
            "http://" + (host.empty() ? "127.0.0.1" : host) + "/link?code=" + code;
        // The body is parsed before the lock is taken, so the shared state is locked only while
        // the link is stored.
        const std::string device = json_string(parse_json(req.body).value_or(Json()), "device");
        std::lock_guard lock(server.mutex());
        auth_state(server)["links"][secret] = Json{{"code", code},
                                                   {"status", "pending"},
                                                   {"device", device},
                                                   {"createdAt", clock_now_ms()}};
        reply_json(
            res, Json{{"secret", secret}, {"url", url}, {"code", code}, {"expiresInMinutes", 10}});
      });

  server.route(
      "GET", "/api/agent/link/status",
      [&server](const httplib::Request& req, httplib::Response& res) {
        // The lookup compares the query parameter, after httplib has decoded it, with the stored
        // secret. The "+/=" characters therefore match only when the agent percent-encoded them.
        const std::string secret = req.get_param_value("secret");
        std::lock_guard lock(server.mutex());
        Json& auth = auth_state(server);
        const Json* link = json_get(auth["links"], secret);
        if (link == nullptr) {
          reply_json(res, Json{{"status", "invalid"}, {"error", "Unknown sign-in link"}}, 404);
          return;
        }
        const std::string status = link_status(*link, clock_now_ms());
        // Pending, expired and denied links are reported with status 200 and no token, so the
        // agent keeps polling or gives up.
        if (status != "approved") {
          reply_json(res, Json{{"status", status}});
          return;
        }
        // An approved link whose account has since been removed reads "denied".
        const Json* u = find_user(auth, "email", json_string(*link, "email"));
        if (u == nullptr) {
          reply_json(res, Json{{"status", "denied"}});
          return;
        }
        // The link stays approved, so each further poll returns the token again and records
        // another session.
        note_new_session(server.state(), json_string(*u, "email"), clock_now_ms());
        reply_json(
            res, Json{{"status", "approved"}, {"token", (*u)["token"]}, {"user", public_user(*u)}});
      });

  server.route("GET", "/api/me", [&server](const httplib::Request& req, httplib::Response& res) {
    const std::string auth_header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // rfind(prefix, 0) is a prefix test. "Bearer " with nothing after it gives an empty token,
    // which is answered with 401.
    const std::string token =
        auth_header.rfind(prefix, 0) == 0 ? auth_header.substr(prefix.size()) : std::string();
    std::lock_guard lock(server.mutex());
    const Json* u = token.empty() ? nullptr : find_user(auth_state(server), "token", token);
    if (u == nullptr) {
      reply_json(res, Json{{"error", "Unauthorized"}}, 401);
      return;
    }
    reply_json(res, public_user(*u));
  });

  // The page a person opens from the agent, and its form.
  server.route("GET", "/link", [&server](const httplib::Request& req, httplib::Response& res) {
    // The lock is held while the page is rendered, because link_page reads the links and users.
    std::lock_guard lock(server.mutex());
    res.set_content(
        link_page(auth_state(server), req.get_param_value("code"), req.get_param_value("via"), ""),
        "text/html; charset=utf-8");
  });
  server.route(
      "POST", "/link/decide", [&server](const httplib::Request& req, httplib::Response& res) {
        std::string code = req.get_param_value("code");
        std::string decision = req.get_param_value("decision");
        std::string email = req.get_param_value("email");
        // Form fields are read first; a JSON object body then overrides each field it carries.
        // Example: a form code of "A" and a body of {"code": "B"} decides link "B".
        if (const auto body = parse_json(req.body); body && body->is_object()) {
          code = json_string(*body, "code", code);
          decision = json_string(*body, "decision", decision);
          email = json_string(*body, "email", email);
        }
        // A decision without an account is made for the seeded development account.
        if (email.empty()) email = kDevEmail;
        // Called before this handler locks, because decide_link takes server.mutex() itself.
        const bool done = decide_link(server, code, decision == "approve", email);
        std::lock_guard lock(server.mutex());
        // 409 means no pending link had this code, or the account was unknown. The page then shows
        // the link's current status.
        res.status = done ? 200 : 409;
        res.set_content(
            link_page(
                auth_state(server), code, "",
                done ? (decision == "approve" ? "Approved. You can close this page." : "Denied.")
                     : "This sign-in is no longer pending."),
            "text/html; charset=utf-8");
      });
}

}  // namespace pm::dev
