// The working day: breaks, tasks, the daily check-in, notes on stop, the tracking context, the
// 14-day summary, and the update check.
//
// Everything lives in the server's shared `state()` (under `mutex()`), so a test can change it
// between requests:
//   "breaks":       {"enabled", "types": {name: {"label", "minutes", "perDay", "used"}},
//                    "active": null | {"id", "type", "startedAt" (Unix ms), "planned"},
//                    "breakMs" (ended breaks today), "nextId", "day" (the counters' date,
//                    taken at the first request; a new day resets "used" and "breakMs")}
//   "tasks":        {"mode", "current", "list": [{"id", "title", "colour", "due"}]}
//   "checkin":      {"required", "done"}
//   "stopNotes":    every note received, [{"taskId", "text"}]
//   "trackContext": "company" or "self" ("self" only while "config" allows "canTrackSelf")
//   "summary":      null: the asker's work model (work_model.h); anything else is served as
//                   it is
//   "releases":     the newest agent per operating system, {os: {"version", "url", "notes"}};
//                   "url" may be a path on this server. GET /api/agent/update offers it to an
//                   agent of that os with an older version; POST /dev/releases merges into it
//   "update":       null: answer from "releases"; anything else is served as it is
// Times come from the process clock, so a test's fake clock drives break countdowns.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/version.h"
#include "devserver/devserver.h"
#include "devserver/local_time.h"
#include "devserver/routes.h"
#include "devserver/work_model.h"

