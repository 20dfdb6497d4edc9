#pragma once
// The update check: asks the configured server whether a newer agent exists, keeps the answer
// in `AgentState::update` for the status, and tells the user once a day per version.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pm {

// Before the first check and between checks.
inline constexpr std::chrono::milliseconds kFirstUpdateCheck{20'000};
inline constexpr std::chrono::milliseconds kUpdateCheckPeriod{21'600'000};
// The same version is announced again only this many milliseconds after the last notice (by
// the wall-clock time stored with it).
inline constexpr std::int64_t kUpdateNoticeGapMs = 86'400'000;

// The update check: 20 s after start, then every 6 hours (thread body, never returns).
void update_check_loop();

// One check: GET of the update endpoint on `server_url`; a 2xx answer replaces the update
// information and refreshes the status, and a found update may show the notice. Transport
// failures and other statuses change nothing. Any thread; the caller must hold no lock.
void check_for_update();

// Reply readers, shared with the fuzz target. None throws.

// The address of the check for a configured server address.
std::string update_check_url(std::string_view server);
// `UpdateInfo` {"notes", "url", "version"} of a parsed answer when its "update" is true, else
// null.
Json update_info_of(const Json& answer);
// The version text of an answer: its "version" when that is text, else empty.
std::string update_version_text(const Json& answer);
// Whether the notice for `version` is due at `now`, given the preference "updNotified" (any
// JSON value; an absent record is null).
bool update_notice_due(const Json& notified, std::string_view version, std::int64_t now);

}  // namespace pm
