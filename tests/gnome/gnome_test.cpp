// The Wayland side of the platform under GNOME Shell, each test in a headless shell of its own
// (scripts/with-gnome): idle time and input, the window in front through the agent's Shell
// extension, the lock, the screen the agent does not capture there yet, and the whole agent.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "devserver/devserver.h"
#include "os/dbus_connection.h"
#include "os/foreground.h"
#include "os/idle.h"
#include "os/lock.h"
#include "os/screen.h"
#include "os/session.h"
#include "support/test_support.h"
#include "support/wayland_client.h"
#include "ui_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::Client;

bool in_gnome_session() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr && std::string(desktop) == "GNOME" &&
         std::getenv("WAYLAND_DISPLAY") != nullptr && std::getenv("DISPLAY") == nullptr &&
         std::getenv("PM_GNOME_LOGIN_SESSION") != nullptr;
}

std::string gdbus(const std::string& bus, const std::string& args) {
  return test::shell_output("gdbus call --" + bus + " --timeout 5 " + args + " 2>&1");
}

// What the extension itself answers: (title, app id, pid) as gdbus prints them.
std::string extension_says() {
  return gdbus("session",
               "-d com.pellomatic.Agent.FocusedWindow -o /com/pellomatic/Agent/FocusedWindow "
               "-m com.pellomatic.Agent.FocusedWindow.Get");
}

// Turns the agent's extension on or off as `gnome-extensions enable/disable` does.
void set_extension(bool on) {
  const std::string reply = gdbus(
      "session", std::string("-d org.gnome.Shell -o /org/gnome/Shell -m "
                             "org.gnome.Shell.Extensions.") +
                     (on ? "EnableExtension " : "DisableExtension ") + PM_GNOME_EXTENSION_UUID);
  ASSERT_EQ(reply, "(true,)\n");
}

class Gnome : public ::testing::Test {
 protected:
  void SetUp() override {
    PM_NEEDS(in_gnome_session(), "a Wayland-only GNOME Shell session (scripts/with-gnome)");
    const os::SessionEnvironment env = os::session_environment();
    ASSERT_EQ(os::session_kind(env), os::SessionKind::gnome_wayland);
    os::choose_backends(os::session_kind(env));
  }
};

