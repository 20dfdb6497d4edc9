// The real agent under real panels on a desktop of the test's own: its tray host killed,
// restarted or replaced while it tracks, and a desktop with no tray at all. A warning on the
// agent's standard error is a failure.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "agent_test.h"
#include "panel_desktop.h"

// Last: Xlib's macros (None, Success, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// tint2, xfce4-panel and mate-panel are XEmbed trays (Xfce's and MATE's also host
// StatusNotifierItems); lxqt-panel with only its "Status Notifier" plugin is a
// StatusNotifierItem host with no XEmbed tray.
struct Panel {
  std::string name;
  std::vector<std::string> start;
  std::vector<std::string> services;  // the bus services it starts on demand
  std::string replace;                // a command that replaces the running panel; empty: none
  std::string quit;  // a command that ends it; empty: a signal to the process started
  bool xembed = true;
  bool replace_runs = false;  // the replacing command is the new panel itself
};

void write_panel_settings(const fs::path& home) {
  const fs::path xfconf = home / ".config/xfce4/xfconf/xfce-perchannel-xml";
  fs::create_directories(xfconf);
  test::write_text(xfconf / "xfce4-panel.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)");
  fs::create_directories(home / ".config/lxqt");
  test::write_text(home / ".config/lxqt/panel.conf", R"([General]
__userfile__=true
panels=panel1

[panel1]
plugins=statusnotifier
position=Bottom
panelSize=32
iconSize=22

[statusnotifier]
type=statusnotifier
)");
}

// Wake-ups of the agent's animation thread over `span`: about six a second while it paints
// frames, none while the icon cannot be seen.
long animation_wakeups(pid_t pid, std::chrono::milliseconds span) {
  const auto count = [pid] {
    std::error_code ec;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != "pm-tray-anim") continue;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
      }
    }
    return -1L;
  };
  const long before = count();
  std::this_thread::sleep_for(span);
  const long after = count();
  return before < 0 || after < 0 ? -1 : after - before;
}

// The agent's icon docked in an XEmbed tray: its small window, mapped into the panel (the icon's
// window maps only once a tray has embedded it).
std::optional<test::XWindow> docked_icon(pid_t pid) {
  for (const test::XWindow& w : test::windows_of(pid)) {
    if (w.width >= 8 && w.width <= 96 && w.height <= 96) return w;
  }
  return std::nullopt;
}

// The StatusNotifierItems the bus's watcher lists; empty when there is no watcher.
std::string registered_items() {
  return test::shell_output(
      "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
      "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
      "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null");
}

// True while a tray is there to dock in: a StatusNotifierItem host registered with the bus's
// watcher, or (`xembed`) a tray manager owning the screen's XEmbed tray selection.
bool tray_present(bool xembed) {
  if (!xembed) {
    return test::shell_output(
               "gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
               "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
               "org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null")
               .find("true") != std::string::npos;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
  XCloseDisplay(display);
  return owned;
}

// For a failure: the window that owns the XEmbed tray selection, and each window of process
// `pid` with its size, whether it is shown and the window that holds it.
std::string tray_report(pid_t pid) {
  std::string out;
  if (Display* display = XOpenDisplay(nullptr)) {
    const Window owner =
        XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False));
    out = "\ntray manager window: " + std::to_string(owner) + "\n";
    XCloseDisplay(display);
  }
  return out + test::shell_output("for w in $(xdotool search --pid " + std::to_string(pid) +
                                  " 2>/dev/null); do xwininfo -id $w; xwininfo -tree -id $w | "
                                  "grep Parent; done 2>&1 | grep -E 'Window id|Width|Height|Map "
                                  "State|Parent'");
}

