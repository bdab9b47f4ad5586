// Synchronisation of blocks that are already final elsewhere (answers to GetBlocks).
//
// A synced block is not voted on, so nothing in the voting path vouches for it. Its own justify
// certificate proves only that a quorum voted for its parent, which happens to blocks that are
// later abandoned too; a peer holding such certificates could otherwise make this node commit a
// fork the committee never committed. A block is therefore applied only with a commit proof: a
// chain from it, B = X1 <- X2 <- ... <- Xm, each block naming the one before as parent and carrying
// a verifying certificate for it, with some consecutive pair X(k) <- X(k+1) of consecutive views
// whose upper block X(k+1) is certified as well (by X(k+2)'s justify, or a certificate this node
// holds). That is the two-chain rule every committing validator applied.
//
// The block is applied to the live ledger state under the UTXO lock, held until the block's files,
// its UTXO record and chain.meta are on disk, as the commit path does: a refused root or a failed
// write takes it back out with its undo record, leaving nothing half-done, and the same block can
// be tried again.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "crypto-hash/hash512.hpp"
#include "node/cluster/worker/block_proposal.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/pending_files.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/utxo_store.hpp"

namespace veko {

using worker_detail::hold;
using worker_detail::saturating_inc;

namespace {

// Where a commit proof may come from: pending blocks, held blocks and the batch, by hash and by
// parent. Pointers into containers that stay unchanged while the index is in use. A pending block's
// justify certificate was verified when the block entered the tree, so it is not verified again.
struct ProofIndex {
  struct Child {
    Hash512 hash;
    const Block* block;
    bool justify_verified;
  };
  std::map<Hash512, const Block*> by_hash;
  std::multimap<Hash512, Child> children;  // parent -> child

