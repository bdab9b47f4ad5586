#pragma once
// The network's fixed waits (the 10 s key exchange, the 15 s hello, the 45 s and 90 s read time-outs,
// the ping period) are given in seconds. A `TimeScale` turns those seconds into a wait; the node
// always uses the real scale. In-process tests pass a divided scale to the constructor of what they
// build, so one test can cover a 90 s time-out in 90 ms; it is never read from a file or the
// environment, so no configuration can shorten a live node's waits.

#include <chrono>
#include <cstdint>

namespace veko {

class TimeScale {
 public:
  using Duration = std::chrono::steady_clock::duration;

  constexpr TimeScale() = default;  // real time
  // Every wait divided by `divisor` (0 is taken as 1). For in-process tests only.
  static constexpr TimeScale divided_by(std::uint32_t divisor) {
    TimeScale t;
    t.divisor_ = divisor == 0 ? 1 : divisor;
    return t;
  }

  // `secs` seconds on this scale; Duration::max() when that does not fit, which the deadline helpers
  // read as no deadline at all.
  constexpr Duration seconds(std::uint64_t secs) const {
    using std::chrono::nanoseconds;
    constexpr std::uint64_t kMaxNs = static_cast<std::uint64_t>(Duration::max().count());
    constexpr std::uint64_t kNsPerSec = 1'000'000'000;
    if (secs > kMaxNs / kNsPerSec) return Duration::max();
    return std::chrono::duration_cast<Duration>(nanoseconds(secs * kNsPerSec / divisor_));
  }

  // Any duration on this scale.
  constexpr Duration apply(Duration d) const { return d / divisor_; }

  constexpr bool is_real() const { return divisor_ == 1; }
  constexpr std::uint32_t divisor() const { return divisor_; }

 private:
  std::uint32_t divisor_ = 1;
};

}  // namespace veko