// The requests of process `pid` to activate its windows that reach the window manager
// (_NET_ACTIVE_WINDOW on the root window), while the watch lives: how many came without a time.
class ActivationWatch {
 public:
  explicit ActivationWatch(pid_t pid) : pid_(pid) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { watch(); });
  }
  ~ActivationWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ActivationWatch(const ActivationWatch&) = delete;
  ActivationWatch& operator=(const ActivationWatch&) = delete;

  int requests() const { return requests_.load(); }
  int without_time() const { return without_time_.load(); }

 private:
  void watch() {
    const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      if (XPending(display_) == 0) {
        ::poll(&fd, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.message_type != active) continue;
      Atom type = None;
      int format = 0;
      unsigned long count = 0;
      unsigned long left = 0;
      unsigned char* data = nullptr;
      long owner = -1;
      if (XGetWindowProperty(display_, event.xclient.window, wm_pid, 0, 1, False, XA_CARDINAL,
                             &type, &format, &count, &left, &data) == Success &&
          data != nullptr) {
        if (count == 1) owner = *reinterpret_cast<long*>(data);
        XFree(data);
      }
      // Source 1: an application's own request (xdotool, standing in for the pager, sends 2).
      if (owner != pid_ || event.xclient.data.l[0] != 1) continue;
      ++requests_;
      if (event.xclient.data.l[1] == 0) ++without_time_;
    }
  }

  pid_t pid_;
  Display* display_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> without_time_{0};
};

// The window manager's state of window `id` (WM_STATE): "Normal", "Iconic", or empty when the
// window is withdrawn.
std::string window_state(const std::string& id) {
  const std::string out = test::shell_output("xprop -id " + id + " WM_STATE 2>/dev/null");
  for (const char* state : {"Normal", "Iconic"}) {
    if (out.find(std::string("window state: ") + state) != std::string::npos) return state;
  }
  return "";
}

// True when the window manager lists window `id` among the windows it manages (what window
// lists and docks show).
bool listed(const std::string& id) {
  const std::string out = test::shell_output("xprop -root _NET_CLIENT_LIST 2>/dev/null");
  return out.find(test::shell_output("printf 0x%x " + id)) != std::string::npos;
}

class TrayHost : public test::AgentTest {
 protected:
  void SetUp() override {
    // The agent's folders first: the desktop's programs share its HOME.
    write_panel_settings(home_.path());
  }

  // Starts the private desktop; false (the test ends) when it cannot run here.
  bool start_desktop(const std::vector<std::string>& services) {
    desktop_ = std::make_unique<test::PanelDesktop>(home_.path(), services);
    if (!desktop_->ready()) return false;
    AgentTest::SetUp();
    return !HasFatalFailure() && !IsSkipped();
  }

  // The agent signed in from the stored session, tracking from the start; its standard error
  // goes to `err_`.
  std::unique_ptr<test::AgentProcess> launch_tracking() {
    write_prefs({{"v420", true},
                 {"autoStart", true},
                 {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}});
    auto agent = launch({}, err_);
    if (!wait_for_window(agent->pid())) return nullptr;
    const bool tracking = test::eventually(
        [&] {
          for (const auto& r : server_.requests("/api/my/track")) {
            if (r.json() == Json({{"paused", false}})) return true;
          }
          return false;
        },
        30s);
    return tracking ? std::move(agent) : nullptr;
  }

  std::string agent_errors() const { return test::read_text(err_).value_or(""); }

  void TearDown() override {
    AgentTest::TearDown();
    desktop_.reset();
  }

  std::unique_ptr<test::PanelDesktop> desktop_;
  fs::path err_ = home_.path() / "agent.err";
};

