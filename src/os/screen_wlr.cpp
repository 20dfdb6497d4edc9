// Monitors and captures on wlroots compositors: the outputs as wl_output describes them, their
// pixels from wlr-screencopy into a shared-memory buffer the agent keeps for the next capture.
// The usual formats (XRGB8888, ARGB8888) are B, G, R, X bytes in memory, the layout the X11
// capture delivers, handed on without conversion.

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "os/backends.h"
#include "os/wayland_connection.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace pm::os {

namespace {

constexpr std::chrono::milliseconds kCaptureTimeout{3000};

// The buffer of the last capture, reused while the size and format stay; guarded by
// CAPTURE_MUTEX, like everything below.
struct ShmBuffer {
  wl_buffer* buffer = nullptr;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;

  void release() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (data != nullptr) ::munmap(data, size);
    *this = ShmBuffer{};
  }
};

std::mutex CAPTURE_MUTEX;
ShmBuffer BUFFER;
wl_event_queue* QUEUE = nullptr;  // the captures' own queue, for the life of the process

// What the compositor said about one frame.
struct Frame {
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  bool has_shm_format = false;
  bool is_described = false;  // all buffer kinds announced (version 3), or the one (earlier)
  bool is_y_inverted = false;
  bool is_ready = false;
  bool has_failed = false;
  std::uint32_t version = 1;
};

bool usable_format(std::uint32_t format) {
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888:
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888:
      return true;
    default:
      return false;
  }
}

void on_buffer(void* data, zwlr_screencopy_frame_v1* /*f*/, std::uint32_t format,
               std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  auto* f = static_cast<Frame*>(data);
  if (!f->has_shm_format && usable_format(format)) {
    f->format = format;
    f->width = width;
    f->height = height;
    f->stride = stride;
    f->has_shm_format = true;
  }
  if (f->version < 3) f->is_described = true;
}
void on_flags(void* data, zwlr_screencopy_frame_v1* /*f*/, std::uint32_t flags) {
  static_cast<Frame*>(data)->is_y_inverted = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void on_ready(void* data, zwlr_screencopy_frame_v1* /*f*/, std::uint32_t, std::uint32_t,
              std::uint32_t) {
  static_cast<Frame*>(data)->is_ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1* /*f*/) {
  static_cast<Frame*>(data)->has_failed = true;
}
void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                     std::uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1* /*f*/) {
  static_cast<Frame*>(data)->is_described = true;
}

const zwlr_screencopy_frame_v1_listener kFrameListener{
    &on_buffer, &on_flags, &on_ready, &on_failed, &on_damage, &on_linux_dmabuf, &on_buffer_done,
};

// A buffer for `frame`'s size and format, the last one when it fits; false on failure.
bool buffer_for(const WaylandGlobals& g, const Frame& frame) {
  if (BUFFER.buffer != nullptr && BUFFER.format == frame.format && BUFFER.width == frame.width &&
      BUFFER.height == frame.height && BUFFER.stride == frame.stride) {
    return true;
  }
  BUFFER.release();
  const std::size_t size = std::size_t{frame.stride} * frame.height;
  const int fd = ::memfd_create("pellomatic-capture", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return false;
  }
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  auto* shm = static_cast<wl_shm*>(wl_proxy_create_wrapper(g.shm));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(shm), QUEUE);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
  wl_proxy_wrapper_destroy(shm);
  BUFFER.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(frame.width),
                                            static_cast<std::int32_t>(frame.height),
                                            static_cast<std::int32_t>(frame.stride), frame.format);
  wl_shm_pool_destroy(pool);
  ::close(fd);  // the compositor holds its own copy of the descriptor
  BUFFER.data = static_cast<std::uint8_t*>(data);
  BUFFER.size = size;
  BUFFER.format = frame.format;
  BUFFER.width = frame.width;
  BUFFER.height = frame.height;
  BUFFER.stride = frame.stride;
  return BUFFER.buffer != nullptr;
}

