// The tray icon: a GtkStatusIcon (XEmbed), which GTK docks in each system tray that announces
// itself, and an AppIndicator (StatusNotifierItem, when the library is present) shown while a
// StatusNotifierItem host is there and no XEmbed tray is. Between hosts there is no icon.
// Event-loop thread only.

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#ifdef PM_HAVE_APPINDICATOR
#include <libayatana-appindicator/app-indicator.h>
#endif

#include "agent/shell.h"
#include "base/files.h"
#include "os/display.h"
#include "ui/gtk_internal.h"
#include "ui/tray.h"
#include "ui/tray_canvas.h"

// Last: Xlib's macros clash with the headers above.
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

// GtkStatusIcon is deprecated in GTK 3 but is the one XEmbed tray icon GTK offers.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace pm::gtk {

namespace {

struct Tray {
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  GdkPixbuf* picture = nullptr;  // what the tray shows now (a reference of its own)
  std::string key;               // the asset it was made from
  std::string status;            // the status painted last
  std::string tooltip = kTrayTooltipAtStart;
  // The pictures at the size the tray gives the icon, made once per size: an animation frame
  // then costs no decoding and no scaling (the icon would scale a larger picture each time).
  int size = 0;   // logical pixels
  int scale = 1;  // device pixels to a logical one on the icon's screen
  std::map<std::string, GdkPixbuf*, std::less<>> sized;
  // The animation draws its frames into the icon's own image widget: setting a new picture on
  // the status icon each step makes GTK size the icon's window again, with round trips to the X
  // server, where only a repaint is needed. `frame` is what the image shows over its picture.
  GtkWidget* image = nullptr;
  std::map<std::string, cairo_surface_t*, std::less<>> surfaces;
  cairo_surface_t* frame = nullptr;
  // The icon's X window as a surface the frames are painted on directly (see
  // paint_frame_in_place), for the window and size it was made for.
  cairo_surface_t* target = nullptr;
  Window target_window = 0;
  // The frames copied once into the X server, beside that window, by the frame they copy: a
  // frame then costs one composite request, not an upload of its pixels.
  std::map<cairo_surface_t*, cairo_surface_t*> on_server;
  // The icon's window and the image's place in it when the animation thread was handed them
  // (tray_canvas.h). A window it gave back on its own (it could not paint there) is not handed
  // over again.
  Window canvas_window = 0;
  GdkRectangle canvas_place{};
  // The icon's own top-level window (GtkStatusIcon's plug), which the tray holds as a child of
  // one of its windows: it goes when the tray goes.
  GtkWidget* plug = nullptr;
  GdkFrameClock* trapped_clock = nullptr;  // the plug's clock whose paints are trapped
  bool is_paint_trapped = false;
  // The plug's window wholly covered (the X server's visibility notice), or unmapped by the
  // tray (a panel that hides): the animation then paints nothing.
  bool is_covered = false;
  bool is_unmapped = false;
  GtkWidget* open_item = nullptr;  // the menu's "open", the indicator's middle click
  // The next look at which tray hosts are there, a moment after one came or went.
  guint host_check = 0;
  guint window_check = 0;           // the look at a hidden window once no tray is left
  bool is_window_off_tray = false;  // minimized because its tray went
#ifdef PM_HAVE_APPINDICATOR
  // Shown only while a StatusNotifierItem host is there and no XEmbed tray is.
  AppIndicator* indicator = nullptr;
  std::filesystem::path icon_dir;
  GDBusConnection* bus = nullptr;
  bool has_watcher = false;
#endif
};

// True while a StatusNotifierItem host is there. Written on the event loop; read by any thread
// deciding where a closed window goes.
std::atomic<bool> SNI_HOST{false};

Tray& T() {
  static Tray t;
  return t;
}

// Set in a Wayland session, and by tests that play a desktop with no XEmbed tray.
bool IGNORE_XEMBED_TRAY = false;

// True when a system tray (XEmbed) manager owns the screen's tray selection.
bool xembed_tray_present() {
  if (IGNORE_XEMBED_TRAY) return false;
  return os::xembed_tray_present();
}

void on_menu_item(GtkMenuItem* /*item*/, gpointer id) {
  on_tray_menu_event(static_cast<const char*>(id));
}

gboolean on_button_release(GtkStatusIcon* /*icon*/, GdkEventButton* event, gpointer /*data*/) {
  tray_button_released(event->button);
  return FALSE;
}

void on_popup_menu(GtkStatusIcon* /*icon*/, guint /*button*/, guint /*time*/, gpointer /*d*/) {
  if (T().menu != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(T().menu), nullptr);
}

#ifdef PM_HAVE_APPINDICATOR
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The indicator without the library's stand-in: when the host goes, the library would put a
// tray icon of its own in its place a moment later (and its code for that reads past the end
// of an array). The agent has its own XEmbed icon, and between hosts there is no icon at all.
GType indicator_without_stand_in() {
  static GType type = 0;
  if (type == 0) {
    GTypeQuery base{};
    g_type_query(APP_INDICATOR_TYPE, &base);
    type = g_type_register_static_simple(
        APP_INDICATOR_TYPE, "PmIndicator", base.class_size,
        [](gpointer klass, gpointer /*data*/) {
          auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
          indicator_class->fallback = nullptr;
          indicator_class->unfallback = nullptr;
        },
        base.instance_size, nullptr, static_cast<GTypeFlags>(0));
  }
  return type;
}

// Whether the watcher's answer says a host has registered with it.
bool says_host_registered(GVariant* reply) {
  if (reply == nullptr) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value) == TRUE;
  if (value != nullptr) g_variant_unref(value);
  return registered;
}

