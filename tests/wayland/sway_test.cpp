// The Wayland side of the platform under sway, each test in a headless sway of its own
// (scripts/with-sway): idle time, the window in front, the monitors and their pictures, and
// the whole agent in a session without an X display.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <turbojpeg.h>

#include "base/json.h"
#include "capture/mp4_encoder.h"
#include "capture/screenshot.h"
#include "devserver/devserver.h"
#include "os/foreground.h"
#include "os/idle.h"
#include "os/screen.h"
#include "os/screen_changes.h"
#include "os/session.h"
#include "recorder/recordings.h"
#include "support/test_support.h"
#include "support/wayland_client.h"
#include "ui_support.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::python_executable;

bool in_sway_session() {
  return std::getenv("SWAYSOCK") != nullptr && std::getenv("WAYLAND_DISPLAY") != nullptr &&
         std::getenv("DISPLAY") == nullptr;
}

std::string swaymsg(const std::string& args) {
  return test::shell_output("swaymsg " + args + " 2>&1");
}

class Sway : public ::testing::Test {
 protected:
  void SetUp() override {
    PM_NEEDS(in_sway_session(), "a Wayland-only sway session (scripts/with-sway)");
    const os::SessionEnvironment env = os::session_environment();
    ASSERT_EQ(os::session_kind(env), os::SessionKind::wlroots);
    os::choose_backends(os::session_kind(env));
  }
};

