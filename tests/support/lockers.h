#pragma once
// Screen lockers for the lock tests, each in a place of the test's own so that no other test
// sees a locked screen: the D-Bus lockers played by their exact interfaces on a private bus,
// and xscreensaver itself on a private X server.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

typedef struct _GMainLoop GMainLoop;

namespace pm::test {

// A session bus of the test's own: a dbus-daemon that starts no service (it knows none), so
// nothing installed on the machine comes up on it. Ended with the guard.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  // "unix:path=..."; empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A screen locker's D-Bus face on the bus at `address`: owns `name`, serves GetActive on the
// interface of the same name at `path`, and emits ActiveChanged(b) there when its state
// changes. One that `answers` false wears the name without that face (as an inhibitor-only
// service does) and refuses GetActive.
class FakeLocker {
 public:
  FakeLocker(const std::string& address, std::string name, std::string path, bool active = false,
             bool answers = true);
  ~FakeLocker();  // leaves the bus, giving up the name
  FakeLocker(const FakeLocker&) = delete;
  FakeLocker& operator=(const FakeLocker&) = delete;

  bool owned() const { return owned_; }
  // Locks (true) or unlocks, announcing it with ActiveChanged as the lockers do.
  void set_active(bool active);
  // The GetActive calls answered or refused so far.
  int calls() const { return calls_; }

 private:
  void serve(const std::string& address);

  std::string name_;
  std::string path_;
  bool answers_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  void* bus_ = nullptr;  // the GDBusConnection, used from any thread to emit
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::atomic<bool> owned_{false};
  std::atomic<bool> active_{false};
  std::atomic<int> calls_{0};
};

// xscreensaver on an X server of the test's own, run as an ordinary user: it refuses to lock
// for root. The user (`pm-lock-test`, a system account without a shell) is made when missing,
// given a password for the unlock dialog, and removed again when this guard made it; the
// guards of all test processes take turns. Needs root and the xscreensaver package.
class XScreenSaverDesktop {
 public:
  XScreenSaverDesktop();
  ~XScreenSaverDesktop();
  XScreenSaverDesktop(const XScreenSaverDesktop&) = delete;
  XScreenSaverDesktop& operator=(const XScreenSaverDesktop&) = delete;

  // Whether the machine can run it (root, xscreensaver installed).
  static bool available();
  // Empty when xscreensaver runs and answers; else what failed.
  const std::string& failure() const { return failure_; }
  // ":N", the private X server.
  const std::string& display() const { return xvfb_->display(); }

  // `xscreensaver-command -<verb>` as the user: "lock", "activate" (blank), "deactivate".
  bool command(const std::string& verb);
  // The status xscreensaver keeps on the root window: "LOCK", "BLANK", "0" (running, screen
  // not blanked) or "" (none).
  std::string status() const;
  // Waits (real time) until the status reads `want`.
  bool wait_status(const std::string& want, int timeout_ms = 10'000) const;
  // Unlocks as the user does: asks for the dialog, types the password, presses Return; true
  // once the lock has gone.
  bool unlock();
  // Ends the daemon with SIGKILL, as a crash would: its LOCK stays on the root window.
  void kill_daemon();

 private:
  int user_lock_fd_ = -1;
  bool made_user_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  TempDir home_;
  std::optional<PrivateXvfb> xvfb_;
  pid_t daemon_ = -1;
  std::string failure_;
};

}  // namespace pm::test
