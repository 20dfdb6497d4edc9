#pragma once
// Shared-memory (MIT-SHM) images of the agent's X connection, for the screen captures. Linux
// only: included by `_linux.cpp` files, never by portable code. Call inside an XSession.

#include <cstdint>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include "os/x11_connection.h"

namespace pm::os {

// A width x height image of the screen's format whose pixels live in a segment shared with the
// X server, attached to it; `segment` describes it. Null when the server or the system refuses
// (nothing is left behind then, and `segment` is cleared). The segment is marked for removal at
// once, so it goes away with the last detach even if the process dies.
XImage* create_shm_image(XSession& x, std::uint32_t width, std::uint32_t height,
                         XShmSegmentInfo& segment);

// Detaches and frees what `create_shm_image` made; `image` becomes null, `segment` cleared.
void destroy_shm_image(Display* display, XImage*& image, XShmSegmentInfo& segment);

// The usual layout (24-bit depth on a little-endian machine): bytes B, G, R, X per pixel.
bool is_bgrx(const XImage* image);

}  // namespace pm::os
