#include "agent/breaks.h"

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/reply_shapes.h"
#include "agent/shell.h"
#include "agent/status.h"
#include "base/log.h"

namespace pm {

namespace {

constexpr const char* kNoServer = "Cannot reach the server.";

// One break command: POST, then store the reply's state on success.
Json post_break(const std::string& path, const Json& body, const char* fallback,
                bool empties_summary) {
  try {
    auto reply = post_json(path, body);
    if (!reply) return Json{{"ok", false}, {"error", kNoServer}};
    if (reply->status < 200 || reply->status > 299) {
      return Json{{"ok", false}, {"error", reply_error_text(reply->body, "error", fallback)}};
    }
    Json state = break_reply_state(reply->body);
    ctx()->breaks = state;
    if (empties_summary) {
      std::lock_guard lock(SUMMARY_CACHE.mutex);
      SUMMARY_CACHE.at = MonoTime{};
      SUMMARY_CACHE.value = nullptr;
    }
    refresh_status();
    return Json{{"ok", true}, {"state", std::move(state)}};
  } catch (...) {
    log_caught("break");
    return Json{{"ok", false}, {"error", fallback}};
  }
}

}  // namespace

Json break_reply_state(std::string_view body) {
  const Json reply = parse_json_body(body, break_reply_shape());
  const Json* state = json_get(reply, "state");
  return state != nullptr ? *state : Json();
}

std::string reply_error_text(std::string_view body, std::string_view key,
                             std::string_view fallback) {
  return json_string(parse_json_body(body, error_text_shape(std::string(key))), key, fallback);
}

bool is_accepted_record(const std::optional<Json>& answer) {
  return answer && answer->is_object() && !answer->contains("error");
}

void refresh_breaks() {
  try {
    if (!auth_token()) return;
    auto answer = api_get("/api/my/breaks", breaks_shape());
    if (!is_accepted_record(answer)) return;  // the last known state stays
    bool ended = false;
    {
      // Compare against the value this refresh replaces, in one section, so that a break
      // ended meanwhile through "end_break" is not announced as ended by the server.
      auto state = ctx();
      const bool ran = break_active(*state);
      state->breaks = std::move(*answer);
      ended = ran && !break_active(*state);
    }
    if (ended && pref_bool("idleNotif", false)) {
      notify("Pellomatic", "Break over \u2014 you are back on the clock.");
    }
  } catch (...) {
    // A failed refresh keeps the last state.
    log_caught("breaks refresh");
  }
}

Json get_breaks() {
  refresh_breaks();
  return ctx()->breaks;
}

Json start_break(const std::string& type) {
  const std::string kind = type.empty() ? std::string("tea") : type;
  return post_break("/api/my/break/start", Json{{"type", kind}}, "Could not start the break",
                    false);
}

Json end_break() {
  return post_break("/api/my/break/end", Json::object(), "Could not end the break", true);
}

Json get_summary() {
  try {
    if (!auth_token()) return nullptr;
    {
      std::lock_guard lock(SUMMARY_CACHE.mutex);
      if (!SUMMARY_CACHE.value.is_null() && mono_now() - SUMMARY_CACHE.at <= kSummaryFresh) {
        return SUMMARY_CACHE.value;
      }
    }
    auto answer = api_get("/api/my/summary?days=14", summary_reply_shape());
    if (is_accepted_record(answer)) {
      const MonoTime arrived = mono_now();
      std::lock_guard lock(SUMMARY_CACHE.mutex);
      SUMMARY_CACHE.at = arrived;
      SUMMARY_CACHE.value = *answer;
      return std::move(*answer);
    }
  } catch (...) {
    // Fall through to the cached copy.
    log_caught("summary");
  }
  std::lock_guard lock(SUMMARY_CACHE.mutex);
  return SUMMARY_CACHE.value;
}

}  // namespace pm
