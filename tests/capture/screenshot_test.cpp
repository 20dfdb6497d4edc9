// Screen pictures: shrinking, JPEG encoding, the choice of monitors and the pixels of a known
// screen. Captures are real (the harness's Xvfb screen); cases that need one skip without X.

#include "capture/screenshot.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <turbojpeg.h>

#include "agent/core_fixture.h"
#include "capture/picture_probe.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace pm {
namespace {

using namespace std::chrono_literals;
using test::decode;
using test::Decoded;

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = 255;
  }
  return img;
}

// Baseline JPEG: a SOF0 frame header, no progressive SOF2.
bool is_baseline(const std::string& jpeg) {
  return jpeg.find("\xff\xc0", 0, 2) != std::string::npos &&
         jpeg.find("\xff\xc2", 0, 2) == std::string::npos;
}

TEST(ShotImages, ShrinkSizes) {
  struct Case {
    std::uint32_t w, h, max_w, max_h, want_w, want_h;
  };
  const Case cases[] = {
      {2560, 1440, 1280, 800, 1280, 720},  // screenshots
      {1024, 768, 1280, 800, 1024, 768},   // within the box: unchanged
      {1000, 2000, 1280, 800, 400, 800},   // tall
      {1920, 1080, 854, 480, 853, 480},    // live and recording profiles
      {1920, 1080, 1280, 720, 1280, 720}, {1024, 768, 1280, 720, 960, 720},
      {1024, 768, 854, 480, 640, 480},    {800, 450, 1280, 720, 800, 450},  // never enlarged
      {5000, 3, 1280, 800, 1280, 1},  // a side never drops to 0
  };
  for (const Case& c : cases) {
    const RgbaImage out = shrink_to_fit(solid(c.w, c.h, 200, 40, 10), c.max_w, c.max_h);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    ASSERT_EQ(out.pixels.size(), std::size_t{out.width} * out.height * 4);
    // Channel order and alpha survive the scaler.
    const std::size_t mid = (std::size_t{out.height / 2} * out.width + out.width / 2) * 4;
    EXPECT_NEAR(out.pixels[mid], 200, 2);
    EXPECT_NEAR(out.pixels[mid + 1], 40, 2);
    EXPECT_NEAR(out.pixels[mid + 2], 10, 2);
    EXPECT_EQ(out.pixels[mid + 3], 255);
  }
  EXPECT_EQ(shrink_to_fit(RgbaImage{}, 100, 100).width, 0u);
  EXPECT_EQ(shrink_to_fit(RgbaImage{10, 10, {}}, 5, 5).width, 0u);  // pixels missing
}

TEST(ShotImages, EncodeIsBaseline420AtTheGivenQuality) {
  const RgbaImage img = solid(640, 360, 255, 0, 0);
  const auto q80 = encode_jpeg(img, 80);
  ASSERT_TRUE(q80);
  EXPECT_TRUE(is_baseline(*q80));
  const auto d = decode(*q80);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 640);
  EXPECT_EQ(d->height, 360);
  EXPECT_EQ(d->subsampling, TJSAMP_420);
  EXPECT_NEAR(d->rgb[0], 254, 3);
  EXPECT_NEAR(d->rgb[1], 0, 3);
  // A busier picture shrinks with the quality.
  RgbaImage noise = solid(320, 240, 0, 0, 0);
  for (std::size_t i = 0; i < noise.pixels.size(); ++i)
    noise.pixels[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  EXPECT_LT(encode_jpeg(noise, 30)->size(), encode_jpeg(noise, 90)->size());
  EXPECT_FALSE(encode_jpeg(RgbaImage{}, 80));
  EXPECT_FALSE(encode_jpeg(RgbaImage{4, 4, std::vector<std::uint8_t>(8)}, 80));
}

TEST(ShotMonitors, ChoiceOfMonitors) {
  const os::Monitor a{0, 0, 1920, 1080, false};
  const os::Monitor b{1920, 0, 2560, 1440, true};
  const os::Monitor c{4480, 0, 1280, 1024, false};
  auto xs = [](const std::vector<os::Monitor>& v) {
    std::vector<std::int32_t> out;
    for (const auto& m : v)
      out.push_back(m.x);
    return out;
  };
  EXPECT_EQ(xs(choose_monitors({a, b, c}, true)), std::vector<std::int32_t>{1920});
  EXPECT_EQ(xs(choose_monitors({a, b, c}, false)), (std::vector<std::int32_t>{0, 1920, 4480}));
  EXPECT_EQ(xs(choose_monitors({a, c}, true)), std::vector<std::int32_t>{0});  // no primary
  EXPECT_TRUE(choose_monitors({}, true).empty());
}

