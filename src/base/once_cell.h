#pragma once
// A process-wide cell that is written once and then only read.

#include <atomic>
#include <memory>
#include <mutex>

namespace pm {

template <class T>
class OnceCell {
 public:
  // Stores `value` when the cell is empty; otherwise drops it and keeps the first. Returns
  // whether this call stored its value.
  bool set(std::unique_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (ptr_.load(std::memory_order_relaxed) != nullptr || !value) return false;
    // Never freed: detached threads may read the cell while the process ends.
    ptr_.store(value.release(), std::memory_order_release);
    return true;
  }
  // The stored value, or nullptr while the cell is empty.
  T* get() const { return ptr_.load(std::memory_order_acquire); }
  bool is_set() const { return get() != nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace pm
