#pragma once
// The agent's own connection to the X server, shared by the X11 probes and the screen capture.
// Linux only: included by `_linux.cpp` files, never by portable code.
//
// Xlib is not thread-safe on one connection, so every use holds the connection's lock for the
// length of its requests (a few hundred microseconds for a probe, about a millisecond for a
// capture). GTK keeps its own connection; ours never touches its windows or events. Xlib's
// process-wide parts (opening displays, the text converters of Xutf8TextPropertyToTextList)
// are only locked when the program calls XInitThreads before its first Xlib call.

#include <mutex>

#include <X11/Xlib.h>

namespace pm::os {

// Holds the connection's lock for its lifetime. The connection is opened on first use; when no
// X server can be reached, `display()` is null and the next holder tries again (at most every
// few seconds).
class XSession {
 public:
  XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Null when there is no X server.
  Display* display() const { return display_; }
  Window root() const;
  // Interned atom (cached for the life of the connection).
  Atom atom(const char* name) const;
  // True when the server refused a request this holder sent, since the last call. Protocol
  // errors (a window that vanished between two requests) never end the process; they are
  // counted here and the failing call returns its failure value. An error of a request sent
  // by an earlier holder, which arrives only now, is dropped: it would otherwise fail a
  // capture that asked nothing wrong (and turn it to its slow fallback for good).
  bool take_error();

 private:
  std::unique_lock<std::mutex> lock_;
  Display* display_ = nullptr;
  unsigned long first_request_ = 0;  // the number of this holder's first request
};

}  // namespace pm::os
