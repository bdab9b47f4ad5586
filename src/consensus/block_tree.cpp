/*
 * Holds the consensus state in memory: whole blocks, headers of applied committed blocks, votes
 * indexed by voter and view, timeout votes, the committed set with its history in commit order,
 * and the highest certificate. A vote is verified, checked against any header held for its block
 * and against earlier votes of its voter in the same view, then appended to the list for its
 * block, view and height; summing the current members' weights over that list yields a certificate
 * once quorum is reached. commit_on_qc applies the two-chain rule and prunes afterwards.
 * set_applied_height and prune move committed blocks to header-only storage and drop old entries
 * by view window and history cap.
 */
#include "consensus/block_tree.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/le_codec.hpp"
#include "ledger/keyed_hash.hpp"

namespace veko {

namespace {

// Clamps instead of wrapping: UINT64_MAX-1 plus 5 gives UINT64_MAX, not 3; 3 minus 5 gives 0,
// which makes prune's limit 0 and removes nothing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::size_t TreeKeyHash::operator()(const Hash512& h) const { return ProcessKeyedHash{}(h); }

std::size_t TreeKeyHash::operator()(std::uint64_t v) const { return ProcessKeyedHash{}(v); }

std::size_t TreeKeyHash::operator()(const BlockVoteKey& k) const {
  // An 80-byte fixed layout of hash, view and height, all little-endian, so equal keys always feed
  // the keyed hash the same bytes.
  std::uint8_t buf[Hash512::kSize + 16];
  std::memcpy(buf, k.block_hash.data(), Hash512::kSize);
  store_le64(buf + Hash512::kSize, k.view);
  store_le64(buf + Hash512::kSize + 8, k.height);
  return process_keyed_hash(ByteSpan(buf, sizeof(buf)));
}

std::size_t TreeKeyHash::operator()(const VoteIndexKey& k) const {
  // 72 bytes, with the view first and then the voter hash.
  std::uint8_t buf[8 + Hash512::kSize];
  store_le64(buf, k.view);
  std::memcpy(buf + 8, k.voter.data(), Hash512::kSize);
  return process_keyed_hash(ByteSpan(buf, sizeof(buf)));
}

bool BlockTree::raise_high_qc(const QuorumCertificate& qc) {
  // Only a strictly higher view replaces the current certificate; a later, larger certificate of
  // the same view leaves the first one in place.
  if (high_qc_.view >= qc.view) return false;
  high_qc_ = qc;
  return true;
}

void BlockTree::insert_block(Block block) {
  Hash512 hash = block.hash();
  // Both conditions are needed. A committed block above the applied height, or an uncommitted one
  // at any height, is stored whole and replaces any earlier entry under the same hash.
  if (block.header().height <= applied_height_ && committed_.contains(hash)) {
    pending_.erase(hash);
    committed_headers_.insert_or_assign(hash, block.header());
    return;
  }
  pending_.insert_or_assign(hash, std::move(block));
}

void BlockTree::insert_committed_header(BlockHeader header) {
  const Hash512 hash = header.hash();
  // The whole copy goes first, so mark_committed finds nothing pending and the header stays
  // whatever the applied height is.
  pending_.erase(hash);
  committed_headers_.insert_or_assign(hash, std::move(header));
  mark_committed(hash);
}

const Block* BlockTree::get_block(const Hash512& hash) const {
  auto it = pending_.find(hash);
  return it == pending_.end() ? nullptr : &it->second;
}

const BlockHeader* BlockTree::get_header(const Hash512& hash) const {
  // Pending is looked up first. The paths that write committed_headers_ also erase the pending
  // entry, so one hash is not expected in both maps.
  if (auto it = pending_.find(hash); it != pending_.end()) return &it->second.header();
  auto it = committed_headers_.find(hash);
  return it == committed_headers_.end() ? nullptr : &it->second;
}

BlockTree::PendingBlocks::iterator BlockTree::keep_header_only(PendingBlocks::iterator it) {
  committed_headers_.insert_or_assign(it->first, it->second.header());
  // Returns the iterator following the erased entry, which lets set_applied_height erase while it
  // iterates.
  return pending_.erase(it);
}

void BlockTree::mark_committed(const Hash512& hash) {
  // insert reports whether the hash was new, so a repeated mark neither duplicates a history entry
  // nor reorders the history.
  if (committed_.insert(hash).second) history_.push_back(hash);
  if (auto it = pending_.find(hash); it != pending_.end() && it->second.header().height <= applied_height_) {
    (void)keep_header_only(it);
  }
}

void BlockTree::set_applied_height(std::uint64_t height) {
  // Lowering the height does not give bodies back: entries already reduced to headers stay that
  // way.
  applied_height_ = height;
  // A handful of entries: the blocks above the committed tip and the losers not yet dropped.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.header().height <= height && committed_.contains(it->first)) {
      it = keep_header_only(it);
    } else {
      ++it;
    }
  }
}

