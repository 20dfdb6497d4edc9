#pragma once
// The recording scheduler (every 3 s) and the recording upload (every 60 s).

namespace pm {

void recording_scheduler_loop();
void upload_loop();
void upload_recordings();
// Started when the agent comes online: waits 3 s, then one upload run.
void upload_recordings_soon();

}  // namespace pm
