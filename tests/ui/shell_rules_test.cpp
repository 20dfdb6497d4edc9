// The shell's rules without a display: window placement and the bounds debounce, the close
// rule, the tray status and animation, the tray menu and the quit.

#include <gtest/gtest.h>

#include "agent/app_context.h"
#include "agent/recorder_state.h"
#include "agent/shell.h"
#include "base/clock.h"
#include "base/threads.h"
#include "devserver/devserver.h"
#include "lib/run.h"
#include "support/fake_clock.h"
#include "ui/quit.h"
#include "ui/tray.h"
#include "ui/window.h"
#include "ui_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;

class ShellRules : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    set_app_clock(clock_);
    auto recording = std::make_unique<test::RecordingDesktop>();
    desktop_ = recording.get();
    APP.set(std::move(recording));
    load_local_state(dir_.path() / "data");
  }

  void sign_in(bool tracking) {
    auto s = ctx();
    s->token = "dev-token-ana";
    s->tracking = tracking;
  }

  test::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  test::RecordingDesktop* desktop_ = nullptr;
};

TEST(WindowPlacement, SavedBoundsAgainstTheMonitors) {
  const std::vector<MonitorRect> one = {{0, 0, 1920, 1080}};
  struct Case {
    const char* bounds;
    std::vector<MonitorRect> monitors;
    double width, height;
    std::optional<double> x, y;
  };
  const Case cases[] = {
      {"null", one, 480, 868, {}, {}},
      {R"({"x":100,"y":100,"width":300,"height":400})", one, 380, 560, 100, 100},
      {R"({"x":200.5,"y":50,"width":700,"height":900})", one, 700, 900, 200.5, 50},
      // Wholly right of the last monitor: the size is kept, the window centred.
      {R"({"x":1920,"y":0,"width":500,"height":600})", one, 500, 600, {}, {}},
      // Touching the left edge only is off screen; one pixel of overlap is on.
      {R"({"x":-500,"y":10,"width":500,"height":600})", one, 500, 600, {}, {}},
      {R"({"x":-499,"y":10,"width":500,"height":600})", one, 500, 600, -499, 10},
      // A second monitor to the right makes the same rectangle visible.
      {R"({"x":1920,"y":0,"width":500,"height":600})",
       {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}},
       500,
       600,
       1920,
       0},
      {R"({"x":"100","y":100,"width":500,"height":600})", one, 500, 600, {}, {}},
      {R"({"x":100,"y":100,"width":"500","height":600})", one, 480, 600, 100, 100},
      {R"({"x":100,"y":100})", {}, 480, 868, {}, {}},
      {"[1,2]", one, 480, 868, {}, {}},
  };
  for (const Case& c : cases) {
    const WindowPlacement p = placement_for(*parse_json(c.bounds), c.monitors);
    EXPECT_EQ(p.width, c.width) << c.bounds;
    EXPECT_EQ(p.height, c.height) << c.bounds;
    EXPECT_EQ(p.x, c.x) << c.bounds;
    EXPECT_EQ(p.y, c.y) << c.bounds;
  }
}

TEST_F(ShellRules, MovesUpdateBoundsAndABurstWritesOnce) {
  auto geometry = [](double x) {
    WindowGeometry g;
    g.x = x * 2;
    g.y = 40;
    g.width = 800;
    g.height = 1200;
    g.scale = 2;
    return g;
  };
  auto saved_x = [this]() -> std::optional<double> {
    auto text = test::read_text(dir_.path() / "data" / "wl-prefs.json");
    if (!text) return std::nullopt;
    auto prefs_json = parse_json(*text);
    if (!prefs_json) return std::nullopt;
    const Json* b = json_get(*prefs_json, "bounds");
    return b ? json_number(*b, "x") : std::nullopt;
  };

  on_main_window_moved(geometry(10));
  EXPECT_EQ((*prefs())["bounds"], parse_json(R"({"x":10,"y":20,"width":400,"height":600})"));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 2s));

  // 100 ms later: memory only, no second writer.
  clock_->advance(100ms);
  on_main_window_moved(geometry(11));
  EXPECT_EQ(JOBS_RUNNING.load(), 1) << "a writer is counted as it starts";
  EXPECT_EQ(clock_->sleepers(), 1U);

  // Minimized or maximized: nothing changes.
  WindowGeometry minimized = geometry(99);
  minimized.minimized = true;
  on_main_window_moved(minimized);
  WindowGeometry maximized = geometry(98);
  maximized.maximized = true;
  on_main_window_moved(maximized);
  WindowGeometry unreadable = geometry(97);
  unreadable.scale.reset();
  on_main_window_moved(unreadable);
  EXPECT_EQ(json_number((*prefs())["bounds"], "x"), 11);

  // The writer wakes 500 ms after the first event and writes the latest bounds.
  clock_->advance(400ms);
  ASSERT_TRUE(test::eventually([&] { return saved_x() == 11.0; }));

  // 401 ms after the previous event another writer starts.
  clock_->advance(1ms);
  on_main_window_moved(geometry(12));
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 2s));
}

