#pragma once
// A cheap first step for large shrinks: captured pixels halved by 2 x 2 means before the
// scaler sees them, so that it converts and filters a quarter of the pixels (or less). The
// mean of a 2 x 2 block is the low-pass the scaler's own wider triangle would apply at such
// factors, so the picture stays as smooth and readable.

#include <cstdint>
#include <vector>

#include "os/screen.h"

namespace pm {

// `view` halved (each pixel the rounded mean of a 2 x 2 block, byte by byte; an odd last
// column or row is dropped) as many times as the result stays at least `width` x `height`,
// written into `buffer`; `view` itself when even one halving would be too small. The result
// keeps the byte order of `view` and is valid while `buffer` is unchanged.
os::PixelView halve_while_larger(const os::PixelView& view, std::uint32_t width,
                                 std::uint32_t height, std::vector<std::uint8_t>& buffer);

// How many times `halve_while_larger` halves a picture of from_w x from_h for width x height.
std::uint32_t halvings(std::uint32_t from_w, std::uint32_t from_h, std::uint32_t width,
                       std::uint32_t height);
// `view` halved exactly `times` times, as above. A picture that arrives in bands whose rows
// start at multiples of 2^times comes out as the bands of the halved whole.
os::PixelView halve(const os::PixelView& view, std::uint32_t times,
                    std::vector<std::uint8_t>& buffer);

}  // namespace pm
