#include "os/probes.h"

#include "os/accessibility.h"
#include "os/browser_address.h"
#include "os/device_name.h"
#include "os/foreground.h"
#include "os/idle.h"
#include "os/installation.h"
#include "os/lock.h"
#include "os/paths.h"
#include "os/time_zone.h"

namespace pm::os {

Probes real_probes() {
  Probes p;
  p.idle_seconds = &system_idle_seconds;
  p.input_desktop_available = &session_unlocked;
  p.foreground_window = &active_window;
  p.window_needs_extension = &window_probe_needs_extension;
  p.browser_address = &read_browser_address;
  p.want_accessibility = &want_accessibility;
  p.accessibility_burdens_a_browser = &accessibility_burdens_a_browser;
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
