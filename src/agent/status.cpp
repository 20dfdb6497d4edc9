#include "agent/status.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/media.h"
#include "agent/offline_queue.h"
#include "agent/policy.h"
#include "agent/recorder_state.h"
#include "agent/shell.h"
#include "os/probes.h"

namespace pm {

namespace {

using namespace std::chrono_literals;

constexpr auto kRecErrorShown = 600'000ms;

struct Notice {
  std::string title;
  std::string body;
};

// "HHh MMm" with at least two hour digits; `pad_hours` false drops the leading zero below 10.
std::string worked_text(std::int64_t secs, bool pad_hours) {
  if (secs < 0) secs = 0;
  const std::int64_t hours = secs / 3600;
  const std::int64_t minutes = (secs / 60) % 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, pad_hours ? "%02lldh %02lldm" : "%lldh %02lldm",
                static_cast<long long>(hours), static_cast<long long>(minutes));
  return buf;
}

Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json();
}

std::int64_t shot_mins(const AgentState& s) {
  const std::int64_t secs = s.config.shot_period_s();
  return std::max<std::int64_t>(1, round_i64(static_cast<double>(secs) / 60.0));
}

// The notice for a change of mode into `now_mode`; updates `timer_started` as it goes.
Notice compose_notice(AgentState& s, const std::string& now_mode,
                      const std::optional<std::string>& previous) {
  if (now_mode == "off") {
    s.timer_started = false;
    if (!s.token) return {"Timer stopped", "You are signed out \u2014 nothing is being tracked."};
    return {"Timer stopped", "Good work today. " + worked_text(s.worked_secs, false) + " tracked."};
  }
  if (now_mode == "paused") {
    std::string prefix;
    if (s.locked) {
      prefix = "Your PC is locked. ";
    } else if (s.auto_paused) {
      prefix = "No activity for " + shortest_number(s.config.auto_pause) + " minutes. ";
    } else if (s.change_source == "dashboard") {
      prefix = "Paused from the Pellomatic dashboard. ";
    }
    return {"Timer paused", prefix + "Nothing is being recorded. Open Pellomatic to resume."};
  }
  const bool fresh = !s.timer_started || (previous && *previous == "off");
  s.timer_started = true;
  if (fresh) {
    const std::string company = s.company.empty() ? "your company" : s.company;
    return {"Timer started", "Tracking for " + company + ". Screenshots every " +
                                 std::to_string(shot_mins(s)) + " min."};
  }
  return {"Timer resumed",
          "Welcome back. Today so far: " + worked_text(s.worked_secs, false) + "."};
}

Json rec_payload(std::size_t recordings_waiting, MonoTime now) {
  auto rec = recorder_state();
  if (!*rec) return Json();
  const RecorderState& r = **rec;
  const Json* mode_v = json_get(r.settings, "mode");
  const Json* quality_v = json_get(r.settings, "quality");
  const bool error_fresh = !r.last_error.empty() && now - r.last_error_at < kRecErrorShown;
  return Json{
      {"on", json_true(r.settings, "on")},
      {"recording", r.rec_state == RecState::recording},
      {"paused", r.rec_state == RecState::private_app},
      {"queued", recordings_waiting},
      {"mode", mode_v != nullptr ? *mode_v : Json()},
      {"quality", quality_v != nullptr ? *quality_v : Json()},
      {"error", error_fresh ? r.last_error : std::string()},
      {"live", r.watched && r.live_running},
      {"viewers", r.viewers},
  };
}

Json build_payload(const AgentState& s, Json rec, std::size_t queued, bool primary_only,
                   bool window_needs_extension, MonoTime now) {
  const bool running = is_running(s);
  Json next_shot_in;
  if (s.next_shot_at > MonoTime{}) {
    // Whole seconds, truncated toward zero.
    next_shot_in = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(s.next_shot_at - now).count());
  }
  Json detect_ok;
  if (s.detect_ok) detect_ok = *s.detect_ok;
  return Json{
      {"rec", std::move(rec)},
      {"avatar", s.avatar},
      {"color", s.color},
      {"maint", s.maint},
      {"update", s.update},
      {"online", s.online.value_or(true)},
      {"queued", queued},
      {"ready", !s.timer_started && !s.tracking},
      {"running", running},
      {"paused", s.paused || !s.tracking || s.auto_paused},
      {"autoPaused", s.auto_paused},
      {"aiWaiting", s.ai_waiting},
      {"aiWaitMin", finite_or_null(ai_wait_settings(s).minutes)},
      {"name", s.user_name},
      {"company", s.company},
      {"shots", s.shots},
      {"lastShot", s.last_shot},
      {"worked", worked_text(s.worked_secs, true)},
      {"monitors", primary_only ? "main" : "all"},
      {"skips", s.skips},
      {"lastSkip", s.last_skip},
      {"detectOk", detect_ok},
      {"detected", s.detected_app},
      {"site", s.detected_site},
      {"appTracking", s.config.app_tracking},
      {"autoPauseMin", finite_or_null(s.config.auto_pause)},
      {"breaks", s.breaks},
      {"shotMins", shot_mins(s)},
      {"nextShotIn", next_shot_in},
      {"windowNeedsExtension", window_needs_extension},
  };
}

}  // namespace

std::string mode(const AgentState& state) {
  if (!state.token) return "off";
  if (is_running(state)) return "running";
  if (state.tracking || state.paused || state.auto_paused || state.locked) return "paused";
  return "off";
}

bool break_active(const AgentState& state) {
  const Json* active = json_get(state.breaks, "active");
  return active != nullptr && !active->is_null() && *active != false;
}

void refresh_status() {
  std::string tray;
  {
    auto s = ctx();
    tray = status_name(*s);
  }
  set_tray_status(tray);

  std::optional<Notice> notice;
  {
    auto s = ctx();
    const std::string now_mode = mode(*s);
    if (!s->last_mode) {
      s->last_mode = now_mode;
      if (now_mode == "running") notice = compose_notice(*s, now_mode, std::nullopt);
    } else if (*s->last_mode != now_mode) {
      std::optional<std::string> previous = std::exchange(s->last_mode, now_mode);
      notice = compose_notice(*s, now_mode, previous);
    }
    if (notice) s->change_source.clear();
  }
  if (notice && pref_bool("timerNotif", true)) notify(notice->title, notice->body);

  // The page's status is made only for a page on the screen: the desktop asks again when the
  // window shows.
  if (Desktop* desktop = APP.get(); desktop != nullptr && !desktop->page_shown()) return;

  const std::size_t queued = queued_count();
  const auto& waiting = media().recordings_waiting;
  const std::size_t recordings_waiting = waiting ? waiting() : 0;
  const MonoTime now = mono_now();
  Json rec = rec_payload(recordings_waiting, now);
  const bool primary_only = pref_bool("primaryOnly", true);
  const auto& needs_extension = os::probes().window_needs_extension;
  const bool window_needs_extension = needs_extension && needs_extension();

  Json payload;
  {
    auto s = ctx();
    payload = build_payload(*s, std::move(rec), queued, primary_only, window_needs_extension, now);
  }
  emit_event("status", payload);
}

void emit_event(const std::string& name, const Json& payload) {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  desktop->emit(name, dump_json(payload));
}

}  // namespace pm