// True when a StatusNotifierWatcher runs on the session bus and a host has registered with it.
// At start, before the event loop watches the bus.
bool status_notifier_host_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  const bool present = says_host_registered(reply);
  if (reply != nullptr) g_variant_unref(reply);
  return present;
}

// The indicator takes an icon as a file: each picture is written once to the agent's folder
// and named by its absolute path (no icon-theme path is set on the indicator).
std::string indicator_icon(std::string_view key, GdkPixbuf* picture) {
  Tray& t = T();
  std::string name(key);
  for (char& c : name) {
    if (c == '/' || c == '.') c = '-';
  }
  const auto file = t.icon_dir / ("pm" + name + ".png");
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr) == TRUE) {
      write_file_atomic(file, std::string_view(buffer, size));
    }
    g_free(buffer);
  }
  return file.string();
}
#endif

// The picture of asset `key` at the icon's size (not a new reference); nullptr when it cannot
// be decoded.
GdkPixbuf* sized_picture(std::string_view key) {
  Tray& t = T();
  if (auto it = t.sized.find(key); it != t.sized.end()) return it->second;
  GdkPixbuf* picture = cached_picture(key);
  if (picture == nullptr) return nullptr;
  const int width = gdk_pixbuf_get_width(picture);
  const int height = gdk_pixbuf_get_height(picture);
  // In the tray's own pixels: at scale 2 a slot of 11 logical pixels shows 22 of them.
  const int size = t.size * t.scale;
  if (size > 0 && (width > size || height > size)) {
    // As the icon itself would scale it, once.
    picture = gdk_pixbuf_scale_simple(picture, std::min(size, width), std::min(size, height),
                                      GDK_INTERP_BILINEAR);
  } else {
    g_object_ref(picture);
  }
  t.sized.emplace(std::string(key), picture);
  return picture;
}

// Shows the picture of asset `key` (nothing when it cannot be decoded, or is already shown).
void show_picture(std::string_view key) {
  Tray& t = T();
  GdkPixbuf* picture = sized_picture(key);
  if (picture == nullptr || picture == t.picture) return;
  g_object_ref(picture);
  if (t.icon != nullptr) gtk_status_icon_set_from_pixbuf(t.icon, picture);
#ifdef PM_HAVE_APPINDICATOR
  if (t.indicator != nullptr) {
    app_indicator_set_icon_full(t.indicator, indicator_icon(key, picture).c_str(),
                                t.tooltip.c_str());
  }
#else
  (void)key;
#endif
  if (t.picture != nullptr) g_object_unref(t.picture);
  t.picture = picture;
  t.key = key;
}

// The picture of asset `key` as a surface the icon's image can paint, in device pixels (not a
// new reference).
cairo_surface_t* frame_surface(std::string_view key) {
  Tray& t = T();
  if (auto it = t.surfaces.find(key); it != t.surfaces.end()) return it->second;
  GdkPixbuf* picture = sized_picture(key);
  cairo_surface_t* surface =
      picture != nullptr ? gdk_cairo_surface_create_from_pixbuf(picture, 1, nullptr) : nullptr;
  t.surfaces.emplace(std::string(key), surface);
  return surface;
}

