#include "os/probes.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "os/accessibility.h"
#include "os/browser_address.h"
#include "os/device_name.h"
#include "os/foreground.h"
#include "os/idle.h"
#include "os/installation.h"
#include "os/lock.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/time_zone.h"

namespace pm::os {

namespace {

// The monitor asks every second whether a browser would pay for the desktop's accessibility;
// the answer changes only when a browser starts or ends. Listing every process (and reading
// each one's executable) costs about a millisecond on a desktop with 700 processes, a tenth
// of a percent of a core: so the whole table is looked through every 15 s (a browser that
// ended, one started from a script that became the browser under the same number), and
// sooner, at most every 2 s, when one of the processes started since the last pass is a
// browser. Those are read one by one only when there are a few: in a burst (a build starting
// hundreds a second) reading them would cost as much as the whole table, and the look every
// 15 s finds a browser started meanwhile.
bool burdens_when_processes_changed() {
  constexpr auto kAtLeastEvery = std::chrono::seconds(15);
  constexpr auto kAtMostEvery = std::chrono::seconds(2);
  constexpr std::int64_t kMostNewOnes = 64;
  static std::mutex mutex;
  static std::optional<std::int64_t> seen;
  static std::chrono::steady_clock::time_point asked;
  static bool has_asked = false;
  static bool is_due = false;  // a browser started since the last look
  static bool answer = false;
  const std::optional<std::int64_t> newest = newest_process_number();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (newest && seen && !is_due && *newest >= *seen && *newest - *seen <= kMostNewOnes) {
    for (std::int64_t pid = *seen + 1; !is_due && pid <= *newest; ++pid) {
      const std::string name = process_executable_name(pid);
      is_due = is_browser(name) || name.starts_with("firefox");
    }
  }
  seen = newest;
  const bool look = !has_asked || !newest || now - asked >= kAtLeastEvery ||
                    (is_due && now - asked >= kAtMostEvery);
  if (!look) return answer;
  answer = accessibility_burdens_a_browser();
  asked = now;
  has_asked = true;
  is_due = false;
  return answer;
}

}  // namespace

Probes real_probes() {
  Probes p;
  p.idle_seconds = &system_idle_seconds;
  p.input_desktop_available = &session_unlocked;
  p.foreground_window = &active_window;
  p.window_needs_extension = &window_probe_needs_extension;
  p.browser_address = &read_browser_address;
  p.want_accessibility = &want_accessibility;
  p.accessibility_burdens_a_browser = &burdens_when_processes_changed;
  p.time_zone = &local_time_zone;
  p.device_name = &host_name;
  p.old_installation_uninstaller = &old_installation_uninstaller;
  p.program_config_dirs = &program_config_dirs;
  return p;
}

Probes& probes() {
  static Probes current = real_probes();
  return current;
}

}  // namespace pm::os
