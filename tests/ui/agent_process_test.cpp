// The whole agent as a child process on the test desktop: second launch, close to the tray,
// the tray icon and its menu, and the quit.

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "devserver/devserver.h"
#include "ui_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

struct XWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The visible windows of process `pid`.
std::vector<XWindow> windows_of(pid_t pid) {
  std::vector<XWindow> out;
  for (const std::string& id : test::visible_windows_of(pid)) {
    XWindow w{id};
    const std::string geo =
        test::shell_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    auto field = [&geo](const std::string& key) {
      const auto at = geo.find(key + "=");
      return at == std::string::npos ? 0 : std::atoi(geo.c_str() + at + key.size() + 1);
    };
    w.x = field("X");
    w.y = field("Y");
    w.width = field("WIDTH");
    w.height = field("HEIGHT");
    out.push_back(w);
  }
  return out;
}

std::optional<XWindow> main_window_of(pid_t pid) {
  for (const XWindow& w : windows_of(pid)) {
    if (w.width >= 300) return w;
  }
  return std::nullopt;
}

// The tray icon: the agent's small window docked in the panel at the bottom of the screen.
std::optional<XWindow> tray_icon_of(pid_t pid) {
  for (const XWindow& w : windows_of(pid)) {
    if (w.width >= 8 && w.width <= 64 && w.y > 900) return w;
  }
  return std::nullopt;
}

void xdotool(const std::string& args) {
  (void)std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
}

// Clicks `button` in the middle of `w`. (No --sync: it can wait long when the pointer is
// already there.)
void click_on(const XWindow& w, int button) {
  xdotool("mousemove " + std::to_string(w.x + w.width / 2) + " " +
          std::to_string(w.y + w.height / 2));
  std::this_thread::sleep_for(100ms);
  xdotool("click " + std::to_string(button));
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PM_NEEDS(test::has_display(), "a display");
    // These tests drive the shared pointer and keyboard: one at a time per display.
    input_lock_ = std::make_unique<test::InputLock>();
    std::this_thread::sleep_for(300ms);  // icons of the previous holder leave the panel
    if (server_.port() <= 0) {
      ASSERT_GT(server_.start(), 0);
    }
    ::chmod(runtime_.path().c_str(), 0700);
    std::filesystem::create_directories(data_dir());
  }

  std::filesystem::path data_dir() const {
    return home_.path() / ".local/share/com.korvane.pellomatic.agent";
  }

  void write_prefs(const Json& prefs_json) {
    test::write_text(data_dir() / "wl-prefs.json", dump_json(prefs_json));
  }

  std::map<std::string, std::string> env() const {
    return {{"PM_SERVER", server_.base_url()}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
  }

  std::unique_ptr<test::AgentProcess> launch() {
    return std::make_unique<test::AgentProcess>(home_.path(), env());
  }

  static std::string exit_text(test::AgentProcess& agent) {
    const auto code = agent.wait_exit(0ms);
    return code ? "ended with " + std::to_string(*code) : "still runs";
  }

  // Waits for the agent's main window to show; its id. (A sanitizer build starting beside
  // seven other tests on a loaded machine has taken over 15 s to show its first window.)
  std::optional<XWindow> wait_for_window(pid_t pid, std::chrono::milliseconds t = 40s) {
    std::optional<XWindow> w;
    test::eventually([&] { return (w = main_window_of(pid)).has_value(); }, t);
    return w;
  }

  // Starts the agent with a stored sign-in (and `more_prefs`) and waits until its window shows
  // and the page has restored the session; null when it does not get that far.
  std::unique_ptr<test::AgentProcess> launch_signed_in(const Json& more_prefs = Json::object()) {
    Json stored = {{"v420", true},
                   {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}};
    stored.update(more_prefs);
    write_prefs(stored);
    auto agent = launch();
    if (!wait_for_window(agent->pid())) {
      ADD_FAILURE() << "no window; the agent " << exit_text(*agent);
      return nullptr;
    }
    if (!server_.wait_for("/api/me", 1, 20s)) {
      ADD_FAILURE() << "the page never asked for the signed-in user; the agent "
                    << exit_text(*agent);
      return nullptr;
    }
    std::this_thread::sleep_for(500ms);
    return agent;
  }

  // Opens the tray menu with a right click and chooses its last item, "Quit".
  bool quit_from_tray(pid_t pid) {
    std::optional<XWindow> icon;
    if (!test::eventually([&] { return (icon = tray_icon_of(pid)).has_value(); }, 10s)) {
      return false;
    }
    click_on(*icon, 3);
    std::this_thread::sleep_for(400ms);
    xdotool("key Up Return");
    return true;
  }

  // The agents of the test body are gone by now (killed when still running); the panel gets
  // a moment to drop their icons before the next test looks for its own.
  void TearDown() override {
    std::this_thread::sleep_for(300ms);
    input_lock_.reset();
  }

  test::TempDir home_;
  test::TempDir runtime_;
  dev::DevServer& server_ = test::lasting_server();
  std::unique_ptr<test::InputLock> input_lock_;
};