// Paints the picture (or the animation's frame) in place of the image's own, centred as
// GtkImage would, in the screen's device pixels: the image would paint a picture of the slot's
// logical size, blurred to twice that at scale 2.
gboolean on_image_draw(GtkWidget* image, cairo_t* cr, gpointer /*data*/) {
  Tray& t = T();
  const int on_canvas = tray_canvas_frame(false);
  cairo_surface_t* frame = on_canvas >= 0 ? frame_surface(tray_frame_key(on_canvas)) : t.frame;
  if (frame == nullptr && !t.key.empty()) frame = frame_surface(t.key);
  if (frame == nullptr) return FALSE;  // the image paints its own picture
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  cairo_save(cr);
  cairo_scale(cr, 1.0 / t.scale, 1.0 / t.scale);
  cairo_set_source_surface(cr, frame, (gtk_widget_get_allocated_width(image) * t.scale - width) / 2,
                           (gtk_widget_get_allocated_height(image) * t.scale - height) / 2);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

// Drops the window's surface and the frames kept beside it. Called before the icon's window
// goes (the image unrealizes first), so nothing is freed on a window already gone; a window the
// tray took down with it is gone anyway, and the error for its picture is dropped, not fatal.
void forget_target() {
  Tray& t = T();
  if (t.target == nullptr && t.on_server.empty()) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (auto& [frame, copy] : t.on_server)
    cairo_surface_destroy(copy);
  t.on_server.clear();
  if (t.target != nullptr) cairo_surface_destroy(t.target);
  t.target = nullptr;
  t.target_window = 0;
  gdk_x11_display_error_trap_pop_ignored(display);
}

// `frame` as a surface of the X server like `target` (not a new reference), copied on first use.
cairo_surface_t* server_frame(cairo_surface_t* target, cairo_surface_t* frame) {
  Tray& t = T();
  if (auto it = t.on_server.find(frame); it != t.on_server.end()) return it->second;
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  cairo_surface_t* copy =
      cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR_ALPHA, width, height);
  cairo_t* cr = cairo_create(copy);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, frame, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  t.on_server.emplace(frame, copy);
  return copy;
}

// A rectangle of the icon's window in the screen's device pixels.
GdkRectangle device_rect(GdkRectangle logical) {
  const int s = T().scale;
  return {logical.x * s, logical.y * s, logical.width * s, logical.height * s};
}

// The icon's X window as a cairo surface (not a new reference), made again when the window or
// its size changed; nullptr when the image has no native X window of its own to paint on.
cairo_surface_t* window_target(GdkWindow* window) {
  Tray& t = T();
  if (window == nullptr || !GDK_IS_X11_WINDOW(window) || !gdk_window_has_native(window)) {
    return nullptr;
  }
  const Window xid = GDK_WINDOW_XID(window);
  const int width = gdk_window_get_width(window) * t.scale;
  const int height = gdk_window_get_height(window) * t.scale;
  if (t.target != nullptr && t.target_window != xid) forget_target();
  if (t.target == nullptr) {
    t.target =
        cairo_xlib_surface_create(GDK_WINDOW_XDISPLAY(window), xid,
                                  GDK_VISUAL_XVISUAL(gdk_window_get_visual(window)), width, height);
    t.target_window = xid;
  } else if (cairo_xlib_surface_get_width(t.target) != width ||
             cairo_xlib_surface_get_height(t.target) != height) {
    cairo_xlib_surface_set_size(t.target, width, height);
  }
  return cairo_surface_status(t.target) == CAIRO_STATUS_SUCCESS ? t.target : nullptr;
}

// Paints an animation frame straight onto the icon's window: the window's own background (the
// panel's picture behind the icon, or transparent where the tray blends its icons) put back
// in the image's place, then the frame over it. That is two requests to the X server and no
// reply; a repaint through GTK would lay out and paint the whole tray window into a fresh
// buffer first, six times a second. False when it cannot be done here (GTK repaints then).
bool paint_frame_in_place(cairo_surface_t* frame) {
  Tray& t = T();
  if (!gtk_widget_is_drawable(t.image)) return false;
  GdkWindow* window = gtk_widget_get_window(t.image);
  cairo_surface_t* target = window_target(window);
  if (target == nullptr) return false;
  GtkAllocation place;
  gtk_widget_get_allocation(t.image, &place);
  place = device_rect(place);
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  GdkDisplay* display = gdk_window_get_display(window);
  // The window may go away with the tray between two frames: an error is dropped, not fatal.
  gdk_x11_display_error_trap_push(display);
  XClearArea(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), place.x, place.y,
             static_cast<unsigned>(place.width), static_cast<unsigned>(place.height), False);
  cairo_t* cr = cairo_create(target);
  cairo_rectangle(cr, place.x, place.y, place.width, place.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, server_frame(target, frame), place.x + (place.width - width) / 2,
                           place.y + (place.height - height) / 2);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  gdk_display_flush(display);
  gdk_x11_display_error_trap_pop_ignored(display);
  return true;
}