  void add(const Block& b, bool justify_verified) {
    const Hash512 hash = b.hash();
    if (!by_hash.emplace(hash, &b).second) return;
    children.emplace(b.header().parent_hash, Child{hash, &b, justify_verified});
  }
};

// A certificate that names exactly this block: hash, view and height as the voters signed them.
bool certifies(const QuorumCertificate& qc, const Hash512& hash, const BlockHeader& header) {
  return qc.block_hash == hash && qc.view == header.view && qc.height == header.height;
}

}  // namespace

bool ConsensusWorker::certificate_verifies(const QuorumCertificate& qc, std::span<const Block> batch) {
  if (qc.is_genesis()) return false;
  auto verdict = proof_check(qc, batch);
  return verdict && verdict->has_value();
}

bool ConsensusWorker::commit_proven(const Block& block, std::span<const Block> batch) {
  ProofIndex index;
  for (const auto& [hash, b] : block_tree_.pending_blocks()) index.add(b, true);
  held_blocks_.for_each([&](const HeldBlock& e) { index.add(e.block, false); });
  for (const Block& b : batch) index.add(b, false);

  // Children of `parent` that carry a verifying certificate for it.
  auto certified_children = [&](const Hash512& parent_hash, const BlockHeader& parent) {
    std::vector<std::pair<Hash512, const Block*>> out;
    auto [lo, hi] = index.children.equal_range(parent_hash);
    for (auto it = lo; it != hi; ++it) {
      const ProofIndex::Child& child = it->second;
      const QuorumCertificate& j = child.block->header().justify_qc;
      if (certifies(j, parent_hash, parent) && (child.justify_verified || certificate_verifies(j, batch))) {
        out.emplace_back(child.hash, child.block);
      }
    }
    return out;
  };
  auto held_certificate = [&](const Hash512& hash, const BlockHeader& header) {
    if (certifies(block_tree_.high_qc(), hash, header)) return true;
    if (certifies(safety_.state.locked_qc, hash, header)) return true;
    const QuorumCertificate* known = verified_qcs_.find(hash);
    return known != nullptr && certifies(*known, hash, header);
  };

  // Depth-first over certified links from the block; the index holds at most a few hundred blocks
  // and every certificate is verified once.
  const Hash512 start = block.hash();
  std::set<Hash512> visited;
  std::vector<std::pair<Hash512, const Block*>> stack{{start, &block}};
  while (!stack.empty()) {
    auto [hash, x] = stack.back();
    stack.pop_back();
    if (!visited.insert(hash).second) continue;
    const BlockHeader& xh = x->header();
    for (const auto& [child_hash, child] : certified_children(hash, xh)) {
      const BlockHeader& ch = child->header();
      const bool consecutive = xh.view != std::numeric_limits<std::uint64_t>::max() && ch.view == xh.view + 1;
      if (consecutive && (held_certificate(child_hash, ch) || !certified_children(child_hash, ch).empty())) {
        return true;
      }
      stack.emplace_back(child_hash, child);
    }
  }
  return false;
}

std::expected<void, ConsensusWorker::SyncRefusal> ConsensusWorker::apply_synced(const Block& block,
                                                                                  std::span<const Block> batch) {
  const BlockHeader& header = block.header();
  const std::uint64_t h = header.height;
  auto refuse = [h](std::string text) { return std::unexpected(SyncRefusal{SyncRefusal::Kind::kRefused, h, std::move(text)}); };
  const std::uint64_t v = header.view;
  const QuorumCertificate& j = header.justify_qc;
  const std::uint64_t c = committed_height_;

  if (h <= c) return {};
  if (h != saturating_inc(c) || c == std::numeric_limits<std::uint64_t>::max()) {
    return refuse(fmt::format(worker_text::kSyncOutOfSequence, saturating_inc(c), h));
  }
  if (block.transactions().empty()) return refuse(fmt::format(worker_text::kBlockWithoutTransactions, h));
  // The rule every voter applied; the weight does not depend on which copies the sending peer holds.
  if (const std::uint64_t weight = regular_weight(block); weight > kBlockWeightLimit) {
    return refuse(fmt::format(worker_text::kSyncOverweight, h, weight, kBlockWeightLimit));
  }

  std::expected<BlockHeader, StorageError> previous = [&] {
    auto store = hold(storage_, "storage");
    return load_header_by_height(store->dir(), c);
  }();
  if (!previous) return refuse(fmt::format(worker_text::kSyncPreviousHeader, c, previous.error()));
  if (const Hash512 expected = previous->hash(); header.parent_hash != expected) {
    if (!(c == 0 && header.parent_hash.is_zero())) {
      return refuse(fmt::format(worker_text::kSyncParentMismatch, h, expected, header.parent_hash));
    }
  }
  if (j.view >= v) return refuse(fmt::format(worker_text::kSyncJustifyView, h, j.view, v));
  if (h != 1) {
    if (j.is_genesis()) return refuse(fmt::format(worker_text::kSyncGenesisQc, h));
    if (header.parent_hash != j.block_hash) return refuse(fmt::format(worker_text::kSyncJustifyParent, h));
    if (h != saturating_inc(j.height)) return refuse(fmt::format(worker_text::kSyncJustifyHeight, h));
  }
  // A block of the block tree had its justify certificate verified when it went in. Its justify
  // certifies the committed tip, whose committee the committed chain tells.
  if (block_tree_.get_block(block.hash()) == nullptr) {
    auto verified = proof_check(j, batch);
    if (!verified) {
      return std::unexpected(SyncRefusal{SyncRefusal::Kind::kUnproven, h, fmt::format(worker_text::kSyncUnproven, h)});
    }
    if (!*verified) return refuse(fmt::format(worker_text::kSyncJustifyInvalid, h, verified->error()));
  }
  if (!commit_proven(block, batch)) {
    return std::unexpected(SyncRefusal{SyncRefusal::Kind::kUnproven, h, fmt::format(worker_text::kSyncUnproven, h)});
  }
  if (auto persisted = persist_synced(block); !persisted) return refuse(std::move(persisted.error()));
  return {};
}

std::expected<void, std::string> ConsensusWorker::persist_synced(const Block& block) {
  // The live state moves by a block this node did not simulate: nothing kept from a simulation is
  // taken on trust after it.
  post_state_.reset();
  const BlockHeader& header = block.header();
  const std::uint64_t h = header.height;
  const std::uint64_t v = header.view;
  const QuorumCertificate& j = header.justify_qc;
  const Hash512 hash = block.hash();
  const std::vector<Transaction> regular(block.regular_transactions().begin(), block.regular_transactions().end());

  std::vector<StakeRelease> releases;
  if (staking_pool_) releases = hold(staking_pool_, "staking_pool")->matured_releases(h);

  {
    auto live = hold(utxo_state_, "utxo_state");
    BlockUndo undo;
    if (auto applied = live->apply_block(block.coinbase(), regular, h, emission_horizon_, &undo); !applied) {
      return std::unexpected(fmt::format(worker_text::kSyncApplyFailed, h, applied.error()));
    }
    if (const Hash512 root = live->state_root(); root != header.state_root) {
      live->undo_block(undo);
      return std::unexpected(fmt::format(worker_text::kSyncStateRoot, h, header.state_root, root));
    }
    // The header's root is the state before the stakes released at this height; they are paid
    // after the check, numbered as the commit path numbers them, or a synced node's ledger would
    // part from the validators' at the first release.
    undo.records.push_back(worker_detail::pay_releases(*live, hash, h, releases));

    std::optional<std::string> failed;
    {
      auto store = hold(storage_, "storage");
      const DataDir& dir = store->dir();
      if (auto stored = store_block_files(*store, block); !stored) {
        failed = fmt::format(worker_text::kSyncStoreFailed, stored.error());
      } else if (auto written = write_utxo_files(dir, *live, block, worker_detail::utxo_snapshot_cadence(h) || !releases.empty());
                 !written) {
        // A log record holds only the block; replaying it would not bring release outputs back, so
        // a block that pays releases is written as a whole snapshot.
        const UtxoWriteFailure& f = written.error();
        failed = f.snapshot ? fmt::format(worker_text::kSyncSnapshotFailed, f.error)
                            : fmt::format(worker_text::kSyncLogFailed, f.error);
      } else if (auto genesis = carried_genesis_hash(dir, node_genesis_); !genesis) {
        failed = fmt::format(worker_text::kSyncMetaFailed, genesis.error());
      } else if (auto saved = hooked(WorkerWrite::kChainMeta, [&] { return save_chain_meta(dir, ChainMeta{j, *genesis, h, v}); });
                 !saved) {
        failed = fmt::format(worker_text::kSyncMetaFailed, saved.error());
      } else {
        node_genesis_ = *genesis;
        if (worker_detail::pruning_due(pruning_, h)) {
          (void)apply_retention_pruning(*store, h, *pruning_);  // silent; the next due height tries again
        }
      }
    }
    if (failed) {
      live->undo_block(undo);
      return std::unexpected(std::move(*failed));
    }
    {
      auto pool = hold(mempool_, "mempool");
      pool->remove_block_txs(regular);
    }
    follow_accounts(*live, undo.records, h, h % 100 == 0);
  }
  note_committed_view(header);
  after_commit_staking(block);
  set_committed(h, hash, v);

  block_tree_.insert_committed_header(header);
  forget_settled_pending(h);
  held_blocks_.forget_at_or_below(h);
  {
    auto store = hold(storage_, "storage");
    remove_pending_block(store->dir(), hash);
  }
  (void)update_locked_qc(safety_, j);  // a failed safety write is retried by the next lock change
  (void)block_tree_.raise_high_qc(j);
  if (!j.is_genesis()) verified_qcs_.put(j.block_hash, j);
  view_ = std::max(view_, saturating_inc(v));
  note_proof_input();
  return {};
}

std::expected<void, std::string> ConsensusWorker::apply_synced_block(const Block& block) noexcept {
  auto applied = apply_synced(block, std::span<const Block>(&block, 1));
  proof_verdicts_.retain(held_blocks_);
  if (!applied) return std::unexpected(std::move(applied.error().text));
  return {};
}

std::optional<QuorumCertificate> ConsensusWorker::known_certificate(const Block& block, std::span<const Block> batch) {
  const Hash512 hash = block.hash();
  const BlockHeader& header = block.header();
  const QuorumCertificate* held_ones[] = {&block_tree_.high_qc(), &safety_.state.locked_qc, verified_qcs_.find(hash)};
  for (const QuorumCertificate* held : held_ones) {
    if (held != nullptr && certifies(*held, hash, header)) return *held;
  }
  // A child's justify certificate, verified here.
  std::optional<QuorumCertificate> found;
  auto look = [&](const Block& child) {
    const QuorumCertificate& j = child.header().justify_qc;
    if (!found && child.header().parent_hash == hash && certifies(j, hash, header) && certificate_verifies(j, batch)) {
      found = j;
    }
  };
  for (const Block& b : batch) look(b);
  held_blocks_.for_each([&](const HeldBlock& e) { look(e.block); });
  for (const auto& [child_hash, b] : block_tree_.pending_blocks()) look(b);
  return found;
}

bool ConsensusWorker::adopt_certified(const Block& block, std::span<const Block> batch, std::uint64_t now) {
  const Hash512 hash = block.hash();
  if (block_tree_.get_header(hash) != nullptr) return true;
  const BlockHeader& header = block.header();
  if (header.height <= committed_height_ || !chain_reaches_committed_tip(header.parent_hash)) return false;
  std::optional<QuorumCertificate> certificate = known_certificate(block, batch);
  if (!certificate) return false;
  // The certificate stands in for the leader's vote; the block is checked and executed as an
  // observer checks a proposal, and adopted (its timestamp against the clocks of the quorum that
  // voted for it, not this node's, which may lag behind). Its certificate then counts as a
  // gossiped one would: with the block in the tree, it may commit the blocks below.
  verified_qcs_.put(hash, *certificate);
  if (!on_proposal_observer(block, std::max(now, header.timestamp))) return false;
  held_blocks_.erase(hash);
  (void)take_verified_qc(*certificate);  // a failed write is retried by the next commit
  return true;
}

std::vector<Block> ConsensusWorker::certified_above_committed() const {
  const QuorumCertificate& high = block_tree_.high_qc();
  if (high.is_genesis() || high.height <= committed_height_) return {};
  std::vector<Block> chain;
  for (Hash512 h = high.block_hash; h != committed_tip_ && !(committed_height_ == 0 && h.is_zero());) {
    const Block* block = block_tree_.get_block(h);
    if (block == nullptr || block->header().height <= committed_height_) return {};
    chain.push_back(*block);
    h = block->header().parent_hash;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

bool ConsensusWorker::synced_block_holdable(const Block& block) {
  const BlockHeader& header = block.header();
  const std::uint64_t h = header.height;
  const QuorumCertificate& j = header.justify_qc;
  // A batch reaches at most this far; anything above it can wait for a later batch.
  const std::uint64_t reach = committed_height_ > std::numeric_limits<std::uint64_t>::max() - kMaxSyncBatch
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : committed_height_ + kMaxSyncBatch;
  if (h <= committed_height_ || h > reach || block.transactions().empty() || j.view >= header.view) return false;
  if (j.is_genesis()) return h == 1 && header.parent_hash.is_zero();
  if (header.parent_hash != j.block_hash || h != saturating_inc(j.height)) return false;
  // The parent must be at hand (committed, pending or held itself): a block that extends nothing
  // this node holds could only ever be used after a catch-up, which brings it again.
  bool parent_known = false;
  if (const BlockHeader* in_tree = block_tree_.get_header(header.parent_hash); in_tree != nullptr) {
    parent_known = in_tree->height + 1 == h;
  } else if (const HeldBlock* held = held_blocks_.find(header.parent_hash); held != nullptr) {
    parent_known = held->block.header().height + 1 == h;
  } else {
    parent_known = block_tree_.is_committed(header.parent_hash);
  }
  return parent_known && certificate_verifies(j);
}

ConsensusWorker::SyncedBatchOutcome ConsensusWorker::apply_synced_batch(std::vector<Block> blocks, std::uint64_t now,
                                                                        const HeldSender& sender) noexcept {
  SyncedBatchOutcome out;
  // A peer chooses the batch; whatever it sends, no more than one batch's worth is examined.
  std::vector<Block> looked;
  looked.reserve(std::min(blocks.size(), kMaxSyncBatch));
  for (Block& b : blocks) {
    if (b.header().height <= committed_height_) continue;
    if (looked.size() == kMaxSyncBatch) break;
    out.highest_height = std::max(out.highest_height, b.header().height);
    looked.push_back(std::move(b));
  }
  out.looked_at = looked.size();

  for (std::size_t i = 0; i < looked.size(); ++i) {
    const Block& block = looked[i];
    const std::uint64_t h = block.header().height;
    if (h <= committed_height_) continue;  // a repeat inside the batch
    auto applied = apply_synced(block, looked);
    if (!applied) {
      out.refused = applied.error();
      if (out.refused->kind == SyncRefusal::Kind::kUnproven) {
        // Not proven committed yet: the certified ones go into the block tree as certified blocks,
        // not committed, so that this node can vote on the blocks above them; the commit rule
        // commits them like any others. The rest may be proven by blocks still to come (the next
        // proposals, a later batch).
        std::size_t k = i;
        for (; k < looked.size(); ++k) {
          const bool known = block_tree_.get_header(looked[k].hash()) != nullptr;
          if (!adopt_certified(looked[k], looked, now)) break;
          if (!known) ++out.adopted;
        }
        for (; k < looked.size(); ++k) {
          const Block& rest = looked[k];
          if (!synced_block_holdable(rest)) continue;
          if (held_blocks_.put(rest, HeldReason::kCommitProofIncomplete, sender, HeldOrigin::kSynced)) {
            ++out.held;
            note_proof_input();
          }
        }
        // It was just looked at with everything the rest of the batch brings.
        held_blocks_.mark_proof_checked(block.hash(), proof_inputs_);
      }
      break;
    }
    ++out.applied;
    out.last_applied = h;
  }
  out.released = release_held(now);
  return out;
}

void ConsensusWorker::apply_provable_held(std::uint64_t now) {
  for (bool moved = true; moved;) {
    moved = false;
    held_blocks_.forget_at_or_below(committed_height_);
    std::vector<Block> candidates;  // copies: applying one changes the table
    held_blocks_.for_each([&](const HeldBlock& e) {
      if (e.reason == HeldReason::kCommitProofIncomplete && e.proof_checked != proof_inputs_) {
        candidates.push_back(e.block);
      }
    });
    std::ranges::sort(candidates, {}, [](const Block& b) { return b.header().height; });
    for (const Block& candidate : candidates) {
      const Hash512 hash = candidate.hash();
      const std::uint64_t looked_at = proof_inputs_;
      if (candidate.header().height == saturating_inc(committed_height_)) {
        auto applied = apply_synced(candidate, std::span<const Block>(&candidate, 1));
        if (applied) {
          moved = true;
          break;
        }
        // Refused for another reason than the missing proof: it does not fit the committed chain.
        if (applied.error().kind != SyncRefusal::Kind::kUnproven) {
          held_blocks_.erase(hash);
          continue;
        }
      }
      // Not provable yet: certified now, it goes into the block tree.
      if (adopt_certified(candidate, {}, now)) {
        moved = true;
        break;
      }
      held_blocks_.mark_proof_checked(hash, looked_at);
    }
  }
}

}  // namespace veko
