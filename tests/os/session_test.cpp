// The session's kind from its environment, and the backends chosen for it.

#include "os/session.h"

#include <gtest/gtest.h>

namespace pm::os {
namespace {

TEST(SessionKind, ComesFromTheDisplayVariablesAndTheDesktopsName) {
  struct Case {
    SessionEnvironment env;
    SessionKind kind;
  };
  const Case cases[] = {
      {{":0", "", "x11", "XFCE"}, SessionKind::x11},
      {{":0", "", "", ""}, SessionKind::x11},
      {{"", "", "tty", ""}, SessionKind::x11},
      // An X11 session with a stray Wayland socket (a nested compositor's) stays X11.
      {{":0", "wayland-1", "x11", "sway"}, SessionKind::x11},
      {{"", "wayland-1", "x11", "sway"}, SessionKind::wlroots},
      // XDG_CURRENT_DESKTOP is a list, in any case.
      {{"", "wayland-1", "wayland", "sway"}, SessionKind::wlroots},
      {{":1", "wayland-1", "wayland", "Hyprland"}, SessionKind::wlroots},
      {{"", "/run/user/1000/wayland-0", "", "ubuntu:GNOME"}, SessionKind::gnome_wayland},
      {{":0", "wayland-0", "wayland", "KDE"}, SessionKind::kde_wayland},
      // The session type alone: libwayland's default socket.
      {{"", "", "Wayland", "weston"}, SessionKind::other_wayland},
      // A name that only contains a desktop's name is not that desktop.
      {{"", "wayland-0", "wayland", "swayfx-like:notgnome"}, SessionKind::other_wayland},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_kind(c.env), c.kind) << c.env.display << "|" << c.env.wayland_display << "|"
                                           << c.env.session_type << "|" << c.env.current_desktop;
  }
}

TEST(SessionBackends, GiveTheToolkitTheDisplayTheyUse) {
  struct Case {
    SessionKind kind;
    std::string toolkit;
  };
  // Every Wayland desktop natively, Xwayland or not: through Xwayland a compositor shows
  // neither idle time nor its native windows.
  const Case cases[] = {
      {SessionKind::x11, "x11"},
      {SessionKind::wlroots, "wayland,x11"},
      {SessionKind::other_wayland, "wayland,x11"},
      {SessionKind::gnome_wayland, "wayland,x11"},
      {SessionKind::kde_wayland, "wayland,x11"},
  };
  EXPECT_STREQ(toolkit_backend(), "x11");  // before the choice
  for (const Case& c : cases) {
    choose_backends(c.kind);
    EXPECT_EQ(toolkit_backend(), c.toolkit) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace pm::os
