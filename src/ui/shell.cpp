/*
 * Turns the agent's state into a tray status name ("off", "active" or "paused") and tooltip, and
 * shows or hides the main window through `APP`'s desktop. `set_tray_status` paints only when the
 * name differs from `LAST_TRAY_STATUS`, kept under its mutex, and sets `TRAY_ACTIVE` for the
 * animation thread.
 */
#include "ui/shell.h"

#include "lib/app_context.h"

namespace pm {

namespace {
bool is_running(const AgentState& s) {
  return s.token.has_value() && s.tracking && !s.paused && !s.auto_paused && !s.locked;
}
}  // namespace

std::string status_name(const AgentState& state) {
  if (!state.token) return "off";
  if (is_running(state)) return "active";
  // Signed in but not running: "paused" only when paused or auto-paused; tracking off or locked
  // alone gives "off".
  return state.paused || state.auto_paused ? "paused" : "off";
}

std::string tray_tooltip(std::string_view status, bool auto_paused, bool signed_in) {
  if (status == "active") return "Pellomatic \u00B7 Tracking";
  if (status == "paused") {
    std::string text = "Pellomatic \u00B7 Paused \u2014 press to resume";
    if (auto_paused) text += " (no activity)";
    return text;
  }
  return signed_in ? "Pellomatic \u00B7 Not tracking" : "Pellomatic \u00B7 Signed out";
}

void set_tray_status(const std::string& name) {
  {
    std::lock_guard lock(LAST_TRAY_STATUS.mutex);
    // A repeat name returns here, before `TRAY_ACTIVE` and the paint.
    if (LAST_TRAY_STATUS.name == name) return;
    LAST_TRAY_STATUS.name = name;
  }
  TRAY_ACTIVE.store(name == "active");
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  bool auto_paused = false;
  bool signed_in = false;
  {
    // The state is read in its own scope, so `ctx()`'s hold ends before the desktop paints.
    auto s = ctx();
    auto_paused = s->auto_paused;
    signed_in = s->token.has_value();
  }
  desktop->paint_status(name, tray_tooltip(name, auto_paused, signed_in));
}

void notify(const std::string& title, const std::string& body) {
  if (Desktop* desktop = APP.get()) desktop->notify(title, body);
}

void show_main_window() {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  desktop->show_window();
  std::string name = status_name(*ctx());
  {
    std::lock_guard lock(LAST_TRAY_STATUS.mutex);
    // Clearing the cached name makes the next call repaint even an unchanged status.
    LAST_TRAY_STATUS.name.clear();
  }
  set_tray_status(name);
}

void hide_to_tray() {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  desktop->hide_window();
  const bool running = is_running(*ctx());
  std::string title = running ? "Pellomatic is still tracking" : "Pellomatic is in the tray";
  std::string body = running ? "The timer keeps running. " : "";
  body += "Click the Pellomatic icon by the clock (under ^) to open it again.";
  notify(title, body);
}

void apply_autostart(bool on) {
  if (Desktop* desktop = APP.get()) desktop->set_autostart(on);
}

}  // namespace pm
