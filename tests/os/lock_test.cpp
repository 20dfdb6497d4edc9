// The real lock probe against the lockers of the common desktops: the D-Bus ones played by
// their exact interfaces on a bus of the test's own, xscreensaver itself on an X server of the
// test's own. Nothing here is seen by another test.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "os/lock.h"
#include "support/lockers.h"
#include "support/test_support.h"

namespace pm::os {
namespace {

using namespace std::chrono_literals;

// The probe's answer once it equals `expected`, or after three seconds: signals and changes of
// owner reach the probe through the bus a moment after they happen.
bool unlocked_settling_on(bool expected) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  bool unlocked = session_unlocked();
  while (unlocked != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    unlocked = session_unlocked();
  }
  return unlocked;
}

// The probe on a private session bus, with no system bus and no X server: only the lockers
// the test plays answer.
class DbusLockers : public ::testing::Test {
 protected:
  test::PrivateBus bus_;
  test::ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  test::ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pm-system-bus"};
  test::ScopedEnv display_{"DISPLAY", std::nullopt};

  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }
};

struct LockerFace {
  const char* name;
  const char* path;
};

// Each desktop's locker locks and unlocks through its signal, is asked GetActive once per
// owner (so a present locker costs no call per probe), and stops counting when it leaves.
TEST_F(DbusLockers, EveryDesktopsLockerLocksAndUnlocksThroughItsSignal) {
  const LockerFace faces[] = {
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
      {"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
      {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
      {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
  };
  for (const LockerFace& face : faces) {
    SCOPED_TRACE(face.name);
    // The last face's locked owner has just left: its going reaches the probe a moment later.
    EXPECT_TRUE(unlocked_settling_on(true));
    {
      test::FakeLocker locker(bus_.address(), face.name, face.path);
      ASSERT_TRUE(locker.owned());
      EXPECT_TRUE(unlocked_settling_on(true));
      locker.set_active(true);
      EXPECT_FALSE(unlocked_settling_on(false));
      for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(session_unlocked());
      locker.set_active(false);
      EXPECT_TRUE(unlocked_settling_on(true));
      EXPECT_EQ(locker.calls(), 1);
      // It goes while it says locked: a locker that is gone locks nothing.
      locker.set_active(true);
      EXPECT_FALSE(unlocked_settling_on(false));
    }
    EXPECT_TRUE(unlocked_settling_on(true));
    // A new owner is asked afresh: this one is locked from the start.
    test::FakeLocker locked(bus_.address(), face.name, face.path, true);
    ASSERT_TRUE(locked.owned());
    EXPECT_FALSE(unlocked_settling_on(false));
    EXPECT_EQ(locked.calls(), 1);
  }
  EXPECT_TRUE(unlocked_settling_on(true));
}

// The desktop's own locker is believed before the shared freedesktop name, which others (an
// inhibitor-only service, another desktop's helper) may also wear; one that refuses GetActive
// is asked once and passed over.
TEST_F(DbusLockers, TheDesktopsOwnLockerComesBeforeTheSharedName) {
  test::FakeLocker shared(bus_.address(), "org.freedesktop.ScreenSaver",
                          "/org/freedesktop/ScreenSaver", true);
  ASSERT_TRUE(shared.owned());
  EXPECT_FALSE(unlocked_settling_on(false));
  {
    test::FakeLocker mate(bus_.address(), "org.mate.ScreenSaver", "/org/mate/ScreenSaver");
    ASSERT_TRUE(mate.owned());
    EXPECT_TRUE(unlocked_settling_on(true));
    mate.set_active(true);
    EXPECT_FALSE(unlocked_settling_on(false));
    mate.set_active(false);
    EXPECT_TRUE(unlocked_settling_on(true));
  }
  EXPECT_FALSE(unlocked_settling_on(false));
  shared.set_active(false);
  EXPECT_TRUE(unlocked_settling_on(true));

  test::FakeLocker inhibitor(bus_.address(), "org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", false,
                             /*answers=*/false);
  ASSERT_TRUE(inhibitor.owned());
  shared.set_active(true);
  EXPECT_FALSE(unlocked_settling_on(false));
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(session_unlocked());
  EXPECT_EQ(inhibitor.calls(), 1);
}

// xscreensaver locked for real: LOCK on the root window is a lock, BLANK is not (the screen
// comes back at the first key or movement, no password asked), the unlock with the password
// ends it, and the LOCK a killed daemon leaves behind locks nothing.
TEST(XScreenSaver, LockedForRealAndUnlockedWithThePassword) {
  if (!test::usable(test::XScreenSaverDesktop::available(), "xscreensaver as root")) {
    GTEST_SKIP() << "needs root and xscreensaver";
  }
  test::XScreenSaverDesktop desktop;
  ASSERT_EQ(desktop.failure(), "");
  // The probe's X connection opens on first use, on this display; no D-Bus locker answers.
  test::ScopedEnv display("DISPLAY", desktop.display());
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pm-bus");
  test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pm-system-bus");
  EXPECT_TRUE(session_unlocked());

  ASSERT_TRUE(desktop.command("activate"));
  ASSERT_TRUE(desktop.wait_status("BLANK"));
  EXPECT_TRUE(session_unlocked());
  ASSERT_TRUE(desktop.command("deactivate"));
  ASSERT_TRUE(desktop.wait_status("0"));

  ASSERT_TRUE(desktop.command("lock"));
  ASSERT_TRUE(desktop.wait_status("LOCK"));
  EXPECT_FALSE(unlocked_settling_on(false));
  ASSERT_TRUE(desktop.unlock());
  EXPECT_TRUE(unlocked_settling_on(true));

  ASSERT_TRUE(desktop.command("lock"));
  ASSERT_TRUE(desktop.wait_status("LOCK"));
  EXPECT_FALSE(unlocked_settling_on(false));
  desktop.kill_daemon();
  EXPECT_EQ(desktop.status(), "LOCK");
  EXPECT_TRUE(unlocked_settling_on(true));
}

}  // namespace
}  // namespace pm::os
