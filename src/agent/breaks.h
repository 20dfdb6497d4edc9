#pragma once
// Breaks and the day summary. Breaks are held by the server; the agent keeps the last copy in
// `AgentState::breaks` and the 14-day summary in a 60 s cache.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"

namespace pm {

// The last summary the server gave and when it arrived. An entry counts only while its value
// is not null. Emptied by a successful `end_break`; not tied to the signed-in person.
struct SummaryCache {
  std::mutex mutex;
  MonoTime at;
  Json value;  // null: empty
};

// Never destroyed: detached workers may still use it while the process exits.
inline SummaryCache& SUMMARY_CACHE = *new SummaryCache();

// How long a cached summary is answered without asking the server again.
inline constexpr std::chrono::milliseconds kSummaryFresh{59'999};

// Body of the command "get_breaks": `refresh_breaks`, then a copy of the break state (null
// when never loaded). Blocking pool.
Json get_breaks();
// Body of the command "start_break": POST {"type"} ("tea" when `type` is empty).
// {"ok": true, "state": s} or {"ok": false, "error": text}. Blocking pool.
Json start_break(const std::string& type);
// Body of the command "end_break": {"ok": true, "state": s} or {"ok": false, "error": text};
// success also empties `SUMMARY_CACHE`. Blocking pool.
Json end_break();
// Body of the command "get_summary": the server's 14-day summary, answered from the cache
// while it is younger than 60 s and, when the server fails, from the cache whatever its age;
// null when signed out or nothing is known. Blocking pool.
Json get_summary();
// Reloads the break state when signed in; a failed or refused reload keeps the last one. Shows
// "Break over" when a running break ended on the server's side and "idleNotif" is on. Any
// thread; the caller must hold no lock.
void refresh_breaks();

// Reply readers, shared with the fuzz target. None throws.

// The "state" of a break start or end reply body; null when the body is no JSON or has none.
Json break_reply_state(std::string_view body);
// The text under `key` in a reply body, else `fallback`.
std::string reply_error_text(std::string_view body, std::string_view key,
                             std::string_view fallback);
// True for a reply that may replace the break state or fill the summary cache: a JSON object
// without the key "error".
bool is_accepted_record(const std::optional<Json>& answer);

}  // namespace pm
