#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Only regular files are read or appended to, and a FIFO never makes the call wait for a
// writer or a reader.
TEST(Files, ReadAndAppendTakeOnlyRegularFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(write_file_atomic(dir / "real", "text"));
  fs::create_symlink(dir / "real", dir / "link");
  for (const char* name : {"fifo", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_file(dir / name).has_value());
    AppendFile file;
    EXPECT_FALSE(file.open(dir / name));
  }
  EXPECT_EQ(read_file(dir / "real"), "text");
  EXPECT_EQ(read_text(dir / "real"), "text");  // the link was not written through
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

// A kill in the middle of a write leaves the writer's temporary file; only those go at start.
TEST(Files, StaleTemporaryFilesOfTheWriterAreRemoved) {
  TempDir dir;
  for (const char* name : {".wl-prefs.json.tmp-Ab12Cd", ".heartbeats.json.tmp-000000"})
    test::write_text(dir / name, "half");
  // Not the writer's: the agent's own files, other hidden files, a wrong random part.
  const std::vector<std::string> kept = {"wl-prefs.json", ".hidden", ".x.tmp-12345",
                                         ".x.tmp-ab_dEf", "x.tmp-abcdef"};
  for (const auto& name : kept)
    test::write_text(dir / name, "keep");
  fs::create_directory(dir / ".folder.tmp-abcdef");
  fs::create_symlink(dir / "wl-prefs.json", dir / ".link.tmp-abcdef");

  EXPECT_EQ(remove_stale_temp_files(dir.path()), 2u);
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".folder.tmp-abcdef"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.tmp-abcdef"));
  EXPECT_EQ(entries(dir.path()), kept.size() + 2);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A folder is private when it is this user's own real folder that nobody else may use; one
// the user owns is made private again, a link or another user's folder is left as it is.
TEST(Files, PrivateFoldersAreCheckedWithoutFollowingLinks) {
  TempDir dir;
  const auto own = dir / "own";
  const auto open_one = dir / "open";
  const auto link = dir / "link";
  const auto foreign = dir / "foreign";
  fs::create_directory(own);
  ::chmod(own.c_str(), 0700);
  fs::create_directory(open_one);
  ::chmod(open_one.c_str(), 0755);
  fs::create_directory_symlink(own, link);
  fs::create_directory(foreign);
  ::chmod(foreign.c_str(), 0700);
  const bool as_root = ::getuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  EXPECT_TRUE(is_private_dir(own));
  EXPECT_FALSE(is_private_dir(open_one));
  EXPECT_FALSE(is_private_dir(link)) << "a link, even to a private folder";
  EXPECT_FALSE(is_private_dir(dir / "missing"));
  if (as_root) {
    EXPECT_FALSE(is_private_dir(foreign));
  }

  EXPECT_TRUE(restrict_private_dir(open_one));
  EXPECT_EQ(mode_of(open_one), 0700u);
  ::chmod(own.c_str(), 0751);
  EXPECT_FALSE(restrict_private_dir(link));
  EXPECT_EQ(mode_of(own), 0751u) << "the link's target is not touched";
  if (as_root) {
    ::chmod(foreign.c_str(), 0777);
    EXPECT_FALSE(restrict_private_dir(foreign));
    EXPECT_EQ(mode_of(foreign), 0777u);
  }

  const auto fresh = make_fresh_private_dir(dir.path(), "P-");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(is_private_dir(*fresh));
  EXPECT_EQ(fresh->filename().string().substr(0, 2), "P-");
}

// The lock on a folder holds while its process lives, and goes with it, however it ends.
TEST(Files, AFolderLockHoldsUntilItsProcessEnds) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const char ok = lock_dir_for_process(dir.path()) ? 'y' : 'n';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');
  EXPECT_FALSE(lock_dir_for_process(dir.path()));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(lock_dir_for_process(dir.path()));
}

TEST(Files, ListingOfRegularFilesSkipsEverythingElse) {
  TempDir dir;
  test::write_text(dir / "a", "1");
  test::write_text(dir / "b", "2");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "a", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  auto names = list_regular_files(dir.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(list_regular_files(dir / "missing"));
}

}  // namespace
}  // namespace pm
