#pragma once
// The one way a coroutine of this toolkit sleeps on a shared structure (a channel, a one-shot, a
// task's end): a `WaitNode`.
//
// A node is linked into its owner's waiter list under the owner's mutex and woken under the same
// mutex. The sleep itself is an Asio timer wait that never expires on its own: `wake()` cancels it.
// Riding on a timer gives three things for free that a hand-written handler store would have to
// rebuild: per-operation cancellation (a cancelled task, or the losing branch of a select, ends the
// wait), delivery of the resumption on the waiting coroutine's own executor, and destruction of
// the parked coroutine when the io_context is torn down with the wait still pending.
//
// The owner's mutex is never held across a suspension: the check "already woken?" and the start of
// the timer wait happen together inside the initiation, under the mutex, so a wake that lands
// between the owner's check and the suspension is never lost.
//
// After `sleep` returns the caller locks its mutex again and looks at `woken()`: false means the
// wait was cancelled, the caller unlinks the node and ends with `throw_cancelled()`, which is how
// Asio's own operations end a cancelled coroutine (the spawn wrapper of the runtime catches it).

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace veko {

// Every coroutine of the node runs on this executor type (a strand of the runtime's io_context).
using AsyncExecutor = asio::any_io_executor;
template <typename T>
using Task = asio::awaitable<T, AsyncExecutor>;

namespace async_detail {

// Ends the current coroutine the way a cancelled Asio operation does.
[[noreturn]] inline void throw_cancelled() {
  throw std::system_error(asio::error::operation_aborted);
}

class WaitNode {
 public:
  explicit WaitNode(const AsyncExecutor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Owner's mutex held. Idempotent.
  void wake() {
    woken_ = true;
    timer_.cancel();
  }
  // Owner's mutex held.
  bool woken() const { return woken_; }

  // Suspends until `wake()` or until the awaiting coroutine is cancelled. `owner_mu` is the mutex
  // that guards this node's links and its woken flag; it must not be held by the caller.
  Task<void> sleep(std::mutex& owner_mu) {
    auto token = asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{});
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this, &owner_mu](auto handler) {
          std::unique_lock lock(owner_mu);
          if (woken_) {
            lock.unlock();
            auto ex = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
            return;
          }
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 private:
  asio::steady_timer timer_;
  bool woken_ = false;
};

}  // namespace async_detail
}  // namespace veko
