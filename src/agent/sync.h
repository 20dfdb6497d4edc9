#pragma once
// The periodic sync with the server and the agent's view of the server's reachability.

namespace pm {

// One sync with the server (thread body): mirrors a dashboard pause, follows the day's
// tracked time and screenshots, re-sends an owed pause report, kicks the offline flush and
// saves the worked time once a minute. Does nothing while signed out or while another sync
// runs. Blocks up to 30 s; worker threads only.
void sync_with_server();
// Stores the server's reachability; on a change refreshes the status and, when it came back,
// starts the upload of waiting recordings. Any thread; no lock held.
void set_online(bool online);

}  // namespace pm