const VoteRecord* BlockTree::find_vote(std::uint64_t view, const Hash512& voter) const {
  auto it = vote_index_.find(VoteIndexKey{view, voter});
  return it == vote_index_.end() ? nullptr : &it->second;
}

std::size_t BlockTree::vote_count(const Hash512& block_hash, std::uint64_t view, std::uint64_t height) const {
  auto it = block_votes_.find(BlockVoteKey{block_hash, view, height});
  return it == block_votes_.end() ? 0 : it->second.size();
}

std::size_t BlockTree::timeout_vote_count(std::uint64_t view) const {
  auto it = timeout_votes_.find(view);
  return it == timeout_votes_.end() ? 0 : it->second.size();
}

bool BlockTree::has_timeout_vote(std::uint64_t view, const Hash512& voter) const {
  auto it = timeout_votes_.find(view);
  return it != timeout_votes_.end() &&
         std::ranges::any_of(it->second, [&](const TimeoutVote& v) { return v.validator_id == voter; });
}

std::expected<std::optional<QuorumCertificate>, ConsensusError> BlockTree::add_vote(const Vote& vote,
                                                                                    const ValidatorSet& set) {
  // A failed verification returns as invalid_qc before record_vote runs, so nothing is stored.
  VEKO_CHECK_MAP(vote.verify(set), ConsensusError::invalid_qc);
  return add_verified_vote(vote, set);
}

std::expected<std::vector<Vote>*, ConsensusError> BlockTree::record_vote(const Vote& vote) {
  // A vote for a block we do not hold yet is counted; its height is never compared later.
  if (const BlockHeader* block = get_header(vote.block_hash); block != nullptr && block->height != vote.height) {
    return std::unexpected(ConsensusError::invalid_proposal(
        fmt::format("Discrepancia en altura de voto: el bloque referenciado {} tiene altura {}, pero el voto especifica {}",
                    vote.block_hash, block->height, vote.height)));
  }

  const VoteIndexKey index_key{vote.view, vote.validator_id};
  // Both refusals happen before any insertion, so a refused vote leaves the earlier vote and both
  // tables unchanged.
  if (vote_index_.contains(index_key)) return std::unexpected(ConsensusError::double_vote(vote.validator_id));
  std::vector<Vote>& votes = block_votes_[BlockVoteKey{vote.block_hash, vote.view, vote.height}];
  if (std::ranges::any_of(votes, [&](const Vote& v) { return v.validator_id == vote.validator_id; }))
    return std::unexpected(ConsensusError::double_vote(vote.validator_id));

  vote_index_.emplace(index_key, VoteRecord{vote.block_hash, vote.height, vote.signature});
  votes.push_back(vote);
  // Points at the list inside block_votes_, which stays in place across rehashing; the caller
  // reads it immediately.
  return &votes;
}