// Asks for a copy of `output` into BUFFER; the frame as the compositor described it.
std::optional<Frame> copy_output(const WaylandGlobals& g, wl_output* output) {
  if (QUEUE == nullptr) QUEUE = wl_display_create_queue(g.display);
  if (QUEUE == nullptr) return std::nullopt;
  auto* manager = static_cast<zwlr_screencopy_manager_v1*>(wl_proxy_create_wrapper(g.screencopy));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager), QUEUE);
  zwlr_screencopy_frame_v1* handle = zwlr_screencopy_manager_v1_capture_output(manager, 0, output);
  wl_proxy_wrapper_destroy(manager);
  if (handle == nullptr) return std::nullopt;
  Frame frame;
  frame.version = g.screencopy_version;
  zwlr_screencopy_frame_v1_add_listener(handle, &kFrameListener, &frame);
  std::optional<Frame> out;
  if (wayland_dispatch_until(
          QUEUE, [&frame] { return frame.is_described || frame.has_failed; }, kCaptureTimeout) &&
      !frame.has_failed && frame.has_shm_format && buffer_for(g, frame)) {
    zwlr_screencopy_frame_v1_copy(handle, BUFFER.buffer);
    if (wayland_dispatch_until(
            QUEUE, [&frame] { return frame.is_ready || frame.has_failed; }, kCaptureTimeout) &&
        frame.is_ready) {
      out = frame;
    }
  }
  zwlr_screencopy_frame_v1_destroy(handle);
  wl_display_flush(g.display);
  return out;
}

}  // namespace

std::vector<Monitor> wlr_list_monitors() {
  std::vector<Monitor> out;
  const WaylandGlobals* g = wayland();
  if (g == nullptr || g->screencopy == nullptr) return out;
  for (const WaylandOutput& o : wayland_outputs()) {
    // Wayland has no primary output: the first one announced stands for it.
    out.push_back(Monitor{o.x, o.y, static_cast<std::uint32_t>(o.width),
                          static_cast<std::uint32_t>(o.height), out.empty()});
  }
  return out;
}

bool wlr_with_monitor_bands(const Monitor& monitor, std::uint32_t band_rows,
                            const std::function<void(const Band&)>& use) {
  const WaylandGlobals* g = wayland();
  if (g == nullptr || g->screencopy == nullptr || g->shm == nullptr) return false;
  wl_output* output = nullptr;
  for (const WaylandOutput& o : wayland_outputs()) {
    if (o.x == monitor.x && o.y == monitor.y &&
        static_cast<std::uint32_t>(o.width) == monitor.width &&
        static_cast<std::uint32_t>(o.height) == monitor.height) {
      output = o.output;
    }
  }
  if (output == nullptr) return false;

  std::lock_guard lock(CAPTURE_MUTEX);
  const auto frame = copy_output(*g, output);
  if (!frame) return false;
  const std::uint32_t width = frame->width;
  const std::uint32_t height = frame->height;
  const std::size_t stride = frame->stride;
  std::uint8_t* pixels = BUFFER.data;
  if (frame->is_y_inverted) {
    std::vector<std::uint8_t> row(stride);
    for (std::uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
      std::memcpy(row.data(), pixels + top * stride, stride);
      std::memcpy(pixels + top * stride, pixels + bottom * stride, stride);
      std::memcpy(pixels + bottom * stride, row.data(), stride);
    }
  }
  // X, B, G, R in a 32-bit word is R, G, B, X in memory: RGBA once the alpha is whole.
  const bool is_bgrx =
      frame->format == WL_SHM_FORMAT_XRGB8888 || frame->format == WL_SHM_FORMAT_ARGB8888;
  if (!is_bgrx) {
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint8_t* p = pixels + y * stride;
      for (std::uint32_t x = 0; x < width; ++x)
        p[x * 4 + 3] = 255;
    }
  }
  if (band_rows == 0 || band_rows > height) band_rows = height;
  for (std::uint32_t row = 0; row < height; row += band_rows) {
    const std::uint32_t rows = std::min(band_rows, height - row);
    use(Band{PixelView{pixels + row * stride, stride, width, rows, is_bgrx}, row, height});
  }
  return true;
}

void wlr_release_capture_memory() {
  {
    std::lock_guard lock(CAPTURE_MUTEX);
    BUFFER.release();
  }
  malloc_trim(0);
}

}  // namespace pm::os
