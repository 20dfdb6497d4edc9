#pragma once
// A native Wayland window for the tests of the Wayland sessions (the client script of
// tests/wayland, named by PM_TEST_CLIENT), and the interpreter that runs it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace pm::test {

// The process of the Python interpreter that runs the test windows, as /proc names it.
inline std::string python_executable() {
  std::error_code ec;
  return std::filesystem::canonical("/usr/bin/python3", ec).string();
}

// A native Wayland window (client.py) with a title, an application id and a colour.
class Client {
 public:
  Client(const std::string& title, const std::string& app_id, const std::string& rgb) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::setenv("GDK_BACKEND", "wayland", 1);
      ::execl("/usr/bin/python3", "python3", PM_TEST_CLIENT, title.c_str(), app_id.c_str(),
              rgb.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the window has been drawn.
  bool wait_shown(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (seen.find("shown") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return seen.find("shown") != std::string::npos;
  }

  void close() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace pm::test
