// The real probes against the harness's X server (Xvfb with openbox) and its private session
// bus. Skipped when there is no display.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "devserver/devserver.h"
#include "os/browser_address.h"
#include "os/dbus_connection.h"
#include "os/device_name.h"
#include "os/foreground.h"
#include "os/idle.h"
#include "os/lock.h"
#include "os/probes.h"
#include "os/process.h"
#include "os/time_zone.h"
#include "support/test_support.h"

// Last: Xlib defines macros (None, Success, Bool) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace pm::os {
namespace {

using namespace std::chrono_literals;

#define REQUIRE_DISPLAY() PM_NEEDS(test::has_display(), "a display")

// A child process, killed and reaped when the guard goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    // The child's environment: this process's, with the names `extra_env` sets replaced.
    const auto is_set_by_extra = [&](std::string_view entry) {
      return std::any_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) {
        const auto name = e.substr(0, e.find('=') + 1);
        return entry.starts_with(name);
      });
    };
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!is_set_by_extra(*e)) env_store.emplace_back(*e);
    }
    for (const auto& e : extra_env)
      env_store.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_store)
      env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), env.data()) != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

int run(const std::string& command) {
  return std::system(command.c_str());
}

// Polls `probe` until it holds or `timeout` passes (real time: windows take their time).
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return probe();
}

// The probes the agent starts with answer from this system, not from stand-ins.
TEST(Probes, RealProbesAreInstalledByDefault) {
  test::InputLock input;  // no other test's input or window meanwhile
  REQUIRE_DISPLAY();
  const Probes& p = probes();
  {
    test::ScopedEnv tz("TZ", "Asia/Tokyo");
    EXPECT_EQ(p.time_zone(), "Asia/Tokyo");
  }
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(p.device_name(), host);
  EXPECT_TRUE(p.input_desktop_available());  // nothing locks the test desktop
  EXPECT_EQ(p.browser_address(getpid(), ""), "");

  Child xterm({"xterm", "-T", "Pm default probes", "-e", "sleep", "30"});
  ASSERT_GT(xterm.pid(), 0);
  std::optional<WindowInfo> seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = p.foreground_window();
        return seen && seen->pid == xterm.pid();
      },
      8s))
      << (seen ? seen->title : "no window");
  // The display's idle time: it grows without input and drops at the next.
  ASSERT_TRUE(eventually([&] { return p.idle_seconds() >= 1; }, 4s));
  ASSERT_EQ(run("xdotool mousemove_relative 1 1"), 0);
  EXPECT_EQ(p.idle_seconds(), 0u);
}

TEST(Probes, IdleTimeDropsAfterInput) {
  test::InputLock input;  // no other test's input or window meanwhile
  REQUIRE_DISPLAY();
  // Wait (really) until the display has seen no input for a second, then move the pointer.
  ASSERT_TRUE(eventually([] { return system_idle_seconds() >= 1; }, 4s));
  ASSERT_EQ(run("xdotool mousemove_relative 1 1"), 0);
  EXPECT_EQ(system_idle_seconds(), 0u);
}

TEST(Probes, NoDisplayReadsAsNotIdleAndNoWindow) {
  // The probes open their connection lazily (in this process, not yet); without DISPLAY they
  // fail as values.
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_EQ(system_idle_seconds(), 0u);
  EXPECT_FALSE(active_window().has_value());
}

TEST(Probes, TitleAndExecutableOfARealWindowInFront) {
  test::InputLock input;  // no other test's input or window meanwhile
  REQUIRE_DISPLAY();
  // xterm reads its title in the locale's encoding: give it a UTF-8 one, whatever the test's
  // own environment says (an unset LANG would make it Latin-1).
  Child xterm({"xterm", "-T", "Pm probe \xc3\xa9t\xc3\xa9 window", "-e", "sleep", "30"},
              {"LC_ALL=C.UTF-8"});
  ASSERT_GT(xterm.pid(), 0);
  std::optional<WindowInfo> seen;
  ASSERT_TRUE(eventually(
      [&] {
        seen = active_window();
        return seen && seen->title == "Pm probe \xc3\xa9t\xc3\xa9 window";
      },
      8s))
      << (seen ? seen->title : "no window");
  EXPECT_EQ(seen->pid, xterm.pid());
  EXPECT_EQ(std::filesystem::path(seen->exe_path).filename(), "xterm");
}

// A window that announces nothing but a Latin-1 WM_NAME: no _NET_WM_NAME, no _NET_WM_PID.
TEST(Probes, WindowWithOnlyWmNameGivesDecodedTitleAndServerKnownPid) {
  test::InputLock input;  // no other test's input or window meanwhile
  REQUIRE_DISPLAY();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 300, 200, 0, 0, 0);
  XStoreName(d, w, "Caf\xe9 legacy");  // Latin-1 é
  XMapRaised(d, w);
  XSync(d, False);
  const std::string id = std::to_string(w);
  std::optional<WindowInfo> seen;
  const bool found = eventually(
      [&] {
        run("xdotool windowactivate " + id + " >/dev/null 2>&1");
        seen = active_window();
        return seen && seen->title == "Caf\xc3\xa9 legacy";
      },
      8s);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  ASSERT_TRUE(found) << (seen ? seen->title : "no window");
  EXPECT_EQ(seen->pid, getpid());
  EXPECT_EQ(seen->exe_path, std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(Probes, WindowThatVanishesDoesNotEndTheProcess) {
  test::InputLock input;  // no other test's input or window meanwhile
  REQUIRE_DISPLAY();
  // A window destroyed while the probe reads it gives a protocol error on our connection;
  // many probes racing window creation and destruction must all return values.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop)
      (void)active_window();
  });
  for (int i = 0; i < 30; ++i) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
    XMapRaised(d, w);
    XSync(d, False);
    run("xdotool windowactivate " + std::to_string(w) + " >/dev/null 2>&1");
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  stop = true;
  prober.join();
  XCloseDisplay(d);
  SUCCEED();
}

TEST(Probes, LockWithoutAnyBusCountsAsUnlocked) {
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pm-bus");
  test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pm-system-bus");
  EXPECT_TRUE(session_unlocked());
}

// The monitor's probe looks only at the processes started since its last pass, and a browser
// that starts among them is found within seconds.
TEST(Probes, AFirefoxThatStartsIsFoundWithinSeconds) {
  const Probes& p = probes();
  (void)p.accessibility_burdens_a_browser();  // the first look, with whatever runs now
  test::TempDir dir;
  const auto firefox = dir / "firefox";
  std::filesystem::copy_file("/bin/sleep", firefox);
  Child browser({firefox.string(), "30"});
  ASSERT_GT(browser.pid(), 0);
  EXPECT_TRUE(eventually([&] { return p.accessibility_burdens_a_browser(); }, 5s));
}

TEST(Probes, TimeZoneIsTheIanaName) {
  {
    test::ScopedEnv tz("TZ", ":Europe/Paris");
    EXPECT_EQ(local_time_zone(), "Europe/Paris");
  }
  {
    test::ScopedEnv tz("TZ", "America/New_York");
    EXPECT_EQ(local_time_zone(), "America/New_York");
  }
  {
    test::ScopedEnv tz("TZ", "/usr/share/zoneinfo/Asia/Tokyo");
    EXPECT_EQ(local_time_zone(), "Asia/Tokyo");
  }
}

TEST(Probes, DeviceNameIsTheHostName) {
  char buffer[256] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  EXPECT_EQ(host_name(), buffer);
}

}  // namespace
}  // namespace pm::os