TEST_F(Sway, IdleCountsFromTheLastInputAndInputStartsItAgain) {
  // Nothing has touched the new session: it turns idle one second in, and counts on.
  ASSERT_TRUE(test::eventually([] { return os::system_idle_seconds() >= 2; }, 6s));
  const auto before = std::chrono::steady_clock::now();
  swaymsg("seat - cursor move 5 5");
  ASSERT_TRUE(test::eventually([] { return os::system_idle_seconds() == 0; }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  ASSERT_TRUE(test::eventually([] { return os::system_idle_seconds() >= 1; }, 4s));
  // Read from what the compositor said last, without asking it: a probe is cheap.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i)
    (void)os::system_idle_seconds();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(Sway, TheWindowInFrontIsTheFocusedOneWithItsProcess) {
  EXPECT_FALSE(os::active_window().has_value());  // an empty workspace

  auto in_front = [](const Client& c, const std::string& title) {
    return test::eventually(
        [&] {
          auto w = os::active_window();
          return w && w->title == title && w->pid == c.pid();
        },
        10s);
  };
  Client alpha("Pellomatic Alpha ✓", "pm.test.alpha", "204060");
  ASSERT_TRUE(alpha.wait_shown());
  ASSERT_TRUE(in_front(alpha, "Pellomatic Alpha ✓"));
  EXPECT_EQ(os::active_window()->exe_path, python_executable());

  Client beta("Pellomatic Beta", "pm.test.beta", "603020");
  ASSERT_TRUE(beta.wait_shown());
  EXPECT_TRUE(in_front(beta, "Pellomatic Beta"));

  swaymsg("'[app_id=\"pm.test.alpha\"] focus'");
  EXPECT_TRUE(in_front(alpha, "Pellomatic Alpha ✓"));

  alpha.close();
  EXPECT_TRUE(in_front(beta, "Pellomatic Beta"));
  beta.close();
  EXPECT_TRUE(test::eventually([] { return !os::active_window().has_value(); }, 5s));
}

// grim's picture of the whole layout (the same screencopy protocol, another client) as RGB.
struct Ppm {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgb;
};

std::optional<Ppm> grim(const std::string& geometry) {
  const std::string bytes = test::shell_output("grim -t ppm -g '" + geometry + "' - 2>/dev/null");
  std::istringstream in(bytes);
  std::string magic;
  Ppm out;
  int max = 0;
  in >> magic >> out.width >> out.height >> max;
  if (magic != "P6" || max != 255) return std::nullopt;
  in.get();
  out.rgb = bytes.substr(static_cast<std::size_t>(in.tellg()));
  if (out.rgb.size() != std::size_t{out.width} * out.height * 3) return std::nullopt;
  return out;
}

// The number of pixels of `image` that differ from `expected`.
std::size_t differing_pixels(const RgbaImage& image, const Ppm& expected) {
  std::size_t differ = 0;
  for (std::size_t i = 0; i < std::size_t{image.width} * image.height; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (image.pixels[i * 4 + c] != static_cast<std::uint8_t>(expected.rgb[i * 3 + c])) {
        ++differ;
        break;
      }
    }
  }
  return differ;
}

TEST_F(Sway, PicturesOfAMonitorAreWhatTheCompositorShows) {
  // An X server beside the compositor, as Xwayland often is, must not be asked about this
  // session's screen.
  const char* outer = std::getenv("PM_OUTER_DISPLAY");
  test::ScopedEnv x_display("DISPLAY", outer != nullptr && *outer != '\0'
                                           ? std::optional<std::string>(outer)
                                           : std::nullopt);
  Client window("Pellomatic Colours", "pm.test.colours", "30a050");
  ASSERT_TRUE(window.wait_shown());

  const auto monitors = os::list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  const os::Monitor m = monitors[0];
  EXPECT_EQ(m.x, 0);
  EXPECT_EQ(m.y, 0);
  EXPECT_EQ(m.width, 1280u);
  EXPECT_EQ(m.height, 720u);
  EXPECT_TRUE(m.primary);

  const auto expected = grim("0,0 1280x720");
  ASSERT_TRUE(expected);
  const auto picture = os::capture_monitor(m);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width, 1280u);
  ASSERT_EQ(picture->height, 720u);
  EXPECT_EQ(differing_pixels(*picture, *expected), 0u);
  // The window's colour and its white square, and alpha whole.
  EXPECT_EQ(picture->pixels[0], 255);
  EXPECT_EQ(picture->pixels[3], 255);
  const std::size_t middle = (std::size_t{360} * 1280 + 640) * 4;
  EXPECT_EQ(picture->pixels[middle + 0], 0x30);
  EXPECT_EQ(picture->pixels[middle + 1], 0xa0);
  EXPECT_EQ(picture->pixels[middle + 2], 0x50);

  // In bands, top to bottom, the same pixels, in the layout the X11 capture has too.
  RgbaImage banded{1280, 720, {}};
  std::uint32_t next_row = 0;
  bool all_bgrx = true;
  ASSERT_TRUE(os::with_monitor_bands(m, 100, [&](const os::Band& band) {
    EXPECT_EQ(band.top, next_row);
    EXPECT_EQ(band.height, 720u);
    next_row += band.view.height;
    all_bgrx = all_bgrx && band.view.bgrx;
    const RgbaImage part = os::rgba_copy(band.view);
    banded.pixels.insert(banded.pixels.end(), part.pixels.begin(), part.pixels.end());
  }));
  EXPECT_EQ(next_row, 720u);
  EXPECT_TRUE(all_bgrx);
  EXPECT_EQ(banded.pixels, picture->pixels);

  // A recording's captures: whole every time (no damage tracking here), the same pixels.
  os::ScreenChanges changes;
  for (int i = 0; i < 2; ++i) {
    RgbaImage whole;
    EXPECT_EQ(changes.capture(m, 16, false,
                              [&](const os::ScreenPart& part) {
                                EXPECT_TRUE(part.whole);
                                whole = os::rgba_copy(part.view);
                              }),
              os::Captured::whole);
    EXPECT_EQ(whole.pixels, picture->pixels);
  }
  os::release_capture_memory();
  EXPECT_TRUE(os::capture_monitor(m).has_value());  // and again after the memory went

  // The screenshot job's JPEG: the whole monitor, which fits its size as it is.
  const auto jpegs = screenshot_jpegs(false);
  ASSERT_EQ(jpegs.size(), 1u);
  tjhandle tj = tjInitDecompress();
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colours = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpegs[0].data()),
                                static_cast<unsigned long>(jpegs[0].size()), &width, &height,
                                &subsampling, &colours),
            0);
  tjDestroy(tj);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);

  // A monitor that is not there is a failure, not a picture of another.
  EXPECT_FALSE(os::capture_monitor(os::Monitor{1280, 0, 1280, 720, false}).has_value());
}

TEST_F(Sway, AMonitorAddedIsListedAndCaptured) {
  ASSERT_EQ(os::list_monitors().size(), 1u);
  swaymsg("create_output");
  std::vector<os::Monitor> monitors;
  ASSERT_TRUE(test::eventually([&] { return (monitors = os::list_monitors()).size() == 2; }, 5s));
  const os::Monitor& added = monitors[1];
  EXPECT_FALSE(added.primary);
  const auto expected = grim(std::to_string(added.x) + "," + std::to_string(added.y) + " " +
                             std::to_string(added.width) + "x" + std::to_string(added.height));
  ASSERT_TRUE(expected);
  const auto picture = os::capture_monitor(added);
  ASSERT_TRUE(picture);
  EXPECT_EQ(differing_pixels(*picture, *expected), 0u);
}

