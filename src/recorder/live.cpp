#include "recorder/live.h"

#include <atomic>
#include <string>

#include "agent/activity.h"
#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/status.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/threads.h"
#include "net/http.h"

namespace pm {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWatchPeriod{3'000};
constexpr milliseconds kFramePeriod{500};
constexpr milliseconds kCaptureRest{60'000};
constexpr int kLiveQuality = 70;
constexpr long kGetTimeoutS = 30;
constexpr long kFrameTimeoutS = 15;

// Which frame thread is the current one. `live_running` alone cannot tell: a thread still
// uploading when the flag was cleared and set again for its successor would see it set and go
// on, and two threads would send frames. Changed under the REC lock.
std::uint64_t FRAME_GENERATION = 0;

// Stops the frames and forgets the watching; true when someone was watching.
bool clear_watching() {
  auto rec = recorder_state();
  if (!rec->has_value()) return false;
  const bool was = (*rec)->watched;
  (*rec)->watched = false;
  (*rec)->live_running = false;
  return was;
}

// The word that tells the server what the agent shows instead of a picture; "live" when the
// picture may be shown.
std::string state_word() {
  // Locked a moment ago: the state learns of it within a few seconds, the viewers now.
  const bool unlocked = screen_unlocked();
  {
    auto s = ctx();
    if (s->locked || !unlocked) return "locked";
    if (break_active(*s)) return "break";
    if (!is_running(*s)) return "paused";
  }
  if (foreground_is_private()) return "private";
  MonoTime ended_at;
  {
    auto rec = recorder_state();
    if (rec->has_value()) ended_at = (*rec)->live_ended_at;
  }
  if (ended_at > MonoTime{} && mono_now() - ended_at < kCaptureRest) {
    return "paused";
  }
  return "live";
}

// The frame sender of one watching; `generation` tells it whether it is still the current one.
void frame_loop(std::uint64_t generation) {
  // A watching may end after hours: what the frames kept for the next one is given back then.
  struct Release {
    ~Release() {
      try {
        release_screenshot_memory();
      } catch (...) {
        log_caught("live frames");
      }
    }
  } release;
  for (;;) {
    std::string quality;
    {
      auto rec = recorder_state();
      if (!rec->has_value()) return;
      if (generation != FRAME_GENERATION) return;  // a successor runs
      if (!(*rec)->live_running || !(*rec)->watched) {
        (*rec)->live_running = false;
        return;
      }
      quality = (*rec)->live_quality;
    }
    const MonoTime started = mono_now();
    // No frame of a locked screen: the watcher tells the viewers "locked" at its next pass and
    // ends this thread; an unlock before that lets the frames go on.
    if (!screen_unlocked()) {
      sleep_until(started + kFramePeriod);
      continue;
    }
    try {
      const bool large = quality == "720";
      // The main monitor shrunk and encoded in one pass (the picture of grab_primary_scaled).
      const auto monitors = screenshot_monitors(true);
      const auto jpeg = monitors.empty() ? std::nullopt
                                         : capture_jpeg(monitors.front(), large ? 1280 : 854,
                                                        large ? 720 : 480, kLiveQuality);
      if (!jpeg) {
        // The monitor cannot be captured: stop, and let the watcher report "paused" for a
        // while instead of retrying every 3 s.
        auto rec = recorder_state();
        if (rec->has_value() && generation == FRAME_GENERATION) {
          (*rec)->live_running = false;
          (*rec)->live_ended_at = mono_now();
        }
      } else {
        const auto reply =
            api_request("POST", server_base() + "/api/agent/live/frame?state=live", auth_token(),
                        std::string("image/jpeg"), *jpeg, kFrameTimeoutS);
        bool stop = reply && reply->status == 409;
        if (is_2xx(reply)) {
          const Json answer = parse_json_body(reply->body);
          const Json* watch = json_get(answer, "watch");
          stop = watch != nullptr && watch->is_boolean() && !watch->get<bool>();
        }
        if (stop) {
          {
            auto rec = recorder_state();
            if (rec->has_value() && generation == FRAME_GENERATION) {
              (*rec)->watched = false;
              (*rec)->live_running = false;
            }
          }
          refresh_status();
        }
      }
    } catch (...) {
      // A failed frame is skipped; the next cycle tries again.
      log_caught("live frame");
    }
    // At most two frames a second, on the monotonic clock: a change of the system time can
    // neither stretch the pause (and hold a stop) nor skip it.
    sleep_until(started + kFramePeriod);
  }
}

void watch_pass() {
  bool enabled = false;
  std::optional<std::string> token;
  {
    // The REC lock first, then the state lock: the one place where both are held.
    auto rec = recorder_state();
    enabled = rec->has_value() && (*rec)->live_enabled;
    token = ctx()->token;
  }
  const std::string base = server_base();
  if (!enabled || !token) {
    if (clear_watching()) refresh_status();
    return;
  }

  const auto reply =
      api_request("GET", base + "/api/agent/live", token, std::nullopt, std::nullopt, kGetTimeoutS);
  if (!is_2xx(reply)) return;  // the last known state holds
  const Json answer = parse_json_body(reply->body);
  const bool watch = json_bool(answer, "watch", false);
  bool was = false;
  {
    auto rec = recorder_state();
    if (!rec->has_value()) return;
    was = (*rec)->watched;
    (*rec)->watched = watch;
    const Json* viewers = json_get(answer, "viewers");
    (*rec)->viewers = viewers != nullptr ? *viewers : Json::array();
    if (const Json* quality = json_get(answer, "quality"); quality && quality->is_string()) {
      (*rec)->live_quality = quality->get<std::string>();
    }
    if (!watch) (*rec)->live_running = false;
  }
  if (!watch) {
    if (was) refresh_status();
    return;
  }

  const std::string word = state_word();
  if (word != "live") {
    {
      auto rec = recorder_state();
      if (rec->has_value()) (*rec)->live_running = false;
    }
    (void)api_request("POST", base + "/api/agent/live/frame?state=" + word, token, std::nullopt,
                      std::string(), kFrameTimeoutS);
  } else {
    std::optional<std::uint64_t> generation;
    {
      auto rec = recorder_state();
      if (rec->has_value() && !(*rec)->live_running) {
        (*rec)->live_running = true;
        generation = ++FRAME_GENERATION;
      }
    }
    // Counted with the agent's jobs: a frame thread ends within a frame period of its flag
    // being cleared, and tests wait for it to be gone before they end.
    if (generation) start_job([g = *generation] { frame_loop(g); });
  }
  if (!was) refresh_status();
}

}  // namespace

std::optional<RgbaImage> grab_primary_scaled(std::uint32_t width, std::uint32_t height) {
  const auto monitors = screenshot_monitors(true);
  if (monitors.empty()) return std::nullopt;
  return capture_scaled(monitors.front(), width, height);
}

void live_watch_pass() {
  try {
    watch_pass();
  } catch (...) {
    // One failed pass changes nothing; the next one asks again.
    log_caught("live watcher");
  }
}

void live_watch_loop() {
  for (;;) {
    sleep_for(kWatchPeriod);
    live_watch_pass();
  }
}

void live_frame_loop() {
  name_this_thread("pm-live-frames");
  std::uint64_t generation = 0;
  {
    auto rec = recorder_state();
    generation = FRAME_GENERATION;
  }
  frame_loop(generation);
}

}  // namespace pm
