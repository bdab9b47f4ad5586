#pragma once
// Proposals a node cannot process yet: the leader's vote has not arrived (a block header carries no
// signature, so without it the block may be anyone's), or its parent is unknown. Kept so that a
// node that saw things in the wrong order can still use the block later.
//
// At most 64 entries, keyed by block hash. Only blocks above the committed height with a verifying
// justify certificate get in (checked by the caller), so a peer cannot fill the table with free
// junk; when full, an unauthenticated entry (lowest view first) makes room, else the new block is
// refused. Not thread-safe: owned by the worker, used under its mutex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "consensus-types/block.hpp"

namespace veko {

enum class HeldReason : std::uint8_t { kLeaderVoteNotSeen, kParentUnknown, kCommitProofIncomplete };

struct HeldBlock {
  Block block;
  HeldReason reason;
  std::uint64_t arrival = 0;  // admission order, for oldest-first release
};

class HeldBlocks {
 public:
  static constexpr std::size_t kCapacity = 64;

  // False when the table is full of authenticated blocks (nothing may be evicted).
  bool put(Block block, HeldReason reason) {
    const Hash512 hash = block.hash();
    if (auto it = entries_.find(hash); it != entries_.end()) {
      it->second.reason = reason;
      return true;
    }
    if (entries_.size() >= kCapacity) {
      auto victim = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.reason != HeldReason::kLeaderVoteNotSeen) continue;
        if (victim == entries_.end() || it->second.block.header().view < victim->second.block.header().view) victim = it;
      }
      if (victim == entries_.end()) return false;
      entries_.erase(victim);
    }
    entries_.emplace(hash, HeldBlock{std::move(block), reason, next_arrival_++});
    return true;
  }
  const HeldBlock* find(const Hash512& hash) const {
    auto it = entries_.find(hash);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void erase(const Hash512& hash) { entries_.erase(hash); }
  // Entries at or below a committed height can never be used.
  void forget_at_or_below(std::uint64_t height) {
    std::erase_if(entries_, [height](const auto& e) { return e.second.block.header().height <= height; });
  }
  // Hashes oldest first.
  std::vector<Hash512> by_arrival() const {
    std::vector<std::pair<std::uint64_t, Hash512>> order;
    for (const auto& [hash, e] : entries_) order.emplace_back(e.arrival, hash);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Hash512> out;
    for (auto& [arrival, hash] : order) out.push_back(hash);
    return out;
  }
  std::size_t size() const { return entries_.size(); }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [hash, e] : entries_) f(e);
  }

 private:
  std::map<Hash512, HeldBlock> entries_;
  std::uint64_t next_arrival_ = 0;
};

}  // namespace veko
