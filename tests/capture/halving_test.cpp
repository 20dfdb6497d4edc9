// The 2 x 2 means taken before large shrinks, against a plain reading of the rule.

#include "capture/halving.h"

#include <gtest/gtest.h>

#include <random>

namespace pm {
namespace {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;

  os::PixelView view(bool bgrx = true) const {
    return os::PixelView{bytes.data(), stride, width, height, bgrx};
  }
};

Picture noise(std::uint32_t w, std::uint32_t h, std::size_t padding, unsigned seed) {
  Picture p{w, h, std::size_t{w} * 4 + padding, {}};
  p.bytes.resize(p.stride * h);
  std::mt19937 rng(seed);
  for (auto& b : p.bytes)
    b = static_cast<std::uint8_t>(rng());
  return p;
}

// One halving, byte by byte, as the rule reads.
Picture halve_reference(const os::PixelView& v) {
  Picture out{v.width / 2, v.height / 2, std::size_t{v.width / 2} * 4, {}};
  out.bytes.resize(out.stride * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      for (std::size_t c = 0; c < 4; ++c) {
        const auto at = [&](std::uint32_t yy, std::uint32_t xx) {
          return unsigned{v.data[yy * v.stride + std::size_t{xx} * 4 + c]};
        };
        const unsigned sum = at(2 * y, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x) +
                             at(2 * y + 1, 2 * x + 1);
        out.bytes[y * out.stride + std::size_t{x} * 4 + c] =
            static_cast<std::uint8_t>((sum + 2) / 4);
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> rows_of(const os::PixelView& v) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < v.height; ++y)
    out.insert(out.end(), v.data + y * v.stride, v.data + y * v.stride + std::size_t{v.width} * 4);
  return out;
}

TEST(Halving, MatchesTheMeansOfTwoByTwoBlocks) {
  // Odd sizes drop their last column or row; odd output widths end in the one-pixel tail;
  // padded rows are read by their stride; several halvings run in place.
  struct Case {
    std::uint32_t w, h;
    std::size_t padding;
    std::uint32_t target_w, target_h;
    int halvings;
  };
  const Case cases[] = {
      {2, 2, 0, 1, 1, 1},    {7, 5, 0, 3, 2, 1},           {9, 9, 12, 2, 2, 2},
      {33, 18, 4, 16, 9, 1}, {1920, 1080, 0, 854, 480, 1}, {3840, 2160, 64, 854, 480, 2},
      {37, 29, 8, 4, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " +
                 std::to_string(c.target_w) + "x" + std::to_string(c.target_h));
    const Picture input = noise(c.w, c.h, c.padding, c.w * 31 + c.h);
    Picture expected = halve_reference(input.view());
    for (int i = 1; i < c.halvings; ++i)
      expected = halve_reference(expected.view());
    std::vector<std::uint8_t> buffer;
    const os::PixelView got = halve_while_larger(input.view(false), c.target_w, c.target_h, buffer);
    EXPECT_EQ(got.width, expected.width);
    EXPECT_EQ(got.height, expected.height);
    EXPECT_EQ(got.stride, std::size_t{got.width} * 4);
    EXPECT_FALSE(got.bgrx);
    EXPECT_EQ(rows_of(got), expected.bytes);
  }
}

TEST(Halving, LeavesPicturesThatWouldBecomeTooSmall) {
  const Picture input = noise(1920, 1080, 0, 1);
  struct Case {
    std::uint32_t target_w, target_h;
  };
  // 1280 x 720 from 1920 x 1080 is a shrink of 1.5; 961 wide needs more than half the width.
  for (const Case c : {Case{1280, 720}, Case{961, 100}, Case{100, 541}, Case{1920, 1080}}) {
    std::vector<std::uint8_t> buffer;
    const os::PixelView got = halve_while_larger(input.view(), c.target_w, c.target_h, buffer);
    EXPECT_EQ(got.data, input.bytes.data());
    EXPECT_EQ(got.width, 1920u);
    EXPECT_TRUE(buffer.empty());
  }
  std::vector<std::uint8_t> buffer;
  const os::PixelView empty{};
  EXPECT_EQ(halve_while_larger(empty, 0, 0, buffer).data, nullptr);
  const Picture tiny = noise(1, 1, 0, 2);
  EXPECT_EQ(halve_while_larger(tiny.view(), 0, 0, buffer).width, 1u);
}

}  // namespace
}  // namespace pm