// Hands the icon's window and the frames to the animation thread, which paints the next steps
// there itself. Nothing happens when a frame cannot be decoded: the steps come here then.
void hand_over_canvas() {
  Tray& t = T();
  GdkWindow* window = gtk_widget_get_window(t.image);
  if (GDK_WINDOW_XID(window) == t.canvas_window) return;
  t.canvas_window = GDK_WINDOW_XID(window);
  TrayCanvas canvas;
  canvas.display = gdk_display_get_name(gdk_window_get_display(window));
  canvas.window = static_cast<std::uint32_t>(GDK_WINDOW_XID(window));
  canvas.visual = static_cast<std::uint32_t>(
      XVisualIDFromVisual(GDK_VISUAL_XVISUAL(gdk_window_get_visual(window))));
  GtkAllocation place;
  gtk_widget_get_allocation(t.image, &place);
  t.canvas_place = place;
  place = device_rect(place);
  canvas.x = place.x;
  canvas.y = place.y;
  canvas.width = place.width;
  canvas.height = place.height;
  for (int n = 0; n <= kAnimationSteps / 2; ++n) {
    cairo_surface_t* surface = frame_surface(tray_frame_key(n));
    if (surface == nullptr || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return;
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return;
    cairo_surface_flush(surface);
    TrayCanvas::Frame frame;
    frame.width = cairo_image_surface_get_width(surface);
    frame.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    frame.argb.reserve(static_cast<std::size_t>(frame.width) *
                       static_cast<std::size_t>(frame.height));
    for (int y = 0; y < frame.height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < frame.width; ++x)
        frame.argb.push_back(format == CAIRO_FORMAT_RGB24 ? row[x] | 0xff000000U : row[x]);
    }
    canvas.frames.push_back(std::move(frame));
  }
  set_tray_canvas(std::move(canvas));
}

// The event loop paints on the icon from now on.
void take_canvas_back() {
  drop_tray_canvas();
  T().canvas_window = 0;
}

// The image loses its window (the tray went, or took the icon out): the canvas and the
// window's surface are let go while the window still stands.
void on_image_unrealized(GtkWidget* /*image*/, gpointer /*data*/) {
  take_canvas_back();
  forget_target();
}

void on_image_allocated(GtkWidget* /*image*/, GdkRectangle* place, gpointer /*data*/) {
  const GdkRectangle& had = T().canvas_place;
  if (place->x != had.x || place->y != had.y || place->width != had.width ||
      place->height != had.height) {
    take_canvas_back();
  }
}

// The icon's window lives inside the tray's: a tray that ends without handing its icons back
// (tint2 does not keep them in its save-set) takes the window down with it, at any moment. So
// everything drawn there goes under an error trap: each paint of the window, from its start to
// its end, and the window's end when the X server ended it first. A request that meets the
// window gone is dropped; nothing else is.
void on_plug_before_paint(GdkFrameClock* /*clock*/, gpointer /*data*/) {
  Tray& t = T();
  if (t.is_paint_trapped) return;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  t.is_paint_trapped = true;
}

