// The tray canvas on the X server through XCB and its Render extension. Its connection is
// separate from GDK's: its errors (the tray window gone between two frames) arrive on it as
// values, never through Xlib's process-wide error handler, and its requests are ordered among
// themselves only, so handing the canvas back waits for the server once.

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "ui/tray_canvas.h"

namespace pm::gtk {

namespace {

struct Painter {
  std::mutex mutex;
  std::optional<TrayCanvas> canvas;
  xcb_connection_t* connection = nullptr;
  std::string display;    // what `connection` is connected to
  bool uploaded = false;  // the canvas's window picture and frames are on the server
  xcb_render_picture_t target = 0;
  std::vector<xcb_render_picture_t> frames;  // by frame number, 0 when a frame cannot be used
  std::vector<xcb_pixmap_t> pixmaps;
  int painted = -1;
};

Painter& P() {
  static auto& p = *new Painter();  // never destroyed: the animation thread outlives main
  return p;
}

// Waits until the server has handled every request sent so far.
void round_trip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void disconnect(Painter& p) {
  if (p.connection != nullptr) xcb_disconnect(p.connection);
  p.connection = nullptr;
  p.display.clear();
}

// Frees what the canvas holds on the server. The window's picture went with a window already
// destroyed (the tray took it down): that error is read and dropped here, so it is never
// taken for a failure of the next canvas.
void release(Painter& p) {
  if (p.connection != nullptr && p.uploaded) {
    for (xcb_render_picture_t picture : p.frames) {
      if (picture != 0) xcb_render_free_picture(p.connection, picture);
    }
    for (xcb_pixmap_t pixmap : p.pixmaps)
      xcb_free_pixmap(p.connection, pixmap);
    if (p.target != 0) xcb_render_free_picture(p.connection, p.target);
    round_trip(p.connection);
    while (xcb_generic_event_t* event = xcb_poll_for_event(p.connection))
      std::free(event);
  }
  p.frames.clear();
  p.pixmaps.clear();
  p.target = 0;
  p.uploaded = false;
}

// The picture formats for the window's visual and for 32-bit ARGB; false when the server has
// no Render or lacks either.
bool find_formats(xcb_connection_t* c, std::uint32_t visual, xcb_render_pictformat_t& of_window,
                  xcb_render_pictformat_t& argb) {
  std::free(xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
  xcb_render_query_pict_formats_reply_t* reply =
      xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  if (reply == nullptr) return false;
  of_window = 0;
  argb = 0;
  for (auto f = xcb_render_query_pict_formats_formats_iterator(reply); f.rem > 0;
       xcb_render_pictforminfo_next(&f)) {
    const xcb_render_directformat_t& d = f.data->direct;
    if (f.data->type == XCB_RENDER_PICT_TYPE_DIRECT && f.data->depth == 32 &&
        d.alpha_mask == 0xff && d.alpha_shift == 24 && d.red_mask == 0xff && d.red_shift == 16 &&
        d.green_mask == 0xff && d.green_shift == 8 && d.blue_mask == 0xff && d.blue_shift == 0) {
      argb = f.data->id;
    }
  }
  for (auto s = xcb_render_query_pict_formats_screens_iterator(reply); s.rem > 0 && of_window == 0;
       xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem > 0 && of_window == 0;
         xcb_render_pictdepth_next(&d)) {
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem > 0;
           xcb_render_pictvisual_next(&v)) {
        if (v.data->visual == visual) {
          of_window = v.data->format;
          break;
        }
      }
    }
  }
  std::free(reply);
  return of_window != 0 && argb != 0;
}

// Puts the window's picture and the frames on the server. False when it cannot (the canvas is
// then of no use and is dropped).
bool upload(Painter& p) {
  const TrayCanvas& canvas = *p.canvas;
  if (p.connection != nullptr && p.display != canvas.display) disconnect(p);
  if (p.connection == nullptr) {
    p.connection = xcb_connect(canvas.display.c_str(), nullptr);
    p.display = canvas.display;
    if (xcb_connection_has_error(p.connection) != 0) {
      disconnect(p);
      return false;
    }
  }
  xcb_connection_t* c = p.connection;
  xcb_render_pictformat_t of_window = 0;
  xcb_render_pictformat_t argb = 0;
  if (!find_formats(c, canvas.visual, of_window, argb)) return false;
  // Frames go up as 32-bit pixels in the server's byte order, one request each.
  const bool swap = (xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) !=
                    (std::endian::native == std::endian::little);
  const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
  p.target = xcb_generate_id(c);
  xcb_render_create_picture(c, p.target, canvas.window, of_window, 0, nullptr);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  bool has_gc = false;
  for (const TrayCanvas::Frame& frame : canvas.frames) {
    const std::size_t bytes = frame.argb.size() * 4;
    if (frame.width <= 0 || frame.height <= 0 || bytes > max_bytes ||
        frame.argb.size() != static_cast<std::size_t>(frame.width) * frame.height) {
      p.frames.push_back(0);
      continue;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, 32, pixmap, canvas.window, static_cast<std::uint16_t>(frame.width),
                      static_cast<std::uint16_t>(frame.height));
    p.pixmaps.push_back(pixmap);
    if (!has_gc) {
      xcb_create_gc(c, gc, pixmap, 0, nullptr);
      has_gc = true;
    }
    std::vector<std::uint32_t> pixels = frame.argb;
    if (swap) {
      for (std::uint32_t& v : pixels)
        v = __builtin_bswap32(v);
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(frame.width),
                  static_cast<std::uint16_t>(frame.height), 0, 0, 0, 32,
                  static_cast<std::uint32_t>(bytes),
                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
    const xcb_render_picture_t picture = xcb_generate_id(c);
    xcb_render_create_picture(c, picture, pixmap, argb, 0, nullptr);
    p.frames.push_back(picture);
  }
  if (has_gc) xcb_free_gc(c, gc);
  p.uploaded = true;
  return true;
}

// Takes what the server sent back and the connection has read: errors only, since the
// connection asks for no events. No read of its own: each flush polls the connection for
// input before it writes and reads what has come, so an error reaches the queue by the next
// frame's flush at the latest, and a frame costs no read that finds nothing. True when there
// was none and the connection still stands.
bool drain_errors(xcb_connection_t* c) {
  bool clean = true;
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(c)) {
    if (event->response_type == 0) clean = false;
    std::free(event);
  }
  return clean && xcb_connection_has_error(c) == 0;
}

// The canvas is of no more use: dropped, and the connection too when it broke.
void give_up(Painter& p) {
  release(p);
  p.canvas.reset();
  p.painted = -1;
  if (p.connection != nullptr && xcb_connection_has_error(p.connection) != 0) disconnect(p);
}

}  // namespace

