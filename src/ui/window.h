#pragma once
// The main window "main": its size and place from the saved bounds, the saving of its place
// when it moves, and what its close button does. The platform desktop builds and shows the
// window; the rules live here.

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace pm {

inline constexpr double kDefaultWidth = 480;
inline constexpr double kDefaultHeight = 868;
inline constexpr double kMinWidth = 380;
inline constexpr double kMinHeight = 560;
inline constexpr const char* kWindowTitle = "Pellomatic Agent";
// #F6F6F9, the page's own background, shown while the page loads.
inline constexpr std::uint8_t kBackgroundRgb[3] = {246, 246, 249};

// When the latest move or resize reached the saving step.
inline std::atomic<MonoTime> LAST_BOUNDS_SAVE{MonoTime{}};

// A monitor's rectangle in logical pixels, the unit of the saved bounds.
struct MonitorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where and how large the window opens. No position: centred on the screen.
struct WindowPlacement {
  double width = kDefaultWidth;
  double height = kDefaultHeight;
  std::optional<double> x;
  std::optional<double> y;
};

// True when the rectangle overlaps at least one monitor (strict comparisons: touching an edge
// is off screen).
bool rect_on_screen(double x, double y, double width, double height,
                    const std::vector<MonitorRect>& monitors);

// The placement for a saved "bounds" value and the monitors.
WindowPlacement placement_for(const Json& bounds, const std::vector<MonitorRect>& monitors);

// The placement from the preference "bounds" (copied under the preferences lock).
WindowPlacement main_window_placement(const std::vector<MonitorRect>& monitors);

// Builds the main window unless it exists (through `APP`); nothing while `APP` is unset.
void create_main_window();

// Called by the desktop once a new main window is built: the next status is painted on it.
void on_main_window_built();

// The window's state at a move or resize; a value that could not be read is absent.
struct WindowGeometry {
  bool minimized = false;
  bool maximized = false;
  std::optional<double> x;  // outer position, device pixels
  std::optional<double> y;
  std::optional<double> width;  // inner size, device pixels
  std::optional<double> height;
  std::optional<double> scale;
};

// A move or resize of the main window: stores "bounds" in memory and schedules one write of
// the preferences 500 ms after the first event of a burst (events closer than 401 ms to the
// previous one only update memory). Event-loop thread.
void on_main_window_moved(const WindowGeometry& geometry);

// A close request of the main window. True: the close is prevented and the window hides to
// the tray; false: the orderly quit has started and the close goes ahead. Event-loop thread.
bool on_main_window_close_requested();

}  // namespace pm
