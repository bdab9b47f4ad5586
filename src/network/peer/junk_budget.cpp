#include "network/peer/junk_budget.hpp"

#include <algorithm>
#include <limits>

namespace veko {

bool JunkBudget::add(std::uint64_t cost, Clock::time_point now) {
  if (now > last_ && drain_period_ > Clock::duration::zero()) {
    // Whole 1/kIgnoredPerJunk steps drained since `last_`; what is left of a step is carried by
    // moving `last_` only as far as the steps counted.
    const auto step = std::max<Clock::duration>(drain_period_ / kIgnoredPerJunk, Clock::duration(1));
    const auto elapsed = now - last_;
    const std::uint64_t steps = static_cast<std::uint64_t>(elapsed / step);
    if (steps >= level_) {
      level_ = 0;
      last_ = now;
    } else {
      level_ -= steps;
      last_ += step * static_cast<Clock::rep>(steps);
    }
  }
  level_ = cost > std::numeric_limits<std::uint64_t>::max() - level_ ? std::numeric_limits<std::uint64_t>::max()
                                                                      : level_ + cost;
  return level_ > kGossipJunkBudget * kIgnoredPerJunk;
}

}  // namespace veko