TEST_F(Sway, WhenTheCompositorEndsEveryProbeSaysItCannotTell) {
  Client window("Pellomatic Last", "pm.test.last", "804020");
  ASSERT_TRUE(window.wait_shown());
  ASSERT_TRUE(test::eventually([] { return os::active_window().has_value(); }, 10s));
  ASSERT_TRUE(test::eventually([] { return os::system_idle_seconds() >= 1; }, 5s));
  const auto monitors = os::list_monitors();
  ASSERT_EQ(monitors.size(), 1u);

  swaymsg("exit");
  EXPECT_TRUE(test::eventually(
      [&] {
        return !os::active_window() && os::system_idle_seconds() == 0 &&
               os::list_monitors().empty() && !os::capture_monitor(monitors[0]);
      },
      10s));
}

// The pids of sway's windows, from its layout tree.
std::vector<std::int64_t> sway_window_pids() {
  std::vector<std::int64_t> pids;
  auto tree = parse_json(swaymsg("-t get_tree"));
  if (!tree) return pids;
  std::function<void(const Json&)> walk = [&](const Json& node) {
    if (!node.is_object()) return;
    if (auto pid = json_int(node, "pid")) pids.push_back(*pid);
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (const Json* children = json_get(node, key); children && children->is_array()) {
        for (const Json& child : *children)
          walk(child);
      }
    }
  };
  walk(*tree);
  return pids;
}

std::string session_bus_call(const std::string& args) {
  return test::shell_output("gdbus call --session --timeout 2 " + args + " 2>&1");
}

TEST_F(Sway, TheAgentRunsWithoutAnXDisplayTracksTheWindowInFrontAndShowsItsTrayIcon) {
  PM_NEEDS(test::has_session_bus(), "a session bus");

  // swaybar hosts StatusNotifierItems on this test's session bus, as its watcher: a test of the
  // window suite owns that name on the same bus, so the name is held for the bar's life.
  test::BusNameLock watcher_name("org.kde.StatusNotifierWatcher");
  pid_t bar = ::fork();
  if (bar == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("swaybar", "swaybar", "-b", "pm-bar", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct EndBar {
    pid_t pid;
    ~EndBar() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } end_bar{bar};
  ASSERT_TRUE(test::eventually(
      [] {
        return session_bus_call(
                   "--dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                   "org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher") ==
               "(true,)\n";
      },
      10s));

  // The company records continuously.
  test::SignedInAgent run;
  ASSERT_TRUE(run.started());
  dev::DevServer& server = run.server();
  test::AgentProcess& agent = run.process();
  const auto data_dir = run.data_dir();
  // Its window is a native Wayland one.
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto pids = sway_window_pids();
        return std::find(pids.begin(), pids.end(), agent.pid()) != pids.end();
      },
      40s))
      << run.errors();
  ASSERT_TRUE(server.wait_for("/api/me", 1, 20s));
  ASSERT_TRUE(run.reports_tracking(20s));

  // The tray icon is an item of swaybar's tray.
  EXPECT_TRUE(test::eventually(
      [] {
        return session_bus_call(
                   "--dest org.kde.StatusNotifierWatcher --object-path "
                   "/StatusNotifierWatcher --method "
                   "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "
                   "RegisteredStatusNotifierItems")
                   .find("/pellomatic_agent") != std::string::npos;
      },
      10s));

  // Another window comes to the front: the heartbeats name its program.
  Client work("Quarterly report", "pm.test.work", "30a050");
  ASSERT_TRUE(work.wait_shown());
  const std::string app = std::filesystem::path(python_executable()).filename().string();
  server.clear_requests();
  EXPECT_TRUE(run.heartbeat_names(app, 40s));

  // The recording shows the screen: sway tiles the agent's window on the left and the one in
  // front on the right, whose colour fills the middle of the right half.
  std::filesystem::path part;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(data_dir / "recordings", ec)) {
          if (e.path().string().ends_with(".mp4.part") && complete_fragments_end(e.path()) > 0) {
            part = e.path();
            return true;
          }
        }
        return false;
      },
      60s));
  const std::string small =
      test::shell_output("ffmpeg -v error -i '" + part.string() +
                         "' -vf scale=64:36 -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  ASSERT_EQ(small.size(), 64u * 36 * 3);
  const std::size_t right = (18 * 64 + 48) * 3;
  const int expected[] = {0x30, 0xa0, 0x50};
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(static_cast<std::uint8_t>(small[right + static_cast<std::size_t>(c)]), expected[c],
                24)
        << "colour " << c;
  }

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(10s), 0);
  EXPECT_EQ(run.errors(), "");
}

}  // namespace
}  // namespace pm
