#include "devserver/work_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "devserver/devserver.h"
#include "devserver/local_time.h"

namespace pm::dev {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
// A running span or break stops at the agent's last contact when the agent has been silent
// this long: it syncs every 10 s and sends a heartbeat every 15 s while it tracks.
constexpr std::int64_t kSilentMs = 60'000;
// An AI-wait trim leaves the first minute of the wait counted, as the agent does.
constexpr std::int64_t kTrimGraceMs = 60'000;
// Kept history: the longest summary a request may ask for, and a day more.
constexpr std::int64_t kKeepMs = 61LL * 24 * kHourMs;
constexpr std::int64_t kBeatMs = 15'000;
// The working hours the chart marks, and the ribbon's ten-minute segments from their start.
constexpr int kWorkFrom = 9;
constexpr int kWorkTo = 18;
constexpr int kRibbonSegments = 54;

using Span = std::pair<std::int64_t, std::int64_t>;
using Spans = std::vector<Span>;

// Sorted, overlapping and touching spans merged, empty ones dropped.
Spans normalized(Spans spans) {
  std::sort(spans.begin(), spans.end());
  Spans out;
  for (const Span& s : spans) {
    if (s.second <= s.first) continue;
    if (!out.empty() && s.first <= out.back().second) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// `a` without `b`; both normalized.
Spans minus(const Spans& a, const Spans& b) {
  Spans out;
  std::size_t j = 0;
  for (Span s : a) {
    while (j < b.size() && b[j].second <= s.first)
      ++j;
    for (std::size_t k = j; k < b.size() && b[k].first < s.second; ++k) {
      if (b[k].first > s.first) out.push_back({s.first, b[k].first});
      s.first = std::max(s.first, b[k].second);
    }
    if (s.first < s.second) out.push_back(s);
  }
  return out;
}

// The parts of `a` inside `window`; `a` normalized.
Spans clipped(const Spans& a, Span window) {
  Spans out;
  for (const Span& s : a) {
    const Span c{std::max(s.first, window.first), std::min(s.second, window.second)};
    if (c.first < c.second) out.push_back(c);
  }
  return out;
}

std::int64_t length(const Spans& spans) {
  std::int64_t total = 0;
  for (const Span& s : spans)
    total += s.second - s.first;
  return total;
}

bool contains(const Spans& spans, std::int64_t t) {
  return std::any_of(spans.begin(), spans.end(),
                     [t](const Span& s) { return s.first <= t && t < s.second; });
}

std::int64_t int_at(const Json& list, std::size_t i) {
  if (!list.is_array() || i >= list.size() || !list[i].is_number_integer()) return 0;
  return list[i].get<std::int64_t>();
}

// The pairs stored under `key`; an open end ([from, null]) reads as `open_end`.
Spans read_spans(const Json& person, std::string_view key, std::int64_t open_end) {
  Spans out;
  const Json* list = json_get(person, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& pair : *list) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer()) continue;
    const std::int64_t from = pair[0].get<std::int64_t>();
    const std::int64_t to = pair[1].is_number_integer() ? pair[1].get<std::int64_t>() : open_end;
    out.push_back({from, to});
  }
  return normalized(std::move(out));
}

std::optional<std::int64_t> open_since(const Json& person) {
  return json_int(person, "open");
}

bool silent(const Json& person, std::int64_t now) {
  return now - json_int(person, "lastContact").value_or(now) > kSilentMs;
}

// Where whatever runs (the tracked span, a break) ends now: at `now` while the agent keeps in
// touch, else at its last contact.
std::int64_t live_end(const Json& person, std::int64_t now) {
  return silent(person, now) ? json_int(person, "lastContact").value_or(now) : now;
}

bool on_break(const Json& person) {
  const Json* breaks = json_get(person, "breaks");
  return breaks != nullptr && breaks->is_array() && !breaks->empty() && breaks->back().is_array() &&
         breaks->back().size() == 2 && breaks->back()[1].is_null();
}

Spans tracked_spans(const Json& person, std::int64_t now) {
  Spans spans = read_spans(person, "spans", now);
  if (auto since = open_since(person)) {
    spans.push_back({*since, std::max(*since, live_end(person, now))});
  }
  return normalized(std::move(spans));
}

Spans break_spans(const Json& person, std::int64_t now) {
  return read_spans(person, "breaks", live_end(person, now));
}

// The time that counts as worked: tracked spans and breaks (the clock runs on a break, whether
// or not the timer ran when it began) without trims; without breaks when the company does not
// count them as work.
Spans worked(const Json& person, const Json& breaks_record, std::int64_t now) {
  const Spans on_break = break_spans(person, now);
  Spans tracked = tracked_spans(person, now);
  if (json_bool(breaks_record, "countAsWork", true)) {
    tracked.insert(tracked.end(), on_break.begin(), on_break.end());
    tracked = normalized(std::move(tracked));
  } else {
    tracked = minus(tracked, on_break);
  }
  return minus(tracked, read_spans(person, "trims", now));
}

// The agent was silent for longer than a minute and is heard from again at `now`: what ran
// ended at its last contact, and the silence counts nowhere. A running break goes on from now,
// since the server holds it; tracking starts again with the agent's next heartbeat.
void lapse(Json& p, std::int64_t now) {
  const std::int64_t contact = json_int(p, "lastContact").value_or(now);
  if (const auto since = open_since(p)) {
    p["spans"].push_back(Json::array({*since, std::max(*since, contact)}));
    p["open"] = nullptr;
  }
  if (on_break(p)) {
    Json& last = p["breaks"].back();
    last[1] = std::max(int_at(last, 0), contact);
    p["breaks"].push_back(Json::array({now, nullptr}));
  }
}

// Drops entries of `list` that ended before `cutoff`; `end_of` reads an entry's end.
template <class EndOf>
void drop_before(Json& list, std::int64_t cutoff, EndOf end_of) {
  if (!list.is_array()) return;
  auto keep = std::find_if(list.begin(), list.end(),
                           [&](const Json& entry) { return end_of(entry) >= cutoff; });
  list.erase(list.begin(), keep);
}

void prune(Json& p, std::int64_t now) {
  const std::int64_t cutoff = now - kKeepMs;
  auto span_end = [](const Json& pair) {
    return pair.is_array() && pair.size() == 2 && !pair[1].is_number_integer()
               ? std::numeric_limits<std::int64_t>::max()
               : int_at(pair, 1);
  };
  drop_before(p["spans"], cutoff, span_end);
  drop_before(p["trims"], cutoff, span_end);
  drop_before(p["breaks"], cutoff, span_end);
  drop_before(p["beats"], cutoff, [](const Json& b) { return int_at(b, 0); });
  drop_before(p["shots"], cutoff,
              [](const Json& t) { return t.is_number_integer() ? t.get<std::int64_t>() : 0; });
}

// Milliseconds of a stretch of worked time by how it was spent.
struct Breakdown {
  std::int64_t active_task = 0;  // "p"
  std::int64_t active = 0;       // "n"
  std::int64_t ai_wait = 0;      // "w"
  std::int64_t idle = 0;         // "i"
  std::int64_t on_break = 0;     // "b"
  std::int64_t total() const { return active_task + active + ai_wait + idle + on_break; }
};

// Everything the figures of today are read from, gathered once.
struct DayData {
  Spans worked;
  Spans breaks;
  Spans trims;
  std::vector<std::pair<std::int64_t, char>> beats;  // today's: at, kind
};

DayData day_data(const Json& person, const Json& breaks_record, std::int64_t now) {
  const std::int64_t day = local_day_start(now);
  DayData d;
  d.worked = worked(person, breaks_record, now);
  d.breaks = break_spans(person, now);
  d.trims = read_spans(person, "trims", now);
  if (const Json* beats = json_get(person, "beats"); beats != nullptr && beats->is_array()) {
    for (const Json& b : *beats) {
      if (!b.is_array() || b.size() < 2 || !b[1].is_string()) continue;
      const std::string kind = b[1].get<std::string>();
      const std::int64_t at = int_at(b, 0);
      if (kind.size() == 1 && at >= day) d.beats.emplace_back(at, kind[0]);
    }
  }
  return d;
}

// How the time inside `window` was spent: breaks by the break spans, whether or not they count
// as work, and the rest of the worked time shared out by the kinds of the heartbeats sent in it
// (all of it active when none was sent).
Breakdown breakdown(const DayData& d, Span window) {
  Breakdown out;
  const Spans in = clipped(d.worked, window);
  const Spans on_break = clipped(d.breaks, window);
  out.on_break = length(on_break);
  const std::int64_t rest = length(minus(in, on_break));
  constexpr std::string_view kKinds = "pnwi";
  std::array<std::int64_t, 4> counts{};  // by kind, in the order of kKinds
  for (const auto& [at, kind] : d.beats) {
    // A heartbeat speaks for the 15 s before it.
    const std::int64_t mid = at - kBeatMs / 2;
    if (mid < window.first || mid >= window.second) continue;
    if (contains(d.trims, mid) || contains(on_break, mid)) continue;
    const std::size_t k = kKinds.find(kind);
    if (k != std::string_view::npos) ++counts[k];
  }
  const std::int64_t beats = counts[0] + counts[1] + counts[2] + counts[3];
  if (beats == 0) {
    out.active = rest;
    return out;
  }
  out.active_task = rest * counts[0] / beats;
  out.ai_wait = rest * counts[2] / beats;
  out.idle = rest * counts[3] / beats;
  out.active = rest - out.active_task - out.ai_wait - out.idle;
  return out;
}

std::int64_t minutes_of(std::int64_t ms) {
  return (ms + kMinuteMs / 2) / kMinuteMs;
}

// The mean activity of the heartbeats in `window`, outside trimmed time; 0 without any.
std::int64_t activity(const Json& person, const Spans& trims, Span window) {
  const Json* beats = json_get(person, "beats");
  if (beats == nullptr || !beats->is_array()) return 0;
  std::int64_t sum = 0;
  std::int64_t n = 0;
  for (const Json& b : *beats) {
    const std::int64_t at = int_at(b, 0);
    if (at < window.first || at >= window.second || contains(trims, at)) continue;
    sum += std::clamp<std::int64_t>(int_at(b, 2), 0, 100);
    ++n;
  }
  return n == 0 ? 0 : (sum + n / 2) / n;
}

// A stable number for a person and a day, so that seeded history never changes.
std::uint32_t seed_of(const std::string& key, const std::string& date) {
  std::uint32_t h = 2166136261u;
  for (char c : key + "|" + date) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// The company's weekly limit in hours ("40h", 40); 40 when it names none.
double weekly_limit_hours(const Json& config) {
  const Json* limit = json_get(config, "weeklyLimit");
  double hours = 0;
  if (limit != nullptr && limit->is_number()) {
    hours = limit->get<double>();
  } else if (limit != nullptr && limit->is_string()) {
    try {
      hours = std::stod(limit->get<std::string>());
    } catch (...) {
      hours = 0;
    }
  }
  return std::isfinite(hours) && hours > 0 ? std::min(hours, 24.0 * 7) : 40;
}

// A seeded working day: nothing at weekends, else 70 % to 95 % of a fifth of the weekly limit
// (at most 9 hours), so that five seeded days stay inside the limit.
Json seeded_day(const std::string& key, std::int64_t day_start, const Json& config) {
  const std::string date = local_date(day_start);
  const std::tm tm = local_tm(day_start);
  if (tm.tm_wday == 0 || tm.tm_wday == 6) {
    return Json{{"date", date}, {"tracked", 0}, {"activity", 0}};
  }
  const std::uint32_t h = seed_of(key, date);
  const double day_minutes = std::min(weekly_limit_hours(config) * 60 / 5, 540.0);
  const double share = 0.70 + static_cast<double>(h % 26) / 100;
  return Json{{"date", date},
              {"tracked", static_cast<std::int64_t>(day_minutes * share)},
              {"activity", 60 + static_cast<std::int64_t>((h >> 8) % 31)}};
}

Json hour_cell(const Breakdown& b) {
  return Json{{"p", minutes_of(b.active_task)},
              {"n", minutes_of(b.active)},
              {"w", minutes_of(b.ai_wait)},
              {"i", minutes_of(b.idle)},
              {"b", minutes_of(b.on_break)}};
}

// The ribbon's letter for a ten-minute segment: what most of its worked time was, or "o"
// when less than half of it was worked.
char ribbon_letter(const Breakdown& b, std::int64_t segment_ms) {
  if (b.total() * 2 < segment_ms) return 'o';
  const std::array<std::pair<std::int64_t, char>, 4> parts{
      {{b.active_task + b.active, 'a'}, {b.on_break, 'b'}, {b.ai_wait, 'w'}, {b.idle, 'i'}}};
  return std::max_element(parts.begin(), parts.end(),
                          [](const auto& x, const auto& y) { return x.first < y.first; })
      ->second;
}

Json today_detail(const Json& person, const DayData& d, std::int64_t now) {
  const std::int64_t day = local_day_start(now);
  const std::int64_t next = next_local_day_start(now);
  Json hours = Json::array();
  std::int64_t ai_wait = 0;
  for (int h = 0; h < 24; ++h) {
    const std::int64_t from = local_time_on_day(day, h, 0);
    const std::int64_t to = h == 23 ? next : local_time_on_day(day, h + 1, 0);
    const Breakdown b = breakdown(d, {from, to});
    ai_wait += b.ai_wait;
    hours.push_back(hour_cell(b));
  }
  std::string ribbon;
  for (int seg = 0; seg < kRibbonSegments; ++seg) {
    const int minute = kWorkFrom * 60 + seg * 10;
    const std::int64_t from = local_time_on_day(day, minute / 60, minute % 60);
    ribbon += ribbon_letter(breakdown(d, {from, from + 10 * kMinuteMs}), 10 * kMinuteMs);
  }
  const std::string from = std::to_string(kWorkFrom) + ":00";
  const std::string to = std::to_string(kWorkTo) + ":00";
  return Json{{"activity", activity(person, d.trims, {day, next})},
              {"hours24", std::move(hours)},
              {"work", {{"from", from}, {"to", to}, {"flexible", false}}},
              {"aiWait", minutes_of(ai_wait)},
              {"ribbon", ribbon},
              {"from", from},
              {"to", to}};
}

// One day of the summary: seeded before the server knew the person, else what was worked.
Json day_entry(const Json& person, const std::string& key, const DayData& d, std::int64_t day_start,
               const Json& config) {
  const std::int64_t since = json_int(person, "since").value_or(day_start);
  if (day_start < local_day_start(since)) return seeded_day(key, day_start, config);
  const std::int64_t next = next_local_day_start(day_start);
  return Json{{"date", local_date(day_start)},
              {"tracked", length(clipped(d.worked, {day_start, next})) / kMinuteMs},
              {"activity", activity(person, d.trims, {day_start, next})}};
}

}  // namespace

std::string person_key(const Json& state, const httplib::Request& req) {
  const auto token = bearer_token(req);
  if (!token) return {};
  const Json* auth = json_get(state, "auth");
  const Json* users = auth != nullptr ? json_get(*auth, "users") : nullptr;
  if (users != nullptr && users->is_array()) {
    for (const Json& u : *users) {
      if (json_string(u, "token") == *token) return json_string(u, "email");
    }
  }
  return "token:" + *token;
}

Json& person(Json& state, const std::string& key, std::int64_t now) {
  Json& people = state["people"];
  if (!people.is_object()) people = Json::object();
  Json& p = people[key];
  if (!p.is_object()) {
    std::string name = key;
    if (const Json* users = json_get(state["auth"], "users"); users && users->is_array()) {
      for (const Json& u : *users) {
        if (json_string(u, "email") == key) name = json_string(u, "name", key);
      }
    }
    p = Json{{"name", name},           {"since", now},           {"open", nullptr},
             {"spans", Json::array()}, {"trims", Json::array()}, {"breaks", Json::array()},
             {"beats", Json::array()}, {"shots", Json::array()}, {"lastContact", now}};
  }
  if (silent(p, now)) lapse(p, now);
  // The contact before this one: a heartbeat that starts tracking again speaks for no time
  // before it.
  p["priorContact"] = json_int(p, "lastContact").value_or(now);
  p["lastContact"] = std::max(json_int(p, "lastContact").value_or(now), now);
  return p;
}

void note_new_session(Json& state, const std::string& key, std::int64_t now) {
  Json* people = state.contains("people") ? &state["people"] : nullptr;
  if (people == nullptr || !people->is_object() || !people->contains(key)) return;
  Json& p = (*people)[key];
  const std::int64_t contact = json_int(p, "lastContact").value_or(now);
  if (const auto since = open_since(p)) {
    p["spans"].push_back(Json::array({*since, std::max(*since, contact)}));
    p["open"] = nullptr;
  }
}

Json& sender(Json& state, const httplib::Request& req, std::int64_t now) {
  return person(state, person_key(state, req), now);
}

void note_track(Json& p, bool paused, std::int64_t now) {
  p["paused"] = paused;
  const auto since = open_since(p);
  if (paused && since) {
    p["spans"].push_back(Json::array({*since, std::max(*since, now)}));
    p["open"] = nullptr;
  } else if (!paused && !since) {
    p["open"] = now;
  }
  prune(p, now);
}

void note_heartbeat(Json& p, const Json& beat, bool on_task, std::int64_t now) {
  const std::int64_t at = json_int(beat, "at").value_or(now);
  std::string kind = on_task ? "p" : "n";
  if (json_true(beat, "aiWait")) {
    kind = "w";
  } else if (!json_bool(beat, "active", true)) {
    kind = "i";
  }
  const std::int64_t act = std::clamp<std::int64_t>(json_int(beat, "act").value_or(0), 0, 100);
  Json& beats = p["beats"];
  if (beat.contains("at")) {
    // A heartbeat that waited in the agent's queue speaks for the 15 s before it: the agent
    // tracked then, though the server did not hear from it.
    p["spans"].push_back(Json::array({at - kBeatMs, at}));
  } else if (!open_since(p) && !json_true(p, "paused")) {
    // The agent tracks again after a silence (a heartbeat is only sent while it tracks): the
    // heartbeat speaks for the 15 s before it, but not for time before the agent's previous
    // contact, so one that overtakes its start's own report counts nothing twice.
    p["open"] = std::max(now - kBeatMs, json_int(p, "priorContact").value_or(now));
  }
  const Json entry = Json::array({at, kind, act});
  // Queued heartbeats arrive late: keep the list in time order.
  auto pos = std::upper_bound(beats.begin(), beats.end(), entry, [](const Json& a, const Json& b) {
    return int_at(a, 0) < int_at(b, 0);
  });
  beats.insert(pos, entry);
  if (at >= json_int(p["lastBeat"], "at").value_or(0)) {
    Json last = beat;
    last["at"] = at;
    p["lastBeat"] = std::move(last);
  }
  prune(p, now);
}

void note_trim(Json& p, std::int64_t from, std::int64_t now) {
  if (from + kTrimGraceMs < now) p["trims"].push_back(Json::array({from + kTrimGraceMs, now}));
  prune(p, now);
}

void note_break(Json& p, bool started, std::int64_t now) {
  Json& breaks = p["breaks"];
  const bool running = !breaks.empty() && breaks.back().is_array() && breaks.back().size() == 2 &&
                       breaks.back()[1].is_null();
  if (started && !running) {
    breaks.push_back(Json::array({now, nullptr}));
  } else if (!started && running) {
    breaks.back()[1] = now;
  }
  prune(p, now);
}

void note_shot(Json& p, std::int64_t at) {
  Json& shots = p["shots"];
  auto pos = std::upper_bound(shots.begin(), shots.end(), at, [](std::int64_t t, const Json& s) {
    return t < (s.is_number_integer() ? s.get<std::int64_t>() : 0);
  });
  shots.insert(pos, at);
}

std::optional<std::int64_t> tracked_today(const Json& p, const Json& breaks, std::int64_t now) {
  const Span today{local_day_start(now), next_local_day_start(now)};
  if (!open_since(p) && !on_break(p) && clipped(tracked_spans(p, now), today).empty() &&
      clipped(break_spans(p, now), today).empty()) {
    return std::nullopt;
  }
  return length(clipped(worked(p, breaks, now), today)) / 1000;
}

std::int64_t shots_today(const Json& p, std::int64_t now) {
  const std::int64_t day = local_day_start(now);
  const Json* shots = json_get(p, "shots");
  if (shots == nullptr || !shots->is_array()) return 0;
  return std::count_if(shots->begin(), shots->end(), [&](const Json& t) {
    return t.is_number_integer() && t.get<std::int64_t>() >= day;
  });
}

Json work_summary(const Json& p, const std::string& key, int days, const Json& config,
                  const Json& breaks, std::int64_t now) {
  const DayData d = day_data(p, breaks, now);
  // Day starts, oldest first, stepping back one local day at a time.
  std::vector<std::int64_t> starts(static_cast<std::size_t>(std::max(days, 7)));
  starts.back() = local_day_start(now);
  for (std::size_t i = starts.size() - 1; i > 0; --i)
    starts[i - 1] = local_day_start(starts[i] - 1);

  Json list = Json::array();
  std::int64_t week = 0;
  const int since_monday = (local_tm(now).tm_wday + 6) % 7;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    Json entry = day_entry(p, key, d, starts[i], config);
    const std::size_t back = starts.size() - 1 - i;
    if (back <= static_cast<std::size_t>(since_monday))
      week += json_int(entry, "tracked").value_or(0);
    if (back < static_cast<std::size_t>(days)) list.push_back(std::move(entry));
  }
  return Json{{"days", std::move(list)}, {"week", week}, {"today", today_detail(p, d, now)}};
}

