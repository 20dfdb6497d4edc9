#include "os/backends.h"

#include <malloc.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include "os/x11_connection.h"
#include "os/x11_shm.h"

namespace pm::os {

namespace {

// The shared-memory image of the last capture size, reused while the size stays; guarded by
// the X connection's lock (only ever touched inside an XSession).
struct ShmImage {
  Display* display = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  bool unusable = false;  // MIT-SHM missing or refused (a remote server): plain XGetImage
  bool mapped = false;    // its pages are in this process's page tables
};
ShmImage SHM;

void release_shm(Display* display) {
  destroy_shm_image(display, SHM.image, SHM.segment);
}

// The shared image for a width x height capture; null when MIT-SHM cannot serve.
XImage* shm_image(XSession& x, std::uint32_t width, std::uint32_t height) {
  Display* d = x.display();
  if (SHM.display != d) {
    SHM = ShmImage{};
    SHM.display = d;
    SHM.unusable = !XShmQueryExtension(d);
  }
  if (SHM.unusable) return nullptr;
  if (SHM.image != nullptr && SHM.image->width == static_cast<int>(width) &&
      SHM.image->height == static_cast<int>(height)) {
    return SHM.image;
  }
  release_shm(d);
  SHM.image = create_shm_image(x, width, height, SHM.segment);
  SHM.unusable = SHM.image == nullptr;
  SHM.mapped = false;
  return SHM.image;
}

int mask_shift(unsigned long mask) {
  return mask == 0 ? 0 : std::countr_zero(mask);
}

// The X server's pixels as RGBA with alpha 255, for layouts other than BGRX: slow but exact.
RgbaImage to_rgba(XImage* image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const int rs = mask_shift(image->red_mask);
  const int gs = mask_shift(image->green_mask);
  const int bs = mask_shift(image->blue_mask);
  const unsigned long rm = image->red_mask >> rs;
  const unsigned long gm = image->green_mask >> gs;
  const unsigned long bm = image->blue_mask >> bs;
  auto scale = [](unsigned long v, unsigned long max) {
    return static_cast<std::uint8_t>(max == 0 ? 0 : (v * 255 + max / 2) / max);
  };
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t* o = out.pixels.data() + static_cast<std::size_t>(row) * width * 4;
    for (std::uint32_t col = 0; col < width; ++col) {
      const unsigned long px = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
      o[col * 4 + 0] = scale((px >> rs) & rm, rm);
      o[col * 4 + 1] = scale((px >> gs) & gm, gm);
      o[col * 4 + 2] = scale((px >> bs) & bm, bm);
      o[col * 4 + 3] = 255;
    }
  }
  return out;
}

}  // namespace

std::vector<Monitor> x11_list_monitors() {
  XSession x;
  std::vector<Monitor> out;
  if (x.display() == nullptr) return out;
  Display* d = x.display();
  int event_base = 0;
  int error_base = 0;
  int count = 0;
  XRRMonitorInfo* monitors = nullptr;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    monitors = XRRGetMonitors(d, x.root(), True, &count);
  }
  if (!x.take_error() && monitors != nullptr) {
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      if (m.width <= 0 || m.height <= 0) continue;
      out.push_back(Monitor{m.x, m.y, static_cast<std::uint32_t>(m.width),
                            static_cast<std::uint32_t>(m.height), m.primary != 0});
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (out.empty()) {
    // No RandR: the screen is the one monitor.
    const int screen = DefaultScreen(d);
    out.push_back(Monitor{0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                          static_cast<std::uint32_t>(DisplayHeight(d, screen)), true});
  }
  return out;
}

bool x11_with_monitor_bands(const Monitor& monitor, std::uint32_t band_rows,
                            const std::function<void(const Band&)>& use) {
  XSession x;
  if (x.display() == nullptr || monitor.width == 0 || monitor.height == 0) return false;
  Display* d = x.display();
  const int screen = DefaultScreen(d);
  // The part of the monitor that lies on the screen.
  const std::int64_t left = std::max<std::int64_t>(monitor.x, 0);
  const std::int64_t top = std::max<std::int64_t>(monitor.y, 0);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{monitor.x} + monitor.width, DisplayWidth(d, screen));
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{monitor.y} + monitor.height, DisplayHeight(d, screen));
  if (right <= left || bottom <= top) return false;
  const auto width = static_cast<std::uint32_t>(right - left);
  const auto height = static_cast<std::uint32_t>(bottom - top);
  if (band_rows == 0 || band_rows > height) band_rows = height;

  // Hands a band over as it is when it is in the usual layout, else converted once.
  auto deliver = [&](XImage* image, std::uint32_t first_row, std::uint32_t rows) {
    if (is_bgrx(image)) {
      use(Band{PixelView{reinterpret_cast<const std::uint8_t*>(image->data),
                         static_cast<std::size_t>(image->bytes_per_line), width, rows, true},
               first_row, height});
    } else {
      const RgbaImage rgba = to_rgba(image, width, rows);
      use(Band{PixelView{rgba.pixels.data(), std::size_t{width} * 4, width, rows, false}, first_row,
               height});
    }
  };
  if (XImage* image = shm_image(x, width, band_rows)) {
    for (std::uint32_t row = 0; row < height; row += band_rows) {
      const std::uint32_t rows = std::min(band_rows, height - row);
      // The request takes the image's own size: the last band may be shorter.
      image->height = static_cast<int>(rows);
      const bool ok = XShmGetImage(d, x.root(), image, static_cast<int>(left),
                                   static_cast<int>(top + row), AllPlanes) != 0;
      image->height = static_cast<int>(band_rows);
      if (x.take_error() || !ok) {
        if (row > 0) return false;
        break;  // the first band: the plain request below may still serve
      }
      // A new segment: the X server has written every page of it, and mapping them here in
      // one call costs a fraction of a fault per page as the reading would take them. Where
      // the kernel cannot, the reading takes the faults as before.
      if (!SHM.mapped) {
        ::madvise(image->data, static_cast<std::size_t>(image->bytes_per_line) * rows,
                  MADV_POPULATE_READ);
        SHM.mapped = rows == band_rows;
      }
      deliver(image, row, rows);
      if (row + rows >= height) return true;
    }
  }
  for (std::uint32_t row = 0; row < height; row += band_rows) {
    const std::uint32_t rows = std::min(band_rows, height - row);
    XImage* image = XGetImage(d, x.root(), static_cast<int>(left), static_cast<int>(top + row),
                              width, rows, AllPlanes, ZPixmap);
    const bool refused = x.take_error();
    if (image == nullptr) return false;
    if (!refused) deliver(image, row, rows);
    XDestroyImage(image);
    if (refused) return false;
  }
  return true;
}

void x11_release_capture_memory() {
  {
    XSession x;
    if (x.display() != nullptr && SHM.display == x.display()) release_shm(x.display());
  }
  malloc_trim(0);
}

}  // namespace pm::os
