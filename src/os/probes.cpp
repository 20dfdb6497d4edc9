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
// of a percent of a core: so the processes are looked through only when one started since
// the last look is a browser, or a great many started, and otherwise at most every 15 s (a
// browser started from a script, which became the browser under the same number; a browser
// that ended).
bool burdens_when_processes_changed() {
  constexpr auto kAtLeastEvery = std::chrono::seconds(15);
  constexpr std::int64_t kMostNewOnes = 256;
  static std::mutex mutex;
  static std::optional<std::int64_t> seen;
  static std::chrono::steady_clock::time_point asked;
  static bool answer = false;
  const std::optional<std::int64_t> newest = newest_process_number();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  bool look = !newest || !seen || *newest < *seen || *newest - *seen > kMostNewOnes ||
              now - asked >= kAtLeastEvery;
  for (std::int64_t pid = seen.value_or(0) + 1; !look && pid <= *newest; ++pid) {
    const std::string name = process_executable_name(pid);
    look = is_browser(name) || name.starts_with("firefox");
  }
  seen = newest;
  if (!look) return answer;
  answer = accessibility_burdens_a_browser();
  asked = now;
  return answer;
}

}  // namespace

Probes real_probes() {
  Probes p;
  p.idle_seconds = &system_idle_seconds;
  p.input_desktop_available = &session_unlocked;
  p.foreground_window = &active_window;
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