void on_plug_after_paint(GdkFrameClock* /*clock*/, gpointer /*data*/) {
  Tray& t = T();
  if (!t.is_paint_trapped) return;
  t.is_paint_trapped = false;
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

// Whether the icon can be seen, for the animation thread: an XEmbed icon docked in a tray with
// its window mapped and not wholly covered, or an indicator (whose host shows it as it likes).
void follow_icon_visibility() {
  Tray& t = T();
  bool shown = t.icon != nullptr && gtk_status_icon_is_embedded(t.icon) == TRUE &&
               (t.plug == nullptr || (!t.is_covered && !t.is_unmapped));
#ifdef PM_HAVE_APPINDICATOR
  shown = shown || t.indicator != nullptr;
#endif
  set_tray_icon_shown(shown);
}

gboolean on_plug_visibility(GtkWidget* /*plug*/, GdkEventVisibility* event, gpointer /*data*/) {
  T().is_covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  follow_icon_visibility();
  return FALSE;
}

gboolean on_plug_state(GtkWidget* /*plug*/, GdkEventWindowState* event, gpointer /*data*/) {
  T().is_unmapped = (event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) != 0;
  follow_icon_visibility();
  return FALSE;
}

// Each new window of the plug has a frame clock of its own.
void on_plug_realized(GtkWidget* plug, gpointer /*data*/) {
  Tray& t = T();
  GdkWindow* window = gtk_widget_get_window(plug);
  // A new window starts uncovered, as far as anyone knows, and tells when it is covered.
  t.is_covered = false;
  if (window != nullptr) {
    gdk_window_set_events(window, static_cast<GdkEventMask>(gdk_window_get_events(window) |
                                                            GDK_VISIBILITY_NOTIFY_MASK));
    t.is_unmapped = (gdk_window_get_state(window) & GDK_WINDOW_STATE_WITHDRAWN) != 0;
  }
  follow_icon_visibility();
  GdkFrameClock* clock = window != nullptr ? gdk_window_get_frame_clock(window) : nullptr;
  if (clock == nullptr || clock == t.trapped_clock) return;
  t.trapped_clock = clock;
  g_signal_connect(clock, "before-paint", G_CALLBACK(on_plug_before_paint), nullptr);
  g_signal_connect_after(clock, "after-paint", G_CALLBACK(on_plug_after_paint), nullptr);
}

// GtkWindow counts the size requests it has sent for its window and, for each answer from the X
// server, lets the window paint again once (GDK holds a toplevel's paints while such a request
// is out). GtkWindow clears that count on its unmap, but the plug unmaps in a way of its own
// that does not: a request still out when the window goes (the tray took it away first) would
// be answered on the plug's next window, which then resumes painting once more than it was
// held, and GDK prints a critical ("gdk_window_thaw_toplevel_updates: assertion ...
// freeze_count > 0 failed"). So the window's going runs GtkWindow's own unmap as well: it
// clears the count and withdraws the window, which goes next anyway (under a trap: it may be
// gone already).
void forget_size_requests(GtkWidget* plug) {
  GdkWindow* window = gtk_widget_get_window(plug);
  auto* window_class = static_cast<GtkWidgetClass*>(g_type_class_peek(GTK_TYPE_WINDOW));
  if (window == nullptr || window_class == nullptr || window_class->unmap == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(display);
  window_class->unmap(plug);
  gdk_x11_display_error_trap_pop_ignored(display);
}

// Before the plug's window goes (GTK unrealizes it after this handler).
void on_plug_unrealized(GtkWidget* plug, gpointer /*data*/) {
  on_plug_after_paint(nullptr, nullptr);
  T().trapped_clock = nullptr;
  forget_size_requests(plug);
}

// Sees the X server's notice that the plug's window is gone before GDK does. GDK takes a
// window it did not end itself for a fault: it warns, then frees what it drew with, and the
// server's error for that is fatal. The icon lets go of the window here instead, under a trap,
// and starts a new one, which docks when a tray announces itself. GDK then finds the window
// already ended and only forgets it.
GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent* /*event*/, gpointer /*data*/) {
  const auto* xevent = static_cast<const XEvent*>(native);
  if (xevent->type != DestroyNotify) return GDK_FILTER_CONTINUE;
  Tray& t = T();
  if (t.plug == nullptr || !gtk_widget_get_realized(t.plug)) return GDK_FILTER_CONTINUE;
  GdkWindow* window = gtk_widget_get_window(t.plug);
  if (window == nullptr || GDK_WINDOW_XID(window) != xevent->xdestroywindow.window) {
    return GDK_FILTER_CONTINUE;
  }
  GdkDisplay* display = gdk_window_get_display(window);
  gdk_x11_display_error_trap_push(display);
  gtk_widget_hide(t.plug);
  gtk_widget_unrealize(t.plug);
  gdk_x11_display_error_trap_pop_ignored(display);
  gtk_widget_show(t.plug);
  return GDK_FILTER_CONTINUE;
}

// The image inside the status icon's tray window, which GtkStatusIcon does not give out: the
// one window of type GtkTrayIcon in this process holds it. nullptr when GTK is built otherwise;
// the animation then sets its frames on the status icon.
GtkWidget* find_tray_image() {
  GtkWidget* image = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* i = all; i != nullptr && image == nullptr; i = i->next) {
    if (std::string_view(G_OBJECT_TYPE_NAME(i->data)) != "GtkTrayIcon") continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(i->data));
    if (child != nullptr && GTK_IS_IMAGE(child)) image = child;
  }
  g_list_free(all);
  return image;
}

