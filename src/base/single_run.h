#pragma once
// One run at a time of a job that must not overlap itself (a tick, a sync, an upload run): the
// job's "running" flag is taken at the start and cleared on every way out.

#include <atomic>

namespace pm {

class SingleRun {
 public:
  // Takes `flag` when it is clear; `held()` tells whether this run may go on.
  explicit SingleRun(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~SingleRun() {
    if (held_) flag_.store(false);
  }
  SingleRun(const SingleRun&) = delete;
  SingleRun& operator=(const SingleRun&) = delete;

  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace pm
