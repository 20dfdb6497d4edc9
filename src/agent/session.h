#pragma once
// The saved sign-in: store, restore at start, logout.

#include "base/json.h"

namespace pm {

// Stores the session of a successful sign-in reply.
void store_session(const Json& reply);
// Body of the command "restore_session": false, {"name"} or {"name", "offline": true}.
Json restore_session();
// Signs out (command "logout"; also the sync on a 401).
void logout();
void forget_session();

}  // namespace pm
