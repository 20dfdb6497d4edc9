#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "base/files.h"
#include "support/test_support.h"

namespace pm {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, AtomicWriteReplacesWholeAndOwnerOnly) {
  TempDir dir;
  const auto file = dir / "f.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second"));
  EXPECT_EQ(read_text(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(Files, WriteCutShortKeepsThePreviousFile) {
  TempDir dir;
  const auto file = dir / "wl-prefs.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"good\":true}"));
  // A file-size limit makes the next write stop part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FALSE(write_file_atomic(file, std::string(100000, 'x')));
  EXPECT_EQ(read_text(file), "{\"good\":true}");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, WriteIntoAMissingFolderFails) {
  TempDir dir;
  EXPECT_FALSE(write_file_atomic(dir / "gone" / "f", "x"));
}

TEST(Files, ReadRespectsTheSizeCap) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "f", std::string(100, 'a')));
  EXPECT_EQ(read_file(dir / "f", 100)->size(), 100u);
  EXPECT_FALSE(read_file(dir / "f", 99).has_value());
  EXPECT_FALSE(read_file(dir / "missing").has_value());
  EXPECT_FALSE(read_file(dir.path()).has_value());  // a folder is not a file
}

TEST(Files, PrivateDirIsCreatedWithParents) {
  TempDir dir;
  const auto d = dir / "a" / "b";
  ASSERT_TRUE(create_private_dir(d));
  struct stat st {};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_private_dir(d));
}

}  // namespace
}  // namespace pm