TEST_F(ShellRules, CloseHidesToTheTrayWithTheRightNotice) {
  EXPECT_TRUE(on_main_window_close_requested());
  sign_in(true);
  EXPECT_TRUE(on_main_window_close_requested());
  ctx()->paused = true;
  EXPECT_TRUE(on_main_window_close_requested());
  EXPECT_EQ(desktop_->hides(), 3);
  const auto notices = desktop_->notices();
  ASSERT_EQ(notices.size(), 3U);
  const std::string tail = "Click the Pellomatic icon in the system tray to open it again.";
  EXPECT_EQ(notices[0].title, "Pellomatic is in the tray");
  EXPECT_EQ(notices[0].body, tail);
  EXPECT_EQ(notices[1].title, "Pellomatic is still tracking");
  EXPECT_EQ(notices[1].body, "The timer keeps running. " + tail);
  EXPECT_EQ(notices[2].title, "Pellomatic is in the tray");
  EXPECT_FALSE(QUITTING.load());
}

// Without a tray host the window is minimized, not hidden, and the notice names where the
// session's desktop lists it.
TEST_F(ShellRules, CloseWithoutATrayMinimizesWithTheDesktopsWords) {
  desktop_->set_tray_host(false);
  sign_in(true);
  EXPECT_TRUE(on_main_window_close_requested());
  EXPECT_EQ(desktop_->minimizes(), 1);
  EXPECT_EQ(desktop_->hides(), 0);
  ASSERT_EQ(desktop_->notices().size(), 1U);
  EXPECT_EQ(desktop_->notices()[0].title, "Pellomatic is still tracking");
  EXPECT_TRUE(desktop_->notices()[0].body.starts_with("The timer keeps running. It is minimized: "))
      << desktop_->notices()[0].body;

  struct Case {
    std::string desktop;
    std::string place;
  };
  for (const Case& c : std::vector<Case>{
           {"GNOME", "the Activities overview"},
           {"ubuntu:GNOME", "the Activities overview"},
           {"KDE", "the task manager in the panel"},
           {"XFCE", "the window buttons in the panel"},
           {"MATE", "the window list in the panel"},
           {"X-Cinnamon", "the window list in the panel"},
           {"", "the taskbar or window list"},
           {"sway", "the taskbar or window list"},
       }) {
    SCOPED_TRACE(c.desktop);
    const auto idle = closed_window_notice(false, false, c.desktop);
    EXPECT_EQ(idle.title, "Pellomatic is still running");
    EXPECT_EQ(idle.body, "It is minimized: open it again from " + c.place + ".");
  }
  // With a tray the desktop changes nothing.
  EXPECT_EQ(closed_window_notice(false, true, "GNOME").body,
            "Click the Pellomatic icon in the system tray to open it again.");
}

TEST_F(ShellRules, CloseWithoutMinimizeToTrayQuits) {
  (*prefs())["minimizeTray"] = false;
  EXPECT_FALSE(on_main_window_close_requested());
  EXPECT_TRUE(QUITTING.load());
  EXPECT_EQ(desktop_->hides(), 0);
  // Signed out: the quit only stops the recorder and exits at the first poll.
  ASSERT_TRUE(test::eventually([&] {
    clock_->advance(100ms);
    return desktop_->exit_code().has_value();
  }));
  EXPECT_EQ(desktop_->exit_code(), 0);
}

TEST_F(ShellRules, TrayStatusPaintsOnChangeAndAfterShow) {
  set_tray_status("off");
  set_tray_status("off");
  // Signing in with the timer off and a pause turning automatic change only the tooltip.
  sign_in(false);
  set_tray_status("off");
  ctx()->tracking = true;
  set_tray_status("active");
  EXPECT_TRUE(TRAY_ACTIVE.load());
  set_tray_status("paused");
  EXPECT_FALSE(TRAY_ACTIVE.load());
  ctx()->auto_paused = true;
  set_tray_status("paused");
  set_tray_status("paused");
  show_main_window();  // repaints the current status even though it did not change
  const auto paints = desktop_->paints();
  ASSERT_EQ(paints.size(), 6U);
  const std::pair<const char*, const char*> expected[] = {
      {"off", "Pellomatic \u00B7 Signed out"},
      {"off", "Pellomatic \u00B7 Not tracking"},
      {"active", "Pellomatic \u00B7 Tracking"},
      {"paused", "Pellomatic \u00B7 Paused \u2014 press to resume"},
      {"paused", "Pellomatic \u00B7 Paused \u2014 press to resume (no activity)"},
      {"paused", "Pellomatic \u00B7 Paused \u2014 press to resume (no activity)"},
  };
  for (std::size_t i = 0; i < paints.size(); ++i) {
    EXPECT_EQ(paints[i].status, expected[i].first) << i;
    EXPECT_EQ(paints[i].tooltip, expected[i].second) << i;
  }
  EXPECT_EQ(desktop_->shows(), 1);
}

