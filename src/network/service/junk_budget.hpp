#pragma once
// A session's standing against the gossip it wastes: consensus items that fail this node's checks
// (junk: a signature or certificate that does not verify, a block that does not hold together) and
// items the node ignores unchecked (a vote far behind or beyond the view window, a stale
// certificate or timeout, a repeat, an id of no member this node knows). Each junk item costs one
// unit, each ignored one 1/kIgnoredPerJunk; the level drains at one unit per drain period, and a
// session whose level goes past kGossipJunkBudget units is cut.
//
// Why both, and why it drains: an honest peer sends ignored items all the time (a vote that reached
// this node by two paths, a late vote on a slow link, every vote of a committee this node has not
// learnt yet) and now and then junk (a state this node does not share), so neither may add up for
// good over a long session; yet a stream of either at a connection's pace costs the node a lookup
// (or a failed check) per item and a turn of its event loop, and must end that session soon. The
// drain lets an honest peer about kIgnoredPerJunk ignored items per period for ever; a flood at
// thousands a second goes past the budget within a second or two.
//
// Pure and not thread-safe: a session's record keeps one under its own leaf mutex.

#include <chrono>
#include <cstdint>

namespace veko {

// Junk items a session may send beyond what the drain takes away before it is cut.
inline constexpr std::uint64_t kGossipJunkBudget = 16;
// Ignored items that cost as much as one junk item.
inline constexpr std::uint64_t kIgnoredPerJunk = 512;
// One unit drains away per this period (on the network's time scale).
inline constexpr std::chrono::seconds kJunkDrainPeriod{4};

class JunkBudget {
 public:
  using Clock = std::chrono::steady_clock;

  JunkBudget(Clock::time_point now, Clock::duration drain_period) : last_(now), drain_period_(drain_period) {}

  // Counts one item; true once the level is past the budget (and from then on).
  bool add_junk(Clock::time_point now) { return add(kIgnoredPerJunk, now); }
  bool add_ignored(Clock::time_point now) { return add(1, now); }

  // The level in junk units, rounded down (for tests and gauges).
  std::uint64_t level() const { return level_ / kIgnoredPerJunk; }

 private:
  bool add(std::uint64_t cost, Clock::time_point now);

  // In 1/kIgnoredPerJunk units.
  std::uint64_t level_ = 0;
  // The moment up to which the drain has been counted.
  Clock::time_point last_;
  Clock::duration drain_period_;
};

}  // namespace veko
