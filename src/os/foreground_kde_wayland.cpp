// The window in front on KDE Plasma: KWin's window list (org_kde_plasma_window_management)
// names every window with its title, application id, process and state, and tells each change
// as it happens. KWin offers the list only to programs whose installed .desktop file names it
// in X-KDE-Wayland-Interfaces (the package's entry does); without it the agent sees no window
// rather than guessing one.

#include <algorithm>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

#include "base/json.h"
#include "os/backends.h"
#include "os/executable.h"
#include "os/wayland_connection.h"
#include "plasma-window-management-client-protocol.h"

namespace pm::os {

namespace {

struct PlasmaWindow {
  org_kde_plasma_window* window = nullptr;
  std::uint64_t serial = 0;  // tells a new window from one that reused a closed one's address
  std::string title;
  std::int64_t pid = 0;
  // KWin sends a window's whole state first and then initial_state: until then a window in
  // front is not yet known well enough to be named.
  bool is_complete = false;
};

struct PlasmaWindows {
  std::mutex mutex;  // the event thread writes, the probe reads
  std::list<PlasmaWindow> list;
  std::uint64_t next_serial = 1;
  // The window whose state last said "active"; 0 while none is.
  std::uint64_t active_serial = 0;
  std::uint32_t version = 0;
};
// Never destroyed: the connection's thread may still receive events while the process ends.
PlasmaWindows& WINDOWS = *new PlasmaWindows;

PlasmaWindow& of(void* data) {
  return *static_cast<PlasmaWindow*>(data);
}

void on_title(void* data, org_kde_plasma_window* /*w*/, const char* title) {
  std::lock_guard lock(WINDOWS.mutex);
  of(data).title = title;
}

void on_app_id(void*, org_kde_plasma_window*, const char*) {}

void on_state(void* data, org_kde_plasma_window* /*w*/, std::uint32_t flags) {
  std::lock_guard lock(WINDOWS.mutex);
  const PlasmaWindow& w = of(data);
  if ((flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0) {
    WINDOWS.active_serial = w.serial;
  } else if (WINDOWS.active_serial == w.serial) {
    WINDOWS.active_serial = 0;
  }
}

void on_virtual_desktop(void*, org_kde_plasma_window*, std::int32_t) {}
void on_themed_icon(void*, org_kde_plasma_window*, const char*) {}

void on_unmapped(void* data, org_kde_plasma_window* window) {
  std::uint32_t version = 0;
  {
    std::lock_guard lock(WINDOWS.mutex);
    const std::uint64_t serial = of(data).serial;
    if (WINDOWS.active_serial == serial) WINDOWS.active_serial = 0;
    WINDOWS.list.remove_if([serial](const PlasmaWindow& w) { return w.serial == serial; });
    version = WINDOWS.version;
  }
  if (version >= ORG_KDE_PLASMA_WINDOW_DESTROY_SINCE_VERSION) {
    org_kde_plasma_window_destroy(window);
  } else {
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(window));
  }
}

void on_initial_state(void* data, org_kde_plasma_window* /*w*/) {
  std::lock_guard lock(WINDOWS.mutex);
  of(data).is_complete = true;
}

void on_parent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
void on_geometry(void*, org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                 std::uint32_t) {}
void on_icon_changed(void*, org_kde_plasma_window*) {}

void on_pid(void* data, org_kde_plasma_window* /*w*/, std::uint32_t pid) {
  std::lock_guard lock(WINDOWS.mutex);
  of(data).pid = pid;
}

void on_desktop_entered(void*, org_kde_plasma_window*, const char*) {}
void on_desktop_left(void*, org_kde_plasma_window*, const char*) {}
void on_application_menu(void*, org_kde_plasma_window*, const char*, const char*) {}
void on_activity_entered(void*, org_kde_plasma_window*, const char*) {}
void on_activity_left(void*, org_kde_plasma_window*, const char*) {}
void on_resource_name(void*, org_kde_plasma_window*, const char*) {}

const org_kde_plasma_window_listener kWindowListener{
    &on_title,
    &on_app_id,
    &on_state,
    &on_virtual_desktop,
    &on_themed_icon,
    &on_unmapped,
    &on_initial_state,
    &on_parent,
    &on_geometry,
    &on_icon_changed,
    &on_pid,
    &on_desktop_entered,
    &on_desktop_left,
    &on_application_menu,
    &on_activity_entered,
    &on_activity_left,
    &on_resource_name,
};

void on_show_desktop(void*, org_kde_plasma_window_management*, std::uint32_t) {}

void on_window(void* /*data*/, org_kde_plasma_window_management* manager, std::uint32_t id) {
  org_kde_plasma_window* window = org_kde_plasma_window_management_get_window(manager, id);
  if (window == nullptr) return;
  std::lock_guard lock(WINDOWS.mutex);
  PlasmaWindow& w = WINDOWS.list.emplace_back();
  w.window = window;
  w.serial = WINDOWS.next_serial++;
  // Before version 4 there is no initial_state: a window is known once its first events came.
  w.is_complete = WINDOWS.version < ORG_KDE_PLASMA_WINDOW_INITIAL_STATE_SINCE_VERSION;
  org_kde_plasma_window_add_listener(window, &kWindowListener, &w);
}

void on_stacking_order(void*, org_kde_plasma_window_management*, wl_array*) {}
void on_stacking_order_uuid(void*, org_kde_plasma_window_management*, const char*) {}
void on_window_with_uuid(void*, org_kde_plasma_window_management*, std::uint32_t, const char*) {}

const org_kde_plasma_window_management_listener kManagerListener{
    &on_show_desktop, &on_window, &on_stacking_order, &on_stacking_order_uuid, &on_window_with_uuid,
};

}  // namespace

void attach_kde_windows(const WaylandGlobals& globals) {
  if (globals.plasma_windows == nullptr) return;
  {
    std::lock_guard lock(WINDOWS.mutex);
    WINDOWS.version = globals.plasma_windows_version;
  }
  org_kde_plasma_window_management_add_listener(globals.plasma_windows, &kManagerListener, nullptr);
}

std::optional<WindowInfo> kde_active_window() {
  if (wayland() == nullptr || !wayland_alive()) return std::nullopt;
  WindowInfo info;
  {
    std::lock_guard lock(WINDOWS.mutex);
    if (WINDOWS.active_serial == 0) return std::nullopt;
    auto it = std::find_if(WINDOWS.list.begin(), WINDOWS.list.end(),
                           [](const PlasmaWindow& w) { return w.serial == WINDOWS.active_serial; });
    if (it == WINDOWS.list.end() || !it->is_complete) return std::nullopt;
    info.title = to_valid_utf8(it->title);
    info.pid = it->pid;
  }
  info.exe_path = executable_of_process(info.pid);
  return info;
}

}  // namespace pm::os
