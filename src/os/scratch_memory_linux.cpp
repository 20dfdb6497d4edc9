#include "os/scratch_memory.h"

#include <sys/mman.h>

namespace pm::os {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t bytes, std::size_t to) {
  return (bytes + to - 1) / to * to;
}

}  // namespace

std::uint8_t* ScratchMemory::reserve(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (data_ != nullptr && size_ >= bytes) return data_;
  release();
  if (bytes > SIZE_MAX / 2) return nullptr;
  // Large pages must start on a 2 MB boundary: one page more is mapped and the start moved
  // up to the boundary. Address space only: nothing is taken until it is touched.
  const std::size_t size = round_up(bytes, kLargePage);
  const std::size_t mapped = size + kLargePage;
  void* mapping =
      ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  auto* data = reinterpret_cast<std::uint8_t*>(round_up(start, kLargePage));
  // A kernel without large pages for this process (or with them switched off) says no and
  // the memory comes in ordinary pages.
  ::madvise(data, size, MADV_HUGEPAGE);
  mapping_ = mapping;
  mapped_ = mapped;
  data_ = data;
  size_ = size;
  return data_;
}

void ScratchMemory::release() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
  mapping_ = nullptr;
  mapped_ = 0;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace pm::os