// The tray gave the icon another size, or the icon's screen another scale: the pictures are
// made again for it. False when nothing changed.
bool resize_pictures(int size) {
  Tray& t = T();
  const int scale = t.image != nullptr ? std::max(1, gtk_widget_get_scale_factor(t.image)) : 1;
  if (size == t.size && scale == t.scale) return false;
  t.size = size;
  t.scale = scale;
  take_canvas_back();
  for (auto& [key, picture] : t.sized)
    g_object_unref(picture);
  t.sized.clear();
  t.frame = nullptr;
  forget_target();  // the frames kept in the X server are the old size's
  for (auto& [key, surface] : t.surfaces) {
    if (surface != nullptr) cairo_surface_destroy(surface);
  }
  t.surfaces.clear();
  if (!t.key.empty()) {
    const std::string key = t.key;
    if (t.picture != nullptr) g_object_unref(t.picture);
    t.picture = nullptr;
    show_picture(key);
  }
  if (t.image != nullptr) gtk_widget_queue_draw(t.image);
  return true;
}

gboolean on_size_changed(GtkStatusIcon* /*icon*/, gint size, gpointer /*data*/) {
  // TRUE: the picture is set at the new size here.
  return resize_pictures(size) ? TRUE : FALSE;
}

void on_scale_changed(GObject* /*image*/, GParamSpec* /*pspec*/, gpointer /*data*/) {
  resize_pictures(T().size);
}

#ifdef PM_HAVE_APPINDICATOR
void show_indicator() {
  Tray& t = T();
  if (t.indicator != nullptr) return;
  t.icon_dir = std::filesystem::path(g_get_user_runtime_dir()) / "pellomatic-agent-icons";
  if (!create_private_dir(t.icon_dir)) return;
  t.indicator =
      APP_INDICATOR(g_object_new(indicator_without_stand_in(), "id", "pellomatic-agent", "category",
                                 "ApplicationStatus", "icon-name", "", nullptr));
  if (t.indicator == nullptr) return;
  app_indicator_set_title(t.indicator, t.tooltip.c_str());
  app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
  // The indicator has no left click: its secondary activation (middle click) opens.
  if (t.open_item != nullptr) app_indicator_set_secondary_activate_target(t.indicator, t.open_item);
  // The picture shown now (an animation frame while tracking).
  if (GdkPixbuf* picture = t.key.empty() ? nullptr : sized_picture(t.key)) {
    app_indicator_set_icon_full(t.indicator, indicator_icon(t.key, picture).c_str(),
                                t.tooltip.c_str());
  }
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
  follow_icon_visibility();
}

void drop_indicator() {
  Tray& t = T();
  if (t.indicator == nullptr) return;
  app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(t.indicator);
  t.indicator = nullptr;
  follow_icon_visibility();
}
#endif

// A window closed to a tray that has gone since would be out of reach: after a few seconds
// without any tray (a panel that restarts is back well within them) it is minimized into the
// window list instead, and it hides to the tray again when one comes, unless the person has
// opened it meanwhile.
gboolean move_window_off_tray(gpointer /*data*/) {
  Tray& t = T();
  t.window_check = 0;
  GtkWindow* window = main_window();
  if (tray_host_present() || window == nullptr || gtk_widget_get_visible(GTK_WIDGET(window))) {
    return G_SOURCE_REMOVE;
  }
  minimize_window();
  t.is_window_off_tray = true;
  return G_SOURCE_REMOVE;
}

void follow_tray_with_window(bool has_host) {
  Tray& t = T();
  if (t.window_check != 0) g_source_remove(t.window_check);
  t.window_check = 0;
  if (!has_host) {
    t.window_check = g_timeout_add(3000, move_window_off_tray, nullptr);
    return;
  }
  if (!t.is_window_off_tray) return;
  t.is_window_off_tray = false;
  GtkWindow* window = main_window();
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    hide_window();
  }
}

// Which icon shows: the XEmbed icon wherever an XEmbed tray is (GTK docks it by itself), else
// the indicator where a StatusNotifierItem host is, else none.
gboolean check_tray_hosts(gpointer /*data*/) {
  Tray& t = T();
  t.host_check = 0;
  const bool xembed = xembed_tray_present() || (!IGNORE_XEMBED_TRAY && t.icon != nullptr &&
                                                gtk_status_icon_is_embedded(t.icon) == TRUE);
#ifdef PM_HAVE_APPINDICATOR
  if (!xembed && SNI_HOST.load()) {
    show_indicator();
  } else {
    drop_indicator();
  }
#endif
  follow_tray_with_window(xembed || SNI_HOST.load());
  return G_SOURCE_REMOVE;
}

