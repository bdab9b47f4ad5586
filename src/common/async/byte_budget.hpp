#pragma once
// A number of bytes shared by many tasks, taken and given back in any amounts: a bound on the memory
// that all of them hold together, for example frames being received by every peer session at once.
//
//   BudgetHold hold = co_await budget->acquire(length);   // waits until `length` bytes are free
//   ...                                                    // the bytes are given back with `hold`
//
// Waiters are served first come, first served: a request that does not fit yet keeps every later one
// waiting, even one that would fit, so a large request is never starved by a stream of small ones.
// A request larger than the whole budget takes all of it. The wait ends only when the bytes are
// granted or the awaiting task is cancelled (a deadline, the losing branch of a select); a cancelled
// wait leaves the queue at once, and the waiters behind it are served if they now fit.
//
// Locking: one std::mutex per budget (`mu_`) guards the free count and the waiter queue; a leaf,
// held for a few lines of bookkeeping, never across a suspension (waking a waiter cancels an Asio
// timer, which takes Asio's own mutex inside ours). A `BudgetHold` is never released under it.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/wait_node.hpp"

namespace veko {

class ByteBudget;

// Bytes taken from a budget, given back when the hold is destroyed or released. Move-only; an empty
// hold (default-constructed, or moved from) holds nothing.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(BudgetHold&& o) noexcept : owner_(std::move(o.owner_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }

  std::size_t bytes() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }
  void release();

 private:
  friend class ByteBudget;
  BudgetHold(std::shared_ptr<ByteBudget> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}

  std::shared_ptr<ByteBudget> owner_;
  std::size_t bytes_ = 0;
};

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
  struct Token {};

 public:
  static std::shared_ptr<ByteBudget> create(std::size_t capacity);
  ByteBudget(Token, std::size_t capacity) : capacity_(capacity), free_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until min(n, capacity) bytes are free and no earlier request is still waiting, then takes
  // them. n == 0 takes nothing and never waits.
  [[nodiscard]] Task<BudgetHold> acquire(std::size_t n);
  // The same without waiting: nothing when the bytes are not free or another request is waiting.
  [[nodiscard]] std::optional<BudgetHold> try_acquire(std::size_t n);

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  std::size_t waiting() const;
  // The most bytes ever held at once since the budget was made (granted to a waiter counts as held,
  // even when its wait is cancelled before it takes them): what the memory it bounds really reached.
  std::size_t high_water() const;

 private:
  friend class BudgetHold;

  struct Waiter {
    Waiter(const AsyncExecutor& ex, std::size_t n) : node(ex), bytes(n) {}
    async_detail::WaitNode node;
    const std::size_t bytes;
    bool granted = false;  // the bytes were taken for this waiter
    bool handed = false;   // ... and went out in a hold
    bool linked = false;
    std::list<Waiter*>::iterator pos;
  };
  struct Unlink;

  std::size_t clamp(std::size_t n) const { return n < capacity_ ? n : capacity_; }
  // mu_ held. Grants the waiters at the front, in order, while they fit.
  void grant_locked();
  // mu_ held. `n` bytes were just taken from free_.
  void took_locked(std::size_t n);
  void give_back(std::size_t n);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t free_;             // guarded by mu_
  std::size_t high_water_ = 0;   // guarded by mu_
  std::list<Waiter*> waiters_;   // guarded by mu_; first come first
};

}  // namespace veko
