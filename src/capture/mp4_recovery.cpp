// Reading back a fragmented MP4 file that its writer never finished.

#include <array>
#include <cstdint>
#include <fstream>

#include "capture/mp4_encoder.h"

namespace pm {

namespace {

std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t complete_fragments_end(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = 0;
  std::uint64_t clean_end = 0;
  bool fragment_open = false;  // a "moof" was seen and its "mdat" not yet
  while (at + 8 <= file_size) {
    std::array<unsigned char, 16> head{};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head.data()), 8)) break;
    std::uint64_t size = big_endian(head.data(), 4);
    std::uint64_t header = 8;
    if (size == 1) {
      // A 64-bit size follows the type.
      if (at + 16 > file_size || !in.read(reinterpret_cast<char*>(head.data() + 8), 8)) break;
      size = big_endian(head.data() + 8, 8);
      header = 16;
    }
    // Size 0 ("to the end of the file") is never written for a fragment: treat it as cut off.
    if (size < header || size > file_size - at) break;
    const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
    if (type == "moof") {
      fragment_open = true;
    } else if (type == "mdat" && fragment_open) {
      fragment_open = false;
      clean_end = at + size;
    }
    at += size;
  }
  return clean_end;
}

}  // namespace pm
