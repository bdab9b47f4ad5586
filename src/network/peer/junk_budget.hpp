#pragma once
// A peer's standing against the gossip it wastes: consensus items that fail this node's checks
// (junk: a signature or certificate that does not verify, a block that does not hold together) and
// items the node ignores unchecked (a vote far behind or beyond the view window, a stale
// certificate or timeout, a repeat, an id of no member this node knows), and transactions the pool
// refuses for what they are. Each junk item costs one unit, each ignored one 1/kIgnoredPerJunk, a
// refused transaction a part per kRefusedTxBytesPerPart of its encoding; the level drains at one
// unit per drain period, and a session whose level goes past kGossipJunkBudget units is cut.
//
// An anonymous peer's level is its host's (request_limits.hpp, AddressBudgets), kept across its
// sessions as its request buckets are, so that a reconnect starts where the last session ended. A
// session that proved a member's key is charged on that member's level (MemberJunkLevels below),
// kept across the member's sessions in the same way: validators may share a host, and a member's
// key, not its address, is what it cannot change. A committee session that stands on a configured
// address alone, not yet proved, keeps one of its own.
//
// Why both, and why it drains: an honest peer sends ignored items all the time (a vote that reached
// this node by two paths, a late vote on a slow link, every vote of a committee this node has not
// learnt yet) and now and then junk (a state this node does not share), so neither may add up for
// good over a long session; yet a stream of either at a connection's pace costs the node a lookup
// (or a failed check) per item and a turn of its event loop, and must end that session soon. The
// drain lets an honest peer about kIgnoredPerJunk ignored items per period for ever; a flood at
// thousands a second goes past the budget within a second or two.
//
// JunkBudget is pure and not thread-safe: a session's record keeps one under its own leaf mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "crypto-hash/hash512.hpp"

namespace veko {

// Junk items a session may send beyond what the drain takes away before it is cut.
inline constexpr std::uint64_t kGossipJunkBudget = 16;
// Ignored items that cost as much as one junk item.
inline constexpr std::uint64_t kIgnoredPerJunk = 512;
// One unit drains away per this period (on the network's time scale).
inline constexpr std::chrono::seconds kJunkDrainPeriod{4};
// A transaction refused for what it is (inputs nobody has, a fee, a rule of the ledger) costs one
// part of a junk unit per this many bytes of its encoding, one at least: about the pace of the work
// and the room it took (decoding, its place in the queues, the look-ups). A peer may go on relaying
// an honest few such a second for ever (a transaction whose parent this node has not committed yet:
// 3 parts for a transfer of two inputs, 128 parts drain a second), while a stream of 70 KB junk at
// a connection's pace passes the budget within a couple of seconds.
inline constexpr std::size_t kRefusedTxBytesPerPart = 4096;

// What a transaction of `encoded_bytes` refused for what it is costs its sender, in parts.
constexpr std::uint64_t refused_tx_parts(std::size_t encoded_bytes) {
  return encoded_bytes / kRefusedTxBytesPerPart + 1;
}

class JunkBudget {
 public:
  using Clock = std::chrono::steady_clock;

  JunkBudget(Clock::time_point now, Clock::duration drain_period) : last_(now), drain_period_(drain_period) {}

  // Counts one item; true once the level is past the budget (and from then on).
  bool add_junk(Clock::time_point now) { return add(kIgnoredPerJunk, now); }
  bool add_ignored(Clock::time_point now) { return add(1, now); }
  // Counts `parts` 1/kIgnoredPerJunk parts of a unit at once.
  bool add(std::uint64_t parts, Clock::time_point now);

  // The level in junk units, rounded down (for tests and gauges).
  std::uint64_t level() const { return level_ / kIgnoredPerJunk; }

 private:
  // In 1/kIgnoredPerJunk units.
  std::uint64_t level_ = 0;
  // The moment up to which the drain has been counted.
  Clock::time_point last_;
  Clock::duration drain_period_;
};

// The junk levels of the committee's members, by validator identifier. A member cut for junk that
// connects again, proving its key on a new session (or that this node's link keeper dials again),
// finds its level where its last session left it, and while that level is past the budget its
// gossip is refused unread: a member's key buys it the budget once, not once per connection. Only
// the members of the committee last set have a level, so the table never holds more entries than the
// committee has members.
//
// Thread-safe: one leaf mutex, taken for one call and never under another lock.
class MemberJunkLevels {
 public:
  using Clock = JunkBudget::Clock;

  explicit MemberJunkLevels(Clock::duration drain_period = kJunkDrainPeriod) : drain_period_(drain_period) {}
  MemberJunkLevels(const MemberJunkLevels&) = delete;
  MemberJunkLevels& operator=(const MemberJunkLevels&) = delete;

  // The committee changed: a level for each of `members`, a member that stays keeping its own, and
  // none for anyone else.
  void set_members(std::span<const Hash512> members, Clock::time_point now);
  // Counts `parts` 1/kIgnoredPerJunk parts of a unit against `member` (JunkBudget::add): whether its
  // level is past the budget; nothing for an identifier that is no member's.
  std::optional<bool> add(const Hash512& member, std::uint64_t parts, Clock::time_point now);
  // The member's level in junk units (for tests); nothing for an identifier that is no member's.
  std::optional<std::uint64_t> level(const Hash512& member) const;

 private:
  const Clock::duration drain_period_;
  mutable std::mutex mu_;
  std::map<Hash512, JunkBudget> levels_;  // guarded by mu_
};

}  // namespace veko
