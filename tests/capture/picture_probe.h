#pragma once
// Decodes the JPEGs the agent makes, for the tests of the screenshots.

#include <optional>
#include <string>
#include <vector>

#include <turbojpeg.h>

namespace pm::test {

struct Decoded {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgb;
};

inline std::optional<Decoded> decode(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &d.subsampling, &colorspace) !=
      0) {
    tjDestroy(h);
    return std::nullopt;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3);
  const int rc =
      tjDecompress2(h, data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return d;
}

}  // namespace pm::test
