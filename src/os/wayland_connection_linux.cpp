#include "os/wayland_connection.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/threads.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace pm::os {

namespace {

struct Output {
  std::uint32_t name = 0;  // the registry's name, to follow its removal
  WaylandOutput seen;      // as last completed by a "done" event
  WaylandOutput pending;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  bool is_done = false;
};

struct Connection {
  WaylandGlobals globals;
  wl_registry* registry = nullptr;
  std::mutex mutex;  // guards outputs
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<std::unique_ptr<Output>> gone;  // outputs unplugged while the agent ran
  std::atomic<bool> alive{false};
  // Set before the event thread starts: from then on only outputs come and go (the globals
  // above are read by other threads without a lock).
  bool is_open = false;
};

Connection* CONNECTION = nullptr;

template <typename T>
T* bind(wl_registry* registry, std::uint32_t name, const wl_interface* interface,
        std::uint32_t offered, std::uint32_t wanted) {
  return static_cast<T*>(wl_registry_bind(registry, name, interface, std::min(offered, wanted)));
}

void on_geometry(void* data, wl_output* /*output*/, std::int32_t x, std::int32_t y,
                 std::int32_t /*mm_width*/, std::int32_t /*mm_height*/, std::int32_t /*subpixel*/,
                 const char* /*make*/, const char* /*model*/, std::int32_t transform) {
  auto* o = static_cast<Output*>(data);
  std::lock_guard lock(CONNECTION->mutex);
  o->pending.x = x;
  o->pending.y = y;
  o->transform = transform;
}

void on_mode(void* data, wl_output* /*output*/, std::uint32_t flags, std::int32_t width,
             std::int32_t height, std::int32_t /*refresh*/) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* o = static_cast<Output*>(data);
  std::lock_guard lock(CONNECTION->mutex);
  o->pending.width = width;
  o->pending.height = height;
}

void on_done(void* data, wl_output* /*output*/) {
  auto* o = static_cast<Output*>(data);
  std::lock_guard lock(CONNECTION->mutex);
  o->seen = o->pending;
  // A turned output's mode is given unturned.
  if (o->transform % 2 == 1) std::swap(o->seen.width, o->seen.height);
  o->is_done = true;
}

void on_scale(void* /*data*/, wl_output* /*output*/, std::int32_t /*factor*/) {}

const wl_output_listener kOutputListener{&on_geometry, &on_mode, &on_done, &on_scale};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
               std::uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  WaylandGlobals& g = c->globals;
  const std::string_view iface(interface);
  if (c->is_open && iface != wl_output_interface.name) return;
  if (iface == wl_seat_interface.name && g.seat == nullptr) {
    g.seat = bind<wl_seat>(registry, name, &wl_seat_interface, version, 1);
  } else if (iface == wl_shm_interface.name && g.shm == nullptr) {
    g.shm = bind<wl_shm>(registry, name, &wl_shm_interface, version, 1);
  } else if (iface == ext_idle_notifier_v1_interface.name && g.idle_notifier == nullptr) {
    g.idle_notifier =
        bind<ext_idle_notifier_v1>(registry, name, &ext_idle_notifier_v1_interface, version, 2);
    g.idle_notifier_version = std::min(version, 2u);
  } else if (iface == org_kde_kwin_idle_interface.name && g.kde_idle == nullptr) {
    g.kde_idle = bind<org_kde_kwin_idle>(registry, name, &org_kde_kwin_idle_interface, version, 1);
  } else if (iface == org_kde_plasma_window_management_interface.name &&
             g.plasma_windows == nullptr) {
    // Version 13 adds a second announcement of each window (with its uuid): up to 12, one.
    g.plasma_windows = bind<org_kde_plasma_window_management>(
        registry, name, &org_kde_plasma_window_management_interface, version, 12);
    g.plasma_windows_version = std::min(version, 12u);
  } else if (iface == zwlr_foreign_toplevel_manager_v1_interface.name &&
             g.toplevel_manager == nullptr) {
    g.toplevel_manager = bind<zwlr_foreign_toplevel_manager_v1>(
        registry, name, &zwlr_foreign_toplevel_manager_v1_interface, version, 3);
  } else if (iface == zwlr_screencopy_manager_v1_interface.name && g.screencopy == nullptr) {
    g.screencopy = bind<zwlr_screencopy_manager_v1>(
        registry, name, &zwlr_screencopy_manager_v1_interface, version, 3);
    g.screencopy_version = std::min(version, 3u);
  } else if (iface == wl_output_interface.name) {
    auto out = std::make_unique<Output>();
    out->name = name;
    out->seen.output = bind<wl_output>(registry, name, &wl_output_interface, version, 2);
    out->pending.output = out->seen.output;
    wl_output_add_listener(out->seen.output, &kOutputListener, out.get());
    std::lock_guard lock(c->mutex);
    c->outputs.push_back(std::move(out));
  }
}

