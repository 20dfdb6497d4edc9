// The whole agent as a child process on the test desktop: second launch, close to the tray,
// the tray icon and its menu, and the quit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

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

TEST_F(AgentTest, CloseWithoutMinimizeToTrayEndsTheAgent) {
  write_prefs({{"v420", true}, {"minimizeTray", false}});
  auto agent = launch();
  auto window = wait_for_window(agent->pid());
  ASSERT_TRUE(window);
  xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  EXPECT_EQ(agent->wait_exit(3s), 0);
}

}  // namespace
}  // namespace pm
