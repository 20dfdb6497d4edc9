#include "agent/tasks.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/breaks.h"
#include "agent/policy.h"
#include "agent/reply_shapes.h"
#include "agent/server.h"
#include "agent/status.h"
#include "agent/tracking.h"
#include "base/log.h"

namespace pm {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal number as the page may send it in text: an optional sign, digits with an optional
// decimal point, an optional exponent, nothing around it. nullopt for anything else and for
// values that do not stay finite; values too small for a double read as zero.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t mantissa_begin = i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    ++i;
    ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  const char* first = s.data() + mantissa_begin;
  const char* last = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude of the first non-zero
    // digit of the mantissa.
    std::int64_t magnitude = 0;
    bool found = false;
    std::int64_t position = static_cast<std::int64_t>(int_digits);
    for (std::size_t k = mantissa_begin; k < mantissa_end; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        magnitude = position;
        found = true;
        break;
      }
      --position;
    }
    if (!found || magnitude + exponent <= 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != last || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

void apply_tasks_reply(AgentState& state, const Json& reply) {
  state.task_mode = json_string(reply, "mode", "optional");
  if (const Json* current = json_get(reply, "current")) state.current_task = *current;
}

bool task_needed(const AgentState& state) {
  return state.task_mode == "required" && state.current_task.is_null();
}

Json task_id_of(const Json& arg) {
  if (!arg.is_string()) return arg;
  if (auto number = parse_decimal(arg.get_ref<const std::string&>())) return *number;
  return nullptr;
}

bool checkin_due(const Json& reply) {
  return json_true(reply, "required") && !json_true(reply, "done");
}

void refresh_tasks() {
  try {
    bool tracking = false;
    if (pref_bool("autoStart", false)) {
      auto answer = api_get("/api/agent/tasks", tasks_reply_shape());
      auto state = ctx();
      if (answer) apply_tasks_reply(*state, *answer);
      tracking = !task_needed(*state);
    }
    {
      auto state = ctx();
      state->tracking = tracking;
      state->paused = false;
      state->auto_paused = false;
      state->state_changed_at = mono_now();
    }
    set_paused(!tracking);
    start_tracking();
    refresh_status();
  } catch (...) {
    // The state stays as far as it got; the page's start button still works.
    log_caught("tasks after sign-in");
  }
}

Json get_tasks() {
  try {
    if (!auth_token()) {
      return Json{{"current", nullptr}, {"mode", "optional"}, {"tasks", Json::array()}};
    }
    auto answer = api_get("/api/agent/tasks", tasks_reply_shape());
    auto state = ctx();
    if (!answer) {
      return Json{
          {"current", state->current_task}, {"mode", state->task_mode}, {"tasks", Json::array()}};
    }
    apply_tasks_reply(*state, *answer);
    return std::move(*answer);
  } catch (...) {
    log_caught("get_tasks");
    return Json{{"current", nullptr}, {"mode", "optional"}, {"tasks", Json::array()}};
  }
}

Json set_task(const Json& id) {
  try {
    if (!auth_token()) return Json{{"ok", false}};
    Json task = task_id_of(id);
    auto reply = post_json("/api/agent/task", Json{{"taskId", task}});
    if (!reply) return Json{{"ok", false}, {"error", "No connection"}};
    if (reply->status < 200 || reply->status > 299) {
      return Json{{"ok", false},
                  {"error", reply_error_text(reply->body, "message", "Could not set the task")}};
    }
    ctx()->current_task = task;
    refresh_status();
    return Json{{"ok", true}, {"current", std::move(task)}};
  } catch (...) {
    log_caught("set_task");
    return Json{{"ok", false}, {"error", "Could not set the task"}};
  }
}

Json stop_note(const std::string& note) {
  try {
    Json task = ctx()->current_task;
    // The answer does not matter: the note is a courtesy, the stop has already happened.
    (void)post_json("/api/agent/stop-note", Json{{"taskId", std::move(task)}, {"text", note}});
  } catch (...) {
    log_caught("stop_note");
  }
  return Json{{"ok", true}};
}

Json start() {
  try {
    auto checkin = api_get("/api/agent/checkin", checkin_reply_shape());
    if (checkin && checkin_due(*checkin)) {
      return Json{{"needCheckin", true}, {"url", web_url("#mycheckin")}};
    }
    if (task_needed(*ctx())) return Json{{"needTask", true}};
    resume_tracking();
    return true;
  } catch (...) {
    log_caught("start");
    return false;
  }
}

Json set_track_context(const std::string& context) {
  try {
    if (!auth_token()) return Json{{"ok", false}, {"error", "not signed in"}};
    auto reply = post_json("/api/my/track-context", Json{{"mode", context}});
    if (!reply) return Json{{"ok", false}, {"error", "Cannot reach the server."}};
    if (reply->status < 200 || reply->status > 299) {
      return Json{{"ok", false},
                  {"error", reply_error_text(reply->body, "error", "Could not switch")}};
    }
    static const JsonShape kMode = JsonShape::object({{"mode", JsonShape::scalar(64)}});
    const Json answer = parse_json_body(reply->body, kMode);
    {
      auto state = ctx();
      state->tracking = false;
      state->paused = true;
      state->auto_paused = false;
      state->state_changed_at = mono_now();
      state->worked_secs = 0;
      state->shots = 0;
    }
    if (auto config = api_get("/api/agent/config", config_reply_shape())) apply_config(*config);
    ctx()->breaks = nullptr;
    refresh_breaks();
    refresh_status();
    const Json* mode = json_get(answer, "mode");
    return Json{{"ok", true}, {"mode", mode != nullptr ? *mode : Json()}};
  } catch (...) {
    log_caught("set_track_context");
    return Json{{"ok", false}, {"error", "Could not switch"}};
  }
}

}  // namespace pm
