#include "os/screen_changes.h"

#include <algorithm>
#include <vector>

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "os/backends.h"
#include "os/x11_connection.h"
#include "os/x11_shm.h"

namespace pm::os {

namespace {

// Changed areas no further apart than this many pixels of gap are fetched as one: a request
// costs a round trip to the X server, a few thousand pixels more cost less.
constexpr std::int64_t kMergeSlackPixels = 32 * 1024;
// Beyond this many areas after merging, their bounding box is fetched instead.
constexpr std::size_t kMaxParts = 16;

struct Area {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
  std::int64_t size() const { return (x1 - x0) * (y1 - y0); }
};

Area bounding(const Area& a, const Area& b) {
  return Area{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1),
              std::max(a.y1, b.y1)};
}

}  // namespace

struct ScreenChanges::State {
  Display* display = nullptr;  // the connection everything below belongs to
  bool usable = false;         // DAMAGE, XFixes and MIT-SHM in the BGRX layout all serve
  Damage damage = None;
  XserverRegion region = None;
  int damage_events = 0;  // the DAMAGE extension's first event number
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  Area last;  // the monitor's area on the screen at the last capture; empty after a failure

  void release_image() { destroy_shm_image(display, image, segment); }

  void drain_events() {
    XEvent event;
    while (XCheckTypedEvent(display, damage_events + XDamageNotify, &event)) {
    }
  }

  void release() {
    if (display == nullptr) return;
    release_image();
    if (damage != None) XDamageDestroy(display, damage);
    if (region != None) XFixesDestroyRegion(display, region);
    damage = None;
    region = None;
    if (usable) {
      XSync(display, False);
      drain_events();
    }
    usable = false;
  }

  // Follows the changes of the root window from now on; `usable` false when the server
  // cannot tell them.
  void set_up(XSession& x) {
    display = x.display();
    last = Area{};
    int events = 0;
    int errors = 0;
    int major = 0;
    int minor = 0;
    // Both extensions want their version asked before their first request.
    usable = XShmQueryExtension(display) && XDamageQueryExtension(display, &events, &errors) &&
             XDamageQueryVersion(display, &major, &minor) &&
             XFixesQueryExtension(display, &major, &errors) &&
             XFixesQueryVersion(display, &major, &minor) && major >= 2;
    if (!usable) return;
    damage_events = events;
    region = XFixesCreateRegion(display, nullptr, 0);
    damage = XDamageCreate(display, x.root(), XDamageReportNonEmpty);
    XSync(display, False);
    if (x.take_error()) release();
  }

  // The shared image for a width x height capture; null when MIT-SHM cannot serve it.
  XImage* image_for(XSession& x, std::uint32_t width, std::uint32_t height) {
    if (image != nullptr && image->width == static_cast<int>(width) &&
        image->height == static_cast<int>(height)) {
      return image;
    }
    release_image();
    image = create_shm_image(x, width, height, segment);
    // Changes are only followed in the usual layout; others go through the plain capture.
    if (image != nullptr && !is_bgrx(image)) release_image();
    return image;
  }

  // The changed areas of `screen` (monitor coordinates, aligned, merged); empty when nothing
  // changed.
  std::vector<Area> changed_areas(const Area& screen, std::uint32_t align) {
    std::vector<Area> out;
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(display, region, &count);
    const std::int64_t a = std::max<std::int64_t>(align, 1);
    const std::int64_t max_x = (screen.x1 - screen.x0) / a * a;
    const std::int64_t max_y = (screen.y1 - screen.y0) / a * a;
    for (int i = 0; i < count; ++i) {
      const XRectangle& r = rects[i];
      Area c{std::max<std::int64_t>(r.x, screen.x0), std::max<std::int64_t>(r.y, screen.y0),
             std::min<std::int64_t>(std::int64_t{r.x} + r.width, screen.x1),
             std::min<std::int64_t>(std::int64_t{r.y} + r.height, screen.y1)};
      if (c.x1 <= c.x0 || c.y1 <= c.y0) continue;
      // Monitor coordinates, widened to whole blocks.
      c = Area{(c.x0 - screen.x0) / a * a, (c.y0 - screen.y0) / a * a,
               std::min((c.x1 - screen.x0 + a - 1) / a * a, max_x),
               std::min((c.y1 - screen.y0 + a - 1) / a * a, max_y)};
      if (c.x1 <= c.x0 || c.y1 <= c.y0) continue;
      if (!out.empty()) {
        const Area merged = bounding(out.back(), c);
        if (merged.size() - out.back().size() - c.size() <= kMergeSlackPixels) {
          out.back() = merged;
          continue;
        }
      }
      out.push_back(c);
    }
    if (rects != nullptr) XFree(rects);
    if (out.size() > kMaxParts) {
      Area box = out.front();
      for (const Area& c : out)
        box = bounding(box, c);
      out.assign(1, box);
    }
    return out;
  }

