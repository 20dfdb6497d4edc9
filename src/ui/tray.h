#pragma once
// The tray icon's menu, pictures and animation. The platform desktop builds the icon and
// paints it; the rules live here.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pm {

struct TrayMenuItem {
  const char* id;  // nullptr: a separator
  const char* text;
};

inline constexpr TrayMenuItem kTrayMenu[] = {
    {"open", "Open Pellomatic Agent"},
    {"pause", "Pause tracking"},
    {"resume", "Resume tracking"},
    {nullptr, nullptr},
    {"quit", "Quit"},
};

inline constexpr const char* kTrayTooltipAtStart = "Pellomatic Agent";
// Shown when the chosen tray picture cannot be decoded.
inline constexpr std::string_view kSpareTrayPicture = "/brand/tray-active.png";
inline constexpr int kAnimationSteps = 24;
inline constexpr std::chrono::milliseconds kAnimationStep{160};

// The asset key of the tray picture for a status ("/brand/tray-off.png" for "off").
std::string tray_picture_key(std::string_view status);
// The asset key of the window icon for a status ("/brand/state-off.png" for "off").
std::string window_picture_key(std::string_view status);
// The frame (0 to 12) shown at animation step `step` (0 to 23): up to 12 and back.
int tray_frame_for_step(int step);
// The asset key of the picture of animation step `step`.
std::string tray_frame_key(int step);

// Builds the tray icon (through `APP`); the error text when it cannot be built.
std::optional<std::string> create_tray_icon();

// The tray menu's handler, given the chosen item's id. Event-loop thread.
void on_tray_menu_event(std::string_view id);

// The tray icon's mouse events that matter.
enum class TrayMouse { left_press, left_release, right_click, double_click, other };
// The tray icon's mouse handler: a left-button release shows the main window.
void on_tray_icon_event(TrayMouse event);

// False while the tray icon cannot be seen: no tray holds it, or its window is unmapped or
// wholly covered. The animation paints no frames then (one wake-up less every 160 ms) and
// goes on from where it was once the icon shows again. True when it cannot be told (an
// indicator's host shows the icon as it likes). Written on the event loop; read by the
// animation thread.
inline std::atomic<bool> TRAY_ICON_SHOWN{true};
void set_tray_icon_shown(bool shown);

// Body of the animation thread, started once: every 160 ms, while the status is "active",
// shows the next step's frame; otherwise, and while the icon cannot be seen, it waits.
// Never returns.
[[noreturn]] void animate_tray_icon();

}  // namespace pm