TEST(TrayPictures, StepTableAndKeys) {
  const int expected[24] = {0,  1,  2,  3, 4, 5, 6, 7, 8, 9, 10, 11,
                            12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,  1};
  for (int s = 0; s < 24; ++s)
    EXPECT_EQ(tray_frame_for_step(s), expected[s]) << s;
  EXPECT_EQ(tray_frame_key(13), "/brand/tray-track-11.png");
  EXPECT_EQ(tray_picture_key("off"), "/brand/tray-off.png");
  EXPECT_EQ(tray_picture_key("paused"), "/brand/tray-paused.png");
  EXPECT_EQ(tray_picture_key("active"), "/brand/tray-track-0.png");
  EXPECT_EQ(window_picture_key("active"), "/brand/state-active.png");
  ASSERT_EQ(std::size(kTrayMenu), 5U);
  EXPECT_STREQ(kTrayMenu[0].text, "Open Pellomatic Agent");
  EXPECT_EQ(kTrayMenu[3].id, nullptr);
  EXPECT_STREQ(kTrayMenu[4].id, "quit");
}

TEST_F(ShellRules, AnimationRunsOnlyWhileActiveAndResumesWhereItStopped) {
  std::thread(animate_tray_icon).detach();
  // Not active: the thread waits for the status, not on the clock.
  EXPECT_FALSE(clock_->wait_for_sleepers(1, 300ms));
  clock_->advance(800ms);
  EXPECT_TRUE(desktop_->tray_frames().empty());

  sign_in(true);
  set_tray_status("active");
  clock_->run_for(160ms * 25, 160ms, 1);
  auto frames = desktop_->tray_frames();
  ASSERT_GE(frames.size(), 24U);
  EXPECT_EQ(frames[0], 1);
  EXPECT_EQ(frames[22], 23);
  EXPECT_EQ(frames[23], 0);

  set_tray_status("paused");
  const std::size_t before = desktop_->tray_frames().size();
  clock_->advance(160ms);  // the step under way ends
  EXPECT_FALSE(clock_->wait_for_sleepers(1, 300ms));
  clock_->advance(800ms);
  EXPECT_LE(desktop_->tray_frames().size(), before + 1);  // at most one frame on its way
  set_tray_status("active");
  const int last = desktop_->tray_frames().back();
  clock_->run_for(320ms, 160ms, 1);
  EXPECT_EQ(desktop_->tray_frames().back(), (last + 2) % 24);

  // An icon nobody can see (no tray holds it, or it is covered) gets no frames, and the
  // thread does not wake for them; it goes on where it was once the icon shows again.
  set_tray_icon_shown(false);
  const std::size_t unseen = desktop_->tray_frames().size();
  clock_->advance(160ms);
  EXPECT_FALSE(clock_->wait_for_sleepers(1, 300ms));
  clock_->advance(800ms);
  EXPECT_LE(desktop_->tray_frames().size(), unseen + 1);
  const int hidden_at = desktop_->tray_frames().back();
  set_tray_icon_shown(true);
  clock_->run_for(160ms, 160ms, 1);
  EXPECT_EQ(desktop_->tray_frames().back(), (hidden_at + 1) % 24);
}

TEST_F(ShellRules, TrayMenuAndClicks) {
  on_tray_menu_event("open");
  on_tray_icon_event(TrayMouse::left_release);
  on_tray_icon_event(TrayMouse::left_press);
  on_tray_icon_event(TrayMouse::right_click);
  on_tray_icon_event(TrayMouse::double_click);
  on_tray_menu_event("Open");
  on_tray_menu_event("");
  EXPECT_EQ(desktop_->shows(), 2);
  EXPECT_FALSE(QUITTING.load());

  sign_in(true);
  on_tray_menu_event("pause");
  EXPECT_TRUE(ctx()->paused);
  EXPECT_FALSE(ctx()->tracking);

  on_tray_menu_event("quit");
  on_tray_menu_event("quit");
  EXPECT_TRUE(QUITTING.load());
  // The quit goes on in a thread of its own on the fake clock: it is driven to its end, so that
  // nothing of it writes into the test's folder after the folder is gone.
  for (int step = 0; step < 100 && !desktop_->exit_code(); ++step) {
    if (!test::eventually([&] { return desktop_->exit_code().has_value(); }, 50ms)) {
      clock_->advance(100ms);
    }
  }
  EXPECT_TRUE(desktop_->exit_code().has_value());
  EXPECT_TRUE(test::eventually([] { return JOBS_RUNNING.load() == 0; }, 5s));
}