  // Fetches `area` (monitor coordinates) of the monitor at `screen` into the segment. False
  // when the server refused.
  bool fetch(XSession& x, const Area& screen, const Area& area, PixelView& view) {
    const int width = image->width;
    const int height = image->height;
    const int stride = image->bytes_per_line;
    // The request takes the image's own size; the server writes its rows packed.
    image->width = static_cast<int>(area.x1 - area.x0);
    image->height = static_cast<int>(area.y1 - area.y0);
    image->bytes_per_line = image->width * 4;
    const bool ok = XShmGetImage(display, x.root(), image, static_cast<int>(screen.x0 + area.x0),
                                 static_cast<int>(screen.y0 + area.y0), AllPlanes) != 0;
    view = PixelView{reinterpret_cast<const std::uint8_t*>(image->data),
                     static_cast<std::size_t>(image->bytes_per_line),
                     static_cast<std::uint32_t>(image->width),
                     static_cast<std::uint32_t>(image->height), true};
    image->width = width;
    image->height = height;
    image->bytes_per_line = stride;
    return !x.take_error() && ok;
  }
};

ScreenChanges::ScreenChanges() : state_(std::make_unique<State>()) {}

ScreenChanges::~ScreenChanges() {
  XSession x;
  if (x.display() != nullptr && x.display() == state_->display) state_->release();
}

Captured ScreenChanges::capture(const Monitor& monitor, std::uint32_t align, bool whole,
                                const std::function<void(const ScreenPart&)>& use) {
  // The X server's changes say nothing about a Wayland session's screen (also where Xwayland
  // runs beside it).
  if (backends().can_follow_changes) {
    XSession x;
    State& s = *state_;
    if (x.display() == nullptr || monitor.width == 0 || monitor.height == 0) {
      s.last = Area{};
      return Captured::failed;
    }
    if (s.display != x.display()) s.set_up(x);
    Display* d = x.display();
    const int screen_number = DefaultScreen(d);
    // The part of the monitor that lies on the screen.
    const Area screen{std::max<std::int64_t>(monitor.x, 0), std::max<std::int64_t>(monitor.y, 0),
                      std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width,
                                             DisplayWidth(d, screen_number)),
                      std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height,
                                             DisplayHeight(d, screen_number))};
    if (screen.x1 <= screen.x0 || screen.y1 <= screen.y0) {
      s.last = Area{};
      return Captured::failed;
    }
    const auto width = static_cast<std::uint32_t>(screen.x1 - screen.x0);
    const auto height = static_cast<std::uint32_t>(screen.y1 - screen.y0);
    // Without a shared image (MIT-SHM refused, another pixel layout) changes are not followed.
    if (s.usable && s.image_for(x, width, height) == nullptr) s.release();
    if (s.usable) {
      const bool moved = s.last.x0 != screen.x0 || s.last.y0 != screen.y0 ||
                         s.last.x1 != screen.x1 || s.last.y1 != screen.y1;
      // What changed from here on is told by the next capture; what changes while this one
      // is fetched is told twice, never missed.
      XDamageSubtract(d, s.damage, None, s.region);
      std::vector<Area> areas;
      if (!whole && !moved) {
        areas = s.changed_areas(screen, align);
        std::int64_t changed = 0;
        for (const Area& a : areas)
          changed += a.size();
        whole = align == 0 ? !areas.empty() : 2 * changed > screen.size();
      }
      s.drain_events();
      if (x.take_error()) {
        s.last = Area{};
        return Captured::failed;
      }
      if (whole || moved) areas.assign(1, Area{0, 0, width, height});
      if (areas.empty()) return Captured::unchanged;
      for (const Area& a : areas) {
        PixelView view;
        if (!s.fetch(x, screen, a, view)) {
          s.last = Area{};
          return Captured::failed;
        }
        use(ScreenPart{view, static_cast<std::uint32_t>(a.x0), static_cast<std::uint32_t>(a.y0),
                       whole || moved});
      }
      s.last = screen;
      return whole || moved ? Captured::whole : Captured::parts;
    }
  }
  // Changes cannot be followed here: the plain capture, whole every time.
  return with_monitor_pixels(monitor,
                             [&](const PixelView& view) {
                               use(ScreenPart{view, 0, 0, true});
                             })
             ? Captured::whole
             : Captured::failed;
}

}  // namespace pm::os