Json person_view(const Json& p, const std::string& key, const Json& config, const Json& breaks,
                 std::int64_t now) {
  const DayData d = day_data(p, breaks, now);
  const Span today{local_day_start(now), next_local_day_start(now)};
  const Breakdown b = breakdown(d, today);
  const Json summary = work_summary(p, key, 7, config, breaks, now);
  std::string state = "not started";
  if ((open_since(p) || on_break(p)) && silent(p, now)) {
    state = "silent";
  } else if (open_since(p)) {
    state = "tracking";
  } else if (json_get(p, "paused") != nullptr) {
    state = "paused";
  }
  Json view{{"key", key},
            {"name", json_string(p, "name", key)},
            {"state", state},
            {"since", p.contains("open") ? p["open"] : Json()},
            {"lastContact", json_int(p, "lastContact").value_or(0)},
            {"onBreak", on_break(p)},
            {"trackedSecs", length(clipped(d.worked, today)) / 1000},
            {"activity", activity(p, d.trims, today)},
            {"shots", shots_today(p, now)},
            {"minutes",
             {{"active", minutes_of(b.active_task + b.active)},
              {"aiWait", minutes_of(b.ai_wait)},
              {"idle", minutes_of(b.idle)},
              {"break", minutes_of(b.on_break)}}},
            {"week", summary["week"]},
            {"days", summary["days"]}};
  if (const Json* last = json_get(p, "lastBeat"); last != nullptr && last->is_object()) {
    view["lastBeat"] = *last;
  }
  return view;
}

}  // namespace pm::dev