TEST_F(AgentTest, CloseHidesToTheTrayAndASecondLaunchShowsTheWindow) {
  test::NotificationWatch watch(home_.path() / "notify.log");
  auto agent = launch();
  auto window = wait_for_window(agent->pid());
  ASSERT_TRUE(window) << "the agent showed no window";

  // The window manager's close (Alt+F4) hides the window to the tray with a notice.
  xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(test::eventually([&] { return !main_window_of(agent->pid()); }, 5s));
  EXPECT_TRUE(agent->running());
  EXPECT_TRUE(test::eventually([&] { return watch.saw("Pellomatic is in the tray"); }, 5s));

  // A left click on the tray icon brings it back. (The panel may still be laying out its
  // icons: look again and retry when the first click found nothing.)
  bool shown = false;
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    std::optional<XWindow> icon;
    ASSERT_TRUE(test::eventually([&] { return (icon = tray_icon_of(agent->pid())).has_value(); }));
    click_on(*icon, 1);
    shown = wait_for_window(agent->pid(), 2s).has_value();
  }
  ASSERT_TRUE(shown);

  // Hidden again, then a second launch: it ends at once and the first shows its window.
  xdotool("windowunmap --sync " + main_window_of(agent->pid())->id);
  ASSERT_TRUE(test::eventually([&] { return !main_window_of(agent->pid()); }, 5s));
  auto second = launch();
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_TRUE(wait_for_window(agent->pid(), 5s));
  EXPECT_TRUE(agent->running());
}

TEST_F(AgentTest, TrayQuitReportsThePauseAndExitsWithZero) {
  auto agent = launch_signed_in();
  ASSERT_TRUE(agent);

  ASSERT_TRUE(quit_from_tray(agent->pid()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto reports = server_.requests("/api/my/track");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().json(), Json({{"paused", true}}));
}

TEST_F(AgentTest, QuitDoesNotWaitLongerThanThreeSecondsForAServerThatNeverAnswers) {
  dev::Fault hang;
  hang.delay = 20s;
  server_.set_fault("POST", "/api/my/track", hang);
  auto agent = launch_signed_in();
  ASSERT_TRUE(agent);

  ASSERT_TRUE(quit_from_tray(agent->pid()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->wait_exit(8s), 0);
  // It waited for the report (about 3 s), and far less than the server's 20 s; the slack is
  // for a loaded test machine.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(server_.wait_for("/api/my/track", 1, 1s));
}

// The road of a working day through the real agent leaves its standard error empty: no GTK,
// GLib or WebKit warning (its web processes write there too). Signed in from the stored
// session, tracking by itself, closed to the tray, shown again by a second launch, quit from the
// tray.
TEST_F(AgentTest, ADayPrintsNoToolkitWarnings) {
  write_prefs({{"v420", true},
               {"autoStart", true},
               {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}});
  const auto err = home_.path() / "agent.err";
  auto agent = std::make_unique<test::AgentProcess>(home_.path(), env(), [&err] {
    std::FILE* to_file = std::freopen(err.c_str(), "w", stderr);
    (void)to_file;
  });
  auto window = wait_for_window(agent->pid());
  ASSERT_TRUE(window) << "the agent showed no window";
  ASSERT_TRUE(server_.wait_for("/api/me", 1, 20s));
  // Tracking: the start is reported and the first heartbeat arrives.
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : server_.requests("/api/my/track")) {
          if (r.json() == Json({{"paused", false}})) return true;
        }
        return false;
      },
      20s));
  ASSERT_TRUE(server_.wait_for("/api/agent/heartbeat", 1, 20s));

  xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(test::eventually([&] { return !main_window_of(agent->pid()); }, 5s));
  auto second = launch();
  EXPECT_EQ(second->wait_exit(10s), 0);
  ASSERT_TRUE(wait_for_window(agent->pid(), 5s));
  std::this_thread::sleep_for(500ms);  // the page repaints after showing

  ASSERT_TRUE(quit_from_tray(agent->pid()));
  EXPECT_EQ(agent->wait_exit(5s), 0);
  EXPECT_EQ(test::read_text(err).value_or("(no file)"), "");
}

