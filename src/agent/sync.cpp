#include "agent/sync.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/activity.h"
#include "agent/api.h"
#include "agent/app_context.h"
#include "agent/media.h"
#include "agent/offline_queue.h"
#include "agent/reply_shapes.h"
#include "agent/session.h"
#include "agent/status.h"
#include "agent/tracking.h"
#include "base/single_run.h"
#include "base/threads.h"
#include "base/time_text.h"

namespace pm {

namespace {

using namespace std::chrono_literals;

constexpr auto kLocalChangeWins = 5'000ms;
constexpr auto kWorkedSavePeriod = 60'000ms;

// The sync's answer after the request: mirror, restart and bookkeeping (steps under the
// state lock and after it).
void apply_sync_reply(const Json& reply) {
  bool restart = false;
  {
    auto s = ctx();
    // A local change wins for 5 s, so a dashboard value that predates it is not mirrored.
    if (mono_now() - s->state_changed_at > kLocalChangeWins) {
      const bool p = json_true(reply, "paused");
      const bool held = s->paused || s->auto_paused || s->locked;
      if (held && !p) {
        s->tracking = true;
        s->paused = false;
        s->auto_paused = false;
        s->change_source = "dashboard";
        restart = true;
      } else if (!held && p == s->tracking) {
        s->paused = p;
        s->tracking = !p;
        s->change_source = "dashboard";
        if (!p) {
          s->auto_paused = false;
          restart = true;
        }
      }
    }
    if (auto tracked = json_number(reply, "tracked");
        tracked && std::fabs(*tracked - static_cast<double>(s->worked_secs)) > 2) {
      s->worked_secs = std::max<std::int64_t>(round_i64(*tracked), 0);
    }
    if (const Json* shots = json_get(reply, "shots");
        shots != nullptr && shots->is_number_integer()) {
      if (auto n = json_int(reply, "shots")) s->shots = *n;
    }
  }
  if (restart) {
    start_tracking();
    reschedule_shots();
  }

  bool save = false;
  Json last_worked;
  {
    auto s = ctx();
    const MonoTime now = mono_now();
    if (s->last_worked_saved_at == MonoTime{} ||
        now - s->last_worked_saved_at > kWorkedSavePeriod) {
      s->last_worked_saved_at = now;
      last_worked = Json{{"d", local_date_text(now_ms())}, {"w", s->worked_secs}};
      save = true;
    }
  }
  if (save) {
    (*prefs())["lastWorked"] = std::move(last_worked);
    save_prefs();
  }
  refresh_status();
}

}  // namespace

void set_online(bool online) {
  {
    auto s = ctx();
    if (s->online == online) return;
    s->online = online;
  }
  if (online && media().upload_recordings_soon) start_detached(media().upload_recordings_soon);
  refresh_status();
}

void sync_with_server() {
  const auto token = auth_token();
  if (!token) return;
  const SingleRun run(SYNC_RUNNING);
  if (!run.held()) return;

  const auto reply =
      api_request("GET", server_base() + "/api/agent/sync", token, std::nullopt, std::nullopt, 30);
  if (!reply) {
    set_online(false);
    return;
  }
  if (reply->status == 503) {
    ctx()->maint = true;
    refresh_status();
    return;
  }
  if (reply->status == 401) {
    set_online(true);
    // Queued work still needs the sign-in; sign out once it is delivered.
    if (queued_count() == 0) logout();
    return;
  }
  ctx()->maint = false;
  const Json body = parse_json_body(reply->body, sync_reply_shape());
  if (!body.is_object() || body.contains("error")) return;
  set_online(true);

  bool owed = false;
  bool owed_value = true;
  {
    auto s = ctx();
    if (s->pause_report_pending) {
      owed = true;
      owed_value = s->report_paused;
      s->state_changed_at = mono_now();
    }
  }
  if (owed) {
    set_paused(owed_value);
    return;
  }
  if (queued_count() > 0) {
    kick_flush();
    refresh_status();
    return;
  }
  apply_sync_reply(body);
}

}  // namespace pm
