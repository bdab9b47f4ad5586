/*
 * Implements JunkBudget's drain-then-charge step, and MemberJunkLevels' committee-keyed table of
 * budgets, each of whose calls holds the mutex for one lookup or rebuild.
 */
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
    // With the 4 s period, a step is one 512th of it, so a full level of 8192 parts loses 512
    // steps after 4 s, room for one junk item. The level never drains below zero, and only whole
    // steps move last_, so a partial step carries over.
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
  // Exactly 16 × 512 = 8192 parts is at the budget, not past it.
  return level_ > kGossipJunkBudget * kIgnoredPerJunk;
}

void MemberJunkLevels::set_members(std::span<const Hash512> members, Clock::time_point now) {
  std::map<Hash512, JunkBudget> kept;
  std::lock_guard lock(mu_);
  for (const Hash512& id : members) {
    if (auto it = levels_.find(id); it != levels_.end()) {
      // Extracting the node keeps a staying member's level and drain point; a duplicate in members
      // is already in kept, so try_emplace leaves it alone.
      kept.insert(levels_.extract(it));
    } else {
      kept.try_emplace(id, now, drain_period_);
    }
  }
  levels_ = std::move(kept);
}

std::optional<bool> MemberJunkLevels::add(const Hash512& member, std::uint64_t parts, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = levels_.find(member);
  if (it == levels_.end()) return std::nullopt;
  return it->second.add(parts, now);
}

std::optional<std::uint64_t> MemberJunkLevels::level(const Hash512& member) const {
  std::lock_guard lock(mu_);
  auto it = levels_.find(member);
  if (it == levels_.end()) return std::nullopt;
  return it->second.level();
}

}  // namespace veko
