#pragma once

namespace pm {

// One sync with the server (thread body).
void sync_with_server();
// Stores the server's reachability and reacts to a change.
void set_online(bool online);

}  // namespace pm
