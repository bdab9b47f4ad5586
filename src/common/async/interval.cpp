/*
 * Implements the Interval schedule. The first deadline is the moment of construction. consume()
 * moves the deadline one period past the later of the deadline and now, and wait_due() re-arms the
 * timer until that deadline has passed.
 */
#include "common/async/interval.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace veko {

namespace {
constexpr std::chrono::steady_clock::duration kLongestPeriod = std::chrono::hours(24 * 36525);
}

Interval::Interval(const AsyncExecutor& ex, Clock::duration period)
    : timer_(ex),
      period_(std::clamp<Clock::duration>(period, Clock::duration(1), kLongestPeriod)),
      deadline_(Clock::now()) {}

bool Interval::due() const { return Clock::now() >= deadline_; }

// Example: with a period of 10s and a deadline of 100s, consuming at 100s gives 110s, and
// consuming late at 153s gives 163s, not 110s.
void Interval::consume() { deadline_ = std::max(deadline_, Clock::now()) + period_; }

Task<void> Interval::wait_due() {
  while (!due()) {
    timer_.expires_at(deadline_);
    auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}));
    // A cancelled wait becomes a cancellation; any other outcome loops back and rechecks due().
    if (ec == asio::error::operation_aborted) async_detail::throw_cancelled();
  }
}

Task<void> Interval::tick() {
  co_await wait_due();
  consume();
}

}  // namespace veko