TEST_F(AgentTest, CloseWithoutMinimizeToTrayEndsTheAgent) {
  write_prefs({{"v420", true}, {"minimizeTray", false}});
  auto agent = launch();
  auto window = wait_for_window(agent->pid());
  ASSERT_TRUE(window);
  xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  EXPECT_EQ(agent->wait_exit(3s), 0);
}

// A run that had switched the desktop's accessibility on for reading browsers and ended
// without giving it back (killed): the next start gives it back, before anyone signs in.
TEST_F(AgentTest, AStartGivesBackTheAccessibilityAKilledRunLeftOn) {
  ASSERT_EQ(test::desktop_accessibility(true), true);
  const auto record = data_dir() / "accessibility-switched-on";
  test::write_text(record, "");
  auto agent = launch();
  EXPECT_TRUE(test::eventually(
      [&] { return test::desktop_accessibility() == false && !std::filesystem::exists(record); },
      10s));
  EXPECT_TRUE(agent->running());
}

// "Start at login" names this very program, run from a build tree or installed by the package,
// and a desktop session that reads the entry at login starts it.
TEST_F(AgentTest, TheLoginEntryStartsThisProgram) {
  auto agent = launch_signed_in({{"startup", true}});
  ASSERT_TRUE(agent);
  const auto entry = home_.path() / ".config/autostart/pellomatic-agent.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  ASSERT_TRUE(quit_from_tray(agent->pid()));
  EXPECT_EQ(agent->wait_exit(5s), 0);

  // Logging in: the session reads the entry with GLib's launcher and starts what it says.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << *test::read_text(entry);
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& [k, v] : test::agent_environment(home_.path(), env()))
    g_app_launch_context_setenv(context, k.c_str(), v.c_str());
  GPid pid = 0;
  GError* error = nullptr;
  const bool launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, context, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid started, gpointer data) { *static_cast<GPid*>(data) = started; },
      &pid, &error);
  g_object_unref(context);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");
  test::AgentProcess at_login(pid);
  ASSERT_TRUE(wait_for_window(pid)) << "the agent started from the login entry showed no window";
  // (GLib may start the program through a small helper that execs it: by the time the window
  // shows, the process is the program.)
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(test::agent_binary()));
  EXPECT_TRUE(server_.wait_for("/api/me", 2, 20s));
  ASSERT_TRUE(quit_from_tray(pid));
  EXPECT_EQ(at_login.wait_exit(5s), 0);
}

// The administrator's "server.txt" in the system's folder for the agent comes before the
// user's own file and the environment. The folder is the installed package's; the agent sees
// the test's file there through a mount of its own process alone, so nothing else on the
// machine does.
class AdministratorServerFile : public AgentTest {
 protected:
  void SetUp() override {
    const bool installed =
        ::geteuid() == 0 && std::filesystem::is_directory("/etc/pellomatic-agent");
    // The package check runs it against the installed program, whose package made the folder.
    if (std::getenv("PM_TEST_AGENT_BINARY") != nullptr) {
      ASSERT_TRUE(installed) << "the package check runs as root after installing the package";
    }
    if (!installed) {
      GTEST_SKIP() << "needs root and the folder /etc/pellomatic-agent of the installed package";
    }
    AgentTest::SetUp();
  }
};

TEST_F(AdministratorServerFile, ComesBeforeTheUsersFileAndTheEnvironment) {
  test::TempDir etc;
  test::write_text(etc / "server.txt", "# the company's server\n" + server_.base_url() + "/\n");
  const std::string unused = "http://127.0.0.1:9";
  test::write_text(data_dir() / "server.txt", unused + "\n");
  auto vars = env();
  vars["PM_SERVER"] = unused;
  const std::string source = etc.path().string();
  test::AgentProcess agent(home_.path(), vars, [&source] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), "/etc/pellomatic-agent", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(126);
    }
  });
  ASSERT_TRUE(wait_for_window(agent.pid())) << "exit code " << agent.wait_exit(0ms).value_or(0);
  EXPECT_TRUE(server_.wait_for("/api/health", 1, 20s));
  ASSERT_TRUE(quit_from_tray(agent.pid()));
  EXPECT_EQ(agent.wait_exit(5s), 0);
}

}  // namespace
}  // namespace pm