// Ends the panel: by its own command where it has one (a panel that replaced itself is no
// longer the process the test started), else by `sig`.
void end_panel(test::PanelDesktop& desktop, const Panel& p, int sig) {
  if (!p.quit.empty()) {
    // (A command that fails shows a dialog and waits for it to be closed.)
    EXPECT_EQ(std::system(("timeout -s KILL 30 " + p.quit + " >/dev/null 2>&1").c_str()), 0);
    std::this_thread::sleep_for(1s);
  }
  desktop.kill_panel(sig);
}

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Each panel killed or replaced twice while the agent tracks (the icon animates): the agent
// lives on, shows no icon while there is no tray, docks again in each new one, and prints
// nothing.
TEST_F(TrayHost, TheIconOutlivesEveryChangeOfItsHost) {
  const std::vector<Panel> panels = {
      {"tint2", {"tint2"}, {}, "", "", true, false},
      {"xfce4-panel",
       {"xfce4-panel", "--disable-wm-check"},
       {"org.xfce.Xfconf.service"},
       "xfce4-panel -r",
       "xfce4-panel -q",
       true,
       false},
      {"lxqt-panel", {"lxqt-panel"}, {}, "", "", false, false},
      {"mate-panel",
       {"mate-panel"},
       {"ca.desrt.dconf.service", "org.mate.panel.applet.NotificationAreaAppletFactory.service"},
       "mate-panel --replace",
       "",
       true,
       true},
  };
  std::vector<std::string> services = {"org.a11y.Bus.service"};
  for (const Panel& p : panels) {
    PM_NEEDS(have(p.start[0]), p.name);
    services.insert(services.end(), p.services.begin(), p.services.end());
  }
  PM_NEEDS(start_desktop(services), "a private desktop (Xvfb, dbus-daemon, openbox)");

  for (const Panel& p : panels) {
    SCOPED_TRACE(p.name);
    desktop_->start_panel(p.start);
    const auto docked = [&](pid_t pid) {
      return p.xembed ? docked_icon(pid).has_value()
                      : registered_items().find("NotificationItem") != std::string::npos;
    };
    auto agent = launch_tracking();
    ASSERT_TRUE(agent) << "the agent did not start tracking";
    ASSERT_TRUE(test::eventually([&] { return docked(agent->pid()); }, 30s))
        << "the icon never docked";
    std::this_thread::sleep_for(1s);
    EXPECT_GE(animation_wakeups(agent->pid(), 1s), 3) << "the docked icon is not animated";

    // Brings a new tray up by `bring_up` and waits for the icon to dock in it. On a loaded
    // machine a panel now and then comes up without its tray, for reasons of its own: a new
    // mate-panel asks the notification area's factory of the panel before it, which is still
    // leaving the bus, and loads no tray ("Failed to load applet"); xfce4-panel's restart starts
    // its new instance while the old one still holds the panel's bus name, and the new one
    // leaves ("There is already a running instance"). Only then is it done again (a
    // replacement then replaces a panel started afresh); an icon that does not dock while a
    // tray is there fails.
    const auto docks_in_new_tray = [&](const std::function<void()>& bring_up, bool replaces) {
      for (int attempt = 1;; ++attempt) {
        if (attempt > 1 && replaces) {
          desktop_->start_panel(p.start);
          test::eventually([&] { return docked(agent->pid()); }, 30s);
        }
        bring_up();
        if (test::eventually([&] { return docked(agent->pid()); }, 30s)) return true;
        if (tray_present(p.xembed)) {
          // A tray is there, perhaps only just come: the icon docks in it.
          if (test::eventually([&] { return docked(agent->pid()); }, 15s)) return true;
          ADD_FAILURE() << "the icon did not dock in the new tray; the agent " << exit_text(*agent)
                        << ": " << agent_errors() << tray_report(agent->pid());
          return false;
        }
        if (attempt == 3) {
          ADD_FAILURE() << p.name << " came up without a tray " << attempt << " times";
          return false;
        }
        std::printf("%s came up without a tray; brought up again\n", p.name.c_str());
      }
    };

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round == 0 && !p.replace.empty()) {
        // Replaced in place: the new panel takes over the tray from the old one.
        ASSERT_TRUE(docks_in_new_tray(
            [&] {
              if (p.replace_runs) {
                desktop_->replace_panel({"sh", "-c", "exec " + p.replace});
              } else {
                // A restart that fails shows as no tray coming (its command then shows a
                // dialog and waits for someone to close it).
                (void)std::system(("timeout -s KILL 30 " + p.replace + " >/dev/null 2>&1").c_str());
              }
            },
            true));
      } else {
        // Ended (or killed, with no chance to hand its icons back), then started again.
        end_panel(*desktop_, p, round == 0 ? SIGTERM : SIGKILL);
        // Between hosts there is no icon: once the old tray has gone (a tray in a process of
        // its own can outlive its panel a while), no stray window of the agent's own stands
        // on the screen, and no frames are painted for nobody. (An icon handed back to the
        // screen shows there until the agent takes it down.)
        test::eventually([&] { return !tray_present(p.xembed); }, 10s);
        EXPECT_TRUE(test::eventually([&] { return !docked_icon(agent->pid()); }, 10s))
            << "an icon stands outside any tray";
        std::this_thread::sleep_for(700ms);
        EXPECT_LE(animation_wakeups(agent->pid(), 800ms), 1) << "frames for an icon unseen";
        EXPECT_FALSE(docked_icon(agent->pid())) << "an icon came back without a tray";
        EXPECT_TRUE(agent->running());
        ASSERT_TRUE(docks_in_new_tray([&] { desktop_->start_panel(p.start); }, false));
      }
      std::this_thread::sleep_for(1s);
      EXPECT_GE(animation_wakeups(agent->pid(), 1s), 3) << "the icon docked again stands still";
      ASSERT_TRUE(agent->running());
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(8s), 0);
    EXPECT_EQ(agent_errors(), "");
    end_panel(*desktop_, p, SIGTERM);
    // The next panel comes to a desktop without a tray.
    test::eventually([&] { return !tray_present(p.xembed); }, 10s);
  }
}