std::expected<void, ConsensusError> BlockTree::store_verified_vote(const Vote& vote) {
  if (auto recorded = record_vote(vote); !recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

std::expected<std::optional<QuorumCertificate>, ConsensusError> BlockTree::add_verified_vote(const Vote& vote,
                                                                                             const ValidatorSet& set) {
  auto recorded = record_vote(vote);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  const std::vector<Vote>& votes = **recorded;

  // Members only: a voter that left the committee since its vote was stored adds nothing.
  std::uint64_t weight = 0;
  QuorumCertificate qc{{}, vote.block_hash, vote.view, vote.height};
  // The sum runs over every vote held for the key, including those stored by store_verified_vote.
  // With four equal weights (quorum 3) the third vote yields 3 signatures and the fourth yields 4.
  for (const Vote& v : votes) {
    const Validator* member = set.get(v.validator_id);
    // A voter that is not in `set` adds neither weight nor a signature.
    if (member == nullptr) continue;
    weight += member->weight;  // bounded by the set's total, which fits in 64 bits
    qc.signatures.push_back(QcSignature{v.validator_id, v.signature});
  }
  // Below quorum is still a success, returned as an empty optional.
  if (weight < set.quorum()) return std::optional<QuorumCertificate>();
  raise_high_qc(qc);
  return std::optional<QuorumCertificate>(std::move(qc));
}

std::expected<std::optional<TimeoutCertificate>, ConsensusError> BlockTree::add_timeout_vote(const TimeoutVote& vote,
                                                                                             const ValidatorSet& set) {
  VEKO_CHECK_MAP(vote.verify(set), ConsensusError::invalid_qc);
  return add_verified_timeout_vote(vote, set);
}

std::expected<std::optional<TimeoutCertificate>, ConsensusError> BlockTree::add_verified_timeout_vote(
    const TimeoutVote& vote, const ValidatorSet& set) {
  // operator[] creates the view's list on first use.
  std::vector<TimeoutVote>& votes = timeout_votes_[vote.view];
  // A repeat returns no certificate, even when its high certificate view differs and quorum was
  // already reached.
  if (std::ranges::any_of(votes, [&](const TimeoutVote& v) { return v.validator_id == vote.validator_id; }))
    return std::optional<TimeoutCertificate>();
  votes.push_back(vote);

  std::uint64_t weight = 0;
  for (const TimeoutVote& v : votes) {
    if (const Validator* member = set.get(v.validator_id)) weight += member->weight;
  }
  if (weight < set.quorum()) return std::optional<TimeoutCertificate>();

  TimeoutCertificate tc{vote.view, {}};
  tc.entries.reserve(votes.size());
  // Every listed vote goes into the certificate, including those from voters that are no longer
  // members, whose weight was skipped above.
  for (const TimeoutVote& v : votes) tc.entries.push_back(TimeoutEntry{v.validator_id, v.high_qc_view, v.signature});
  return std::optional<TimeoutCertificate>(std::move(tc));
}

std::optional<Hash512> BlockTree::commit_on_qc(const QuorumCertificate& qc) {
  const BlockHeader* b = get_header(qc.block_hash);
  if (b == nullptr) return std::nullopt;
  const Hash512 parent = b->parent_hash;
  // An all-zero parent, or a parent that is already committed, stops here with nothing changed.
  if (parent.is_zero() || committed_.contains(parent)) return std::nullopt;
  const BlockHeader* p = get_header(parent);
  if (p == nullptr) return std::nullopt;
  // Adding with saturation keeps a parent at view UINT64_MAX from wrapping around to match a child
  // at view 0.
  if (b->justify_qc.block_hash != parent || saturating_add(p->view, 1) != b->view) return std::nullopt;

  // Collect the whole uncommitted stretch before touching anything: a gap below P means this tree
  // cannot tell which chain P sits on, so it commits nothing and waits for the missing blocks.
  std::vector<Hash512> stretch;
  // The walk stops at an all-zero hash or at the first committed ancestor; a missing header aborts
  // it before any state has changed.
  for (Hash512 h = parent; !h.is_zero() && !committed_.contains(h);) {
    const BlockHeader* header = get_header(h);
    if (header == nullptr) return std::nullopt;
    stretch.push_back(h);
    h = header->parent_hash;
  }
  // The walk collected newest first, so reversing it puts the oldest ancestor first in the
  // history.
  for (auto it = stretch.rbegin(); it != stretch.rend(); ++it) mark_committed(*it);

  raise_high_qc(qc);
  prune();
  return parent;
}

PruneStats BlockTree::prune() {
  PruneStats stats;
  // With a high certificate at view 5000 and a window of 1000 the limit is 4000, so view 3999 is
  // dropped and view 4000 is kept.
  const std::uint64_t limit = saturating_sub(high_qc_.view, view_window_);

  std::erase_if(block_votes_, [&](const auto& entry) {
    if (entry.first.view >= limit) return false;
    stats.votes_removed += entry.second.size();
    return true;
  });
  std::erase_if(vote_index_, [&](const auto& entry) { return entry.first.view < limit; });
  std::erase_if(timeout_votes_, [&](const auto& entry) {
    if (entry.first >= limit) return false;
    stats.timeout_votes_removed += entry.second.size();
    return true;
  });
  // Committed blocks above the applied height are held whole and stay.
  stats.pending_blocks_removed +=
      std::erase_if(committed_headers_, [&](const auto& entry) { return entry.second.view < limit; });

  while (history_.size() > history_cap_) {
    const Hash512 oldest = history_.front();
    // The history is in commit order: once its oldest block still waits to be applied, so do the
    // blocks after it.
    if (const Block* waiting = get_block(oldest); waiting != nullptr && waiting->header().height > applied_height_) break;
    history_.pop_front();
    committed_.erase(oldest);
    // Each erase counts 0 or 1, so a block held in either form counts once.
    stats.pending_blocks_removed += pending_.erase(oldest) + committed_headers_.erase(oldest);
    ++stats.history_trimmed;
  }
  return stats;
}

std::uint64_t BlockTree::prune_timeout_votes(std::uint64_t current_view) {
  // With current view 1500 and a window of 1000, timeout votes of views below 500 are dropped.
  const std::uint64_t limit = saturating_sub(current_view, view_window_);
  std::uint64_t removed = 0;
  std::erase_if(timeout_votes_, [&](const auto& entry) {
    if (entry.first >= limit) return false;
    removed += entry.second.size();
    return true;
  });
  return removed;
}

std::uint64_t BlockTree::drop_uncommitted_at_or_below(std::uint64_t height) {
  return std::erase_if(pending_, [&](const auto& entry) {
    // Committed blocks stay, whatever their height.
    return entry.second.header().height <= height && !committed_.contains(entry.first);
  });
}

}  // namespace veko
