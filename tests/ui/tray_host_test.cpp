// The real agent under real panels on a desktop of the test's own: its tray host killed,
// restarted or replaced while it tracks, and a desktop with no tray at all. A warning on the
// agent's standard error is a failure.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_test.h"
#include "panel_desktop.h"

namespace pm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// tint2 and xfce4-panel are XEmbed trays (xfce4-panel also hosts StatusNotifierItems);
// lxqt-panel with only its "Status Notifier" plugin is a StatusNotifierItem host with no XEmbed
// tray.
struct Panel {
  std::string name;
  std::vector<std::string> start;
  std::vector<std::string> services;  // the bus services it starts on demand
  std::string replace;                // a command that replaces the running panel; empty: none
  std::string quit;  // a command that ends it; empty: a signal to the process started
  bool xembed = true;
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
    EXPECT_EQ(std::system((p.quit + " >/dev/null 2>&1").c_str()), 0);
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
      {"tint2", {"tint2"}, {}, "", "", true},
      {"xfce4-panel",
       {"xfce4-panel", "--disable-wm-check"},
       {"org.xfce.Xfconf.service"},
       "xfce4-panel -r",
       "xfce4-panel -q",
       true},
      {"lxqt-panel", {"lxqt-panel"}, {}, "", "", false},
  };
  std::vector<std::string> services = {"org.a11y.Bus.service"};
  for (const Panel& p : panels) {
    PM_NEEDS(have(p.start[0]), p.name);
    services.insert(services.end(), p.services.begin(), p.services.end());
  }
  PM_NEEDS(start_desktop(services), "a private desktop (Xvfb, dbus-daemon, openbox)");

  for (const Panel& p : panels) {
    if (std::getenv("PM_PANEL") && p.name != std::getenv("PM_PANEL")) continue;
    SCOPED_TRACE(p.name);
    desktop_->start_panel(p.start);
    const auto docked = [&](pid_t pid) {
      return p.xembed ? docked_icon(pid).has_value()
                      : registered_items().find("NotificationItem") != std::string::npos;
    };
    auto agent = launch_tracking();
    ASSERT_TRUE(agent) << "the agent did not start tracking";
    ASSERT_TRUE(test::eventually([&] { return docked(agent->pid()); }, 20s))
        << "the icon never docked";
    std::this_thread::sleep_for(2s);  // the animation paints on the icon meanwhile

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (round == 0 && !p.replace.empty()) {
        // Replaced in place: the new panel takes over the tray from the old one.
        EXPECT_EQ(std::system((p.replace + " >/dev/null 2>&1").c_str()), 0);
      } else {
        // Ended (or killed, with no chance to hand its icons back), then started again.
        end_panel(*desktop_, p, round == 0 ? SIGTERM : SIGKILL);
        // Between hosts there is no icon: no stray window of the agent's own.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(docked_icon(agent->pid())) << "an icon stands outside any tray";
        EXPECT_TRUE(agent->running());
        desktop_->start_panel(p.start);
      }
      ASSERT_TRUE(test::eventually([&] { return docked(agent->pid()); }, 20s))
          << "the icon did not dock in the new tray; the agent " << exit_text(*agent) << ": "
          << agent_errors();
      std::this_thread::sleep_for(2s);
      ASSERT_TRUE(agent->running());
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait_exit(8s), 0);
    EXPECT_EQ(agent_errors(), "");
    end_panel(*desktop_, p, SIGTERM);
  }
}

}  // namespace
}  // namespace pm
