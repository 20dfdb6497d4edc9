#pragma once
// The process-wide state of recording and the live view.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/app_context.h"
#include "base/clock.h"
#include "base/json.h"

namespace pm {

// Where the recorder is. A stop request is answered by the capture thread, which alone sets
// the state back to idle once its file is finished, so at most one capture runs at a time.
enum class RecState : std::uint8_t {
  idle,         // no capture thread
  recording,    // the capture thread records frames
  private_app,  // recording, frames left out while a private app is in front
  stopping,     // a stop was requested; the capture thread is finishing its file
};

struct RecorderState {
  std::string quality;
  std::string mode;
  std::string last_error;
  std::string live_quality{"720"};
  Json settings = Json{{"on", false}};
  Json viewers = Json::array();
  MonoTime segment_started_at;
  MonoTime clip_ends_at;
  MonoTime next_clip_at;
  MonoTime clip_window_ends_at;
  MonoTime last_error_at;
  MonoTime live_ended_at;
  bool rotate = false;
  bool live_enabled = false;
  bool watched = false;
  bool live_running = false;
  RecState rec_state = RecState::idle;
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
// True when no capture runs (its file, if any, is finished). Takes the lock.
bool recorder_idle();
// Stores the server's "recording" object.
void apply_recorder_settings(Json settings);
bool foreground_is_private();
// Moves a running recording between recording and hidden as the app in front is private or
// not, only from `seen_state`, the state the caller read before the foreground probe.
void update_private_state(RecState seen_state);

}  // namespace pm
