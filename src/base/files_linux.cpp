#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/log.h"

namespace pm {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Calls `visit(dir_fd, entry)` for every entry of `dir` but "." and ".."; false when the folder
// cannot be opened. A read error ends the walk with what was seen so far.
template <class Visit>
bool for_each_entry(const std::filesystem::path& dir, Visit visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    visit(::dirfd(d), *e);
  }
  ::closedir(d);
  return true;
}

// Whether the entry is a regular file itself (a link is not followed); false when its kind
// cannot be read.
bool is_regular_entry(int dir_fd, const dirent& e) {
  if (e.d_type == DT_REG) return true;
  if (e.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The writer's temporary name: "." + the file's name + ".tmp-" + six characters of mkostemp.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kRandom = 6;
  if (name.size() < 1 + 1 + kMark.size() + kRandom || name.front() != '.') return false;
  if (name.substr(name.size() - kRandom - kMark.size(), kMark.size()) != kMark) return false;
  for (char c : name.substr(name.size() - kRandom)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without blocking and without following a link, then only a regular file: a FIFO under a
  // data file's name would otherwise hold the caller until something writes into it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::nullopt;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // Callers ignore a failed write (the copy in memory stays authoritative); the log says so.
  const auto failed = [&path](const char* step) {
    log_failure("write " + path.string(), std::string(step) + ": " + std::strerror(errno));
    return false;
  };
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX"));
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return failed("create");
  const char* step = nullptr;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      step = "write";
      break;
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  if (step == nullptr && ::fsync(fd) != 0) step = "fsync";
  if (::close(fd) != 0 && step == nullptr) step = "close";
  if (step == nullptr && ::rename(tmp.c_str(), path.c_str()) != 0) step = "rename";
  if (step != nullptr) {
    const int error = errno;
    ::unlink(tmp.c_str());
    errno = error;
    return failed(step);
  }
  // The new name lives in the folder: without this a power loss may bring the old file back.
  // The file itself is whole either way, so a failure here does not undo the write.
  sync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  return true;
}

bool truncate_file(const std::filesystem::path& path, std::uint64_t size) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.fd >= 0 && ::ftruncate(fd.fd, static_cast<off_t>(size)) == 0 && ::fsync(fd.fd) == 0;
}

bool sync_dir(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.fd >= 0 && ::fsync(fd.fd) == 0;
}

std::size_t remove_stale_temp_files(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  for_each_entry(dir, [&](int dir_fd, const dirent& e) {
    if (is_temp_name(e.d_name) && is_regular_entry(dir_fd, e) &&
        ::unlinkat(dir_fd, e.d_name, 0) == 0) {
      ++removed;
    }
  });
  return removed;
}

bool create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) std::filesystem::create_directories(parent, ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(dir, ec);
}

bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

bool restrict_private_dir(const std::filesystem::path& dir) {
  // Opened without following a link, so the mode changed is that of the folder checked.
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return false;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return false;
  if ((st.st_mode & 077) == 0) return true;
  if (st.st_uid != ::getuid()) return false;
  return ::fchmod(fd.fd, st.st_mode & 0700) == 0;
}

std::optional<std::filesystem::path> make_fresh_private_dir(const std::filesystem::path& parent,
                                                            const std::string& prefix) {
  std::string templ = (parent / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;  // made 0700
  return std::filesystem::path(templ);
}

bool lock_dir_for_process(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return false;
  }
  // The descriptor stays open to the end of the process: closing it would drop the lock.
  return true;
}

std::optional<std::vector<std::string>> list_regular_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  const bool opened = for_each_entry(dir, [&](int dir_fd, const dirent& e) {
    if (is_regular_entry(dir_fd, e)) names.emplace_back(e.d_name);
  });
  if (!opened) return std::nullopt;
  return names;
}

AppendFile::~AppendFile() {
  close();
}

bool AppendFile::open(const std::filesystem::path& path) {
  close();
  // Only a regular file, opened without blocking (a FIFO under the name would wait for a
  // reader) and without following a link.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC,
               0600);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close();
    return false;
  }
  return true;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::append(std::string_view bytes, bool durable) {
  if (fd_ < 0) return false;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t put = ::write(fd_, p, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  return !durable || ::fdatasync(fd_) == 0;
}

}  // namespace pm