TEST(ShotMonitors, TheHarnessScreenIsOneMonitor) {
  PM_NEEDS(test::has_display(), "a display");
  const auto all = screenshot_monitors(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].width, 1920u);
  EXPECT_EQ(all[0].height, 1080u);
  // Xvfb flags no monitor primary: the first one serves.
  EXPECT_FALSE(all[0].primary);
  ASSERT_EQ(screenshot_monitors(true).size(), 1u);
}

// Three monitors side by side on a screen of the test's own, the middle one primary: the flag
// is the server's, and the primary alone is taken when only the main screen is captured.
TEST(ShotMonitors, ThePrimaryIsTheMonitorTheServerFlags) {
  PM_NEEDS(test::has_display(), "a display");
  test::PrivateXvfb xvfb("3000x1000x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResources(display, root);
  ASSERT_NE(resources, nullptr);
  ASSERT_GE(resources->noutput, 1);
  const struct {
    const char* name;
    int x;
    bool primary;
  } planned[] = {{"PM-LEFT", 0, false}, {"PM-MIDDLE", 1000, true}, {"PM-RIGHT", 2000, false}};
  for (const auto& p : planned) {
    // The left one takes the screen's output, so the server's own whole-screen monitor goes.
    const bool with_output = p.x == 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(display, with_output ? 1 : 0);
    m->name = XInternAtom(display, p.name, False);
    m->x = p.x;
    m->width = 1000;
    m->height = 1000;
    m->mwidth = m->mheight = 265;
    m->primary = p.primary ? True : False;
    if (with_output) m->outputs[0] = resources->outputs[0];
    XRRSetMonitor(display, root, m);
    XRRFreeMonitors(m);
  }
  XRRFreeScreenResources(resources);
  XSync(display, False);  // the monitors last while this connection does

  auto place_and_flag = [](const std::vector<os::Monitor>& v) {
    std::vector<std::pair<std::int32_t, bool>> out;
    for (const auto& m : v)
      out.emplace_back(m.x, m.primary);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(place_and_flag(screenshot_monitors(false)),
            (std::vector<std::pair<std::int32_t, bool>>{{0, false}, {1000, true}, {2000, false}}));
  EXPECT_EQ(place_and_flag(screenshot_monitors(true)),
            (std::vector<std::pair<std::int32_t, bool>>{{1000, true}}));
  XCloseDisplay(display);
}

// The pixels of the harness's screen, with a scripted window raised in front.
class ShotPixels : public test::AgentCoreTest {};

TEST_F(ShotPixels, PictureOfAKnownScreen) {
  PM_NEEDS(test::has_display(), "a display");
  test::InputLock input;  // no other test's input or window meanwhile
  // A window filled with a known test pattern, raised in front of everything.
  const std::string tag = "pm-pattern-" + std::to_string(getpid());
  const std::string pattern = "/tmp/" + tag + ".png";
  ASSERT_EQ(std::system(("convert -size 1920x1080 gradient:'#ff0000-#0000ff' -fill white "
                         "-draw 'rectangle 760,340 1160,740' " +
                         pattern)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("display -geometry 1920x1080+0+0 -title " + tag + " " + pattern +
                         " >/dev/null 2>&1 & echo $! > /tmp/" + tag + ".pid")
                            .c_str()),
            0);
  const auto monitors = screenshot_monitors(true);
  ASSERT_FALSE(monitors.empty());
  // Pixel (x, y) of a picture `scale` times the screen's size.
  auto at = [](const Decoded& d, double scale, int x, int y) {
    const auto px = static_cast<std::size_t>(x * scale);
    const auto py = static_cast<std::size_t>(y * scale);
    const std::size_t i = (py * static_cast<std::size_t>(d.width) + px) * 3;
    return std::array<int, 3>{d.rgb[i], d.rgb[i + 1], d.rgb[i + 2]};
  };
  auto pure_white = [](std::array<int, 3> p) { return p[0] > 248 && p[1] > 248 && p[2] > 248; };
  // The centre is the white square; the gradient runs from red at the top to blue below, so
  // the channels are in their places (and a limited colour range would grey the white).
  auto pattern_ok = [&](const Decoded& d, double scale) {
    const auto top = at(d, scale, 960, 40);
    const auto bottom = at(d, scale, 960, 990);
    const auto middle = at(d, scale, 1400, 540);
    return pure_white(at(d, scale, 960, 540)) && top[0] > 238 && top[2] < 20 && bottom[0] < 60 &&
           bottom[2] > 180 && middle[0] > 95 && middle[2] > 95;
  };
  // The capture arrives in bands that are shrunk one after the other: down a column beside the
  // square, between the window's title bar and the panel, the gradient runs smoothly across
  // their seams, with no row out of its place. The largest step between neighbouring rows.
  auto worst_seam = [](const Decoded& d) {
    const auto row = [&d](int y) {
      const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(d.width) +
                             static_cast<std::size_t>(d.width / 6)) *
                            3;
      return std::array<int, 3>{d.rgb[i], d.rgb[i + 1], d.rgb[i + 2]};
    };
    int worst = 0;
    for (int y = d.height * 40 / 1080; y < d.height * 990 / 1080; ++y) {
      const auto a = row(y - 1);
      const auto b = row(y);
      worst = std::max({worst, std::abs(a[0] - b[0]), std::abs(a[2] - b[2])});
    }
    return worst;
  };
  // A region of odd size shrunk by more than two: 2 x 2 means first, then odd planes.
  const os::Monitor odd{1, 1, 1917, 1077, true};
  std::string jpeg;
  std::optional<Decoded> shot, whole, road, small;
  // Other tests may put windows on the same screen: raise ours until the captures show it.
  const bool seen = eventually(
      [&] {
        std::system(("xdotool search --name " + tag + " windowactivate >/dev/null 2>&1").c_str());
        std::this_thread::sleep_for(100ms);
        // The screenshot's road, the same screen unscaled, and the RGBA road of the recording.
        const auto scaled = capture_jpeg(monitors[0], 1280, 800, 80);
        const auto full = capture_jpeg(monitors[0], 4000, 4000, 80);
        const auto rgba = os::capture_monitor(monitors[0]);
        const auto reduced = capture_jpeg(odd, 600, 400, 80);
        if (!scaled || !full || !rgba || !reduced) return false;
        small = decode(*reduced);
        jpeg = *scaled;
        shot = decode(jpeg);
        whole = decode(*full);
        road = decode(*encode_jpeg(shrink_to_fit(*rgba, 1280, 800), 80));
        return shot && whole && road && small && pattern_ok(*shot, 2.0 / 3) &&
               pattern_ok(*whole, 1.0) && pattern_ok(*road, 2.0 / 3) &&
               pattern_ok(*small, 600.0 / 1917) &&
               // Another test's window may cover part of the column for a moment.
               worst_seam(*shot) <= 6 && worst_seam(*small) <= 6;
      },
      10s);
  std::system(("kill $(cat /tmp/" + tag + ".pid); rm -f /tmp/" + tag + ".*").c_str());
  // Kept for a person to look at when the pattern never showed right.
  if (!seen) test::write_text("/tmp/pm-shot-agent.jpg", jpeg);
  ASSERT_TRUE(seen) << "the pattern never showed right; see /tmp/pm-shot-agent.jpg (largest step "
                       "between rows "
                    << (shot ? worst_seam(*shot) : -1) << " and "
                    << (small ? worst_seam(*small) : -1) << ")";
  EXPECT_EQ(shot->width, 1280);
  EXPECT_EQ(shot->height, 720);
  EXPECT_EQ(whole->width, 1920);
  EXPECT_EQ(whole->height, 1080);
  EXPECT_EQ(road->width, 1280);
  EXPECT_EQ(road->height, 720);
  EXPECT_EQ(small->width, 600);
  EXPECT_EQ(small->height, 337);
  // Every capture was taken while the pattern was in front; a seam out of its place would have
  // kept the loop above going.
  EXPECT_LE(worst_seam(*shot), 6) << "1280 x 720";
  EXPECT_LE(worst_seam(*small), 6) << "600 x 337";
}

// A screen whose pixels are not laid out B, G, R, X (16-bit colour here) reaches the shrinking
// road as RGBA bytes: its colours come out in their places.
TEST(ShotPixels16, AScreenOfAnotherLayoutKeepsItsColours) {
  PM_NEEDS(test::has_display(), "a display");
  test::PrivateXvfb xvfb("1920x1080x16");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  test::ScopedEnv display_env("DISPLAY", xvfb.display());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  ASSERT_EQ(DefaultDepth(display, DefaultScreen(display)), 16);
  const char* colours[] = {"red", "lime", "blue"};
  for (int i = 0; i < 3; ++i) {
    XColor colour{};
    XColor exact{};
    ASSERT_NE(XAllocNamedColor(display, DefaultColormap(display, DefaultScreen(display)),
                               colours[i], &colour, &exact),
              0);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = colour.pixel;
    const Window w =
        XCreateWindow(display, DefaultRootWindow(display), i * 640, 0, 640, 1080, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display, w);
  }
  XSync(display, False);
  const auto jpeg = capture_jpeg(os::Monitor{0, 0, 1920, 1080, true}, 1280, 800, 80);
  XCloseDisplay(display);
  ASSERT_TRUE(jpeg);
  const auto shot = decode(*jpeg);
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1280);
  ASSERT_EQ(shot->height, 720);
  const std::array<std::array<int, 3>, 3> expected{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = (std::size_t{360} * 1280 + static_cast<std::size_t>(i * 427 + 213)) * 3;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(shot->rgb[at + static_cast<std::size_t>(c)], expected[i][c], 12)
          << colours[i] << ", channel " << c;
    }
  }
}

}  // namespace
}  // namespace pm
