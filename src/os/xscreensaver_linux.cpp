#include "os/xscreensaver.h"

#include <X11/Xatom.h>

#include "os/x11_connection.h"

namespace pm::os {

namespace {

// What is known of xscreensaver on the agent's connection; guarded by the connection's lock
// (every use holds an XSession).
struct Watch {
  Display* display = nullptr;  // the connection whose root window we watch; null: not yet
  bool status_stale = true;    // the status changed since it was last read
  bool status_lock = false;    // the status said LOCK when last read
  Window daemon = None;        // xscreensaver's own window, watched for its end
};
Watch WATCH;

// The first element of _SCREENSAVER_STATUS: the LOCK or BLANK atom, 0 when the screen is not
// blanked; None when the property is missing.
long status_word(XSession& x) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(x.display(), x.root(), x.atom("_SCREENSAVER_STATUS"), 0, 1,
                                     False, XA_INTEGER, &type, &format, &count, &after, &data);
  long word = None;
  if (got == Success && type == XA_INTEGER && format == 32 && count >= 1 && data != nullptr) {
    word = reinterpret_cast<long*>(data)[0];  // NOLINT: format 32 comes as longs
  }
  if (data != nullptr) XFree(data);
  return word;
}

bool has_version(XSession& x, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(x.display(), window, x.atom("_SCREENSAVER_VERSION"), 0, 0,
                                     False, AnyPropertyType, &type, &format, &count, &after, &data);
  if (data != nullptr) XFree(data);
  return got == Success && type != None;
}

// The daemon's window: the top-level window carrying _SCREENSAVER_VERSION, as
// xscreensaver-command finds it. Asked only when the status turns to LOCK. Once found it is
// watched, so its end (a crash, a kill) shows as an event: the LOCK it leaves on the root
// window is then stale.
Window find_daemon(XSession& x) {
  Window root_back = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x.display(), x.root(), &root_back, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    if (has_version(x, children[i])) found = children[i];
  }
  if (children != nullptr) XFree(children);
  (void)x.take_error();  // a window that went while we looked is simply not the daemon
  if (found == None) return None;
  XSelectInput(x.display(), found, StructureNotifyMask);
  // Gone between the search and the selection: no event would ever tell.
  if (!has_version(x, found) || x.take_error()) return None;
  return found;
}

}  // namespace

bool xscreensaver_locked() {
  XSession x;
  Display* display = x.display();
  if (display == nullptr) return false;
  Watch& w = WATCH;
  if (w.display != display) {
    w = Watch{};
    w.display = display;
    // Our own selection on the root window: other clients' selections are not touched.
    XSelectInput(display, x.root(), PropertyChangeMask);
  }
  XEvent event;
  const Atom status = x.atom("_SCREENSAVER_STATUS");
  while (XCheckTypedWindowEvent(display, x.root(), PropertyNotify, &event)) {
    if (event.xproperty.atom == status) w.status_stale = true;
  }
  if (w.daemon != None) {
    while (XCheckWindowEvent(display, w.daemon, StructureNotifyMask, &event)) {
      if (event.type == DestroyNotify) {
        w.daemon = None;
        // A daemon that starts again rewrites the status; until then the old LOCK is stale.
      }
    }
  }
  if (w.status_stale) {
    w.status_stale = false;
    const long word = status_word(x);
    (void)x.take_error();
    w.status_lock = word != None && word == static_cast<long>(x.atom("LOCK"));
    if (w.status_lock && w.daemon == None) w.daemon = find_daemon(x);
  }
  return w.status_lock && w.daemon != None;
}

}  // namespace pm::os
