#pragma once
// The shell's face toward the rest of the agent: desktop notices, the main window's
// visibility, the tray status, the login item and the offer to remove an old installation.
// Each reaches the desktop through `APP` and does nothing while it is unset.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/agent_state.h"

namespace pm {

struct LastTrayStatus {
  std::mutex mutex;
  std::string name;  // empty: the next status is painted even when unchanged
  std::string tooltip;
};

// Never destroyed: detached workers may still use it while the process exits.
inline LastTrayStatus& LAST_TRAY_STATUS = *new LastTrayStatus();
// True exactly while the last status painted is "active"; the tray animation reads it and
// waits on it (every store is followed by a notify_all).
inline std::atomic<bool> TRAY_ACTIVE{false};
// Set by the first orderly quit, never cleared.
inline std::atomic<bool> QUITTING{false};

// "off", "paused" or "active" for `state` (read under the state lock by the caller).
std::string status_name(const AgentState& state);

// The tray tooltip for a status name.
std::string tray_tooltip(std::string_view status, bool auto_paused, bool signed_in);

// Paints a status on the tray and the main window, unless it and its tooltip are the ones
// painted last.
// Any thread; the caller must not hold the state lock.
void set_tray_status(const std::string& name);

// Forgets the status painted last, so the next `set_tray_status` paints even an unchanged one.
void reset_tray_status();

// Shows a desktop notification; errors are dropped. Any thread; never blocks on the
// notification service.
void notify(const std::string& title, const std::string& body);

// Brings the main window to the user (creating it when missing) and repaints the status.
// Any thread; the caller must not hold the state lock.
void show_main_window();

// The notice shown when the window closes and the agent stays: `has_tray` while a tray host
// shows the icon (the window hides to it), otherwise the window was minimized, and the notice
// names where the session's desktop (`desktop`, as XDG_CURRENT_DESKTOP names it) lists it.
struct ClosedWindowNotice {
  std::string title;
  std::string body;
};
ClosedWindowNotice closed_window_notice(bool running, bool has_tray, std::string_view desktop);

// Hides the main window to the tray, or minimizes it where no tray host is there, and says so
// in a notice. Any thread.
void hide_to_tray();

// Turns the login item on or off; errors are ignored. Platform: Linux writes or removes the
// XDG autostart entry of the program.
void apply_autostart(bool on);

// Body of a thread started once at setup: 4 s later, asks the system for the uninstaller of an
// older installation (`os::old_installation_uninstaller`) and offers to run it. Every failure
// ends it quietly.
void offer_old_app_removal();

}  // namespace pm
