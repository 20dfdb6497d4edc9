#pragma once
// A usable keyring for tests that run inside the desktop harness.

#include <cstdlib>

namespace pm::test {

// Makes sure gnome-keyring runs with an unlocked login keyring on the session bus when the
// harness provides a bus. A daemon that D-Bus started on demand has no login keyring and
// cannot be unlocked from outside, so it is replaced once per session; test processes run
// side by side, so this happens under a lock file, and a marker says it is done. Outside the
// harness: nothing.
inline void start_keyring_if_possible() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) return;
  [[maybe_unused]] const int rc = std::system(
      "command -v gnome-keyring-daemon >/dev/null || exit 0; "
      "cd \"$XDG_RUNTIME_DIR\" && flock -o pm-keyring.lock sh -c '"
      "test -e pm-keyring.ready || { printf pw | gnome-keyring-daemon --replace --unlock "
      "--components=secrets --daemonize && touch pm-keyring.ready; }' >/dev/null 2>&1");
}

}  // namespace pm::test
