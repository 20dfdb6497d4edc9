#pragma once
// Tracking control (start, pause, resume, the pause report) and the screenshot schedule.

#include <atomic>
#include <cstdint>

namespace pm {

void set_paused(bool paused);
void send_pause_report(bool paused);
void start_tracking();
void resume_tracking();
void pause_tracking();
void resume_in_background();
void schedule_next_shot(bool fixed, std::int64_t delay_s);
void reschedule_shots();
void screenshot_job();

}  // namespace pm
