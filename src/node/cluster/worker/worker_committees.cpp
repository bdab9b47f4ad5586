// Which committee certifies a block across an election.
//
// An election at block E (height e) elects a committee; the one before it goes on certifying the
// blocks above E until E is committed, and E is committed by the certificate of the first block
// above it whose view follows its parent's view (two-chain rule). So, on each branch, the committee
// before E certifies the blocks above E up to and including that first block (the handover), and
// the elected one every block after it. Where the handover lies depends on the branch: E's child
// C1 in E's next view hands over at e + 1, while a sibling C2 in a later view followed by X in the
// view after it hands over at e + 2. A certificate for X by the committee before E is then as
// valid as one for C1's child by the elected committee, and each node must judge both alike,
// whichever it saw first: the committee is read off the block's own branch, never off what this
// node happened to commit with.
//
// In steady state the answer costs nothing: once the committed chain has handed over, every block
// above it that can still be certified extends it. Only while the committed chain has not reached
// its handover does a look-up walk the branch down to the committed chain, through blocks of the
// block tree, the held table or a sync answer (never more than those hold).

#include <limits>

#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "storage/data_dir.hpp"
#include "storage/block_store.hpp"

namespace veko {

using worker_detail::hold;

void ConsensusWorker::set_staking_pool(SharedCell<StakingPool> cell) {
  staking_pool_ = std::move(cell);
  next_election_ = next_election_height(*hold(staking_pool_, "staking_pool"), committed_height_);
}

std::optional<std::uint64_t> ConsensusWorker::next_election_height(const StakingPool& pool,
                                                                   std::uint64_t committed) noexcept {
  // The staking step elects at the first multiple of the epoch length above the committed height
  // whose epoch the pool has not entered.
  const std::uint64_t length = std::max<std::uint64_t>(pool.epoch_length(), 1);
  const std::uint64_t epoch = std::max(pool.current_epoch(), committed / length) + 1;
  if (epoch > std::numeric_limits<std::uint64_t>::max() / length) return std::nullopt;
  return epoch * length;
}

const ValidatorSet* ConsensusWorker::committee_of(Certifier c) const noexcept {
  switch (c) {
    case Certifier::kCurrent:
      return &committee_;
    case Certifier::kPrevious:
      return previous_committee_ ? &*previous_committee_ : &committee_;
    case Certifier::kUndetermined:
      break;
  }
  return nullptr;
}

const ValidatorSet* ConsensusWorker::certifying_committee(const Hash512& block, std::uint64_t height) const {
  return committee_of(certifier_of(block, height));
}

const ValidatorSet* ConsensusWorker::committee_above(const Hash512& parent, std::uint64_t height) const {
  return committee_of(certifier_above(parent, height));
}

Hash512 ConsensusWorker::leader_of(std::uint64_t v) const noexcept {
  const QuorumCertificate& high = block_tree_.high_qc();
  const ValidatorSet* set = committee_of(certifier_above(high.block_hash, worker_detail::saturating_inc(high.height)));
  if (set == nullptr) set = &committee_;
  return set->size() == 0 ? Hash512{} : set->leader(v).validator_id;
}

ConsensusWorker::Certifier ConsensusWorker::certifier_of(const Hash512& block, std::uint64_t height,
                                                         std::span<const Block> batch) const {
  const bool past_next = next_election_ && *next_election_ > committed_height_ && height > *next_election_ + 1;
  const bool past_last = election_ && previous_committee_ && height > election_->height + 1 &&
                         !(election_->handover && height > committed_height_);
  if (!past_next && !past_last) return certifier_above(Hash512{}, height, batch);
  if (const BlockHeader* header = header_at_hand(block, batch); header != nullptr && header->height == height) {
    return certifier_above(header->parent_hash, height, batch);
  }
  // A committed block that memory no longer holds: the committed chain tells where it handed over.
  if (!past_next && height <= committed_height_ && on_committed_chain(block, height)) {
    return election_->handover && *election_->handover < height ? Certifier::kCurrent : Certifier::kPrevious;
  }
  return Certifier::kUndetermined;
}

ConsensusWorker::Certifier ConsensusWorker::certifier_above(const Hash512& parent, std::uint64_t height,
                                                            std::span<const Block> batch) const {
  if (height == 0) return Certifier::kCurrent;
  // Past the handover of an election this node has not committed, the committee is one it cannot
  // know yet; below it, the blocks belong to the committees this node has.
  if (next_election_ && *next_election_ > committed_height_ && height > *next_election_ + 1) {
    const std::optional<bool> past = handed_over(parent, height - 1, *next_election_, nullptr, batch);
    if (!past || *past) return Certifier::kUndetermined;
  }
  if (!election_ || !previous_committee_) return Certifier::kCurrent;
  if (height <= election_->height + 1) return Certifier::kPrevious;
  // The committed chain has handed over: a block above it that can still be certified extends it.
  if (election_->handover && height > committed_height_) return Certifier::kCurrent;
  const std::optional<bool> past = handed_over(parent, height - 1, election_->height, &election_->block, batch);
  if (!past) return Certifier::kUndetermined;
  return *past ? Certifier::kCurrent : Certifier::kPrevious;
}

std::optional<bool> ConsensusWorker::handed_over(Hash512 block, std::uint64_t height, std::uint64_t floor,
                                                 const Hash512* floor_block, std::span<const Block> batch) const {
  bool found = false;
  for (;;) {
    if (height <= committed_height_ && election_ && floor == election_->height) {
      // The rest of the branch is on the committed chain, or the branch is one it left.
      if (height < floor || !on_committed_chain(block, height)) return std::nullopt;
      return found || (election_->handover && *election_->handover <= height);
    }
    if (height <= floor) {
      if (height < floor || (floor_block != nullptr && block != *floor_block)) return std::nullopt;
      return found;
    }
    const BlockHeader* header = header_at_hand(block, batch);
    if (header == nullptr || header->height != height) return std::nullopt;
    const std::optional<std::uint64_t> parent_view = view_of(header->parent_hash, height - 1, batch);
    if (!parent_view) return std::nullopt;
    if (*parent_view != std::numeric_limits<std::uint64_t>::max() && header->view == *parent_view + 1) found = true;
    block = header->parent_hash;
    --height;
  }
}

const BlockHeader* ConsensusWorker::header_at_hand(const Hash512& hash, std::span<const Block> batch) const {
  if (const BlockHeader* in_tree = block_tree_.get_header(hash)) return in_tree;
  if (const HeldBlock* held = held_blocks_.find(hash)) return &held->block.header();
  for (const Block& b : batch) {
    if (b.hash() == hash) return &b.header();
  }
  return nullptr;
}

std::optional<std::uint64_t> ConsensusWorker::view_of(const Hash512& hash, std::uint64_t height,
                                                      std::span<const Block> batch) const {
  if (hash == committed_tip_ && height == committed_height_) return committed_tip_view_;
  if (election_ && hash == election_->block && height == election_->height) return election_->view;
  if (const BlockHeader* header = header_at_hand(hash, batch); header != nullptr && header->height == height) {
    return header->view;
  }
  if (!on_committed_chain(hash, height)) return std::nullopt;
  auto store = hold(storage_, "storage");
  auto header = load_header_by_height(store->dir(), height);
  if (!header) return std::nullopt;
  return header->view;
}

bool ConsensusWorker::on_committed_chain(const Hash512& hash, std::uint64_t height) const {
  if (height > committed_height_) return false;
  if (height == committed_height_) return hash == committed_tip_;
  if (election_ && height == election_->height) return hash == election_->block;
  if (block_tree_.is_committed(hash)) {
    const BlockHeader* header = block_tree_.get_header(hash);
    if (header == nullptr || header->height == height) return true;
  }
  auto store = hold(storage_, "storage");
  auto stored = load_height_index(store->dir(), height);
  return stored && *stored && **stored == hash;
}

void ConsensusWorker::note_committed_view(const BlockHeader& header) noexcept {
  if (!election_ || election_->handover || header.height <= election_->height) return;
  if (committed_tip_view_ != std::numeric_limits<std::uint64_t>::max() && header.view == committed_tip_view_ + 1) {
    election_->handover = header.height;
  }
}

void ConsensusWorker::restore_election(const StakingPool& pool) noexcept {
  next_election_ = next_election_height(pool, committed_height_);
  election_.reset();
  if (pool.current_epoch() == 0 || !previous_committee_) return;
  const std::uint64_t e = pool.current_epoch() * std::max<std::uint64_t>(pool.epoch_length(), 1);
  if (e > committed_height_) return;
  auto store = hold(storage_, "storage");
  auto header = load_header_by_height(store->dir(), e);
  if (!header) {
    worker_detail::line_err(worker_text::kStakingErrorLine, e, header.error());
    return;
  }
  Election found{header->hash(), e, header->view, std::nullopt};
  // The first block above the election whose view follows its parent's, along the committed chain.
  std::uint64_t parent_view = header->view;
  for (std::uint64_t k = e + 1; k <= committed_height_; ++k) {
    auto above = load_header_by_height(store->dir(), k);
    if (!above) break;
    if (parent_view != std::numeric_limits<std::uint64_t>::max() && above->view == parent_view + 1) {
      found.handover = k;
      break;
    }
    parent_view = above->view;
  }
  election_ = std::move(found);
}

}  // namespace veko
