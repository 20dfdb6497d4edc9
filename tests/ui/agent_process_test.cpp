// The whole agent as a child process on the test desktop: second launch, close to the tray,
// the tray icon and its menu, and the quit.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "agent_test.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

using test::AgentTest;
using test::click_on;
using test::main_window_of;
using test::quit_from_tray;
using test::tray_icon_of;
using test::xdotool;
using test::XWindow;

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

  const auto socket = runtime_.path() / "pellomatic-agent.sock";
  ASSERT_TRUE(std::filesystem::exists(socket));
  ASSERT_TRUE(quit_from_tray(agent->pid()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent->wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto reports = server_.requests("/api/my/track");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().json(), Json({{"paused", true}}));
  // The single-instance socket goes with it.
  EXPECT_FALSE(std::filesystem::exists(socket));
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

// The agent's own process shows the page without loading a graphics driver (Mesa with its LLVM
// costs it about 10 MB of private pages all day), while the page's process, which draws the
// page, still finds its driver: what was set to keep the driver out is not passed on.
TEST_F(AgentTest, ThePageIsDrawnWithNoGraphicsDriverInTheAgentsOwnProcess) {
  auto agent = launch_signed_in();
  ASSERT_TRUE(agent);
  const auto window = main_window_of(agent->pid());
  ASSERT_TRUE(window);

  // Painted: the page's dark start button fills thousands of the window's pixels.
  const auto shot = home_.path() / "window.png";
  const auto dark_pixels = [&] {
    if (std::system(
            ("import -window " + window->id + " " + shot.string() + " 2>/dev/null").c_str()) != 0) {
      return 0;
    }
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    if (picture == nullptr) return 0;
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guint8* pixels = gdk_pixbuf_read_pixels(picture);
    int dark = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
        const guint8* p = pixels + y * stride + x * channels;
        if (p[0] + p[1] + p[2] < 160) ++dark;
      }
    }
    g_object_unref(picture);
    return dark;
  };
  EXPECT_TRUE(test::eventually([&] { return dark_pixels() > 5000; }, 10s))
      << "the page is not drawn in the window";

  const auto maps_of = [](pid_t pid) {
    return test::read_text("/proc/" + std::to_string(pid) + "/maps").value_or("");
  };
  const std::string own = maps_of(agent->pid());
  // The agent keeps its memory to itself (it is not dumpable): only root reads its maps.
  PM_NEEDS(!own.empty(), "root, to read the agent's memory map");
  EXPECT_EQ(own.find("_dri.so"), std::string::npos);
  EXPECT_EQ(own.find("libLLVM"), std::string::npos);
  EXPECT_EQ(own.find("libEGL_mesa"), std::string::npos);
  EXPECT_EQ(own.find("libGLX_mesa"), std::string::npos);

  // The page's process: WebKitWebProcess, a child of the agent ("PID (NAME) STATE PPID ...").
  std::string page_process;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto stat = test::read_text(entry.path() / "stat").value_or("");
    const auto name_end = stat.rfind(')');
    if (stat.find("(WebKitWebProces)") == std::string::npos) continue;
    std::istringstream after_name(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    if (after_name >> state >> parent && parent == agent->pid()) {
      page_process = maps_of(std::atoi(entry.path().filename().c_str()));
    }
  }
  EXPECT_NE(page_process.find("_dri.so"), std::string::npos)
      << "the page's process draws without its driver";
}

TEST_F(AgentTest, CloseWithoutMinimizeToTrayEndsTheAgent) {
  write_prefs({{"v420", true}, {"minimizeTray", false}});
  auto agent = launch();
  auto window = wait_for_window(agent->pid());
  ASSERT_TRUE(window);
  xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  // (How soon a quit ends is another test's; here the close must end the agent at all.)
  EXPECT_EQ(agent->wait_exit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(runtime_.path() / "pellomatic-agent.sock"));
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
  // (Only root reads the program of the agent, which keeps its memory to itself.)
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec || ::getuid() == 0) {
    EXPECT_EQ(exe, std::filesystem::canonical(test::agent_binary()));
  }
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