namespace pm::dev {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
// One calendar day in ms, used only to set the default tasks' due dates one day before and after
// now.
constexpr std::int64_t kDayMs = 86'400'000;

// "1:05 PM"
std::string clock_text(std::int64_t ms) {
  std::string t = format_local(ms, "%I:%M %p");
  if (!t.empty() && t[0] == '0') t.erase(0, 1);
  return t;
}

// The message handed to signed_in by each route in this file that checks the bearer token.
constexpr const char* kSignInAgain = "Please sign in again.";

// Three sample tasks whose dates follow the clock: 101 is due yesterday and 102 tomorrow (local
// dates), 103 has a dash instead of a date; no task is current and choosing one is optional.
Json default_tasks(std::int64_t now) {
  return Json{
      {"mode", "optional"},
      {"current", nullptr},
      {"list",
       Json::array({
           Json{{"id", 101},
                {"title", "Quarterly report"},
                {"colour", "red"},
                {"due", local_date(now - kDayMs)}},
           Json{{"id", 102},
                {"title", "Customer onboarding call"},
                {"colour", "yellow"},
                {"due", local_date(now + kDayMs)}},
           Json{{"id", 103}, {"title", "Update the help pages"}, {"colour", "green"}, {"due", "—"}},
       })},
  };
}

// Lunch allows one 30-minute break a day and tea three of 15 minutes; there is no "day" yet, so
// the first roll_day only stamps today's date and clears nothing.
Json default_breaks() {
  return Json{
      {"enabled", true},
      {"types",
       {{"lunch", {{"label", "Lunch"}, {"minutes", 30}, {"perDay", 1}, {"used", 0}}},
        {"tea", {{"label", "Tea break"}, {"minutes", 15}, {"perDay", 3}, {"used", 0}}}}},
      {"active", nullptr},
      {"breakMs", 0},
      {"nextId", 1},
  };
}

// Gives def whenever json_int yields nothing for key, so a missing or non-integer field takes the
// fallback.
std::int64_t int_or(const Json& obj, std::string_view key, std::int64_t def) {
  return json_int(obj, key).value_or(def);
}

// A new day starts with no breaks taken. `b["day"]` is the local date the counters belong to;
// a record without one adopts today's date as it is.
void roll_day(Json& b, std::int64_t now) {
  const std::string today = local_date(now);
  const std::string day = json_string(b, "day");
  if (day == today) return;
  b["day"] = today;
  // A record that had no date keeps its counters: only a real change from one stored date to
  // another clears them.
  if (day.empty()) return;
  // Only ended breaks are cleared; an active break is left alone, so when it ends its whole span
  // is added to the new day's breakMs.
  b["breakMs"] = 0;
  // Every break type's used count returns to 0; entries that are not objects are skipped.
  if (Json* types = b.contains("types") ? &b["types"] : nullptr; types && types->is_object()) {
    for (auto& [name, type] : types->items()) {
      if (type.is_object()) type["used"] = 0;
    }
  }
}

// The break record as the agent and the page read it, worked out for `now`.
Json breaks_view(const Json& b, std::int64_t now) {
  const Json* active = json_get(b, "active");
  // Only an object under "active" counts as an ongoing break; null or any other value means none.
  const bool on_break = active != nullptr && active->is_object();
  const bool enabled = json_true(b, "enabled");
  // Time on ended breaks today; the running break's elapsed time is added to it further down.
  std::int64_t break_ms = int_or(b, "breakMs", 0);

  Json view = Json::object();
  view["enabled"] = enabled;
  Json types = Json::object();
  if (const Json* t = json_get(b, "types"); t != nullptr && t->is_object()) {
    for (const auto& [name, type] : t->items()) {
      // A type without perDay allows one a day, and one without used counts as not yet taken.
      const std::int64_t per_day = int_or(type, "perDay", 1);
      const std::int64_t used = int_or(type, "used", 0);
      std::string why;
      // The first matching reason wins and an empty reason means the type can be started: breaks
      // turned off beats being on a break, which beats the daily limit; tea with perDay 3 and used
      // 3 gives "All 3 taken today".
      if (!enabled) {
        why = "Breaks are turned off for your company";
      } else if (on_break) {
        why = "Finish the break you are on first";
      } else if (used >= per_day) {
        why = per_day == 1 ? "Already taken today"
                           : "All " + std::to_string(per_day) + " taken today";
      }
      // The label falls back to the type's key and the length to 15 minutes; "can" is true exactly
      // when no reason was found.
      types[name] = Json{{"label", json_string(type, "label", name)},
                         {"minutes", int_or(type, "minutes", 15)},
                         {"perDay", per_day},
                         {"used", used},
                         {"can", why.empty()},
                         {"why", why}};
    }
  }
  view["types"] = std::move(types);

  if (on_break) {
    // Missing fields of the active record fall back to type tea, a start of now and a 15-minute
    // plan.
    const std::string type = json_string(*active, "type", "tea");
    const std::int64_t started = int_or(*active, "startedAt", now);
    const std::int64_t planned = int_or(*active, "planned", 15);
    // A start later than now counts as no time elapsed, never a negative span.
    const std::int64_t elapsed = now > started ? now - started : 0;
    const std::int64_t plan_ms = planned * kMinuteMs;
    // The label comes from the view's types, so a type that is not listed there shows its key as
    // its label.
    const Json* type_rec = json_get(view["types"], type);
    // remainSec rounds up to whole seconds and over counts whole minutes past the plan: with 15
    // planned, 899,200 ms elapsed gives remainSec (800 + 999) / 1000 = 1, while 900,500 ms gives
    // remainSec 0 and over 0.
    view["active"] = Json{
        {"id", int_or(*active, "id", 0)},
        {"type", type},
        {"label", type_rec != nullptr ? json_string(*type_rec, "label", type) : type},
        {"startStr", clock_text(started)},
        {"planned", planned},
        {"remainSec", elapsed < plan_ms ? (plan_ms - elapsed + 999) / 1000 : 0},
        {"over", elapsed > plan_ms ? (elapsed - plan_ms) / kMinuteMs : 0},
    };
    // The running break counts toward breakMin in the view only; the stored breakMs changes when
    // the break ends.
    break_ms += elapsed;
  } else {
    view["active"] = nullptr;
  }
  // Whole minutes, rounded down: 89,999 ms gives 1.
  view["breakMin"] = break_ms / kMinuteMs;
  return view;
}

// The default releases: the agent's own version for each system this build knows.
Json default_releases() {
  // Both releases carry this build's own version, so an agent at that version is told there is no
  // update; the URLs are paths, which update_answer prefixes with this server's address.
  return Json{
      {"linux",
       {{"version", kVersion},
        {"url", "/downloads/pellomatic-agent_" + std::string(kVersion) + "_amd64.deb"},
        {"notes", "Linux package."}}},
      {"win",
       {{"version", kVersion},
        {"url", "/downloads/Pellomatic-Agent-Setup-" + std::string(kVersion) + ".exe"},
        {"notes", "Windows installer."}}},
  };
}

// The numbers of a dotted version ("1.0.12" gives 1, 0, 12); parts that are not numbers
// count as 0.
std::vector<long> version_parts(const std::string& text) {
  std::vector<long> parts;
  std::size_t i = 0;
  // The loop runs while i <= size so that a trailing dot or an empty text still adds a last part
  // of 0: "1.2." gives 1, 2, 0 before trimming, and "" gives 0.
  while (i <= text.size()) {
    // With no further dot the part runs to the end of the text.
    const std::size_t dot = std::min(text.find('.', i), text.size());
    long n = 0;
    // At most nine digits are read per part, which keeps n within a long, and reading stops at the
    // first non-digit, so "12rc3" gives 12.
    for (std::size_t k = i; k < dot && k - i < 9; ++k) {
      if (text[k] < '0' || text[k] > '9') break;
      n = n * 10 + (text[k] - '0');
    }
    parts.push_back(n);
    i = dot + 1;
  }
  // Trailing zeros are dropped so that "1.2" and "1.2.0" compare equal; one part is always kept,
  // so "0" and "" both give {0}.
  while (parts.size() > 1 && parts.back() == 0)
    parts.pop_back();
  return parts;
}

// The update answer for an agent of `os` at version `have`; nullopt for a system the company
// has no release for.
std::optional<Json> update_answer(const Json& releases, const std::string& os,
                                  const std::string& have, const std::string& base) {
  const Json* release = json_get(releases, os);
  // An os with no release, or whose release is not an object, gives nullopt, which the route
  // answers with 404.
  if (release == nullptr || !release->is_object()) return std::nullopt;
  const std::string version = json_string(*release, "version");
  // Vectors compare element by element, so 1.10 beats 1.9 (10 > 9) and 1.2.1 beats 1.2 (equal
  // prefix, longer vector); a release that is not newer than the agent's version gives only update
  // false.
  if (version_parts(version) <= version_parts(have)) return Json{{"update", false}};
  std::string url = json_string(*release, "url");
  if (url.rfind('/', 0) == 0) url = base + url;
  return Json{{"update", true},
              {"version", version},
              {"url", url},
              {"notes", json_string(*release, "notes")}};
}

}  // namespace

