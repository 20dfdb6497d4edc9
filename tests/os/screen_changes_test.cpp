#include "os/screen_changes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/screen.h"
#include "os/x11_connection.h"
#include "support/test_support.h"

#include <X11/Xlib.h>

namespace pm::os {
namespace {

// What one capture delivered.
struct Delivery {
  Captured result = Captured::failed;
  std::vector<ScreenPart> parts;  // views no longer valid: places and sizes only
  std::uint32_t probe = 0;        // the pixel at 310, 210 as R << 16 | G << 8 | B, when fetched
};

// The changes of a private screen, as the recording captures them, while windows are painted on
// it: what comes whole, in parts or not at all, and that the parts are aligned and cover the
// change.
TEST(ScreenChanges, OnlyWhatChangedIsFetched) {
  PM_NEEDS(test::has_display(), "a display");
  test::PrivateXvfb xvfb("1920x1080x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  // A flat grey root: a part's pixels are then the painted colour or the grey.
  XSetWindowBackground(display, DefaultRootWindow(display), 0x404040);
  XClearWindow(display, DefaultRootWindow(display));
  XSync(display, False);
  auto window = [&](int x, int y, unsigned w, unsigned h, unsigned long colour) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = colour;
    const Window made =
        XCreateWindow(display, DefaultRootWindow(display), x, y, w, h, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, made);
    XSync(display, False);
    return made;
  };

  const Monitor monitor{0, 0, 1920, 1080, true};
  ScreenChanges changes;
  auto capture = [&](std::uint32_t align, bool whole = false) {
    Delivery d;
    d.result = changes.capture(monitor, align, whole, [&](const ScreenPart& part) {
      d.parts.push_back(part);
      if (part.x <= 310 && part.y <= 210 && part.x + part.view.width > 310 &&
          part.y + part.view.height > 210) {
        const std::uint8_t* px =
            part.view.data + (210 - part.y) * part.view.stride + (310 - part.x) * 4;
        d.probe = std::uint32_t{px[2]} << 16 | std::uint32_t{px[1]} << 8 | px[0];
      }
      EXPECT_EQ(part.whole, part.view.width == 1920 && part.view.height == 1080);
      EXPECT_GE(part.view.stride, std::size_t{part.view.width} * 4);
    });
    return d;
  };

  EXPECT_EQ(capture(4).result, Captured::whole) << "the first capture";
  EXPECT_EQ(capture(4).result, Captured::unchanged);

  // A small window at an odd place: fetched in parts on blocks of 4, covering all of it.
  window(301, 203, 37, 29, 0xff0000);
  const Delivery small = capture(4);
  ASSERT_EQ(small.result, Captured::parts);
  ASSERT_FALSE(small.parts.empty());
  std::uint64_t fetched = 0;
  for (const ScreenPart& p : small.parts) {
    EXPECT_FALSE(p.whole);
    EXPECT_EQ(p.x % 4, 0u);
    EXPECT_EQ(p.y % 4, 0u);
    EXPECT_EQ(p.view.width % 4, 0u);
    EXPECT_EQ(p.view.height % 4, 0u);
    fetched += std::uint64_t{p.view.width} * p.view.height;
  }
  const ScreenPart& first = small.parts.front();
  EXPECT_LE(first.x, 301u);
  EXPECT_LE(first.y, 203u);
  EXPECT_GE(first.x + first.view.width, 338u);
  EXPECT_GE(first.y + first.view.height, 232u);
  EXPECT_LT(fetched, 1920u * 1080u / 100) << "a small part of the screen";
  EXPECT_EQ(small.probe, 0xff0000u) << "the window's own pixels";
  EXPECT_EQ(capture(4).result, Captured::unchanged);

  // Most of the screen changed: fetched whole.
  window(100, 50, 1700, 1000, 0x00ff00);
  const Delivery large = capture(4);
  EXPECT_EQ(large.result, Captured::whole);
  EXPECT_EQ(large.parts.size(), 1u);

  // Whole when asked, and whenever anything changed without an alignment to keep.
  EXPECT_EQ(capture(4, true).result, Captured::whole);
  EXPECT_EQ(capture(0).result, Captured::unchanged);
  window(1501, 901, 10, 10, 0x0000ff);
  EXPECT_EQ(capture(0).result, Captured::whole);

  // Another monitor (the same screen, a smaller part of it): whole first, then parts again.
  const Monitor right{960, 0, 960, 1080, true};
  auto on_right = [&](bool whole = false) {
    return changes.capture(right, 2, whole, [](const ScreenPart&) {});
  };
  EXPECT_EQ(on_right(), Captured::whole);
  window(1001, 11, 10, 10, 0xffffff);
  EXPECT_EQ(on_right(), Captured::parts);
  // A change outside the monitor is none of its business.
  window(11, 11, 10, 10, 0xffffff);
  EXPECT_EQ(on_right(), Captured::unchanged);
  XCloseDisplay(display);
}

// A request that fails without an answer (here: mapping a window that does not exist) leaves its
// error to be read during whatever the next holder of the connection does. That error is not
// the next holder's: before, it failed the recording's set-up, which then fetched the whole
// screen on every frame until the recording ended, and the screenshots' shared memory, which
// then fell back to the plain request for the life of the connection.
TEST(ScreenChanges, AnEarlierHoldersErrorDoesNotFailTheCapture) {
  PM_NEEDS(test::has_display(), "a display");
  test::PrivateXvfb xvfb("1280x720x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  auto leave_error = [] {
    XSession x;
    ASSERT_NE(x.display(), nullptr);
    XMapWindow(x.display(), 0x7fffff0);  // no such window; no answer is waited for
    XFlush(x.display());
  };
  {
    // Its own error is still seen by the holder that caused it.
    XSession x;
    XMapWindow(x.display(), 0x7fffff0);
    XSync(x.display(), False);
    EXPECT_TRUE(x.take_error());
    EXPECT_FALSE(x.take_error()) << "taken once";
  }
  const Monitor monitor{0, 0, 1280, 720, true};
  ScreenChanges changes;
  auto capture = [&] { return changes.capture(monitor, 4, false, [](const ScreenPart&) {}); };
  leave_error();
  EXPECT_EQ(capture(), Captured::whole);
  leave_error();
  EXPECT_EQ(capture(), Captured::unchanged) << "the changes are still followed";
  leave_error();
  EXPECT_TRUE(with_monitor_pixels(monitor, [](const PixelView&) {}));
  {
    XSession x;
    XSync(x.display(), False);
    EXPECT_FALSE(x.take_error()) << "the earlier error was dropped";
  }
}

}  // namespace
}  // namespace pm::os
