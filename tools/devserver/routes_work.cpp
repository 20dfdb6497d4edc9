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
//   "summary":      null: generated from the clock; anything else is served as it is
//   "update":       served as it is to GET /api/agent/update
// Times come from the process clock, so a test's fake clock drives break countdowns.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "devserver/devserver.h"
#include "devserver/routes.h"

namespace pm::dev {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t now_i64() {
  return static_cast<std::int64_t>(now_ms());
}

std::tm local_tm(std::int64_t ms) {
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string format_time(std::int64_t ms, const char* pattern) {
  const std::tm tm = local_tm(ms);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// "1:05 PM"
std::string clock_text(std::int64_t ms) {
  std::string t = format_time(ms, "%I:%M %p");
  if (!t.empty() && t[0] == '0') t.erase(0, 1);
  return t;
}

std::string date_text(std::int64_t ms) {
  return format_time(ms, "%Y-%m-%d");
}

// A request carries "Authorization: Bearer <something>"; refuses it otherwise.
bool signed_in(const httplib::Request& req, httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && auth.rfind("Bearer ", 0) == 0) return true;
  reply_json(res, Json{{"error", "Please sign in again."}}, 401);
  return false;
}

Json default_tasks(std::int64_t now) {
  return Json{
      {"mode", "optional"},
      {"current", nullptr},
      {"list",
       Json::array({
           Json{{"id", 101},
                {"title", "Quarterly report"},
                {"colour", "red"},
                {"due", date_text(now - kDayMs)}},
           Json{{"id", 102},
                {"title", "Customer onboarding call"},
                {"colour", "yellow"},
                {"due", date_text(now + kDayMs)}},
           Json{{"id", 103}, {"title", "Update the help pages"}, {"colour", "green"}, {"due", "—"}},
       })},
  };
}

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

std::int64_t int_or(const Json& obj, std::string_view key, std::int64_t def) {
  return json_int(obj, key).value_or(def);
}

// A new day starts with no breaks taken. `b["day"]` is the local date the counters belong to;
// a record without one adopts today's date as it is.
void roll_day(Json& b, std::int64_t now) {
  const std::string today = date_text(now);
  const std::string day = json_string(b, "day");
  if (day == today) return;
  b["day"] = today;
  if (day.empty()) return;
  b["breakMs"] = 0;
  if (Json* types = b.contains("types") ? &b["types"] : nullptr; types && types->is_object()) {
    for (auto& [name, type] : types->items()) {
      if (type.is_object()) type["used"] = 0;
    }
  }
}

// The break record as the agent and the page read it, worked out for `now`.
Json breaks_view(const Json& b, std::int64_t now) {
  const Json* active = json_get(b, "active");
  const bool on_break = active != nullptr && active->is_object();
  const bool enabled = json_true(b, "enabled");
  std::int64_t break_ms = int_or(b, "breakMs", 0);

  Json view = Json::object();
  view["enabled"] = enabled;
  Json types = Json::object();
  if (const Json* t = json_get(b, "types"); t != nullptr && t->is_object()) {
    for (const auto& [name, type] : t->items()) {
      const std::int64_t per_day = int_or(type, "perDay", 1);
      const std::int64_t used = int_or(type, "used", 0);
      std::string why;
      if (!enabled) {
        why = "Breaks are turned off for your company";
      } else if (on_break) {
        why = "Finish the break you are on first";
      } else if (used >= per_day) {
        why = per_day == 1 ? "Already taken today"
                           : "All " + std::to_string(per_day) + " taken today";
      }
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
    const std::string type = json_string(*active, "type", "tea");
    const std::int64_t started = int_or(*active, "startedAt", now);
    const std::int64_t planned = int_or(*active, "planned", 15);
    const std::int64_t elapsed = now > started ? now - started : 0;
    const std::int64_t plan_ms = planned * kMinuteMs;
    const Json* type_rec = json_get(view["types"], type);
    view["active"] = Json{
        {"id", int_or(*active, "id", 0)},
        {"type", type},
        {"label", type_rec != nullptr ? json_string(*type_rec, "label", type) : type},
        {"startStr", clock_text(started)},
        {"planned", planned},
        {"remainSec", elapsed < plan_ms ? (plan_ms - elapsed + 999) / 1000 : 0},
        {"over", elapsed > plan_ms ? (elapsed - plan_ms) / kMinuteMs : 0},
    };
    break_ms += elapsed;
  } else {
    view["active"] = nullptr;
  }
  view["breakMin"] = break_ms / kMinuteMs;
  return view;
}

// A stable pseudo-random number for a day, so that the generated history does not change
// from one request to the next.
std::uint32_t day_hash(std::int64_t day) {
  auto x = static_cast<std::uint64_t>(day) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::uint32_t>(x);
}

Json generated_summary(std::int64_t now, int days, const Json& breaks) {
  const std::tm today_tm = local_tm(now);
  const std::int64_t day_now = now / kDayMs;
  Json list = Json::array();
  std::int64_t week = 0;
  // Days since Monday, so "week" sums Monday up to today.
  const int since_monday = (today_tm.tm_wday + 6) % 7;
  for (int back = days - 1; back >= 0; --back) {
    const std::int64_t at = now - back * kDayMs;
    const std::tm tm = local_tm(at);
    const bool weekend = tm.tm_wday == 0 || tm.tm_wday == 6;
    const std::uint32_t h = day_hash(day_now - back);
    std::int64_t tracked = weekend ? 0 : 300 + static_cast<std::int64_t>(h % 240);
    std::int64_t activity = weekend ? 0 : 55 + static_cast<std::int64_t>((h >> 8) % 40);
    if (back == 0) {
      // Today grows with the clock: the hours since 9:00, at most a working day.
      const std::int64_t minutes = std::max(0, (tm.tm_hour - 9) * 60 + tm.tm_min);
      tracked = std::min<std::int64_t>(minutes, 510);
    }
    if (back <= since_monday) week += tracked;
    list.push_back(Json{{"date", date_text(at)}, {"tracked", tracked}, {"activity", activity}});
  }

  // Today's hours: active, AI wait, idle and break minutes per hour of the working day.
  Json hours = Json::array();
  std::string ribbon;
  const std::int64_t break_min = json_int(breaks_view(breaks, now), "breakMin").value_or(0);
  for (int hour = 0; hour < 24; ++hour) {
    Json cell = Json{{"p", 0}, {"n", 0}, {"w", 0}, {"i", 0}, {"b", 0}};
    if (hour >= 9 && hour < 18 && hour <= today_tm.tm_hour) {
      const int span = hour == today_tm.tm_hour ? today_tm.tm_min : 60;
      const std::uint32_t h = day_hash(day_now * 24 + hour);
      const int idle = static_cast<int>(h % 8) * span / 60;
      const int wait = static_cast<int>((h >> 4) % 6) * span / 60;
      const int brk = hour == 12 ? std::min<int>(span, static_cast<int>(break_min)) : 0;
      const int active = std::max(0, span - idle - wait - brk);
      cell = Json{{"p", active * 3 / 4},
                  {"n", active - active * 3 / 4},
                  {"w", wait},
                  {"i", idle},
                  {"b", brk}};
    }
    hours.push_back(std::move(cell));
  }
  // 54 segments of ten minutes from 9:00.
  for (int seg = 0; seg < 54; ++seg) {
    const int minute = 9 * 60 + seg * 10;
    const int now_minute = today_tm.tm_hour * 60 + today_tm.tm_min;
    if (minute >= now_minute) {
      ribbon += 'o';
    } else if (minute >= 12 * 60 && minute < 12 * 60 + 30) {
      ribbon += 'b';
    } else {
      const std::uint32_t h = day_hash(day_now * 100 + seg);
      ribbon += h % 10 == 0 ? 'i' : (h % 10 == 1 ? 'w' : 'a');
    }
  }
  const Json today_activity = list.empty() ? Json(0) : list.back()["activity"];
  return Json{
      {"days", std::move(list)},
      {"week", week},
      {"today",
       {{"activity", today_activity},
        {"hours24", std::move(hours)},
        {"work", {{"from", "9:00"}, {"to", "18:00"}, {"flexible", false}}},
        {"aiWait", 12},
        {"ribbon", ribbon},
        {"from", "9:00"},
        {"to", "18:00"}}},
  };
}

}  // namespace

void add_work_routes(DevServer& server) {
  {
    std::lock_guard lock(server.mutex());
    Json& s = server.state();
    if (!s.contains("breaks")) s["breaks"] = default_breaks();
    if (!s.contains("tasks")) s["tasks"] = default_tasks(now_i64());
    if (!s.contains("checkin")) s["checkin"] = Json{{"required", false}, {"done", false}};
    if (!s.contains("stopNotes")) s["stopNotes"] = Json::array();
    if (!s.contains("trackContext")) s["trackContext"] = "company";
    if (!s.contains("summary")) s["summary"] = nullptr;
    if (!s.contains("update")) s["update"] = Json{{"update", false}};
  }
  DevServer* srv = &server;

  server.route("GET", "/api/my/breaks", [srv](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    std::lock_guard lock(srv->mutex());
    Json& b = srv->state()["breaks"];
    const std::int64_t now = now_i64();
    roll_day(b, now);
    reply_json(res, breaks_view(b, now));
  });

  server.route(
      "POST", "/api/my/break/start", [srv](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res)) return;
        const Json body = parse_json(req.body).value_or(Json());
        const std::string type = json_string(body, "type");
        std::lock_guard lock(srv->mutex());
        Json& b = srv->state()["breaks"];
        const std::int64_t now = now_i64();
        roll_day(b, now);
        const Json view = breaks_view(b, now);
        const Json* t = json_get(view["types"], type);
        if (!json_true(b, "enabled")) {
          return reply_json(res, Json{{"error", "Breaks are turned off"}}, 403);
        }
        if (t == nullptr) {
          return reply_json(res, Json{{"error", "Unknown break type"}}, 400);
        }
        if (!json_true(*t, "can")) {
          return reply_json(res, Json{{"error", json_string(*t, "why")}}, 409);
        }
        const std::int64_t id = int_or(b, "nextId", 1);
        b["nextId"] = id + 1;
        b["types"][type]["used"] = int_or(b["types"][type], "used", 0) + 1;
        b["active"] = Json{
            {"id", id}, {"type", type}, {"startedAt", now}, {"planned", int_or(*t, "minutes", 15)}};
        reply_json(res, Json{{"ok", true}, {"state", breaks_view(b, now)}});
      });

