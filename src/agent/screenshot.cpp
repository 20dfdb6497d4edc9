#include "agent/screenshot.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/activity.h"
#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/heartbeat.h"
#include "agent/media.h"
#include "agent/offline_queue.h"
#include "agent/policy.h"
#include "agent/shell.h"
#include "agent/status.h"
#include "agent/sync.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/time_text.h"
#include "net/multipart.h"

namespace pm {

namespace {

// True when the state allows a screenshot now.
bool allowed() {
  auto s = ctx();
  if (!is_running(*s)) return false;
  // The break record itself says whether screenshots go on during the break; only the JSON
  // value true allows them.
  return !break_active(*s) || json_true(s->breaks, "screenshotsDuringBreak");
}

// True when a restricted app is in front (counted as a skip).
bool skip_restricted() {
  const ForegroundApp fg = foreground_app();
  {
    auto s = ctx();
    if (!is_restricted(*s, fg)) return false;
    s->skips += 1;
    s->last_skip = !fg.app.empty() ? fg.app : !fg.title.empty() ? fg.title : "restricted app";
  }
  refresh_status();
  return true;
}

bool too_recent() {
  auto s = ctx();
  if (s->last_shot_at <= MonoTime{}) return false;
  // Half a period.
  const std::chrono::milliseconds gap(s->config.shot_period_s() * 500);
  return mono_now() - s->last_shot_at < gap;
}

bool is_online() {
  return ctx()->online.value_or(true);
}

// Uploads one picture or queues it; by the server's answer.
void deliver(const std::string& jpeg, std::int64_t act, std::int64_t at) {
  if (!is_online() || !list_offline_shots().empty()) {
    // Queued screenshots go first, so they reach the server in the order they were taken.
    queue_offline_shot(jpeg, act, at);
    return;
  }
  const auto result = upload_shot(server_base() + "/api/agent/screenshot", auth_token(), jpeg,
                                  "shot.jpg", "image/jpeg", {{"act", std::to_string(act)}});
  if (!result) {
    queue_offline_shot(jpeg, act, at);
    set_online(false);
    return;
  }
  if (delivery_of(*result) == Delivery::retry_later) {
    queue_offline_shot(jpeg, act, at);
  } else {
    set_online(true);  // taken, or refused for good (the picture is dropped)
  }
}

}  // namespace

bool take_screenshot() {
  // A screen locked a moment ago is refused as the state will refuse it once the monitor has
  // seen the lock: a picture now would show the lock screen, or black.
  if (!allowed() || !screen_unlocked()) return false;
  if (skip_restricted()) return false;
  if (too_recent()) return true;

  const auto& capture = media().screenshot_jpegs;
  const std::vector<std::string> jpegs =
      capture ? capture(pref_bool("primaryOnly", true)) : std::vector<std::string>();
  if (jpegs.empty()) return false;

  const double idle = static_cast<double>(idle_seconds());
  const std::int64_t act = std::clamp<std::int64_t>(round_i64(100.0 - 3.0 * idle), 0, 100);
  const std::int64_t at = now_ms();
  const MonoTime taken = mono_now();
  for (const std::string& jpeg : jpegs)
    deliver(jpeg, act, at);

  if (!is_online() || !list_offline_shots().empty()) kick_flush();
  // "Last screenshot" tells when the batch ended: its uploads can take minutes after the capture.
  const std::string ended = local_clock_text(now_ms());
  {
    auto s = ctx();
    s->last_shot_at = taken;
    s->shots += static_cast<std::int64_t>(jpegs.size());
    s->last_shot = ended;
  }
  if (pref_bool("shotNotif", false)) notify("Pellomatic", "Screenshot captured");
  refresh_status();
  return true;
}

void screenshot_once() {
  try {
    (void)take_screenshot();
  } catch (...) {
    // A failed shot is simply not taken; the schedule goes on.
    log_caught("screenshot");
  }
}

}  // namespace pm
