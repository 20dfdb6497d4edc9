#include "os/x11_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>

#include <X11/Xutil.h>

namespace pm::os {

XImage* create_shm_image(XSession& x, std::uint32_t width, std::uint32_t height,
                         XShmSegmentInfo& segment) {
  Display* d = x.display();
  segment = XShmSegmentInfo{};
  const int screen = DefaultScreen(d);
  XImage* image =
      XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                      ZPixmap, nullptr, &segment, width, height);
  if (image == nullptr) return nullptr;
  const auto bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
  segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment.shmid < 0) {
    XDestroyImage(image);
    segment = XShmSegmentInfo{};
    return nullptr;
  }
  segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  const bool mapped = segment.shmaddr != reinterpret_cast<char*>(-1);
  const bool attached = mapped && XShmAttach(d, &segment) != 0;
  XSync(d, False);
  const bool refused = x.take_error();
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (!attached || refused) {
    if (mapped) shmdt(segment.shmaddr);
    XDestroyImage(image);  // its data is still null: the segment is not freed by it
    segment = XShmSegmentInfo{};
    return nullptr;
  }
  image->data = segment.shmaddr;
  return image;
}

void destroy_shm_image(Display* display, XImage*& image, XShmSegmentInfo& segment) {
  if (image == nullptr) return;
  XShmDetach(display, &segment);
  image->data = nullptr;  // the segment's memory is not XDestroyImage's to free
  XDestroyImage(image);
  shmdt(segment.shmaddr);
  image = nullptr;
  segment = XShmSegmentInfo{};
}

bool is_bgrx(const XImage* image) {
  return std::endian::native == std::endian::little && image->byte_order == LSBFirst &&
         image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

}  // namespace pm::os
