#pragma once
// The agent's one mutable record: who is signed in to which server, the company policy, the
// tracking flags, today's counters, the times that drive the schedules and the texts that the
// status shows. It lives in the application context behind one lock (`ctx()`).

#include <cstdint>
#include <optional>
#include <string>

#include "agent/agent_config.h"
#include "base/clock.h"
#include "base/json.h"

namespace pm {

// The server the agent talks to until the address is resolved at start-up.
inline constexpr std::string_view kHostedServer = "https://app.pellomatic.com";

// The last foreground probe, reused for a short while.
struct ForegroundCache {
  MonoTime at;  // when the probe began
  std::string app;
  std::string title;
  std::string address;  // raw address-bar text
};

// Instants are of two kinds: MonoTime for the ones that drive intervals and deadlines (never
// sent or stored; MonoTime{} means never or none), Unix milliseconds (std::int64_t, 0 for
// never) for the ones the server is told.
struct AgentState {
  std::string server{kHostedServer};
  std::string user_name;
  std::string company;
  std::string avatar;
  std::string color;
  std::string last_shot{"\u2014"};
  std::string last_skip;
  std::string detected_app{"\u2014"};
  std::string detected_site;
  std::string task_mode{"optional"};
  std::string change_source;
  std::string ai_tool;
  std::optional<std::string> token;
  std::optional<std::string> link_secret;
  std::optional<ForegroundCache> fg_cache;
  Json breaks;         // null
  AgentConfig config;  // the start policy until the server answers
  Json current_task;   // null
  Json update;         // null
  MonoTime state_changed_at;
  std::int64_t worked_secs = 0;
  std::int64_t shots = 0;
  std::int64_t skips = 0;
  std::int64_t ai_question_at = 0;  // Unix ms
  std::int64_t ai_wait_from = 0;    // Unix ms, sent to the server with the trim
  MonoTime last_shot_at;
  MonoTime next_shot_at;
  std::int64_t shot_jitter = 0;  // seconds
  MonoTime last_tick_at;
  MonoTime last_sync_at;
  std::optional<std::string> last_mode;
  MonoTime link_expires_at;
  MonoTime last_worked_saved_at;
  bool tracking = false;
  bool paused = false;
  bool auto_paused = false;
  bool locked = false;
  bool maint = false;
  bool pause_report_pending = false;
  bool report_paused = true;
  bool ai_wait_app = false;
  bool ai_waiting = false;
  bool session_started = false;
  bool timer_started = false;
  std::optional<bool> detect_ok;
  std::optional<bool> online;
};

// A fresh state holding the start policy.
AgentState initial_agent_state();

// True while the timer runs: signed in and tracking, with no pause, auto-pause or lock. The
// one reading of that rule: the status, the tray, the notices, the sampling, the screenshots
// and the recorder all ask here.
bool is_running(const AgentState& state);

}  // namespace pm
