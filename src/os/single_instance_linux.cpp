#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "os/single_instance.h"

namespace pm::os {

namespace {

constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kIoTimeoutMs = 3000;

// A folder only this user can enter: $XDG_RUNTIME_DIR, else /tmp/pellomatic-<uid> created
// 0700 and refused when it is a link, someone else's or open to others.
std::optional<std::filesystem::path> private_runtime_dir() {
  const uid_t uid = ::getuid();
  auto usable = [uid](const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
  };
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    if (usable(xdg)) return std::filesystem::path(xdg);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string dir = base + "/pellomatic-" + std::to_string(uid);
  ::mkdir(dir.c_str(), 0700);  // an existing folder is checked below
  if (usable(dir)) return std::filesystem::path(dir);
  return std::nullopt;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, kIoTimeoutMs);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool write_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (!wait_fd(fd, POLLOUT)) return false;
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side; nullopt on time-out, error or an oversized message.
std::optional<std::string> read_all(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::string own_cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Hands this launch to the primary listening on `fd`; true once the primary acknowledged.
bool hand_over(int fd) {
  if (!same_user(fd)) return false;
  Json message = {{"args", Json::array()}, {"cwd", to_valid_utf8(own_cwd())}};
  for (const auto& a : own_arguments())
    message["args"].push_back(to_valid_utf8(a));
  if (!write_all(fd, dump_json(message))) return false;
  ::shutdown(fd, SHUT_WR);
  auto ack = read_all(fd);
  return ack && *ack == "ok";
}

void serve(int listener, const SecondInstanceHandler& handler) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or similar: wait a little instead of spinning.
      sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Only launches of the same user are handled; anything else is dropped unread.
    if (same_user(fd)) {
      if (auto text = read_all(fd)) {
        std::vector<std::string> args;
        std::string cwd;
        if (auto msg = parse_json(*text)) {
          if (const Json* a = json_get(*msg, "args"); a != nullptr && a->is_array()) {
            for (const Json& v : *a)
              args.push_back(string_or_empty(v));
          }
          cwd = json_string(*msg, "cwd");
        }
        write_all(fd, "ok");
        try {
          handler(std::move(args), std::move(cwd));
        } catch (...) {
          // A failing handler must not end the listener.
          log_caught("second launch");
        }
      }
    }
    ::close(fd);
  }
}

// The socket this process bound as the primary: where, and which file it is.
struct Claimed {
  std::filesystem::path socket_path;
  std::filesystem::path lock_path;
  dev_t device = 0;
  ino_t inode = 0;
};
std::mutex CLAIMED_MUTEX;
std::optional<Claimed> CLAIMED;  // guarded by CLAIMED_MUTEX

// Takes the lock file's lock without waiting for good: a few tries over about 200 ms.
bool lock_briefly(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

InstanceRole claim_single_instance(std::string_view name, SecondInstanceHandler handler) {
  const auto dir = private_runtime_dir();
  if (!dir) return InstanceRole::unavailable;
  const std::filesystem::path socket_path = *dir / (std::string(name) + ".sock");
  const std::filesystem::path lock_path = *dir / (std::string(name) + ".lock");
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return InstanceRole::unavailable;

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return InstanceRole::unavailable;
  // Held across connect-or-bind, so of launches started together exactly one binds.
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lock_fd);
      return InstanceRole::unavailable;
    }
  }
  auto finish = [lock_fd](InstanceRole role) {
    ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
    return role;
  };

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return finish(InstanceRole::unavailable);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const bool handed = hand_over(client);
    ::close(client);
    // A primary that does not answer is hung or foreign: this launch runs on rather than
    // leaving the user with no agent.
    if (handed) return finish(InstanceRole::secondary);
    return finish(InstanceRole::unavailable);
  }
  ::close(client);

  // Nobody listens: a socket file left by a killed agent is stale and goes.
  ::unlink(socket_path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return finish(InstanceRole::unavailable);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    return finish(InstanceRole::unavailable);
  }
  struct stat bound {};
  if (::lstat(socket_path.c_str(), &bound) == 0) {
    std::lock_guard lock(CLAIMED_MUTEX);
    CLAIMED = Claimed{socket_path, lock_path, bound.st_dev, bound.st_ino};
  }
  try {
    std::thread([listener, handler = std::move(handler)] { serve(listener, handler); }).detach();
  } catch (...) {
    log_caught("single instance");
    ::close(listener);
    return finish(InstanceRole::unavailable);
  }
  return finish(InstanceRole::primary);
}

void release_single_instance() {
  std::optional<Claimed> claimed;
  {
    std::lock_guard lock(CLAIMED_MUTEX);
    claimed = std::exchange(CLAIMED, std::nullopt);
  }
  if (!claimed) return;
  const int lock_fd = ::open(claimed->lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (lock_fd < 0) return;
  // Under the lock no launch is between its connect and its bind, so the socket seen here is
  // the one that stays.
  if (lock_briefly(lock_fd)) {
    struct stat st {};
    if (::lstat(claimed->socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == claimed->device && st.st_ino == claimed->inode) {
      ::unlink(claimed->socket_path.c_str());
    }
    ::flock(lock_fd, LOCK_UN);
  }
  ::close(lock_fd);
}

}  // namespace pm::os
