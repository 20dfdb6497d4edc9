#include "ui/tray.h"

#include "agent/activity.h"
#include "agent/app_context.h"
#include "agent/shell.h"
#include "agent/tracking.h"
#include "base/clock.h"
#include "base/threads.h"
#include "ui/quit.h"

namespace pm {

std::string tray_picture_key(std::string_view status) {
  if (status == "active") return tray_frame_key(0);
  if (status == "paused") return "/brand/tray-paused.png";
  return "/brand/tray-off.png";
}

std::string window_picture_key(std::string_view status) {
  if (status == "active") return "/brand/state-active.png";
  if (status == "paused") return "/brand/state-paused.png";
  return "/brand/state-off.png";
}

int tray_frame_for_step(int step) {
  step = ((step % kAnimationSteps) + kAnimationSteps) % kAnimationSteps;
  return step <= 12 ? step : kAnimationSteps - step;
}

std::string tray_frame_key(int step) {
  return "/brand/tray-track-" + std::to_string(tray_frame_for_step(step)) + ".png";
}

std::optional<std::string> create_tray_icon() {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return "the application is not set up";
  return desktop->create_tray();
}

void on_tray_menu_event(std::string_view id) {
  if (id == "open") {
    show_main_window();
  } else if (id == "pause") {
    pause_tracking();
  } else if (id == "resume") {
    // The resume makes network calls: the event loop never waits for them.
    start_detached(resume_in_background);
  } else if (id == "quit") {
    quit_app();
  }
}

void on_tray_icon_event(TrayMouse event) {
  if (event == TrayMouse::left_release) show_main_window();
}

void set_tray_icon_shown(bool shown) {
  if (TRAY_ICON_SHOWN.exchange(shown) == shown) return;
  TRAY_ICON_SHOWN.notify_all();
}

void animate_tray_icon() {
  int step = 0;
  for (;;) {
    // Asleep for as long as the status is not "active" or the icon cannot be seen: no
    // wake-ups while paused or off, nor for frames nobody could see.
    TRAY_ACTIVE.wait(false);
    TRAY_ICON_SHOWN.wait(false);
    sleep_for(kAnimationStep);
    if (!TRAY_ACTIVE.load() || !TRAY_ICON_SHOWN.load()) continue;
    step = (step + 1) % kAnimationSteps;
    // The desktop checks the status again when the frame is applied, so a frame already on
    // its way when tracking stopped never covers the paused or off picture.
    if (Desktop* desktop = APP.get()) desktop->paint_tray_frame(step);
  }
}

}  // namespace pm
