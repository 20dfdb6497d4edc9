#pragma once
// Whether xscreensaver holds the screen locked. Linux only: used by the lock probe.

namespace pm::os {

// True while xscreensaver's status on the root window says LOCK and its daemon still runs.
// BLANK (the screen blanked, given back at the first key or movement without a password) is
// not a lock. False when there is no X server or no xscreensaver. Costs no request to the X
// server unless the status changed since the last call: the root window's property changes
// and the daemon window's end arrive as events on the agent's own connection, which each call
// drains. Any thread.
bool xscreensaver_locked();

}  // namespace pm::os
