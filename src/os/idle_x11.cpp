#include "os/backends.h"

#include <X11/extensions/scrnsaver.h>

#include "os/x11_connection.h"

namespace pm::os {

std::uint64_t x11_idle_seconds() {
  XSession x;
  if (x.display() == nullptr) return 0;
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(x.display(), &event_base, &error_base)) return 0;
  XScreenSaverInfo info{};
  if (!XScreenSaverQueryInfo(x.display(), x.root(), &info) || x.take_error()) return 0;
  return info.idle / 1000;
}

}  // namespace pm::os
