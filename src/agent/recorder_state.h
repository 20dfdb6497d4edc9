#pragma once
// The process-wide state of recording and the live view.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/app_context.h"
#include "base/json.h"

namespace pm {

struct RecorderState {
  std::string quality;
  std::string mode;
  std::string last_error;
  std::string live_quality{"720"};
  Json settings = Json{{"on", false}};
  Json viewers = Json::array();
  std::int64_t segment_started_at = 0;
  std::int64_t clip_ends_at = 0;
  std::int64_t next_clip_at = 0;
  std::int64_t clip_window_ends_at = 0;
  std::int64_t last_error_at = 0;
  std::int64_t live_ended_at = 0;
  bool rotate = false;
  bool live_enabled = false;
  bool watched = false;
  bool live_running = false;
  std::uint8_t rec_state = 0;  // 0 idle, 1 recording, 2 private, 3 stop requested
};

struct Recorder {
  std::mutex mutex;
  std::optional<RecorderState> state;  // absent until the first apply_recorder_settings
};

// Never destroyed: detached workers may still use it while the process exits.
inline Recorder& REC = *new Recorder();

// Locks REC and gives access to the optional record.
Locked<std::optional<RecorderState>> recorder_state();
void request_recorder_stop();
void stop_recorder();
// Stores the server's "recording" object.
void apply_recorder_settings(Json settings);
bool foreground_is_private();
void update_private_state(std::uint8_t seen_state);

}  // namespace pm
