// Working memory given back whole: every byte of what it gives can be written, across the 2 MB
// boundaries it rounds to, and it is kept while a request fits.

#include "os/scratch_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pm::os {
namespace {

TEST(ScratchMemory, GivesWritableMemoryAndKeepsItWhileRequestsFit) {
  ScratchMemory memory;
  EXPECT_EQ(memory.size(), 0u);
  constexpr std::size_t kMb = std::size_t{1} << 20;
  for (const std::size_t bytes : {std::size_t{1}, 2 * kMb - 1, 2 * kMb, 2 * kMb + 1, 5 * kMb}) {
    std::uint8_t* data = memory.reserve(bytes);
    ASSERT_NE(data, nullptr) << bytes;
    EXPECT_GE(memory.size(), bytes);
    std::memset(data, 0xa5, memory.size());
    EXPECT_EQ(data[memory.size() - 1], 0xa5);
  }
  std::uint8_t* large = memory.reserve(5 * kMb);
  EXPECT_EQ(memory.reserve(1000), large) << "a request that fits keeps the memory";
  EXPECT_EQ(large[0], 0xa5);
  memory.release();
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_NE(memory.reserve(0), nullptr);
}

}  // namespace
}  // namespace pm::os
