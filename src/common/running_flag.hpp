#pragma once
// The daemon's `running` flag: set while the node should keep going, cleared once (by Ctrl+C, a
// signal, or the pacemaker after its last round) and never set again. Tasks that poll read
// `is_set`; a task that waits on something else as well subscribes, so that clearing the flag
// also wakes that wait (the callback runs on the clearing thread, or at once when already clear).

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace veko {

class RunningFlag {
 public:
  RunningFlag() = default;
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // Clears the flag; the first call runs every subscriber once, later calls do nothing.
  void clear() {
    std::vector<std::function<void()>> to_call;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!set_.exchange(false, std::memory_order_acq_rel)) return;
      to_call.swap(subscribers_);
    }
    for (auto& fn : to_call) fn();
  }

  // Runs `fn` when the flag is cleared; at once (on this thread) when it already is.
  void on_clear(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (set_.load(std::memory_order_acquire)) {
        subscribers_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  std::atomic<bool> set_{true};
  std::mutex mu_;
  std::vector<std::function<void()>> subscribers_;
};

}  // namespace veko
