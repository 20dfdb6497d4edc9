#include "capture/halving.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pm {

namespace {

// One output row of `width` pixels: pixel x is the rounded mean of pixels 2x and 2x + 1 of
// rows `a` and `b`. `out` may be `a` itself (it is written behind what is read).
void halve_row(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
               std::uint32_t width) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  // Two output pixels a step: the four input pixels of each row widened to 16 bits, the rows
  // added, then the neighbours.
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  for (; x + 2 <= width; x += 2) {
    const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + std::size_t{8} * x));
    const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t{8} * x));
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(ra, zero), _mm_unpacklo_epi8(rb, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(ra, zero), _mm_unpackhi_epi8(rb, zero));
    __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + std::size_t{4} * x),
                     _mm_packus_epi16(sum, sum));
  }
#endif
  // The rest (everything without SSE2): the even and the odd bytes of two pixels side by side
  // in the 16-bit lanes of a 64-bit word.
  constexpr std::uint64_t kLanes = 0x00ff00ff00ff00ff;
  for (; x < width; ++x) {
    std::uint64_t p = 0;
    std::uint64_t q = 0;
    std::memcpy(&p, a + std::size_t{8} * x, 8);
    std::memcpy(&q, b + std::size_t{8} * x, 8);
    const std::uint64_t even = (p & kLanes) + (q & kLanes);
    const std::uint64_t odd = ((p >> 8) & kLanes) + ((q >> 8) & kLanes);
    const auto e =
        static_cast<std::uint32_t>(even) + static_cast<std::uint32_t>(even >> 32) + 0x00020002u;
    const auto o =
        static_cast<std::uint32_t>(odd) + static_cast<std::uint32_t>(odd >> 32) + 0x00020002u;
    const std::uint32_t pixel = ((e >> 2) & 0x00ff00ffu) | (((o >> 2) & 0x00ff00ffu) << 8);
    std::memcpy(out + std::size_t{4} * x, &pixel, 4);
  }
}

}  // namespace

std::uint32_t halvings(std::uint32_t from_w, std::uint32_t from_h, std::uint32_t width,
                       std::uint32_t height) {
  std::uint32_t times = 0;
  while (from_w / 2 >= width && from_h / 2 >= height && from_w / 2 > 0 && from_h / 2 > 0) {
    from_w /= 2;
    from_h /= 2;
    ++times;
  }
  return times;
}

os::PixelView halve(const os::PixelView& view, std::uint32_t times,
                    std::vector<std::uint8_t>& buffer) {
  if (times == 0 || view.data == nullptr || view.stride < std::size_t{view.width} * 4) {
    return view;
  }
  os::PixelView out = view;
  for (std::uint32_t i = 0; i < times && out.width / 2 > 0 && out.height / 2 > 0; ++i) {
    const std::uint32_t w = out.width / 2;
    const std::uint32_t h = out.height / 2;
    // The first halving reads the capture; later ones work in place, each row written over
    // the start of rows already read.
    if (i == 0) buffer.resize(std::size_t{w} * h * 4);
    std::uint8_t* dst = buffer.data();
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* a = out.data + std::size_t{2} * y * out.stride;
      halve_row(a, a + out.stride, dst + std::size_t{y} * w * 4, w);
    }
    out = os::PixelView{dst, std::size_t{w} * 4, w, h, view.bgrx};
  }
  return out;
}

os::PixelView halve_while_larger(const os::PixelView& view, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint8_t>& buffer) {
  return halve(view, halvings(view.width, view.height, width, height), buffer);
}

}  // namespace pm