// A host came or went. A panel that starts again brings up its parts one after the other: the
// icon is chosen once they have settled.
void tray_hosts_changed() {
  Tray& t = T();
  if (t.host_check != 0) g_source_remove(t.host_check);
  t.host_check = g_timeout_add(500, check_tray_hosts, nullptr);
}

void on_embedded_changed(GObject* /*icon*/, GParamSpec* /*pspec*/, gpointer /*data*/) {
  follow_icon_visibility();
  tray_hosts_changed();
}

#ifdef PM_HAVE_APPINDICATOR
void on_host_answer(GObject* bus, GAsyncResult* result, gpointer /*data*/) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  const bool registered = says_host_registered(reply);
  if (reply != nullptr) g_variant_unref(reply);
  if (registered && T().has_watcher) {
    SNI_HOST.store(true);
    tray_hosts_changed();
  }
}

void on_watcher_appeared(GDBusConnection* bus, const gchar* /*name*/, const gchar* /*owner*/,
                         gpointer /*data*/) {
  T().has_watcher = true;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                         on_host_answer, nullptr);
}

void on_watcher_vanished(GDBusConnection* /*bus*/, const gchar* /*name*/, gpointer /*data*/) {
  T().has_watcher = false;
  SNI_HOST.store(false);
  tray_hosts_changed();
}

void on_host_registered(GDBusConnection* /*bus*/, const gchar* /*sender*/, const gchar* /*path*/,
                        const gchar* /*interface*/, const gchar* /*signal*/, GVariant* /*params*/,
                        gpointer /*data*/) {
  if (!T().has_watcher) return;
  SNI_HOST.store(true);
  tray_hosts_changed();
}
#endif

// Follows the StatusNotifierItem hosts on the session bus (XEmbed trays announce themselves to
// GTK's icon, which says when it is docked). The indicator shows at once when a host is already
// there.
void watch_tray_hosts() {
#ifdef PM_HAVE_APPINDICATOR
  Tray& t = T();
  t.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (t.bus == nullptr) return;
  if (!xembed_tray_present() && status_notifier_host_present(t.bus)) {
    SNI_HOST.store(true);
    t.has_watcher = true;
    show_indicator();
  }
  g_dbus_connection_signal_subscribe(t.bus, nullptr, kWatcherName, "StatusNotifierHostRegistered",
                                     kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_host_registered, nullptr, nullptr);
  g_bus_watch_name_on_connection(t.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_watcher_appeared, on_watcher_vanished, nullptr, nullptr);
#endif
}

}  // namespace

bool tray_host_present() {
  return xembed_tray_present() || SNI_HOST.load();
}

void tray_button_released(unsigned button) {
  on_tray_icon_event(button == 1 ? TrayMouse::left_release : TrayMouse::other);
}

std::optional<std::string> create_tray() {
  Tray& t = T();
  if (t.menu != nullptr) return std::nullopt;
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::string("the tray menu cannot be created");
  GtkWidget* open_item = nullptr;
  for (const TrayMenuItem& entry : kTrayMenu) {
    GtkWidget* item = entry.id == nullptr ? gtk_separator_menu_item_new()
                                          : gtk_menu_item_new_with_label(entry.text);
    if (item == nullptr) return std::string("a tray menu item cannot be created");
    if (entry.id != nullptr) {
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item),
                       const_cast<char*>(entry.id));  // NOLINT: GLib's user data is not const
      if (std::string_view(entry.id) == "open") open_item = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  t.menu = GTK_WIDGET(g_object_ref_sink(menu));

  const std::string start_key = tray_picture_key("off");
  t.open_item = open_item;

  // Without an X display (a Wayland session) there is no XEmbed tray, even where Xwayland runs
  // one: the indicator alone follows the StatusNotifierItem hosts, and without a host the agent
  // runs on with its window and notices.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    IGNORE_XEMBED_TRAY = true;
    watch_tray_hosts();
    follow_icon_visibility();
    return std::nullopt;
  }

  t.icon = gtk_status_icon_new();
  if (t.icon == nullptr) return std::string("the tray icon cannot be created");
  show_picture(start_key);
  // No gtk_status_icon_set_name: the icon's window is already realized, and renaming it
  // unrealizes it under a pending configure request, which GDK reports as a critical
  // assertion. Its class is the program's name ("pellomatic-agent") anyway.
  gtk_status_icon_set_title(t.icon, "Pellomatic Agent");
  gtk_status_icon_set_tooltip_text(t.icon, kTrayTooltipAtStart);
  g_signal_connect(t.icon, "button-release-event", G_CALLBACK(on_button_release), nullptr);
  g_signal_connect(t.icon, "popup-menu", G_CALLBACK(on_popup_menu), nullptr);
  g_signal_connect(t.icon, "size-changed", G_CALLBACK(on_size_changed), nullptr);
  t.image = find_tray_image();
  if (t.image != nullptr) {
    g_signal_connect(t.image, "draw", G_CALLBACK(on_image_draw), nullptr);
    g_signal_connect(t.image, "size-allocate", G_CALLBACK(on_image_allocated), nullptr);
    g_signal_connect(t.image, "unrealize", G_CALLBACK(on_image_unrealized), nullptr);
    g_signal_connect(t.image, "notify::scale-factor", G_CALLBACK(on_scale_changed), nullptr);
    t.plug = gtk_widget_get_toplevel(t.image);
    g_signal_connect_after(t.plug, "realize", G_CALLBACK(on_plug_realized), nullptr);
    g_signal_connect(t.plug, "unrealize", G_CALLBACK(on_plug_unrealized), nullptr);
    gtk_widget_add_events(t.plug, GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(t.plug, "visibility-notify-event", G_CALLBACK(on_plug_visibility), nullptr);
    g_signal_connect(t.plug, "window-state-event", G_CALLBACK(on_plug_state), nullptr);
    if (gtk_widget_get_realized(t.plug)) on_plug_realized(t.plug, nullptr);
    gdk_window_add_filter(nullptr, on_x_event, nullptr);
  }
  // The XEmbed icon stays for the life of the process: GTK docks it in each tray that announces
  // itself, and keeps it out of sight while there is none.
  gtk_status_icon_set_visible(t.icon, TRUE);
  g_signal_connect(t.icon, "notify::embedded", G_CALLBACK(on_embedded_changed), nullptr);
  watch_tray_hosts();
  follow_icon_visibility();
  return std::nullopt;
}

