#include "base/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fatal.h"
#include "base/log.h"
#include "base/threads.h"

namespace pm {

namespace {

constexpr std::size_t kMaxThreads = 512;

struct Task {
  std::function<Json()> body;
  std::function<void(Json)> done;
  std::function<void()> failed;
};

class BlockingPool {
 public:
  void submit(Task task) {
    bool spawn = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      if (idle_ < queue_.size() && threads_ < kMaxThreads) {
        ++threads_;
        spawn = true;
      }
    }
    if (spawn) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        --threads_;
        // The task stays queued for a thread that already runs; with none at all it would
        // never be answered.
        if (threads_ == 0) fatal("task");
      }
    }
    ready_.notify_one();
  }

 private:
  void work() {
    name_this_thread("pm-command");
    for (;;) {
      Task task;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --idle_;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      run(task);
    }
  }

  static void run(Task& task) {
    Json value;
    try {
      value = task.body();
    } catch (...) {
      // The body failed without an answer; the caller decides how the call ends.
      log_caught("blocking task");
      try {
        if (task.failed) task.failed();
      } catch (...) {
        log_caught("blocking task, failure answer");
      }
      return;
    }
    try {
      if (task.done) task.done(std::move(value));
    } catch (...) {
      // A resolver that fails has nobody left to tell; the pool thread lives on.
      log_caught("blocking task, answer");
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& pool() {
  // Never destroyed: its threads wait on it until the process ends.
  static auto* instance = new BlockingPool();
  return *instance;
}

}  // namespace

void run_blocking(std::function<Json()> body, std::function<void(Json)> done,
                  std::function<void()> failed) {
  pool().submit(Task{std::move(body), std::move(done), std::move(failed)});
}

}  // namespace pm
