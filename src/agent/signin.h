#pragma once
// Sign-in by password or pairing code, and by device link in the browser.

#include "base/json.h"

namespace pm {

// Body of the command "login".
Json login(const Json& a);
// Body of the command "link_start"; `google` selects the Google road.
Json link_start(bool google);
// Forgets a pending browser sign-in (command "link_cancel").
void clear_link_secret();

}  // namespace pm
