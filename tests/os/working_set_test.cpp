#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "os/working_set.h"

namespace pm::os {
namespace {

constexpr std::size_t kBytes = std::size_t{64} * 4096;

// Resident KiB of the mapping that starts at `start`, from /proc/self/smaps; -1 when not found.
long resident_kib(const void* start) {
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(start));
  std::ifstream smaps("/proc/self/smaps");
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(head, 0) == 0) in = true;
    if (in && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// A file's pages mapped read-only leave memory; a private copy the process changed before
// making it read-only (as the loader does with relocated tables) keeps its changes.
TEST(WorkingSet, DropsUnchangedFilePagesAndKeepsChangedOnes) {
  char path[] = "/tmp/pm-working-set-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string bytes(kBytes, 'f');
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

  auto* clean = static_cast<char*>(::mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* changed =
      static_cast<char*>(::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(changed, MAP_FAILED);
  volatile char sum = 0;
  for (std::size_t i = 0; i < kBytes; i += 4096)
    sum = static_cast<char>(sum + clean[i]);
  std::memset(changed, 'c', kBytes);
  ASSERT_EQ(::mprotect(changed, kBytes, PROT_READ), 0);
  ASSERT_GT(resident_kib(clean), 0);

  EXPECT_GE(trim_working_set(), kBytes);
  EXPECT_EQ(resident_kib(clean), 0);
  EXPECT_EQ(resident_kib(changed), static_cast<long>(kBytes / 1024));
  for (std::size_t i = 0; i < kBytes; i += 4096) {
    ASSERT_EQ(changed[i], 'c');
    ASSERT_EQ(clean[i], 'f');  // read back from the file
  }
  ::munmap(clean, kBytes);
  ::munmap(changed, kBytes);
  ::close(fd);
}

}  // namespace
}  // namespace pm::os
