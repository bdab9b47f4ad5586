#pragma once
// Deadlines for single waits.
//
//   auto frame = co_await with_deadline(read_frame(sock), 15s);   // std::nullopt: the time ran out
//
// The operation and a timer run side by side on the caller's executor; whichever ends first wins and
// the other is cancelled, and the call returns only once both have ended, so nothing the operation
// refers to is used after the call. The operation must honour cancellation (every Asio operation and
// every wait of this toolkit does). A deadline too far ahead for the clock to represent means no
// deadline at all.
//
// An operation that had already finished when the timer won is discarded: use a deadline on reads
// whose loss ends the connection anyway, or on waits that take nothing (`wait_ready`, `wait_due`).

#include <chrono>
#include <optional>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/wait_node.hpp"

namespace veko {

namespace async_detail {

// False when `now + d` would overflow the steady clock.
inline bool deadline_representable(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  if (d <= Clock::duration::zero()) return true;
  return d < Clock::time_point::max() - Clock::now();
}

inline Task<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable_t<AsyncExecutor>{});
}

}  // namespace async_detail

// The operation's result, or std::nullopt when `d` passed first.
template <typename T>
[[nodiscard]] Task<std::optional<T>> with_deadline(Task<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (!async_detail::deadline_representable(d)) co_return co_await std::move(op);
  auto at = std::chrono::steady_clock::now() + d;
  auto r = co_await (std::move(op) || async_detail::sleep_until(at));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The moment `d` from now; time_point::max() (no deadline) when too far ahead to represent.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  if (!async_detail::deadline_representable(d)) return Clock::time_point::max();
  return Clock::now() + d;
}

// The operation's result, or std::nullopt when the moment `at` came first (time_point::max(): never).
// For a wait whose deadline must count from before the operation starts, as when the operation is
// one branch of a select and so starts only once the select has posted it.
template <typename T>
[[nodiscard]] Task<std::optional<T>> with_deadline_at(Task<T> op, std::chrono::steady_clock::time_point at) {
  using namespace asio::experimental::awaitable_operators;
  if (at == std::chrono::steady_clock::time_point::max()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || async_detail::sleep_until(at));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// True when the operation ended before `d` passed.
[[nodiscard]] inline Task<bool> with_deadline(Task<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (!async_detail::deadline_representable(d)) {
    co_await std::move(op);
    co_return true;
  }
  auto at = std::chrono::steady_clock::now() + d;
  auto r = co_await (std::move(op) || async_detail::sleep_until(at));
  co_return r.index() == 0;
}

// Suspends the calling coroutine for `d`.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable_t<AsyncExecutor>{});
}

}  // namespace veko