// Only the quit's own exit (with its code) ends the process: when the last window goes during
// a quit, the process still waits for the recording to be finished. A logout's SIGTERM starts
// that same quit.
TEST(RunEvents, OnlyTheQuitsOwnExitGoesAheadAndAStopSignalStartsTheQuit) {
  test::TempDir dir;
  load_local_state(dir.path());  // the quit thread reads the state
  RunEvent ready;
  on_run_event(ready);
  EXPECT_FALSE(ready.prevent);
  RunEvent last_window{RunEvent::Kind::exit_requested, std::nullopt, false};
  on_run_event(last_window);
  EXPECT_TRUE(last_window.prevent);
  RunEvent with_code{RunEvent::Kind::exit_requested, 0, false};
  on_run_event(with_code);
  EXPECT_FALSE(with_code.prevent);

  EXPECT_FALSE(QUITTING.load());
  RunEvent terminate{RunEvent::Kind::terminate, std::nullopt, false};
  on_run_event(terminate);
  EXPECT_TRUE(QUITTING.load());
  RunEvent after_quit{RunEvent::Kind::exit_requested, std::nullopt, false};
  on_run_event(after_quit);
  EXPECT_TRUE(after_quit.prevent);
}

// The quit against the development server, on the fake clock: its bound is counted in the
// clock's time, whatever the machine's load.
class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_clock(clock_);
    ASSERT_GT(server_.start(), 0);
    auto recording = std::make_unique<test::RecordingDesktop>();
    desktop_ = recording.get();
    APP.set(std::move(recording));
    load_local_state(dir_.path());
    auto s = ctx();
    s->server = server_.base_url();
  }
  void sign_in() {
    auto s = ctx();
    s->token = "dev-token-ana";
    s->tracking = true;
    s->session_started = true;
    s->next_shot_at = MonoTime(123ms);
  }
  // Quits (twice, as a double click does), then moves the clock on in the quit's own 100 ms
  // steps, each once the quit waits on the clock and the report has had 100 ms of real time
  // to come back, until the desktop is told to exit: the clock time the quit took.
  std::chrono::milliseconds clock_time_to_exit() {
    quit_app();
    quit_app();
    std::chrono::milliseconds took{0};
    while (took < 6s) {
      if (test::eventually([&] { return desktop_->exit_code().has_value(); }, 100ms)) break;
      if (!clock_->wait_for_sleepers(1, 5s)) break;
      clock_->advance(100ms);
      took += 100ms;
    }
    return took;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  test::TempDir dir_;
  dev::DevServer& server_ = test::lasting_server();
  test::RecordingDesktop* desktop_ = nullptr;
};

TEST_F(QuitTest, SignedInReportsPausedOnceAndExitsWithZero) {
  sign_in();
  const auto took = clock_time_to_exit();
  EXPECT_EQ(desktop_->exit_code(), 0);
  EXPECT_LT(took, 3000ms) << "the server answers at once: the quit does not wait out its bound";
  const auto reports = server_.requests("/api/my/track");
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].json(), Json({{"paused", true}}));
  EXPECT_EQ(reports[0].header("Authorization"), "Bearer dev-token-ana");
  auto s = ctx();
  EXPECT_FALSE(s->tracking);
  EXPECT_FALSE(s->session_started);
  EXPECT_EQ(s->next_shot_at, MonoTime{});
}

TEST_F(QuitTest, AServerThatNeverAnswersDelaysTheExitByThreeSecondsAtMost) {
  sign_in();
  dev::Fault hang;
  hang.delay = 20s;  // longer than this test runs, shorter than the client's own time-out
  server_.set_fault("POST", "/api/my/track", hang);
  const auto took = clock_time_to_exit();
  EXPECT_EQ(desktop_->exit_code(), 0);
  EXPECT_EQ(took, 3000ms);
  EXPECT_EQ(server_.count("/api/my/track"), 1U) << "the report went out and got no answer";
}

TEST_F(QuitTest, SignedOutSendsNothing) {
  const auto took = clock_time_to_exit();
  EXPECT_EQ(desktop_->exit_code(), 0);
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(server_.count("/api/my/track"), 0U);
}

}  // namespace
}  // namespace pm
