/*
 * Reads and changes the process-wide recorder record under its lock. Server settings, stop
 * requests and the private-app probe each hold the lock only for a short block. Anything that
 * takes this lock again or another lock (a stop request, the foreground probe, the status refresh)
 * runs outside that block.
 */
#include "agent/recorder_state.h"

#include "agent/heartbeat.h"
#include "agent/policy.h"
#include "agent/status.h"

namespace pm {

Locked<std::optional<RecorderState>> recorder_state() {
  return Locked<std::optional<RecorderState>>(REC.mutex, REC.state);
}

// Only a running or hidden recording is asked to stop. Idle and stopping are left as they are, and
// a missing record changes nothing.
void request_recorder_stop() {
  auto rec = recorder_state();
  if (*rec &&
      ((*rec)->rec_state == RecState::recording || (*rec)->rec_state == RecState::private_app)) {
    (*rec)->rec_state = RecState::stopping;
  }
}

void stop_recorder() {
  request_recorder_stop();
  auto rec = recorder_state();
  if (*rec) (*rec)->live_running = false;
}

bool recorder_idle() {
  auto rec = recorder_state();
  // No record yet counts as idle.
  return !*rec || (*rec)->rec_state == RecState::idle;
}

void apply_recorder_settings(Json settings) {
  bool on = false;
  {
    auto rec = recorder_state();
    if (!*rec) rec->emplace();
    RecorderState& r = **rec;

    // A new mode or window length makes the planned clip meaningless.
    auto differs = [&](std::string_view key) {
      const Json* a = json_get(settings, key);
      const Json* b = json_get(r.settings, key);
      // A key present on one side only counts as a change; a key absent on both sides does not.
      if (a == nullptr || b == nullptr) return (a == nullptr) != (b == nullptr);
      return *a != *b;
    };
    const bool changed = differs("mode") || differs("clipEveryMin");

    // A non-object is replaced by {"on": false}, so a malformed value switches recording off.
    r.settings = settings.is_object() ? std::move(settings) : Json{{"on", false}};
    r.live_enabled = json_bool(r.settings, "live", false);
    if (const Json* q = json_get(r.settings, "liveQuality"); q != nullptr && q->is_string()) {
      r.live_quality = q->get<std::string>();
    }
    if (!r.live_enabled && r.live_running) {
      r.watched = false;
      r.live_running = false;
    }
    if (changed) {
      r.next_clip_at = MonoTime{};
      r.clip_window_ends_at = MonoTime{};
    }
    on = json_true(r.settings, "on");
  }
  // Runs outside the block because request_recorder_stop takes the same non-recursive lock.
  if (!on) request_recorder_stop();
}

bool foreground_is_private() {
  const ForegroundApp app = foreground_app();
  auto s = ctx();
  return is_restricted(*s, app) || is_personal(*s, app);
}

void update_private_state(RecState seen_state) {
  // Probed before the recorder lock is taken, since the probe takes the state lock.
  const bool is_private = foreground_is_private();
  bool changed = false;
  {
    auto rec = recorder_state();
    if (!*rec) return;
    RecorderState& r = **rec;
    // Only move from the state the caller saw: a stop requested or a capture that ended
    // during the probe must not be turned back into a running recording.
    if (r.rec_state == seen_state) {
      if (is_private && seen_state == RecState::recording) {
        r.rec_state = RecState::private_app;
        changed = true;
      } else if (!is_private && seen_state == RecState::private_app) {
        r.rec_state = RecState::recording;
        changed = true;
      }
    }
  }
  if (changed) refresh_status();
}

}  // namespace pm
