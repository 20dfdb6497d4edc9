#include "os/x11_connection.h"

#include <atomic>
#include <map>
#include <string>

namespace pm::os {

namespace {

std::mutex CONNECTION_MUTEX;
Display* CONNECTION = nullptr;        // guarded by CONNECTION_MUTEX
std::map<std::string, Atom> ATOMS;    // guarded by CONNECTION_MUTEX
std::atomic<Display*> OURS{nullptr};  // read by the error handler on any thread
// The request number of the last protocol error of our connection, and whether one came since
// it was last taken. Xlib reports an error when it reads it, which may be during the next
// holder's requests: the number tells whose request it was.
std::atomic<unsigned long> ERROR_SERIAL{0};
std::atomic<bool> HAS_ERROR{false};
XErrorHandler PREVIOUS_HANDLER = nullptr;  // set once, before OURS is published

// Xlib's default handler ends the process on any protocol error. Errors of our connection are
// counted instead; every other connection (GTK's) goes to whoever handled errors before us, so
// GDK's error traps keep working whichever of the two installed its handler first.
int on_x_error(Display* display, XErrorEvent* event) {
  if (display == OURS.load()) {
    ERROR_SERIAL.store(event->serial);
    HAS_ERROR.store(true);
    return 0;
  }
  return PREVIOUS_HANDLER != nullptr ? PREVIOUS_HANDLER(display, event) : 0;
}

}  // namespace

XSession::XSession() : lock_(CONNECTION_MUTEX) {
  if (CONNECTION == nullptr) {
    static std::once_flag handler_once;
    std::call_once(handler_once, [] { PREVIOUS_HANDLER = XSetErrorHandler(&on_x_error); });
    // XOpenDisplay reads DISPLAY; without it (or without a server) we stay disconnected and
    // the next holder tries again.
    CONNECTION = XOpenDisplay(nullptr);
    ATOMS.clear();
    OURS.store(CONNECTION);
  }
  display_ = CONNECTION;
  // An error of a request sent before this holder (one whose sender did not wait for the
  // answer) is not this holder's to see.
  if (display_ != nullptr) first_request_ = NextRequest(display_);
}

Window XSession::root() const {
  return display_ != nullptr ? DefaultRootWindow(display_) : None;
}

Atom XSession::atom(const char* name) const {
  if (display_ == nullptr) return None;
  auto it = ATOMS.find(name);
  if (it != ATOMS.end()) return it->second;
  const Atom a = XInternAtom(display_, name, False);
  ATOMS.emplace(name, a);
  return a;
}

bool XSession::take_error() {
  if (!HAS_ERROR.exchange(false)) return false;
  return ERROR_SERIAL.load() >= first_request_;
}

}  // namespace pm::os
