#include "os/backends.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include "base/json.h"
#include "os/executable.h"
#include "os/x11_connection.h"

namespace pm::os {

namespace {

// The raw bytes of a window property of the given type (AnyPropertyType for any) and format;
// nullopt when it is missing, of another type or the window is gone.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
  unsigned long items = 0;
};

std::optional<Property> read_property(XSession& x, Window window, Atom name, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // 64 KiB of 32-bit units: more than any title a window manager shows.
  const int status = XGetWindowProperty(x.display(), window, name, 0, 16384, False, type,
                                        &actual_type, &actual_format, &items, &remaining, &data);
  const bool failed = x.take_error();
  if (status != Success || failed || data == nullptr || actual_type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual_type;
  p.format = actual_format;
  p.items = items;
  // Xlib returns format-32 items as longs, whatever their width on the wire.
  const std::size_t unit = actual_format == 32   ? sizeof(long)
                           : actual_format == 16 ? sizeof(short)
                                                 : 1;
  p.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
  XFree(data);
  return p;
}

std::optional<unsigned long> read_cardinal(XSession& x, Window window, Atom name, Atom type) {
  auto p = read_property(x, window, name, type);
  if (!p || p->format != 32 || p->items < 1) return std::nullopt;
  long value = 0;
  std::copy_n(p->bytes.data(), sizeof value, reinterpret_cast<char*>(&value));
  return static_cast<unsigned long>(value);
}

std::string window_title(XSession& x, Window window) {
  if (auto p = read_property(x, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"))) {
    if (p->format == 8 && !p->bytes.empty()) return to_valid_utf8(p->bytes);
  }
  // Older clients (xterm, Motif) set only WM_NAME, in Latin-1 or compound text.
  XTextProperty text{};
  if (!XGetWMName(x.display(), window, &text) || x.take_error()) return {};
  std::string title;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(x.display(), &text, &list, &count) >= Success &&
      list != nullptr) {
    for (int i = 0; i < count; ++i)
      title += list[i];
    XFreeStringList(list);
  } else if (text.encoding == XA_STRING && text.value != nullptr) {
    // Without a usable locale Xlib cannot convert; Latin-1 maps to Unicode one to one.
    for (unsigned long i = 0; i < text.nitems; ++i) {
      const auto c = text.value[i];
      if (c < 0x80) {
        title += static_cast<char>(c);
      } else {
        title += static_cast<char>(0xC0 | (c >> 6));
        title += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  }
  if (text.value != nullptr) XFree(text.value);
  return to_valid_utf8(title);
}

std::int64_t window_pid(XSession& x, Window window) {
  if (auto pid = read_cardinal(x, window, x.atom("_NET_WM_PID"), XA_CARDINAL)) {
    if (*pid > 0 && *pid <= INT32_MAX) return static_cast<std::int64_t>(*pid);
  }
  // The server knows the pid of local clients that did not announce it (xmessage).
  int event_base = 0;
  int error_base = 0;
  if (!XResQueryExtension(x.display(), &event_base, &error_base)) return 0;
  XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  const Status status = XResQueryClientIds(x.display(), 1, &wanted, &count, &ids);
  const bool failed = x.take_error();
  std::int64_t pid = 0;
  if (status == Success && !failed) {
    for (long i = 0; i < count && pid == 0; ++i) {
      const pid_t p = XResGetClientPid(&ids[i]);
      if (p > 0) pid = p;
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return pid;
}

}  // namespace

std::optional<WindowInfo> x11_active_window() {
  Window window = None;
  WindowInfo info;
  {
    XSession x;
    if (x.display() == nullptr) return std::nullopt;
    auto active = read_cardinal(x, x.root(), x.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    if (!active || *active == None) return std::nullopt;
    window = static_cast<Window>(*active);
    info.title = window_title(x, window);
    info.pid = window_pid(x, window);
  }
  // /proc is read without holding the X connection.
  info.exe_path = executable_of_process(info.pid);
  return info;
}

}  // namespace pm::os
