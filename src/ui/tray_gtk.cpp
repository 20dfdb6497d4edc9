// The tray icon: a GtkStatusIcon (XEmbed) where the panel has a system tray, else an
// AppIndicator (StatusNotifierItem) when the library is present. Event-loop thread only.

#include <gtk/gtk.h>

#include <algorithm>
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
  int size = 0;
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
#ifdef PM_HAVE_APPINDICATOR
  AppIndicator* indicator = nullptr;
  std::filesystem::path icon_dir;
#endif
};

Tray& T() {
  static Tray t;
  return t;
}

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
// True when a StatusNotifierItem host (its watcher) runs on the session bus.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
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
  if (t.size > 0 && (width > t.size || height > t.size)) {
    // As the icon itself would scale it, once.
    picture = gdk_pixbuf_scale_simple(picture, std::min(t.size, width), std::min(t.size, height),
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

// The animation frame `key` as a surface the icon's image can paint (not a new reference).
cairo_surface_t* frame_surface(std::string_view key) {
  Tray& t = T();
  if (auto it = t.surfaces.find(key); it != t.surfaces.end()) return it->second;
  GdkPixbuf* picture = sized_picture(key);
  cairo_surface_t* surface = picture != nullptr ? gdk_cairo_surface_create_from_pixbuf(
                                                      picture, 1, gtk_widget_get_window(t.image))
                                                : nullptr;
  t.surfaces.emplace(std::string(key), surface);
  return surface;
}

// Paints the animation's frame in place of the image's picture, centred as GtkImage would.
gboolean on_image_draw(GtkWidget* image, cairo_t* cr, gpointer /*data*/) {
  const int on_canvas = tray_canvas_frame(false);
  cairo_surface_t* frame = on_canvas >= 0 ? frame_surface(tray_frame_key(on_canvas)) : T().frame;
  if (frame == nullptr) return FALSE;  // the image paints its own picture
  const int width = cairo_image_surface_get_width(frame);
  const int height = cairo_image_surface_get_height(frame);
  cairo_set_source_surface(cr, frame, (gtk_widget_get_allocated_width(image) - width) / 2,
                           (gtk_widget_get_allocated_height(image) - height) / 2);
  cairo_paint(cr);
  return TRUE;
}

// Drops the window's surface and the frames kept beside it.
void forget_target() {
  Tray& t = T();
  for (auto& [frame, copy] : t.on_server)
    cairo_surface_destroy(copy);
  t.on_server.clear();
  if (t.target != nullptr) cairo_surface_destroy(t.target);
  t.target = nullptr;
  t.target_window = 0;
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

// The icon's X window as a cairo surface (not a new reference), made again when the window or
// its size changed; nullptr when the image has no native X window of its own to paint on.
cairo_surface_t* window_target(GdkWindow* window) {
  Tray& t = T();
  if (window == nullptr || !GDK_IS_X11_WINDOW(window) || !gdk_window_has_native(window)) {
    return nullptr;
  }
  const Window xid = GDK_WINDOW_XID(window);
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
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
  canvas.x = place.x;
  canvas.y = place.y;
  canvas.width = place.width;
  canvas.height = place.height;
  t.canvas_place = place;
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

// The image moved, changed size or lost its window: the canvas no longer fits.
void on_image_changed(GtkWidget* /*image*/, gpointer /*data*/) {
  take_canvas_back();
}

void on_image_allocated(GtkWidget* /*image*/, GdkRectangle* place, gpointer /*data*/) {
  const GdkRectangle& had = T().canvas_place;
  if (place->x != had.x || place->y != had.y || place->width != had.width ||
      place->height != had.height) {
    take_canvas_back();
  }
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

// The tray gave the icon another size: the pictures are made again for it.
gboolean on_size_changed(GtkStatusIcon* /*icon*/, gint size, gpointer /*data*/) {
  Tray& t = T();
  if (size == t.size) return FALSE;
  t.size = size;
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
  return TRUE;  // the picture is set at the new size here
}

}  // namespace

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

  // Without an X display (a Wayland session) there is no XEmbed tray to ask for.
  const bool is_x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default());
#ifdef PM_HAVE_APPINDICATOR
  if ((!is_x11 || !xembed_tray_present()) && status_notifier_host_present()) {
    // No XEmbed tray but a StatusNotifierItem host: the indicator shows there. With neither,
    // the XEmbed icon below waits for a tray to appear (the indicator library's own fallback
    // for that case reads past the end of an array).
    const char* runtime = g_get_user_runtime_dir();
    t.icon_dir = std::filesystem::path(runtime) / "pellomatic-agent-icons";
    if (create_private_dir(t.icon_dir)) {
      t.indicator =
          app_indicator_new("pellomatic-agent", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    }
    if (t.indicator != nullptr) {
      app_indicator_set_title(t.indicator, kTrayTooltipAtStart);
      app_indicator_set_menu(t.indicator, GTK_MENU(t.menu));
      // The indicator has no left click: its secondary activation (middle click) opens.
      if (open_item != nullptr) app_indicator_set_secondary_activate_target(t.indicator, open_item);
      app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
      show_picture(start_key);
      return std::nullopt;
    }
  }
#else
  (void)open_item;
#endif
  // A StatusNotifierItem is the only tray icon a Wayland session shows: without a host for it
  // the agent runs on with its window and notices.
  if (!is_x11) return std::nullopt;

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
    g_signal_connect(t.image, "unrealize", G_CALLBACK(on_image_changed), nullptr);
  }
  gtk_status_icon_set_visible(t.icon, TRUE);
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