TEST_F(Gnome, IdleCountsFromTheLastInputAndInputStartsItAgain) {
  ASSERT_TRUE(test::eventually([] { return os::system_idle_seconds() >= 2; }, 6s));

  // Real input through the compositor: a pointer motion of mutter's remote-desktop session,
  // which lives as long as the connection that made it.
  auto* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  GDBusConnection* bus = os::connect_bus_address(address);
  ASSERT_NE(bus, nullptr);
  auto call = [bus](const char* path, const char* interface, const char* method,
                    GVariant* args) -> GVariant* {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    return reply;
  };
  GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                           "CreateSession", nullptr);
  ASSERT_NE(created, nullptr);
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  const std::string session = path;
  g_variant_unref(created);
  const char* iface = "org.gnome.Mutter.RemoteDesktop.Session";
  if (GVariant* r = call(session.c_str(), iface, "Start", nullptr)) g_variant_unref(r);

  const auto before = std::chrono::steady_clock::now();
  if (GVariant* r = call(session.c_str(), iface, "NotifyPointerMotionRelative",
                         g_variant_new("(dd)", 5.0, 5.0))) {
    g_variant_unref(r);
  }
  EXPECT_TRUE(test::eventually([] { return os::system_idle_seconds() == 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_TRUE(test::eventually([] { return os::system_idle_seconds() >= 1; }, 4s));
  if (GVariant* r = call(session.c_str(), iface, "Stop", nullptr)) g_variant_unref(r);
  g_object_unref(bus);
}

TEST_F(Gnome, TheWindowInFrontComesFromTheExtensionWhileItIsOn) {
  // Installed but not enabled: no window rather than a wrong one, and the agent can say why.
  Client alpha("Pellomatic Alpha ✓", "pm.test.alpha", "204060");
  ASSERT_TRUE(alpha.wait_shown());
  EXPECT_FALSE(os::active_window().has_value());
  EXPECT_TRUE(os::window_probe_needs_extension());

  set_extension(true);
  auto in_front = [](const Client& c, const std::string& title) {
    return test::eventually(
        [&] {
          auto w = os::active_window();
          return w && w->title == title && w->pid == c.pid();
        },
        10s);
  };
  ASSERT_TRUE(in_front(alpha, "Pellomatic Alpha ✓"));
  EXPECT_FALSE(os::window_probe_needs_extension());
  EXPECT_EQ(os::active_window()->exe_path, test::python_executable());
  EXPECT_EQ(extension_says(),
            "('Pellomatic Alpha ✓', 'pm.test.alpha', int64 " + std::to_string(alpha.pid()) + ")\n");

  // A new window takes the focus; when it goes, the shell gives it back, and the probe follows
  // the extension's signals.
  Client beta("Pellomatic Beta", "pm.test.beta", "603020");
  ASSERT_TRUE(beta.wait_shown());
  EXPECT_TRUE(in_front(beta, "Pellomatic Beta"));
  beta.close();
  EXPECT_TRUE(in_front(alpha, "Pellomatic Alpha ✓"));
  alpha.close();
  EXPECT_TRUE(test::eventually([] { return !os::active_window().has_value(); }, 5s));
  EXPECT_FALSE(os::window_probe_needs_extension());

  // Turned off again: no window, and the reason is known again.
  Client gamma("Pellomatic Gamma", "pm.test.gamma", "306020");
  ASSERT_TRUE(gamma.wait_shown());
  ASSERT_TRUE(in_front(gamma, "Pellomatic Gamma"));
  set_extension(false);
  EXPECT_TRUE(test::eventually(
      [] { return !os::active_window().has_value() && os::window_probe_needs_extension(); }, 5s));
}

TEST_F(Gnome, TheLockIsToldAndSoIsTheUnlock) {
  EXPECT_TRUE(os::session_unlocked());
  EXPECT_EQ(
      gdbus("session",
            "-d org.gnome.ScreenSaver -o /org/gnome/ScreenSaver -m org.gnome.ScreenSaver.Lock"),
      "()\n");
  EXPECT_TRUE(test::eventually([] { return !os::session_unlocked(); }, 5s));
  // Unlocked as `loginctl unlock-session` does: logind tells the shell.
  EXPECT_EQ(gdbus("system", "-d org.freedesktop.login1 -o " +
                                std::string(std::getenv("PM_GNOME_LOGIN_SESSION")) +
                                " -m org.freedesktop.login1.Session.Unlock"),
            "()\n");
  EXPECT_TRUE(test::eventually([] { return os::session_unlocked(); }, 5s));
}

TEST_F(Gnome, TheScreenIsNotCapturedYetAndSaysSoQuietly) {
  EXPECT_TRUE(os::list_monitors().empty());
  EXPECT_FALSE(os::capture_monitor(os::Monitor{0, 0, 1280, 720, true}).has_value());
  os::release_capture_memory();
}

TEST_F(Gnome, TheAgentRunsNativelyAndItsHeartbeatsNameTheWindowInFront) {
  set_extension(true);

  // The company records continuously.
  test::SignedInAgent run;
  ASSERT_TRUE(run.started());
  dev::DevServer& server = run.server();
  test::AgentProcess& agent = run.process();
  const auto data_dir = run.data_dir();
  ASSERT_TRUE(server.wait_for("/api/me", 1, 40s)) << run.errors();
  ASSERT_TRUE(run.reports_tracking(20s));

  // Another window comes to the front: the heartbeats name its program.
  Client work("Quarterly report", "pm.test.work", "30a050");
  ASSERT_TRUE(work.wait_shown());
  const std::string app = std::filesystem::path(test::python_executable()).filename().string();
  server.clear_requests();
  EXPECT_TRUE(run.heartbeat_names(app, 40s));

  // The screen is not captured here, quietly: the agent goes on and prints nothing.
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(10s), 0);
  EXPECT_EQ(run.errors(), "");
}

}  // namespace
}  // namespace pm
