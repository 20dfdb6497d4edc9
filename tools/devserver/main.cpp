// pellomatic-devserver [--port N] [--host H]: serves the development server until killed.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "devserver/devserver.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 4100;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--host H]\n", argv[0]);
      return 2;
    }
  }
  // Block the stop signals before any server thread exists, so only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  pm::dev::DevServer server;
  server.keep_requests(500);
  if (server.start(host, port) < 0) {
    std::fprintf(stderr, "pellomatic-devserver: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  std::printf("pellomatic-devserver listening on %s\n", server.base_url().c_str());
  std::printf("console (browser sign-ins to approve, the working day, policy, live view): %s/dev\n",
              server.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
