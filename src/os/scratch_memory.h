#pragma once
// Working memory for a burst of work that is given back whole once the burst is over (the
// planes of a screenshot, which come minutes apart). Taking fresh memory costs the kernel a
// fault and a cleared page for every 4 KB touched, a large share of a screenshot; this memory
// is taken in 2 MB pages where the kernel allows it, a tenth of that cost, and in ordinary
// pages elsewhere.

#include <cstddef>
#include <cstdint>

namespace pm::os {

class ScratchMemory {
 public:
  ScratchMemory() = default;
  ScratchMemory(const ScratchMemory&) = delete;
  ScratchMemory& operator=(const ScratchMemory&) = delete;
  ~ScratchMemory() { release(); }

  // At least `bytes` of memory, its contents undefined; null when the system refuses. What an
  // earlier call gave stays valid when it is large enough (it is then given again), and is
  // given back otherwise.
  std::uint8_t* reserve(std::size_t bytes);
  // Gives the memory back to the system.
  void release();
  std::size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pm::os
