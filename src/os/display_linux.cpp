#include "os/display.h"

#include <cstdlib>
#include <string>

#include "os/x11_connection.h"

namespace pm::os {

void prepare_display_threads() {
  XInitThreads();
}

bool xembed_tray_present() {
  XSession x;
  Display* display = x.display();
  if (display == nullptr) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, x.atom(name.c_str())) != None;
}

std::string current_desktop() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  return value != nullptr ? value : "";
}

}  // namespace pm::os
