#pragma once
// Periodic ticks whose missed ticks are delayed, never bunched.
//
// The first tick is due at once. A tick observed on time schedules the next one a period after its
// own deadline; a tick observed late (the task was busy, or a write blocked) schedules the next one a
// full period after the moment it was observed. So a task held up for five periods gets one late
// tick, not five in a row, and a keep-alive never sends a burst of pings to catch up.
//
// `wait_due()` only waits; `consume()` takes the tick. Split like this, the wait can be one branch of
// a select (`a || b`) without losing a tick when the other branch wins; `tick()` is both in one.
// An Interval belongs to one task at a time and takes no lock.

#include <chrono>

#include <asio/steady_timer.hpp>

#include "common/async/wait_node.hpp"

namespace veko {

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  // A period below one nanosecond is raised to one nanosecond, one above a century is cut to a
  // century (so deadlines never overflow the clock).
  Interval(const AsyncExecutor& ex, Clock::duration period);

  // Waits for the next tick and takes it.
  Task<void> tick();
  // Waits until a tick is due; takes nothing.
  Task<void> wait_due();
  // True when a tick is due now.
  bool due() const;
  // Takes the due tick and schedules the next one (see above). Call only when `due()`.
  void consume();

  Clock::time_point next_deadline() const { return deadline_; }
  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point deadline_;
};

}  // namespace veko
