// The recording scheduler: every 3 s it decides whether the screen is recorded now, and in
// clip mode when the next clip runs.

#include "recorder/scheduler.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/status.h"
#include "base/clock.h"
#include "base/fatal.h"
#include "base/log.h"
#include "recorder/recordings.h"

namespace pm {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPass{3'000};
constexpr milliseconds kErrorQuiet{60'000};
constexpr milliseconds kWindowGap{60'000};
constexpr milliseconds kPrivateRetry{20'000};
constexpr std::int64_t kMinSpanMs = 1'000;

// A product in ms, truncated and saturated at the signed 64-bit range; NaN gives 0.
std::int64_t to_ms(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kMax = 9'223'372'036'854'775'807.0;  // rounds to 2^63
  if (value >= kMax) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kMax) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::string mode_of(const Json& settings) {
  return json_string(settings, "mode", "continuous");
}

std::string quality_of(const Json& settings) {
  return json_string(settings, "quality", "480");
}

double random_unit() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Signed in, tracking and not paused, locked or on a break. A lock that the monitor has not
// yet taken into the state counts too: no recording starts on a locked screen, and one that
// runs stops at this pass.
bool at_work() {
  {
    auto s = ctx();
    if (!is_running(*s) || break_active(*s)) return false;
  }
  return screen_unlocked();
}

RecState current_rec_state() {
  auto rec = recorder_state();
  return *rec ? (*rec)->rec_state : RecState::idle;
}

void continuous_pass(MonoTime now, RecState state) {
  if (state == RecState::idle) {
    // A private app in front: the recording starts on a later pass, once it is gone.
    if (!foreground_is_private()) start_recording();
    return;
  }
  bool quality_changed = false;
  std::int64_t segment = 0;
  {
    auto rec = recorder_state();
    if (!*rec) return;
    quality_changed = quality_of((*rec)->settings) != (*rec)->quality;
    segment = segment_ms((*rec)->settings);
  }
  if (quality_changed) {
    // A later pass starts the new quality once the capture has ended.
    request_recorder_stop();
    return;
  }
  update_private_state(state);
  auto rec = recorder_state();
  if (*rec && now - (*rec)->segment_started_at >= milliseconds(segment)) (*rec)->rotate = true;
}

void clip_pass(MonoTime now, RecState state) {
  MonoTime next_clip_at;
  MonoTime clip_ends_at;
  {
    auto rec = recorder_state();
    if (!*rec) return;
    RecorderState& r = **rec;
    if (now >= r.clip_window_ends_at) {
      const MonoTime base =
          (r.clip_window_ends_at > MonoTime{} && now - r.clip_window_ends_at < kWindowGap)
              ? r.clip_window_ends_at
              : now;
      const std::int64_t every = clip_every_ms(r.settings);
      const std::int64_t len = clip_len_ms(r.settings);
      const std::int64_t span = std::max(add_sat(every, -len), kMinSpanMs);
      r.next_clip_at =
          mono_add(base, milliseconds(to_ms(random_unit() * static_cast<double>(span))));
      r.clip_window_ends_at = mono_add(base, milliseconds(every));
    }
    next_clip_at = r.next_clip_at;
    clip_ends_at = r.clip_ends_at;
  }

  if (state == RecState::recording || state == RecState::private_app) {
    if (now >= clip_ends_at) {
      request_recorder_stop();
    } else {
      update_private_state(state);
    }
    return;
  }
  if (next_clip_at <= MonoTime{} || now < next_clip_at) return;
  if (foreground_is_private()) {
    auto rec = recorder_state();
    if (*rec) (*rec)->next_clip_at = now + kPrivateRetry;
    return;
  }
  {
    auto rec = recorder_state();
    if (!*rec) return;
    (*rec)->next_clip_at = MonoTime{};
    (*rec)->clip_ends_at = mono_add(now, milliseconds(clip_len_ms((*rec)->settings)));
  }
  start_recording();
}

}  // namespace

std::uint32_t recording_fps(const Json& settings) {
  const Json* fps = json_get(settings, "fps");
  if (fps == nullptr || !fps->is_number_integer()) return 3;
  if (fps->is_number_unsigned()) {
    const auto v = fps->get<std::uint64_t>();
    return v == 0 ? 3 : static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 1000));
  }
  const auto v = fps->get<std::int64_t>();
  return v <= 0 ? 3 : static_cast<std::uint32_t>(std::min<std::int64_t>(v, 1000));
}

std::int64_t segment_ms(const Json& settings) {
  const auto v = json_number(settings, "segmentMin");
  return v ? to_ms(*v * 60'000.0) : 300'000;
}

std::int64_t clip_every_ms(const Json& settings) {
  const auto v = json_number(settings, "clipEveryMin");
  return v ? to_ms(std::max(*v, 5.0) * 60'000.0) : 900'000;
}

std::int64_t clip_len_ms(const Json& settings) {
  const auto v = json_number(settings, "clipLenSec");
  return v ? to_ms(std::max(*v, 30.0) * 1'000.0) : 60'000;
}

void start_recording() {
  std::string quality;
  std::string mode;
  std::uint32_t fps = 3;
  {
    auto rec = recorder_state();
    if (!*rec) return;
    RecorderState& r = **rec;
    r.quality = quality_of(r.settings);
    r.mode = mode_of(r.settings);
    r.rec_state = RecState::recording;
    r.segment_started_at = mono_now();
    r.rotate = false;
    fps = recording_fps(r.settings);
    quality = r.quality;
    mode = r.mode;
  }
  refresh_status();
  try {
    std::thread(run_capture, std::move(quality), std::move(mode), fps).detach();
  } catch (...) {
    fatal("thread");
  }
}

void recording_scheduler_pass() {
  bool on = false;
  bool recent_error = false;
  std::string mode;
  {
    auto rec = recorder_state();
    if (!*rec) return;
    const RecorderState& r = **rec;
    on = json_true(r.settings, "on");
    recent_error = !r.last_error.empty() && mono_now() - r.last_error_at < kErrorQuiet;
    mode = mode_of(r.settings);
  }
  // After an error the recorder is left alone for a minute, running or not.
  if (recent_error) return;
  if (!on || !at_work()) {
    request_recorder_stop();
    return;
  }
  const MonoTime now = mono_now();
  const RecState state = current_rec_state();
  if (state == RecState::stopping) return;  // the capture is still finishing its file
  if (mode == "clips") {
    clip_pass(now, state);
  } else {
    continuous_pass(now, state);
  }
}

void recording_scheduler_loop() {
  for (;;) {
    sleep_for(kPass);
    try {
      recording_scheduler_pass();
    } catch (...) {
      // The next pass starts from the state again.
      log_caught("recording scheduler");
    }
  }
}

}  // namespace pm
