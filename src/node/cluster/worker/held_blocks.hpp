#pragma once
// Blocks a node cannot use yet, kept so that a node that saw things in the wrong order can still use
// them later, and the certificate verdicts that go with them.
//
// Four kinds, by what they wait for:
//  - leader vote not seen: a proposal whose leader's vote has not arrived (a block header carries
//    no signature, so without it the block may be anyone's). Losing it costs this node its vote in
//    the view, and nothing fetches it again, so such a proposal is never refused for room;
//  - view not reached: the leader's proposal for a view this node has not entered yet (it has not
//    left the view before); like the first kind, nothing fetches it again;
//  - parent unknown: the leader's proposal whose parent this node lacks;
//  - commit proof incomplete: a block of a BlocksResponse that extends this node's chain but is not
//    yet proven committed.
// Those two come back by catch-up from any peer, so they make room first, oldest arrival first;
// then proposals still waiting for their vote or their view, lowest view first. A synced block only ever takes a
// free place.
//
// Bounds: 64 entries, keyed by block hash. Entries come from peers, so one host (that of the peer
// the block came from: an IPv4 address or an IPv6 /64, whatever the port, so that neither
// reconnecting nor more connections buy a larger share) holds at most 16 of them; past that its new
// entry replaces one of its own, by the same order, or is refused when it is a synced block. Only blocks above the committed height
// with a verifying justify certificate get in (checked by the caller), and synced blocks only when
// they extend what the node holds, within one batch above the committed height.
//
// Not thread-safe: owned by the worker, used under its mutex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/records.hpp"
#include "consensus-types/validator.hpp"
#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/peer/host_key.hpp"

namespace veko {

enum class HeldReason : std::uint8_t { kLeaderVoteNotSeen, kParentUnknown, kCommitProofIncomplete, kViewNotReached };

// How a held block reached the node: a proposal gossiped whole or as a compact block (passed on in
// that form once admitted), or an answer to a sync request (never passed on).
enum class HeldOrigin : std::uint8_t { kWholeProposal, kCompactProposal, kSynced };

// Who handed a block over: equal for two blocks from one peer (the event handler uses the peer's
// address); empty for local callers.
using HeldSender = std::string;

// What a sender's share of the table is counted by: its host (host_key) when the sender is a
// socket address, else the sender itself.
inline std::string held_share_of(const HeldSender& sender) {
  auto addr = parse_socket_addr(sender);
  if (!addr) return sender;
  const HostKey key = host_key(*addr);
  return std::string(key.begin(), key.end());
}

// A certificate's identity for verdicts: the hash of its encoding, signatures included (two
// certificates for one block may differ in them).
inline Hash512 certificate_digest(const QuorumCertificate& qc) { return hash512(encode_qc(qc)); }

struct HeldBlock {
  static constexpr std::uint64_t kNeverChecked = std::numeric_limits<std::uint64_t>::max();

  Block block;
  HeldReason reason;
  HeldSender sender;
  std::string share;  // held_share_of(sender)
  Hash512 justify_digest;
  HeldOrigin origin = HeldOrigin::kWholeProposal;
  std::uint64_t arrival = 0;  // admission order, for oldest-first release and eviction
  // For a synced block: the worker's proof-input count at its last commit-proof check; checked again
  // only once something that could complete the proof has arrived since.
  std::uint64_t proof_checked = kNeverChecked;
};

class HeldBlocks {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kPerSender = kCapacity / 4;

  // False when the block was not taken: a synced block finds no free place (in the table or in its
  // sender's share). A proposal always finds one. A block already held keeps its sender and place
  // and takes the new reason.
  bool put(Block block, HeldReason reason, const HeldSender& sender,
           HeldOrigin origin = HeldOrigin::kWholeProposal) {
    const Hash512 hash = block.hash();
    if (auto it = entries_.find(hash); it != entries_.end()) {
      set_reason(hash, reason);
      return true;
    }
    std::string share = held_share_of(sender);
    const bool share_full = count_share(share) >= kPerSender;
    if (share_full || entries_.size() >= kCapacity) {
      if (reason == HeldReason::kCommitProofIncomplete) return false;
      auto victim = pick_victim(share_full ? &share : nullptr);
      if (victim == entries_.end()) return false;
      entries_.erase(victim);
    }
    const Hash512 digest = certificate_digest(block.header().justify_qc);
    entries_.emplace(hash,
                     HeldBlock{std::move(block), reason, sender, std::move(share), digest, origin, next_arrival_++});
    return true;
  }
  const HeldBlock* find(const Hash512& hash) const {
    auto it = entries_.find(hash);
    return it == entries_.end() ? nullptr : &it->second;
  }
  void set_reason(const Hash512& hash, HeldReason reason) {
    auto it = entries_.find(hash);
    if (it == entries_.end() || it->second.reason == reason) return;
    it->second.reason = reason;
    it->second.proof_checked = HeldBlock::kNeverChecked;
  }
  void mark_proof_checked(const Hash512& hash, std::uint64_t proof_inputs) {
    if (auto it = entries_.find(hash); it != entries_.end()) it->second.proof_checked = proof_inputs;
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
  // Entries of the sender's host (its share).
  std::size_t count_from(const HeldSender& sender) const { return count_share(held_share_of(sender)); }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [hash, e] : entries_) f(e);
  }

