/*
 * Turns the saved "bounds" preference into a window placement, keeping a saved position only when
 * the window would overlap a monitor. On each move or resize it writes the bounds back in logical
 * pixels. The platform desktop, reached through `APP`, builds the window. The close handler either
 * hides the window to the tray or starts the quit.
 */
#include "ui/window.h"

#include <cmath>

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/shell.h"
#include "base/threads.h"
#include "ui/quit.h"

namespace pm {

bool rect_on_screen(double x, double y, double width, double height,
                    const std::vector<MonitorRect>& monitors) {
  for (const MonitorRect& m : monitors) {
    // Strict comparisons: with a monitor spanning 0..1920, a window at x=1920 gives 1920 > 1920,
    // which is false, so it counts as off screen.
    if (m.x + m.width > x && x + width > m.x && m.y + m.height > y && y + height > m.y) {
      return true;
    }
  }
  return false;
}

WindowPlacement placement_for(const Json& bounds, const std::vector<MonitorRect>& monitors) {
  WindowPlacement p;
  // A saved width of 200 becomes 380; a missing width keeps 480.
  if (auto w = json_number(bounds, "width")) p.width = std::max(*w, kMinWidth);
  if (auto h = json_number(bounds, "height")) p.height = std::max(*h, kMinHeight);
  auto x = json_number(bounds, "x");
  auto y = json_number(bounds, "y");
  // The position is checked against the clamped size, not the saved one.
  if (x && y && rect_on_screen(*x, *y, p.width, p.height, monitors)) {
    p.x = x;
    p.y = y;
  }
  return p;
}

WindowPlacement main_window_placement(const std::vector<MonitorRect>& monitors) {
  Json bounds;
  {
    auto p = prefs();
    if (const Json* b = json_get(*p, "bounds")) bounds = *b;
  }
  return placement_for(bounds, monitors);
}

void create_main_window() {
  if (Desktop* desktop = APP.get()) desktop->create_window();
}

void on_main_window_built() {
  reset_tray_status();
}

void on_main_window_moved(const WindowGeometry& g) {
  if (g.minimized || g.maximized) return;
  // A NaN scale fails `> 0` and is rejected here too.
  if (!g.x || !g.y || !g.width || !g.height || !g.scale || !(*g.scale > 0)) return;
  const double scale = *g.scale;
  // A value that is not finite is stored as null.
  auto number = [scale](double v) -> Json {
    // For example, x 2000 at scale 2 is stored as 1000.
    const double logical = v / scale;
    return std::isfinite(logical) ? Json(logical) : Json(nullptr);
  };
  Json bounds = {{"x", number(*g.x)},
                 {"y", number(*g.y)},
                 {"width", number(*g.width)},
                 {"height", number(*g.height)}};
  {
    auto p = prefs();
    (*p)["bounds"] = std::move(bounds);
  }
  const MonoTime now = mono_now();
  const MonoTime old = LAST_BOUNDS_SAVE.exchange(now);
  // `LAST_BOUNDS_SAVE` is updated on every event, so a run of events closer than 401 ms schedules
  // a save only at its first event.
  if (now - old >= std::chrono::milliseconds(401)) {
    start_job(save_prefs_later);
  }
}

bool on_main_window_close_requested() {
  if (pref_bool("minimizeTray", true) && !QUITTING.load()) {
    hide_to_tray();
    return true;
  }
  quit_app();
  return false;
}

}  // namespace pm
