#pragma once
// The X display as the desktop toolkit sees it: Xlib's locking for a program that uses it from
// several threads, and the system tray's presence.

#include <string>

namespace pm::os {

// Makes Xlib safe to use from several threads. Call once, on the main thread, before any Xlib
// call of the program (the probes and the capture use Xlib on worker threads, on a connection
// of their own, while the toolkit uses its own on the event-loop thread).
// Platform: Linux calls XInitThreads.
void prepare_display_threads();

// True when a system tray (XEmbed) manager owns the tray selection of the default screen;
// false when none does or no X server answers. Any thread.
// Platform: Linux asks for the owner of "_NET_SYSTEM_TRAY_S<screen>".
bool xembed_tray_present();

// The desktop the session says it runs, as named in XDG_CURRENT_DESKTOP ("GNOME",
// "ubuntu:GNOME", "XFCE"); empty when it says nothing. Any thread.
std::string current_desktop();

}  // namespace pm::os