void set_tray_canvas(TrayCanvas canvas) {
  Painter& p = P();
  std::lock_guard lock(p.mutex);
  release(p);
  p.canvas = std::move(canvas);
  p.painted = -1;
}

void drop_tray_canvas() {
  Painter& p = P();
  std::lock_guard lock(p.mutex);
  if (!p.canvas) return;
  if (p.connection != nullptr && p.painted >= 0) round_trip(p.connection);
  give_up(p);
}

bool paint_tray_canvas(int frame) {
  Painter& p = P();
  std::lock_guard lock(p.mutex);
  if (!p.canvas) return false;
  if (!p.uploaded && !upload(p)) {
    give_up(p);
    return false;
  }
  const auto index = static_cast<std::size_t>(frame);
  if (frame < 0 || index >= p.frames.size() || p.frames[index] == 0) return false;
  const TrayCanvas& canvas = *p.canvas;
  const TrayCanvas::Frame& f = canvas.frames[index];
  // Centred as the image centres its picture, and clipped to the image's place.
  const int left = canvas.x + (canvas.width - f.width) / 2;
  const int top = canvas.y + (canvas.height - f.height) / 2;
  const int x0 = std::max(left, canvas.x);
  const int y0 = std::max(top, canvas.y);
  const int x1 = std::min(left + f.width, canvas.x + canvas.width);
  const int y1 = std::min(top + f.height, canvas.y + canvas.height);
  xcb_connection_t* c = p.connection;
  xcb_clear_area(c, 0, canvas.window, static_cast<std::int16_t>(canvas.x),
                 static_cast<std::int16_t>(canvas.y), static_cast<std::uint16_t>(canvas.width),
                 static_cast<std::uint16_t>(canvas.height));
  if (x1 > x0 && y1 > y0) {
    xcb_render_composite(c, XCB_RENDER_PICT_OP_OVER, p.frames[index], XCB_RENDER_PICTURE_NONE,
                         p.target, static_cast<std::int16_t>(x0 - left),
                         static_cast<std::int16_t>(y0 - top), 0, 0, static_cast<std::int16_t>(x0),
                         static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(x1 - x0),
                         static_cast<std::uint16_t>(y1 - y0));
  }
  xcb_flush(c);
  // An error now is of an earlier frame's requests at the latest: the window went with the
  // tray, and the event loop finds the new one.
  if (!drain_errors(c)) {
    give_up(p);
    return false;
  }
  p.painted = frame;
  return true;
}

int tray_canvas_frame(bool on_screen) {
  Painter& p = P();
  std::lock_guard lock(p.mutex);
  if (p.painted < 0 || p.connection == nullptr) return -1;
  if (!on_screen) return p.painted;
  round_trip(p.connection);
  if (!drain_errors(p.connection)) {
    give_up(p);
    return -1;
  }
  return p.painted;
}

}  // namespace pm::gtk