// A desktop with no tray: a close minimizes the window into the window list, and the notice
// says where to find it in that desktop's words; once a tray comes, the icon docks and a close
// hides the window to it; when that tray goes, the hidden window comes into the window list.
// Raising the window never asks the window manager without a time.
TEST_F(TrayHost, WithoutATrayACloseMinimizesUntilATrayComes) {
  PM_NEEDS(have("tint2"), "tint2");
  PM_NEEDS(start_desktop({"org.a11y.Bus.service", "org.knopwob.dunst.service"}),
           "a private desktop (Xvfb, dbus-daemon, openbox)");
  test::NotificationWatch notices(home_.path() / "notices.log");
  write_prefs(
      {{"v420", true}, {"session", {{"token", "dev-token-ana"}, {"server", server_.base_url()}}}});
  auto agent = launch({{"XDG_CURRENT_DESKTOP", "MATE"}}, err_);
  ActivationWatch activations(agent->pid());
  auto window = wait_for_window(agent->pid());
  ASSERT_TRUE(window);
  ASSERT_TRUE(server_.wait_for("/api/me", 1, 20s));

  test::xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(test::eventually([&] { return window_state(window->id) == "Iconic"; }, 5s))
      << "the closed window is not minimized: '" << window_state(window->id) << "'";
  EXPECT_TRUE(listed(window->id)) << "the minimized window is not in the window list";
  EXPECT_TRUE(test::eventually(
      [&] {
        return notices.saw("Pellomatic is still running") &&
               notices.saw("It is minimized: open it again from the window list in the panel.");
      },
      5s));
  EXPECT_FALSE(notices.saw("Click the Pellomatic icon"));
  EXPECT_TRUE(agent->running());

  // A tray comes: the icon docks in it.
  desktop_->start_panel({"tint2"});
  ASSERT_TRUE(test::eventually([&] { return docked_icon(agent->pid()).has_value(); }, 20s));

  // Shown again by a second start, then closed: now it hides to the tray.
  auto second = launch();
  EXPECT_EQ(second->wait_exit(10s), 0);
  ASSERT_TRUE(test::eventually([&] { return window_state(window->id) == "Normal"; }, 10s));
  test::xdotool("windowactivate --sync " + window->id + " key --clearmodifiers alt+F4");
  ASSERT_TRUE(test::eventually([&] { return window_state(window->id).empty(); }, 5s))
      << "the window did not hide to the tray";
  EXPECT_FALSE(listed(window->id));
  EXPECT_TRUE(test::eventually(
      [&] { return notices.saw("Click the Pellomatic icon in the system tray"); }, 5s));

  // The tray goes while the window is hidden in it: the window comes into the window list,
  // minimized, and goes back into the tray when one comes again.
  desktop_->kill_panel(SIGKILL);
  EXPECT_TRUE(test::eventually([&] { return window_state(window->id) == "Iconic"; }, 10s))
      << "the window stays hidden without a tray";
  EXPECT_TRUE(listed(window->id));
  desktop_->start_panel({"tint2"});
  ASSERT_TRUE(test::eventually([&] { return docked_icon(agent->pid()).has_value(); }, 20s));
  EXPECT_TRUE(test::eventually([&] { return window_state(window->id).empty(); }, 5s));

  // And the icon brings it back.
  test::click_on(*docked_icon(agent->pid()), 1);
  EXPECT_TRUE(test::eventually([&] { return window_state(window->id) == "Normal"; }, 10s));
  EXPECT_GE(activations.requests(), 2);
  EXPECT_EQ(activations.without_time(), 0) << "the window was raised without a time";

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(8s), 0);
  EXPECT_EQ(agent_errors(), "");
}

