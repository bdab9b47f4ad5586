#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace veko {
namespace detail {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// One call's work. Lives on the caller's stack; the caller does not return before `active` is 0 and
// the job has left the queue, so no pool thread can touch it afterwards.
struct Job {
  std::size_t n = 0;
  ItemCheck check{};
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_bad{kNone};
  std::vector<std::uint8_t> aborted;  // per item; each slot written by the one thread that ran it
  std::size_t active = 0;             // pool threads inside the job; guarded by Pool::mu_

  // Claims and checks items until none is left below the lowest failure seen so far. Items are
  // claimed in increasing order and first_bad only decreases, so every item below the final
  // first_bad has been checked when all claimants are done.
  void work() {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n || i > first_bad.load(std::memory_order_acquire)) return;
      bool ok;
      try {
        ok = check.fn(check.ctx, i);
      } catch (...) {
        ok = false;
        aborted[i] = 1;
      }
      if (!ok) {
        std::size_t cur = first_bad.load(std::memory_order_relaxed);
        while (i < cur && !first_bad.compare_exchange_weak(cur, i, std::memory_order_acq_rel)) {
        }
      }
    }
  }
  bool drained() const {
    std::size_t i = next.load(std::memory_order_relaxed);
    return i >= n || i > first_bad.load(std::memory_order_acquire);
  }
};

class Pool {
 public:
  static Pool& instance() {
    static Pool pool;
    return pool;
  }

  std::size_t width() const { return workers_.size() + 1; }

  std::optional<FirstFailure> run(std::size_t n, ItemCheck check) {
    Job job;
    job.n = n;
    job.check = check;
    job.aborted.assign(n, 0);
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
    }
    cv_work_.notify_all();
    job.work();
    {
      std::unique_lock lock(mu_);
      if (auto it = std::find(queue_.begin(), queue_.end(), &job); it != queue_.end()) queue_.erase(it);
      cv_done_.wait(lock, [&] { return job.active == 0; });
    }
    std::size_t bad = job.first_bad.load(std::memory_order_acquire);
    if (bad == kNone) return std::nullopt;
    return FirstFailure{bad, job.aborted[bad] != 0};
  }

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_work_.notify_all();
    for (auto& t : workers_) t.join();
  }

 private:
  Pool() {
    unsigned hw = std::thread::hardware_concurrency();
    std::size_t extra = hw > 1 ? hw - 1 : 0;
    for (std::size_t i = 0; i < extra; ++i) {
      // A thread that cannot be started only narrows the pool: callers always work on their own jobs.
      try {
        workers_.emplace_back([this] { loop(); });
      } catch (...) {
        break;
      }
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Job* job = queue_.front();
      if (job->drained()) {
        queue_.pop_front();
        continue;
      }
      ++job->active;
      lock.unlock();
      job->work();
      lock.lock();
      if (--job->active == 0) cv_done_.notify_all();
      if (auto it = std::find(queue_.begin(), queue_.end(), job); it != queue_.end()) queue_.erase(it);
    }
  }

  std::mutex mu_;  // guards queue_, stopping_ and every queued Job's `active`
  std::condition_variable cv_work_;
  std::condition_variable cv_done_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace

std::optional<FirstFailure> run_on_pool(std::size_t n, ItemCheck check) { return Pool::instance().run(n, check); }

}  // namespace detail

std::size_t parallel_check_width() { return detail::Pool::instance().width(); }

}  // namespace veko