// Each missing state entry is filled in before any route is added, and values a test stored
// earlier are kept, so every handler finds its entry already present; the default tasks take their
// dates from the clock at this moment.
void add_work_routes(DevServer& server) {
  {
    std::lock_guard lock(server.mutex());
    Json& s = server.state();
    if (!s.contains("breaks")) s["breaks"] = default_breaks();
    if (!s.contains("tasks")) s["tasks"] = default_tasks(clock_now_ms());
    if (!s.contains("checkin")) s["checkin"] = Json{{"required", false}, {"done", false}};
    if (!s.contains("stopNotes")) s["stopNotes"] = Json::array();
    if (!s.contains("trackContext")) s["trackContext"] = "company";
    if (!s.contains("summary")) s["summary"] = nullptr;
    if (!s.contains("releases")) s["releases"] = default_releases();
    if (!s.contains("update")) s["update"] = nullptr;
  }
  // The handlers capture this raw pointer, so the server must outlive every route registered here.
  DevServer* srv = &server;

  server.route("GET", "/api/my/breaks", [srv](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res, kSignInAgain)) return;
    std::lock_guard lock(srv->mutex());
    Json& b = srv->state()["breaks"];
    const std::int64_t now = clock_now_ms();
    // Rolling the day before building the view lets the first read on a new day already show
    // unused counters.
    roll_day(b, now);
    reply_json(res, breaks_view(b, now));
  });

  server.route(
      "POST", "/api/my/break/start", [srv](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res, kSignInAgain)) return;
        const Json body = parse_json(req.body).value_or(Json());
        const std::string type = json_string(body, "type");
        std::lock_guard lock(srv->mutex());
        Json& b = srv->state()["breaks"];
        const std::int64_t now = clock_now_ms();
        roll_day(b, now);
        // The start checks reuse the view's reasons, so a refusal carries the same why text that
        // GET /api/my/breaks reports for that type.
        const Json view = breaks_view(b, now);
        const Json* t = json_get(view["types"], type);
        // Turned-off breaks are checked before the type lookup, so even an unknown type gets 403
        // while breaks are off.
        if (!json_true(b, "enabled")) {
          return reply_json(res, Json{{"error", "Breaks are turned off"}}, 403);
        }
        if (t == nullptr) {
          return reply_json(res, Json{{"error", "Unknown break type"}}, 400);
        }
        // can is false while another break is active or the daily limit is reached; the 409
        // carries the view's reason.
        if (!json_true(*t, "can")) {
          return reply_json(res, Json{{"error", json_string(*t, "why")}}, 409);
        }
        // Break ids start at 1 and grow by one per started break; a new day does not reset them.
        const std::int64_t id = int_or(b, "nextId", 1);
        b["nextId"] = id + 1;
        // used counts at the start, so a break ended early still takes one of the day's allowance.
        b["types"][type]["used"] = int_or(b["types"][type], "used", 0) + 1;
        // The planned minutes are copied from the type at the start, so later changes to the type
        // leave this break's countdown as it was.
        b["active"] = Json{
            {"id", id}, {"type", type}, {"startedAt", now}, {"planned", int_or(*t, "minutes", 15)}};
        // The requesting person's work model records the start too, at the same now as the shared
        // record.
        note_break(sender(srv->state(), req, now), true, now);
        reply_json(res, Json{{"ok", true}, {"state", breaks_view(b, now)}});
      });

  server.route("POST", "/api/my/break/end",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res, kSignInAgain)) return;
                 std::lock_guard lock(srv->mutex());
                 Json& b = srv->state()["breaks"];
                 const Json* active = json_get(b, "active");
                 if (active == nullptr || !active->is_object()) {
                   // Ending with no active break answers 409 and changes nothing.
                   return reply_json(res, Json{{"error", "You are not on a break"}}, 409);
                 }
                 const std::int64_t now = clock_now_ms();
                 const std::int64_t started = int_or(*active, "startedAt", now);
                 // The whole span since startedAt is added to breakMs, even when the break began
                 // on the previous day; a start later than now adds nothing.
                 b["breakMs"] = int_or(b, "breakMs", 0) + (now > started ? now - started : 0);
                 b["active"] = nullptr;
                 note_break(sender(srv->state(), req, now), false, now);
                 reply_json(res, Json{{"ok", true}, {"state", breaks_view(b, now)}});
               });

  server.route("GET", "/api/my/summary",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res, kSignInAgain)) return;
                 // days defaults to 14 and is clamped to 1–60; stoi reads a leading number, so
                 // "7days" gives 7, and text it cannot parse or an int overflow falls back to 14.
                 int days = 14;
                 if (req.has_param("days")) {
                   try {
                     days = std::clamp(std::stoi(req.get_param_value("days")), 1, 60);
                   } catch (...) {
                     days = 14;
                   }
                 }
                 std::lock_guard lock(srv->mutex());
                 Json& st = srv->state();
                 const Json& fixed = st["summary"];
                 // A non-null summary in state is served as stored, whatever days asks for.
                 if (!fixed.is_null()) return reply_json(res, fixed);
                 const std::int64_t now = clock_now_ms();
                 const std::string key = person_key(st, req);
                 const Json& p = person(st, key, now);
                 reply_json(res, work_summary(p, key, days, st["config"], st["breaks"], now));
               });

  server.route("GET", "/api/agent/tasks",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res, kSignInAgain)) return;
                 std::lock_guard lock(srv->mutex());
                 const Json& t = srv->state()["tasks"];
                 // A missing list or current goes out as an empty array or null, and mode defaults
                 // to optional.
                 const Json* list = json_get(t, "list");
                 const Json* current = json_get(t, "current");
                 reply_json(res, Json{{"mode", json_string(t, "mode", "optional")},
                                      {"current", current != nullptr ? *current : Json()},
                                      {"tasks", list != nullptr ? *list : Json::array()}});
               });

  server.route(
      "POST", "/api/agent/task", [srv](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res, kSignInAgain)) return;
        const Json body = parse_json(req.body).value_or(Json());
        const Json* id = json_get(body, "taskId");
        // taskId must be present and either null or a number; a string id gets 400.
        if (id == nullptr || !(id->is_null() || id->is_number())) {
          return reply_json(res, Json{{"message", "Choose a task from the list"}}, 400);
        }
        std::lock_guard lock(srv->mutex());
        Json& t = srv->state()["tasks"];
        // Null or 0 clears the choice and is always accepted; any other number must equal the id
        // of a listed task.
        bool known = id->is_null() || *id == 0;
        if (const Json* list = json_get(t, "list"); list != nullptr && list->is_array()) {
          for (const Json& task : *list) {
            const Json* tid = json_get(task, "id");
            if (tid != nullptr && *tid == *id) known = true;
          }
        }
        if (!known) {
          return reply_json(res, Json{{"message", "That task is not assigned to you"}}, 404);
        }
        // The id is stored as sent; the heartbeat route reads tasks.current to tell whether a task
        // is set.
        t["current"] = *id;
        reply_json(res, Json{{"ok", true}, {"current", *id}});
      });

  server.route("GET", "/api/agent/checkin",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res, kSignInAgain)) return;
                 std::lock_guard lock(srv->mutex());
                 // Served as stored, so a test sets required and done directly in state.
                 reply_json(res, srv->state()["checkin"]);
               });

  server.route("POST", "/api/agent/stop-note",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res, kSignInAgain)) return;
                 const Json body = parse_json(req.body).value_or(Json());
                 // Only the presence of text is checked, not its type or whether it is empty.
                 if (!body.is_object() || !json_get(body, "text")) {
                   return reply_json(res, Json{{"error", "A note needs a text"}}, 400);
                 }
                 std::lock_guard lock(srv->mutex());
                 const Json* task = json_get(body, "taskId");
                 // Notes are only ever appended here; a missing taskId is stored as null.
                 srv->state()["stopNotes"].push_back(
                     Json{{"taskId", task != nullptr ? *task : Json()}, {"text", body["text"]}});
                 reply_json(res, Json{{"ok", true}});
               });

  server.route(
      "POST", "/api/my/track-context", [srv](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res, kSignInAgain)) return;
        // A body that is not JSON or has no mode gives an empty mode, which the check below
        // refuses with 400.
        const std::string mode = json_string(parse_json(req.body).value_or(Json()), "mode");
        if (mode != "company" && mode != "self") {
          return reply_json(res, Json{{"error", "Unknown tracking context"}}, 400);
        }
        std::lock_guard lock(srv->mutex());
        Json& s = srv->state();
        // The company's policy (the config routes' state) decides whether "self" is
        // allowed, and reports the new context as its "trackFor".
        Json* config = s.contains("config") && s["config"].is_object() ? &s["config"] : nullptr;
        // With no config object, or no canTrackSelf in it, self is allowed; only a false value
        // refuses it.
        if (mode == "self" && config != nullptr && !json_bool(*config, "canTrackSelf", true)) {
          return reply_json(
              res, Json{{"error", "Your company does not allow tracking for yourself"}}, 403);
        }
        // The context is stored in both places so that the config routes report it as trackFor.
        s["trackContext"] = mode;
        if (config != nullptr) (*config)["trackFor"] = mode;
        reply_json(res, Json{{"ok", true}, {"mode", mode}});
      });

  // The update check carries no token: it names the agent's version and system.
  server.route(
      "GET", "/api/agent/update", [srv](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        // A request without a Host header gets the loopback address as the base for release paths.
        const std::string base = "http://" + (host.empty() ? "127.0.0.1" : host);
        std::lock_guard lock(srv->mutex());
        const Json& fixed = srv->state()["update"];
        // A non-null update entry is the answer for every os and version, and releases are not
        // consulted.
        if (!fixed.is_null()) return reply_json(res, fixed);
        // Missing os or v parameters arrive as empty strings; an empty v parses as version 0, so
        // any release above 0 is offered.
        const auto answer = update_answer(srv->state()["releases"], req.get_param_value("os"),
                                          req.get_param_value("v"), base);
        if (!answer) {
          return reply_json(res, Json{{"error", "No release for this system"}}, 404);
        }
        reply_json(res, *answer);
      });

  // Like the other /dev routes, this one checks no token.
  server.route("POST", "/dev/releases", [srv](const httplib::Request& req, httplib::Response& res) {
    const Json patch = parse_json(req.body).value_or(Json());
    if (!patch.is_object()) {
      return reply_json(res, Json{{"error", "Send a JSON object"}}, 400);
    }
    std::lock_guard lock(srv->mutex());
    Json& releases = srv->state()["releases"];
    // merge_patch merges nested objects key by key and deletes keys given null, so {"win": null}
    // removes the Windows release and Windows agents then get 404.
    releases.merge_patch(patch);
    reply_json(res, releases);
  });
}

}  // namespace pm::dev
