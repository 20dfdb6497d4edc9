#pragma once
// The desktop's accessibility switch. Browsers expose their address bar to an assistive
// client only while it is on, so the agent switches it on while it reads them and gives it
// back afterwards.

#include <filesystem>
#include <optional>
#include <string>

namespace pm::os {

// Where a switch lives: the session bus whose accessibility launcher holds it, and the file
// that records a switch this agent made (so a run that ended early still owes it back).
struct AccessibilitySwitch {
  std::string session_bus;  // D-Bus address
  std::filesystem::path record;
};

// Brings the desktop's accessibility to `wanted`, as an assistive tool would. On: switches it
// on only when it is off, and writes the record first. Off: only when the record says this
// agent switched it on, and then only while no screen reader has come to rely on it; the
// record goes either way. So the user's own setting is never overridden, and a record left by
// a crash is settled by the next call. False when the switch cannot be reached (no bus, no
// launcher): the record keeps what is owed. Blocks for a few D-Bus round trips, each bounded
// to 2 s; any thread.
// Platform: Linux: IsEnabled (and, read only, ScreenReaderEnabled) of org.a11y.Status on
// org.a11y.Bus; GNOME's launcher keeps IsEnabled as the toolkit-accessibility setting.
bool set_accessibility(bool wanted, const AccessibilitySwitch& where);

// Names the agent's data folder, where the record of its own switch lives: the folder setup
// chose, which may be a fresh private one when another user holds the usual one. Call before
// any worker starts; any thread.
void set_accessibility_record_folder(const std::filesystem::path& folder);

// The agent's own switch: its session bus and the record "accessibility-switched-on" in the
// folder named by `set_accessibility_record_folder`; nullopt without a session bus or before a
// folder was named (the switch is then left alone).
std::optional<AccessibilitySwitch> agent_accessibility_switch();

// `set_accessibility` on the agent's own switch, off the caller's thread: returns at once and
// applies a change of wish on a thread of its own; the latest wish wins. An unchanged wish
// costs one lock. After a failure the next try waits a minute. Any thread.
void want_accessibility(bool wanted);

// Gives back now what `want_accessibility` switched on, waiting for a change in progress;
// for the quit. Any thread.
void give_back_accessibility();

}  // namespace pm::os
