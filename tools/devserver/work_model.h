#pragma once
// The development server's record of each person's working day, built from what their agent
// sends: the pause reports ("/api/my/track") open and close spans of tracked time, AI-wait
// trims take time off them, breaks mark part of them, heartbeats tell how that time was spent
// (active, waiting on an AI tool, idle) and how active the person was, and screenshots are
// counted. The sync's "tracked" and "shots", the 14-day summary and the console all read it,
// so they agree with each other and with the agent. Days before the server first met a person
// are seeded history, the same at every request and within the company's weekly limit.
//
// One JSON object per person in state()["people"][key], under DevServer::mutex(), so a test
// can read or change it:
//   "name":        the account's display name, for the console
//   "since":       when the server first heard from this person (Unix ms)
//   "paused":      the last pause report (true or false); absent until the first one
//   "open":        start of the running span (Unix ms), or null while not tracking
//   "spans":       closed spans of tracked time, [[from, to], ...]
//   "trims":       periods taken off by AI-wait trims, [[from, to], ...]
//   "breaks":      breaks taken, [[from, to or null while it runs], ...]
//   "beats":       heartbeats, [[at, kind, act], ...]; kind "p" (active, a task chosen), "n"
//                  (active, no task), "w" (waiting on an AI tool) or "i" (idle)
//   "shots":       arrival (or capture, for queued ones) times of the screenshots, [at, ...]
//   "lastContact": arrival of the person's last request (Unix ms)
//   "lastBeat":    the last heartbeat as sent, with "at", for the console
// An agent falls silent when it is killed, loses the network or signs out (a sign-out tells
// the server nothing): once it has not been heard from for a minute, its running span and
// break stop at its last contact, and the silence counts nowhere, also when it comes back. A
// new sign-in of the person ends what the last session left running at that session's last
// contact. The agent's own word puts time back: a heartbeat that waited in its offline queue
// (it carries "at") counts the 15 s before it, and a live heartbeat from an agent whose last
// pause report did not say paused opens a span again. A break counts as a break whether or not
// the timer ran when it began, and as worked time unless the company's break record says
// "countAsWork": false. Entries older than the longest summary are dropped as new ones arrive.

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "base/json.h"

namespace pm::dev {

// The key of the person `req` speaks for: the account's e-mail when its bearer token belongs
// to an account, else "token:" followed by the token; empty without a bearer token.
std::string person_key(const Json& state, const httplib::Request& req);

// The person `key` in `state`, created on first use; `now` marks the contact (after a silence,
// what ran ends at the last one).
Json& person(Json& state, const std::string& key, std::int64_t now);
// The person `key` signed in again: a span the last session left running ends at its last
// contact. Nothing happens for someone the server has not met.
void note_new_session(Json& state, const std::string& key, std::int64_t now);
// The person `req` speaks for (`person_key`), with `now` as the contact.
Json& sender(Json& state, const httplib::Request& req, std::int64_t now);

// A pause report: false opens a span (unless one runs), true closes the running one.
void note_track(Json& person, bool paused, std::int64_t now);
// A heartbeat delivered at `now` (its "at" when it was queued). `on_task`: a task was chosen.
void note_heartbeat(Json& person, const Json& beat, bool on_task, std::int64_t now);
// An AI-wait trim: the wait began at `from`; all of it but the first minute comes off.
void note_trim(Json& person, std::int64_t from, std::int64_t now);
// A break started (`started`) or ended.
void note_break(Json& person, bool started, std::int64_t now);
// A screenshot taken at `at`.
void note_shot(Json& person, std::int64_t at);

// Seconds tracked today; nullopt while nothing was tracked today. `breaks` is the company's
// break record: with "countAsWork" false, break time does not count.
std::optional<std::int64_t> tracked_today(const Json& person, const Json& breaks, std::int64_t now);
// Screenshots received today.
std::int64_t shots_today(const Json& person, std::int64_t now);

// The summary of the last `days` days as the agent's page draws it: "days" (oldest first,
// "date", "tracked" minutes, "activity" percent), "week" (minutes since Monday) and "today"
// ("activity", "hours24", "work", "aiWait", "ribbon", "from", "to").
Json work_summary(const Json& person, const std::string& key, int days, const Json& config,
                  const Json& breaks, std::int64_t now);

// What the console shows of a person.
Json person_view(const Json& person, const std::string& key, const Json& config, const Json& breaks,
                 std::int64_t now);

}  // namespace pm::dev
