/*
 * Starts detached threads that log an escaped exception instead of ending the process; jobs are
 * also counted in JOBS_RUNNING.
 */
#include "base/threads.h"

#include <thread>
#include <utility>

#include "base/fatal.h"
#include "base/log.h"

namespace pm {

void start_detached(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (...) {
        log_caught("thread");
      }
    }).detach();
  } catch (...) {
    fatal("thread");
  }
}

void start_job(std::function<void()> body) {
  JOBS_RUNNING.fetch_add(1);
  start_detached([body = std::move(body)] {
    name_this_thread("pm-job");
    // The destructor lowers the count even when body throws, before the outer catch logs it.
    struct Done {
      ~Done() { JOBS_RUNNING.fetch_sub(1); }
    } done;
    body();
  });
}

}  // namespace pm