// The icon as the X server shows it: its window's pixels, three bytes each.
std::vector<int> icon_pixels(const test::XWindow& icon, const fs::path& shot) {
  std::vector<int> out;
  if (std::system(("import -window " + icon.id + " " + shot.string() + " 2>/dev/null").c_str()) !=
      0) {
    return out;
  }
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  if (picture == nullptr) return out;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guint8* pixels = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
      for (int c = 0; c < 3; ++c)
        out.push_back(pixels[y * stride + x * channels + c]);
    }
  }
  g_object_unref(picture);
  return out;
}

// The share of the pixels that differ clearly between two pictures of one size (1 when the
// sizes differ).
double share_differing(const std::vector<int>& a, const std::vector<int>& b) {
  if (a.size() != b.size() || a.empty()) return 1;
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
    const int d =
        std::abs(a[i] - b[i]) + std::abs(a[i + 1] - b[i + 1]) + std::abs(a[i + 2] - b[i + 2]);
    if (d > 90) ++differing;
  }
  return static_cast<double>(differing) / static_cast<double>(a.size() / 3);
}

// On a screen at scale 2 (GDK_SCALE=2) the icon is drawn for the tray's own pixels, as sharp
// and as large as at scale 1, and so are the animation's frames (which the animation paints on
// the icon's window itself).
TEST_F(TrayHost, AtScaleTwoTheIconIsDrawnAsAtScaleOne) {
  PM_NEEDS(have("tint2"), "tint2");
  PM_NEEDS(start_desktop({"org.a11y.Bus.service"}),
           "a private desktop (Xvfb, dbus-daemon, openbox)");
  desktop_->start_panel({"tint2"});
  std::map<std::string, std::vector<int>> shown;
  for (const bool tracking : {false, true}) {
    for (const std::string scale : {"1", "2"}) {
      SCOPED_TRACE("scale " + scale + (tracking ? ", tracking" : ", signed out"));
      Json stored = {{"v420", true}};
      if (tracking) {
        stored["autoStart"] = true;
        stored["session"] = {{"token", "dev-token-ana"}, {"server", server_.base_url()}};
      }
      write_prefs(stored);
      auto agent = launch({{"GDK_SCALE", scale}}, err_);
      std::optional<test::XWindow> icon;
      ASSERT_TRUE(
          test::eventually([&] { return (icon = docked_icon(agent->pid())).has_value(); }, 30s));
      // Tracking: the animation's own thread paints by then.
      std::this_thread::sleep_for(tracking ? 4s : 1s);
      shown[scale] = icon_pixels(*icon, home_.path() / "icon.png");
      agent->signal(SIGTERM);
      EXPECT_EQ(agent->wait_exit(8s), 0);
      EXPECT_EQ(agent_errors(), "");
    }
    // The still picture is the same; animation frames differ only by the clock's hand.
    EXPECT_LT(share_differing(shown["1"], shown["2"]), tracking ? 0.12 : 0.02)
        << (tracking ? "tracking" : "signed out");
  }
}

}  // namespace
}  // namespace pm