 private:
  using Entries = std::map<Hash512, HeldBlock>;

  std::size_t count_share(const std::string& share) const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.share == share; }));
  }

  // Within one host's entries when given, else the whole table: the oldest block that catch-up
  // can bring back, else a proposal still waiting for its vote, lowest view first. Over the whole
  // table that proposal comes from the host that holds the most entries: proposals that look
  // right but are nobody's can be made by anyone, and an attacker with many connections would
  // otherwise push the one honest proposal of the view out as fast as it arrives.
  Entries::iterator pick_victim(const std::string* only) {
    std::map<std::string, std::size_t> per_share;
    if (only == nullptr) {
      for (const auto& [hash, e] : entries_) ++per_share[e.share];
    }
    auto share = [&](const HeldBlock& e) { return only != nullptr ? std::size_t{0} : per_share[e.share]; };
    // Larger share first, then lower view, then earlier arrival.
    auto goes_before = [&](const HeldBlock& a, const HeldBlock& b) {
      if (share(a) != share(b)) return share(a) > share(b);
      if (a.block.header().view != b.block.header().view) return a.block.header().view < b.block.header().view;
      return a.arrival < b.arrival;
    };
    auto refetchable = entries_.end();
    auto waiting = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const HeldBlock& e = it->second;
      if (only != nullptr && e.share != *only) continue;
      if (e.reason == HeldReason::kParentUnknown || e.reason == HeldReason::kCommitProofIncomplete) {
        if (refetchable == entries_.end() || e.arrival < refetchable->second.arrival) refetchable = it;
      } else if (waiting == entries_.end() || goes_before(e, waiting->second)) {
        waiting = it;
      }
    }
    return refetchable != entries_.end() ? refetchable : waiting;
  }

  Entries entries_;
  std::uint64_t next_arrival_ = 0;
};

// verify_qc verdicts by certificate digest and the committee it was checked against (the current
// one or the one before the last election), for one committee pair (a change of either clears
// them). The worker keeps them across events for the certificates its held blocks carry, so that
// looking for a held block's commit proof again never verifies the same signatures twice; verdicts
// of other certificates last one operation. Which committee certifies a block is the worker's
// question (its branch); this table only remembers answers.
class CertificateVerdicts {
 public:
  void use(const ValidatorSet& committee, const std::optional<ValidatorSet>& previous) {
    if (committee_ && *committee_ == committee && previous_ == previous) return;
    verdicts_.clear();
    committee_ = committee;
    previous_ = previous;
  }
  // verify_qc against `set`, which is the current committee or, with `by_previous`, the one before.
  // The genesis certificate carries no signature and is not kept.
  std::expected<void, ConsensusTypesError> check(const QuorumCertificate& qc, const ValidatorSet& set, bool by_previous) {
    if (qc.is_genesis()) return verify_qc(qc, set);
    const Hash512 digest = certificate_digest(qc);
    if (auto it = verdicts_.find({digest, by_previous}); it != verdicts_.end()) return it->second;
    ++verifications_;
    return verdicts_.emplace(std::pair{digest, by_previous}, verify_qc(qc, set)).first->second;
  }
  // Keeps the verdicts of the certificates held blocks carry and drops every other.
  void retain(const HeldBlocks& held) {
    std::set<Hash512> keep;
    held.for_each([&](const HeldBlock& e) { keep.insert(e.justify_digest); });
    std::erase_if(verdicts_, [&](const auto& v) { return !keep.contains(v.first.first); });
  }
  std::size_t size() const { return verdicts_.size(); }
  // verify_qc runs of signed certificates so far (test instrumentation).
  std::uint64_t verifications() const { return verifications_; }

 private:
  std::map<std::pair<Hash512, bool>, std::expected<void, ConsensusTypesError>> verdicts_;
  std::optional<ValidatorSet> committee_;
  std::optional<ValidatorSet> previous_;
  std::uint64_t verifications_ = 0;
};

}  // namespace veko
