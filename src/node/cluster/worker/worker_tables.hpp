#pragma once
// Small tables the consensus worker keeps for proposal handling: the last vote seen from the leader
// of a view, and certificates this node has verified (formed from votes, accepted from gossip, or
// checked as a proposal's justify certificate). Both are keyed by block hash and hold at most 64
// entries; the oldest entry leaves first. Their keys come from peers, so the maps hash under the
// per-process random key, and the bound keeps a flood of made-up hashes from growing them. And the
// messages whose signatures failed in the current view (SignatureFailures).
//
// Not thread-safe: owned by the worker, used under its mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "consensus-types/error.hpp"
#include "consensus-types/qc.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"

namespace veko {

template <typename V>
class BoundedHashTable {
 public:
  static constexpr std::size_t kCapacity = 64;

  // Replaces the value of a key already held (its age is kept); otherwise adds it, evicting the
  // oldest entry when full.
  void put(const Hash512& key, V value) {
    if (auto it = map_.find(key); it != map_.end()) {
      it->second = std::move(value);
      return;
    }
    if (map_.size() >= kCapacity) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    map_.emplace(key, std::move(value));
    order_.push_back(key);
  }
  const V* find(const Hash512& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<Hash512, V, ProcessKeyedHash> map_;
  std::deque<Hash512> order_;  // insertion order of the keys in map_
};

// The last vote of each view's leader, by the block it votes for. Filled by on_vote once the vote's
// signature has been verified against the committee, before the vote is counted, so a proposal
// whose leader vote arrived first can be authenticated when it comes.
using LeaderVoteTable = BoundedHashTable<Vote>;

// Certificates that passed verification, by certified block hash; a later certificate for the same
// block (more signatures) replaces the earlier.
using VerifiedQcTable = BoundedHashTable<QuorumCertificate>;

// The certificate this node last archived (qcs/, one file per view) for a block: its view and how
// many signatures it carries. Each validator that forms a certificate gossips its own (three votes
// of four make four different ones), and every peer relays each, so the same view's certificate
// arrives many times over; one that says no more than the archived one (the same block and view, no
// more signatures) is not written again.
struct ArchivedQc {
  std::uint64_t view = 0;
  std::size_t signatures = 0;
};
using ArchivedQcTable = BoundedHashTable<ArchivedQc>;

// Votes, timeout votes and certificates whose verification failed, by a digest of the whole message
// (signatures included), with the error it gave. A forged message costs its signature checks once:
// a copy of it, relayed by another peer or carried by another proposal, gets the same error without
// them. Kept for one view of the worker and one committee: a new view forgets every entry (the
// worker calls `enter_view` before each look-up), and so does a new committee (`clear`), under
// which the same bytes may verify. At most kCapacity entries, the oldest leaving first, so a flood
// of distinct forgeries in one view costs its verifications and a bounded table, nothing more.
class SignatureFailures {
 public:
  static constexpr std::size_t kCapacity = 1024;

  void enter_view(std::uint64_t view) {
    if (view == view_) return;
    clear();
    view_ = view;
  }
  void clear() {
    map_.clear();
    order_.clear();
  }
  const ConsensusTypesError* find(const Hash512& digest) const {
    auto it = map_.find(digest);
    return it == map_.end() ? nullptr : &it->second;
  }
  void put(const Hash512& digest, const ConsensusTypesError& error) {
    if (map_.contains(digest)) return;
    if (map_.size() >= kCapacity) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    map_.emplace(digest, error);
    order_.push_back(digest);
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::uint64_t view_ = 0;
  std::unordered_map<Hash512, ConsensusTypesError, ProcessKeyedHash> map_;
  std::deque<Hash512> order_;  // insertion order of the keys in map_
};

}  // namespace veko
