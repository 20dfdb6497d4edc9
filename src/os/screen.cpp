#include "os/screen.h"

#include <cstring>

namespace pm::os {

RgbaImage rgba_copy(const PixelView& view) {
  RgbaImage image;
  image.width = view.width;
  image.height = view.height;
  image.pixels.resize(std::size_t{view.width} * view.height * 4);
  for (std::uint32_t row = 0; row < view.height; ++row) {
    const std::uint8_t* in = view.data + row * view.stride;
    std::uint8_t* out = image.pixels.data() + std::size_t{row} * view.width * 4;
    if (!view.bgrx) {
      std::memcpy(out, in, std::size_t{view.width} * 4);
      continue;
    }
    for (std::uint32_t col = 0; col < view.width; ++col) {
      std::uint32_t px;
      std::memcpy(&px, in + col * 4, 4);
      // Little-endian B, G, R, X becomes R, G, B, 255.
      px = ((px >> 16) & 0xffu) | (px & 0xff00u) | ((px & 0xffu) << 16) | 0xff000000u;
      std::memcpy(out + col * 4, &px, 4);
    }
  }
  return image;
}

}  // namespace pm::os