  server.route("POST", "/api/my/break/end",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 std::lock_guard lock(srv->mutex());
                 Json& b = srv->state()["breaks"];
                 const Json* active = json_get(b, "active");
                 if (active == nullptr || !active->is_object()) {
                   return reply_json(res, Json{{"error", "You are not on a break"}}, 409);
                 }
                 const std::int64_t now = now_i64();
                 const std::int64_t started = int_or(*active, "startedAt", now);
                 b["breakMs"] = int_or(b, "breakMs", 0) + (now > started ? now - started : 0);
                 b["active"] = nullptr;
                 reply_json(res, Json{{"ok", true}, {"state", breaks_view(b, now)}});
               });

  server.route("GET", "/api/my/summary",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 int days = 14;
                 if (req.has_param("days")) {
                   try {
                     days = std::clamp(std::stoi(req.get_param_value("days")), 1, 60);
                   } catch (...) {
                     days = 14;
                   }
                 }
                 std::lock_guard lock(srv->mutex());
                 const Json& fixed = srv->state()["summary"];
                 if (!fixed.is_null()) return reply_json(res, fixed);
                 reply_json(res, generated_summary(now_i64(), days, srv->state()["breaks"]));
               });

  server.route("GET", "/api/agent/tasks",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 std::lock_guard lock(srv->mutex());
                 const Json& t = srv->state()["tasks"];
                 const Json* list = json_get(t, "list");
                 const Json* current = json_get(t, "current");
                 reply_json(res, Json{{"mode", json_string(t, "mode", "optional")},
                                      {"current", current != nullptr ? *current : Json()},
                                      {"tasks", list != nullptr ? *list : Json::array()}});
               });

  server.route(
      "POST", "/api/agent/task", [srv](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res)) return;
        const Json body = parse_json(req.body).value_or(Json());
        const Json* id = json_get(body, "taskId");
        if (id == nullptr || !(id->is_null() || id->is_number())) {
          return reply_json(res, Json{{"message", "Choose a task from the list"}}, 400);
        }
        std::lock_guard lock(srv->mutex());
        Json& t = srv->state()["tasks"];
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
        t["current"] = *id;
        reply_json(res, Json{{"ok", true}, {"current", *id}});
      });

  server.route("GET", "/api/agent/checkin",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 std::lock_guard lock(srv->mutex());
                 reply_json(res, srv->state()["checkin"]);
               });

  server.route("POST", "/api/agent/stop-note",
               [srv](const httplib::Request& req, httplib::Response& res) {
                 if (!signed_in(req, res)) return;
                 const Json body = parse_json(req.body).value_or(Json());
                 if (!body.is_object() || !json_get(body, "text")) {
                   return reply_json(res, Json{{"error", "A note needs a text"}}, 400);
                 }
                 std::lock_guard lock(srv->mutex());
                 const Json* task = json_get(body, "taskId");
                 srv->state()["stopNotes"].push_back(
                     Json{{"taskId", task != nullptr ? *task : Json()}, {"text", body["text"]}});
                 reply_json(res, Json{{"ok", true}});
               });

  server.route(
      "POST", "/api/my/track-context", [srv](const httplib::Request& req, httplib::Response& res) {
        if (!signed_in(req, res)) return;
        const std::string mode = json_string(parse_json(req.body).value_or(Json()), "mode");
        if (mode != "company" && mode != "self") {
          return reply_json(res, Json{{"error", "Unknown tracking context"}}, 400);
        }
        std::lock_guard lock(srv->mutex());
        Json& s = srv->state();
        // The company's policy (the config routes' state) decides whether "self" is
        // allowed, and reports the new context as its "trackFor".
        Json* config = s.contains("config") && s["config"].is_object() ? &s["config"] : nullptr;
        if (mode == "self" && config != nullptr && !json_bool(*config, "canTrackSelf", true)) {
          return reply_json(
              res, Json{{"error", "Your company does not allow tracking for yourself"}}, 403);
        }
        s["trackContext"] = mode;
        if (config != nullptr) (*config)["trackFor"] = mode;
        reply_json(res, Json{{"ok", true}, {"mode", mode}});
      });

  server.route("GET", "/api/agent/update", [srv](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(srv->mutex());
    reply_json(res, srv->state()["update"]);
  });
}

}  // namespace pm::dev
