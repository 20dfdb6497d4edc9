#pragma once
// Tracking control (start, pause, resume, the pause report) and the screenshot schedule.

#include <atomic>
#include <cstdint>

#include "agent/agent_state.h"

namespace pm {

// Stores `paused` as the value owed to the server and reports it on a thread of its own;
// returns at once. The tracking flags are the caller's to set. Any thread; no lock held.
void set_paused(bool paused);
// POST /api/my/track {"paused"} and its outcome: a failure leaves `pause_report_pending` set
// for the sync to retry. Blocks up to 30 s; worker threads only.
void send_pause_report(bool paused);
// Once per sign-in: starts the first tick, screenshot and sync and plans the next screenshot.
// Returns at once. Any thread; no lock held.
void start_tracking();
// The user's resume; ignored while signed out. Any thread; no lock held.
void resume_tracking();
// The user's pause. Any thread; no lock held.
void pause_tracking();
// Thread body of the tray's "resume".
void resume_in_background();
// Plans `next_shot_at`: `delay_s` when `fixed`, else the period with its random offset; never
// sooner than 5 s. Takes the state lock.
void schedule_next_shot(bool fixed, std::int64_t delay_s);
// Brings the next screenshot forward after a resume (a sixth of the period, 10 to 45 s).
// Does nothing before tracking has started. Takes the state lock.
void reschedule_shots();
// Thread body: takes the due screenshot and plans the next one (a failure retries after a
// quarter period, 20 to 60 s). Runs only while SHOT_JOB_RUNNING is set; clears it.
void screenshot_job();

}  // namespace pm
