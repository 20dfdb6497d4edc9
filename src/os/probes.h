#pragma once
// The operating-system probes the agent reads: idle time, the session lock, the window in
// front, the browser's address bar (and the accessibility it needs), the time zone, the device
// name, an older installation and the folders of the program's configuration. Setup leaves the
// real probes in place; a test replaces members before any worker starts (swapping a probe under
// a running worker is a data race).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::os {

// The window in front as the system reports it.
struct WindowInfo {
  std::string title;     // UTF-8, may be empty
  std::string exe_path;  // full path of the owning process's executable; empty when unknown
  std::int64_t pid = 0;  // 0 when unknown
};

struct Probes {
  // Whole seconds since the user's last keyboard or mouse input; 0 when it cannot be read.
  std::function<std::uint64_t()> idle_seconds;
  // False when the desktop is locked (the input desktop cannot be reached); true otherwise,
  // also when nothing can be asked. Asked by the monitor every second and by the capture before
  // each picture, from several threads.
  std::function<bool()> input_desktop_available;
  // The window in front; nullopt when there is none or it cannot be read.
  std::function<std::optional<WindowInfo>()> foreground_window;
  // True while the desktop shows the window in front only through a piece of the agent that the
  // person has yet to turn on (GNOME Shell: the agent's extension); `foreground_window` then
  // says there is none.
  std::function<bool()> window_needs_extension;
  // The text of the address bar of the browser window owned by `pid`, titled `title`; empty on
  // any failure. Bounded in time.
  std::function<std::string(std::int64_t pid, std::string_view title)> browser_address;
  // Asks for the desktop's accessibility, which browsers need before `browser_address` can read
  // them, to be on (true) or given back (false); returns at once.
  std::function<void(bool wanted)> want_accessibility;
  // True while a running browser would pay for the desktop's accessibility being on (it builds
  // its whole tree for every page); false when none runs or it cannot be told.
  std::function<bool()> accessibility_burdens_a_browser;
  // IANA name of the local time zone; empty on failure.
  std::function<std::string()> time_zone;
  // The computer's name as UTF-8.
  std::function<std::string()> device_name;
  // The uninstaller of an older generation of the agent; nullopt when none is installed.
  std::function<std::optional<std::filesystem::path>()> old_installation_uninstaller;
  // The folders of the program's configuration for every user, most specific first.
  std::function<std::vector<std::filesystem::path>()> program_config_dirs;
};

// The process's probes; the real ones unless a test replaced them.
Probes& probes();
// The real probes of this platform.
Probes real_probes();

}  // namespace pm::os
