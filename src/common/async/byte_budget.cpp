/*
 * Holds give their bytes back through give_back, which refills free_ and grants queued waiters in
 * order. acquire takes bytes at once when no one waits and they fit; otherwise it queues a Waiter
 * on its own frame and sleeps. Unlink tidies the queue on any exit that ends without a hold.
 */
#include "common/async/byte_budget.hpp"

#include <asio/this_coro.hpp>

namespace veko {

// The current bytes go back to their own budget before this hold takes over the other's.
BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void BudgetHold::release() {
  if (owner_ && bytes_ != 0) owner_->give_back(bytes_);
  bytes_ = 0;
  owner_.reset();
}

std::shared_ptr<ByteBudget> ByteBudget::create(std::size_t capacity) {
  return std::make_shared<ByteBudget>(Token{}, capacity);
}

std::size_t ByteBudget::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

std::size_t ByteBudget::high_water() const {
  std::lock_guard lock(mu_);
  return high_water_;
}

// Example: capacity 10 and free 5; taking 3 leaves free 2 and held 8, which raises the mark if it
// was below 8.
void ByteBudget::took_locked(std::size_t n) {
  free_ -= n;
  const std::size_t held = capacity_ - free_;
  if (held > high_water_) high_water_ = held;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void ByteBudget::grant_locked() {
  // Stops at the first waiter that does not fit, even if a smaller one behind it would, to keep
  // arrival order.
  while (!waiters_.empty() && waiters_.front()->bytes <= free_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->linked = false;
    took_locked(w->bytes);
    w->granted = true;
    w->node.wake();
  }
}

void ByteBudget::give_back(std::size_t n) {
  std::lock_guard lock(mu_);
  free_ += n;
  grant_locked();
}

std::optional<BudgetHold> ByteBudget::try_acquire(std::size_t n) {
  n = clamp(n);
  if (n == 0) return BudgetHold();
  std::lock_guard lock(mu_);
  // Refuses while anyone waits, so it never overtakes a queued request.
  if (!waiters_.empty() || n > free_) return std::nullopt;
  took_locked(n);
  return BudgetHold(shared_from_this(), n);
}

// Takes a waiter out of the queue when its wait ends without a hold (cancelled, or its coroutine
// destroyed): an unserved one leaves the queue, which may let those behind it through; bytes granted
// but never handed out go back.
struct ByteBudget::Unlink {
  ByteBudget* budget;
  Waiter* w;
  ~Unlink() {
    std::lock_guard lock(budget->mu_);
    if (w->linked) {
      budget->waiters_.erase(w->pos);
      w->linked = false;
    } else if (w->granted && !w->handed) {
      budget->free_ += w->bytes;
    } else {
      return;
    }
    budget->grant_locked();
  }
};

Task<BudgetHold> ByteBudget::acquire(std::size_t n) {
  n = clamp(n);
  if (n == 0) co_return BudgetHold();
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  std::optional<Waiter> wait;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty() && n <= free_) {
      took_locked(n);
      co_return BudgetHold(self, n);
    }
    wait.emplace(ex, n);
    wait->pos = waiters_.insert(waiters_.end(), &*wait);
    wait->linked = true;
  }
  Unlink guard{this, &*wait};
  co_await wait->node.sleep(mu_);
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    // handed is set in the same locked step that reads granted, so Unlink, which runs as the
    // coroutine ends, does not give back bytes that now belong to the returned hold.
    granted = wait->handed = wait->granted;
  }
  if (granted) co_return BudgetHold(self, n);
  async_detail::throw_cancelled();  // the guard unlinks the wait
}

}  // namespace veko
