#pragma once
// Whether the user's session is locked.

namespace pm::os {

// False while the session is locked; true when it is not, and also when nothing can be asked
// (no session bus, no screen saver, no login manager), so a missing service never pauses the
// timer. Any thread.
// Platform: Linux: locked while xscreensaver's status on the root window says LOCK (BLANK,
// the screen blanked without a lock, is not one), or while the first of GNOME's, MATE's,
// Cinnamon's, Xfce's and the freedesktop screen saver that answers on the session bus says
// it is active; when none of them answers, logind's LockedHint of our session on the system
// bus decides. The screen savers are asked GetActive once per owner of their name and
// followed through their ActiveChanged signal, and xscreensaver through the root window's
// property changes, so a call costs no round trip to them; logind is asked at most once a
// second. Blocks for at most about a second when a service hangs. The same on Wayland, where a
// wlroots locker (swaylock) answers none of them: unlocked.
bool session_unlocked();

}  // namespace pm::os
