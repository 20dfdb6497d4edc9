#include "agent/shell.h"

#include <algorithm>
#include <cctype>

#include "agent/app_context.h"
#include "os/display.h"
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

namespace {

// Where a desktop lists a minimized window, in its own words.
std::string window_list_of(std::string_view desktop) {
  struct Place {
    std::string_view desktop;
    std::string_view words;
  };
  static constexpr Place kPlaces[] = {
      {"GNOME", "the Activities overview"},           {"Unity", "the Activities overview"},
      {"KDE", "the task manager in the panel"},       {"LXQt", "the task manager in the panel"},
      {"XFCE", "the window buttons in the panel"},    {"MATE", "the window list in the panel"},
      {"X-Cinnamon", "the window list in the panel"}, {"Budgie", "the task list in the panel"},
  };
  // The variable lists names from the most to the least specific ("ubuntu:GNOME").
  std::size_t start = 0;
  while (start <= desktop.size()) {
    std::size_t end = desktop.find(':', start);
    if (end == std::string_view::npos) end = desktop.size();
    const std::string_view name = desktop.substr(start, end - start);
    for (const Place& p : kPlaces) {
      if (name.size() == p.desktop.size() &&
          std::equal(name.begin(), name.end(), p.desktop.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return std::string(p.words);
      }
    }
    start = end + 1;
  }
  return "the taskbar or window list";
}

}  // namespace

ClosedWindowNotice closed_window_notice(bool running, bool has_tray, std::string_view desktop) {
  ClosedWindowNotice notice;
  notice.body = running ? "The timer keeps running. " : "";
  if (has_tray) {
    notice.title = running ? "Pellomatic is still tracking" : "Pellomatic is in the tray";
    notice.body += "Click the Pellomatic icon in the system tray to open it again.";
  } else {
    notice.title = running ? "Pellomatic is still tracking" : "Pellomatic is still running";
    notice.body += "It is minimized: open it again from " + window_list_of(desktop) + ".";
  }
  return notice;
}

void hide_to_tray() {
  Desktop* desktop = APP.get();
  if (desktop == nullptr) return;
  // Without a tray host the window would be out of reach once hidden: it is minimized instead,
  // into the desktop's window list or dock.
  const bool has_tray = desktop->has_tray_host();
  if (has_tray) {
    desktop->hide_window();
  } else {
    desktop->minimize_window();
  }
  const bool running = APP_CONTEXT.is_set() && is_running(*ctx());
  const ClosedWindowNotice notice = closed_window_notice(running, has_tray, os::current_desktop());
  notify(notice.title, notice.body);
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
