#pragma once
// Whether the user's session is locked.

namespace pm::os {

// False while the session is locked; true when it is not, and also when nothing can be asked
// (no session bus, no screen saver, no login manager), so a missing service never pauses the
// timer. Blocks for at most about a second when services hang; any thread.
// Platform: Linux: asks, in order, org.gnome.ScreenSaver GetActive and
// org.freedesktop.ScreenSaver GetActive on the session bus, then logind's LockedHint of our
// session on the system bus; the first that answers decides. The same on Wayland, where a
// wlroots locker (swaylock) answers none of them: unlocked.
bool session_unlocked();

}  // namespace pm::os