void paint_tray(const std::string& status, const std::string& tooltip) {
  Tray& t = T();
  t.status = status;
  t.tooltip = tooltip;
  if (t.menu == nullptr) return;  // no tray built yet: the status is kept for later
  const std::string key = tray_picture_key(status);
  // The animation thread stops painting first, so the repaint below covers its last frame.
  const bool on_canvas = tray_canvas_frame(false) >= 0;
  take_canvas_back();
  if (t.frame != nullptr || on_canvas) {
    t.frame = nullptr;
    gtk_widget_queue_draw(t.image);  // the image shows its own picture again
  }
  show_picture(sized_picture(key) != nullptr ? key : std::string(kSpareTrayPicture));
  if (t.icon != nullptr) gtk_status_icon_set_tooltip_text(t.icon, tooltip.c_str());
#ifdef PM_HAVE_APPINDICATOR
  if (t.indicator != nullptr) app_indicator_set_title(t.indicator, tooltip.c_str());
#endif
}

void paint_tray_step(int step) {
  Tray& t = T();
  // A frame posted before the status left "active" arrives after the new picture: drop it.
  if (!TRAY_ACTIVE.load() || t.status != "active") return;
  const std::string key = tray_frame_key(step);
#ifdef PM_HAVE_APPINDICATOR
  if (t.indicator != nullptr) {
    if (GdkPixbuf* picture = sized_picture(key)) {
      app_indicator_set_icon_full(t.indicator, indicator_icon(key, picture).c_str(),
                                  t.tooltip.c_str());
    }
  }
#endif
  if (t.image != nullptr) {
    cairo_surface_t* frame = frame_surface(key);
    if (frame == nullptr || frame == t.frame) return;  // a frame that cannot be decoded is skipped
    t.frame = frame;
    t.key = key;
    if (paint_frame_in_place(frame)) {
      hand_over_canvas();
    } else {
      gtk_widget_queue_draw(t.image);
    }
    return;
  }
  show_picture(key);
}

std::string tray_kind() {
  Tray& t = T();
#ifdef PM_HAVE_APPINDICATOR
  if (t.indicator != nullptr) return "indicator";
#endif
  return t.icon != nullptr ? "status-icon" : "";
}

void ignore_xembed_tray_for_tests() {
  IGNORE_XEMBED_TRAY = true;
}

GtkWidget* tray_menu() {
  return T().menu;
}

std::string tray_tooltip_text() {
  return T().tooltip;
}

std::string painted_tray_status() {
  return T().status;
}

std::string tray_picture_shown() {
  const int on_canvas = tray_canvas_frame(true);
  return on_canvas >= 0 ? tray_frame_key(on_canvas) : T().key;
}

}  // namespace pm::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