void on_global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
  auto* c = static_cast<Connection*>(data);
  std::lock_guard lock(c->mutex);
  auto it = std::find_if(c->outputs.begin(), c->outputs.end(),
                         [name](const auto& o) { return o->name == name; });
  if (it == c->outputs.end()) return;
  // Kept, with its proxy: a capture that looked the output up just before it went may still
  // name it (the compositor then fails that capture), and its last events may be on the way.
  c->gone.push_back(std::move(*it));
  c->outputs.erase(it);
}

const wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

// Reads and dispatches the default queue's events until the compositor goes.
void read_events(Connection* c) {
  name_this_thread("pm-wayland");
  wl_display* d = c->globals.display;
  for (;;) {
    bool failed = false;
    while (!failed && wl_display_prepare_read(d) != 0) {
      failed = wl_display_dispatch_pending(d) < 0;
    }
    if (failed) break;
    wl_display_flush(d);
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0) {
      wl_display_cancel_read(d);
      if (errno == EINTR) continue;
      break;
    }
    if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) break;
  }
  c->alive.store(false);
  detach_wayland_idle();
}

Connection* open_connection() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return nullptr;
  auto* c = new Connection;  // lives as long as the process: its thread reads it to the end
  c->globals.display = display;
  CONNECTION = c;
  c->registry = wl_display_get_registry(display);
  wl_registry_add_listener(c->registry, &kRegistryListener, c);
  // The globals, then their first state (the outputs' modes, the open toplevels).
  if (wl_display_roundtrip(display) < 0) return c;
  attach_wayland_idle(c->globals);
  attach_wlr_toplevels(c->globals);
  attach_kde_windows(c->globals);
  // The windows announced, then each one's first state.
  if (wl_display_roundtrip(display) < 0) return c;
  if (c->globals.plasma_windows != nullptr && wl_display_roundtrip(display) < 0) return c;
  c->is_open = true;
  c->alive.store(true);
  try {
    std::thread(read_events, c).detach();
  } catch (...) {
    c->alive.store(false);
  }
  return c;
}

}  // namespace

const WaylandGlobals* wayland() {
  static Connection* const connection = open_connection();
  return connection == nullptr ? nullptr : &connection->globals;
}

bool wayland_alive() {
  return wayland() != nullptr && CONNECTION->alive.load();
}

std::vector<WaylandOutput> wayland_outputs() {
  std::vector<WaylandOutput> out;
  if (!wayland_alive()) return out;
  std::lock_guard lock(CONNECTION->mutex);
  for (const auto& o : CONNECTION->outputs) {
    if (o->is_done && o->seen.width > 0 && o->seen.height > 0) out.push_back(o->seen);
  }
  return out;
}

bool wayland_dispatch_until(wl_event_queue* queue, const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) {
  if (!wayland_alive()) return false;
  wl_display* d = CONNECTION->globals.display;
  const MonoTime deadline = mono_add(mono_now(), timeout);
  for (;;) {
    if (wl_display_dispatch_queue_pending(d, queue) < 0) return false;
    if (done()) return true;
    bool failed = false;
    while (wl_display_prepare_read_queue(d, queue) != 0) {
      if (wl_display_dispatch_queue_pending(d, queue) < 0) {
        failed = true;
        break;
      }
    }
    if (failed) return false;
    if (done()) {
      wl_display_cancel_read(d);
      return true;
    }
    wl_display_flush(d);
    const auto left = deadline - mono_now();
    if (left <= std::chrono::milliseconds(0)) {
      wl_display_cancel_read(d);
      return false;
    }
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      wl_display_cancel_read(d);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;  // the deadline is checked above
      return false;
    }
    if (wl_display_read_events(d) < 0) return false;
  }
}

}  // namespace pm::os
