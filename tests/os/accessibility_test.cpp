// The desktop's accessibility switch against the real accessibility launcher (at-spi2-core's
// org.a11y.Bus), activated on a private session bus of the test's own, with its own home: the
// switch is a setting of the desktop, and the shared test desktop must not see it move.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "os/accessibility.h"
#include "os/dbus_connection.h"
#include "support/test_support.h"

namespace pm::os {
namespace {

using namespace std::chrono_literals;

// A session bus with a home of its own and no display (the launcher would otherwise publish
// its bus on the shared X screen). Services it starts (the launcher, dconf) see that home.
class PrivateSession {
 public:
  PrivateSession() {
    const auto home = dir_.path() / "home";
    const auto run = dir_.path() / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    address_ = "unix:path=" + (run / "bus").string();
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + run.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + address_,
    };
    std::vector<std::string> argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_};
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    // Its complaint about the descriptor limit (as root in a container) is of no interest.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &quiet, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; i < 200 && bus_ == nullptr; ++i) {
      std::this_thread::sleep_for(10ms);
      if (std::filesystem::exists(run / "bus")) bus_ = connect_bus_address(address_.c_str());
    }
  }
  ~PrivateSession() {
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    if (pid_ > 0) {
      // The launcher and dconf end with their bus.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  bool ready() const { return bus_ != nullptr; }
  const std::string& address() const { return address_; }
  std::filesystem::path data_home() const { return dir_.path() / "home/.local/share"; }
  AccessibilitySwitch where() const { return {address_, dir_.path() / "data/switched"}; }

  // A status flag of the launcher ("IsEnabled", "ScreenReaderEnabled"), read and written as
  // the user's settings panel or a screen reader would.
  std::optional<bool> flag(const char* name) {
    GVariant* reply = call("Get", g_variant_new("(ss)", "org.a11y.Status", name), "(v)");
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool on = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return on;
  }
  void set_flag(const char* name, bool on) {
    GVariant* reply = call(
        "Set",
        g_variant_new("(ssv)", "org.a11y.Status", name, g_variant_new_boolean(on ? TRUE : FALSE)),
        nullptr);
    ASSERT_NE(reply, nullptr) << name;
    g_variant_unref(reply);
  }

 private:
  GVariant* call(const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus_, "org.a11y.Bus", "/org/a11y/bus",
                                       "org.freedesktop.DBus.Properties", method, args,
                                       type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  test::TempDir dir_;
  std::string address_;
  pid_t pid_ = 0;
  GDBusConnection* bus_ = nullptr;
};

TEST(Accessibility, SwitchesOnOnlyWhatIsOffAndGivesBackOnlyWhatItSwitched) {
  PrivateSession session;
  ASSERT_TRUE(session.ready());
  const AccessibilitySwitch where = session.where();
  ASSERT_EQ(session.flag("IsEnabled"), false);

  struct Case {
    const char* what;
    bool enabled_before;
    bool screen_reader;
    bool recorded_before;  // a switch of this agent still owed (a crash, or the step before)
    bool wanted;
    bool enabled_after;
  };
  const Case cases[] = {
      {"off is switched on", false, false, false, true, true},
      {"on, and ours, is given back", true, false, true, false, false},
      {"the user's own on is kept", true, false, false, true, true},
      {"the user's own on is never switched off", true, false, false, false, true},
      {"ours, but a screen reader came meanwhile: kept", true, true, true, false, true},
      {"ours, switched off meanwhile: on again", false, false, true, true, true},
      {"nothing owed and off: stays off", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session.set_flag("IsEnabled", c.enabled_before);
    session.set_flag("ScreenReaderEnabled", c.screen_reader);
    std::filesystem::remove(where.record);
    if (c.recorded_before) test::write_text(where.record, "");

    EXPECT_TRUE(set_accessibility(c.wanted, where));
    EXPECT_EQ(session.flag("IsEnabled"), c.enabled_after);
    EXPECT_EQ(session.flag("ScreenReaderEnabled"), c.screen_reader);  // never touched
    // Owed exactly when the switch is on because of this agent.
    const bool ours = c.wanted && c.enabled_after && (!c.enabled_before || c.recorded_before);
    EXPECT_EQ(std::filesystem::exists(where.record), ours);
  }
}

TEST(Accessibility, UnreachableSwitchFailsQuicklyAndOwesNothing) {
  test::TempDir dir;
  const AccessibilitySwitch where{"unix:path=" + (dir.path() / "no-bus").string(),
                                  dir.path() / "switched"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(set_accessibility(true, where));
  EXPECT_FALSE(std::filesystem::exists(where.record));
  // Nothing owed: giving back needs no bus at all.
  EXPECT_TRUE(set_accessibility(false, where));
  test::write_text(where.record, "");
  EXPECT_FALSE(set_accessibility(false, where));
  EXPECT_TRUE(std::filesystem::exists(where.record));  // still owed, for a later try
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The agent's own switch, as the activity monitor drives it (a wish a second) and the quit.
TEST(Accessibility, AgentWishesAreAppliedInTheBackgroundAndGivenBackAtQuit) {
  PrivateSession session;
  ASSERT_TRUE(session.ready());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
  // Until setup names the agent's folder there is no record to keep, so no switch either.
  EXPECT_FALSE(agent_accessibility_switch());
  // The record lives in the folder named, whatever the environment would suggest.
  test::TempDir folder;
  test::ScopedEnv data("XDG_DATA_HOME", session.data_home().string());
  set_accessibility_record_folder(folder.path());
  const auto record = agent_accessibility_switch()->record;
  EXPECT_EQ(record, folder.path() / "accessibility-switched-on");

  // The switch and its record agree on `on` (in real time: the wish is applied on a thread).
  auto settles = [&](bool on) {
    auto done = [&] {
      return session.flag("IsEnabled") == on && std::filesystem::exists(record) == on;
    };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    return done();
  };

  for (int pass = 0; pass < 5; ++pass)
    want_accessibility(true);
  EXPECT_TRUE(settles(true));
  want_accessibility(false);
  EXPECT_TRUE(settles(false));

  want_accessibility(true);
  EXPECT_TRUE(settles(true));
  give_back_accessibility();  // synchronous
  EXPECT_EQ(session.flag("IsEnabled"), false);
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The wishes come from the activity monitor's loop: however long the desktop takes to answer,
// the caller goes on at once. Here the bus accepts nothing until it goes away, 5 s later.
TEST(Accessibility, AnAgentWishNeverWaitsForTheDesktop) {
  test::TempDir dir;
  const auto socket_path = dir.path() / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::thread closer([listener] {
    std::this_thread::sleep_for(5s);
    ::close(listener);
  });
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());
  set_accessibility_record_folder(dir.path() / "data");

  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 5; ++pass)
    want_accessibility(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  closer.join();
}

}  // namespace
}  // namespace pm::os
