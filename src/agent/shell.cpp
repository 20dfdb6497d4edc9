#include "agent/shell.h"

#include "agent/app_context.h"
#include "os/probes.h"
#include "os/process.h"

namespace pm {

std::string status_name(const AgentState& state) {
  if (!state.token) return "off";
  if (is_running(state)) return "active";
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
  Desktop* desktop = APP.get();
  // The flags for the tooltip are read first: the state lock and the tray-status lock are
  // never held together.
  bool auto_paused = false;
  bool signed_in = false;
  if (desktop != nullptr && APP_CONTEXT.is_set()) {
    auto s = ctx();
    auto_paused = s->auto_paused;
    signed_in = s->token.has_value();
  }
  // The tooltip counts too: signing in with the timer off, or a pause that becomes an
  // automatic one, changes only the tooltip.
  std::string tooltip = tray_tooltip(name, auto_paused, signed_in);
  std::lock_guard lock(LAST_TRAY_STATUS.mutex);
  if (LAST_TRAY_STATUS.name == name && LAST_TRAY_STATUS.tooltip == tooltip) return;
  LAST_TRAY_STATUS.name = name;
  LAST_TRAY_STATUS.tooltip = tooltip;
  TRAY_ACTIVE.store(name == "active");
  TRAY_ACTIVE.notify_all();
  if (desktop == nullptr) return;
  // Queued under the lock, so paints reach the tray in the order the statuses were recorded
  // and an older status never overwrites a newer one.
  desktop->paint_status(name, tooltip);
}

void reset_tray_status() {
  std::lock_guard lock(LAST_TRAY_STATUS.mutex);
  LAST_TRAY_STATUS.name.clear();
  LAST_TRAY_STATUS.tooltip.clear();
}

void notify(const std::string& title, const std::string& body) {
  if (Desktop* desktop = APP.get()) desktop->notify(title, body);
}

void show_main_window() {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  desktop->show_window();
  if (!APP_CONTEXT.is_set()) return;
  std::string name = status_name(*ctx());
  reset_tray_status();
  set_tray_status(name);
}

void hide_to_tray() {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  desktop->hide_window();
  const bool running = APP_CONTEXT.is_set() && is_running(*ctx());
  std::string title = running ? "Pellomatic is still tracking" : "Pellomatic is in the tray";
  std::string body = running ? "The timer keeps running. " : "";
  body += "Click the Pellomatic icon in the system tray to open it again.";
  notify(title, body);
}

void apply_autostart(bool on) {
  if (Desktop* desktop = APP.get()) desktop->set_autostart(on);
}

void offer_old_app_removal() {
  sleep_for(std::chrono::seconds(4));
  const auto uninstaller = os::probes().old_installation_uninstaller();
  if (!uninstaller) return;
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  const bool remove = desktop->message_dialog(
      "Remove the old Pellomatic app?",
      "The old Pellomatic app is still installed on this computer. Remove it now so your time "
      "is not counted twice? Your sign-in is kept.",
      "Remove old app", "Later");
  if (remove) os::start_detached_process(*uninstaller);
}

}  // namespace pm
