// The restart: what a node does once, after it was rebuilt from its data directory, before it takes
// part in consensus again.

#include <algorithm>

#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/pending_files.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "storage/block_store.hpp"

namespace veko {

using worker_detail::hold;
using worker_detail::line_err;

std::expected<void, std::string> ConsensusWorker::roll_forward(std::uint64_t height) {
  auto fail = [&](const StorageError& e) {
    return std::unexpected(fmt::format(worker_text::kRollForwardFailed, height, e));
  };
  std::optional<Block> block;
  {
    auto store = hold(storage_, "storage");
    // The block files are written before the UTXO record, so the block is on disk.
    auto loaded = load_block_by_height(store->dir(), height);
    if (!loaded) return fail(loaded.error());
    block = std::move(*loaded);
    if (auto meta = write_chain_meta(*store, *block); !meta) {
      // The live state holds the block whatever happens here; the next commit writes chain.meta.
      line_err(worker_text::kCommitMetaFailed, meta.error());
    }
  }
  const Hash512 hash = block->hash();
  block_tree_.insert_committed_header(block->header());
  {
    auto live = hold(utxo_state_, "utxo_state");
    rebuild_accounts(*live, height, height <= 10 || height % 100 == 0);
  }
  print_finality(*block);
  note_committed_view(block->header());
  set_committed(height, hash, block->header().view);
  auto store = hold(storage_, "storage");
  remove_pending_block(store->dir(), hash);
  return {};
}

void ConsensusWorker::resume_after_restart() noexcept {
  post_state_.reset();
  // A crash between the UTXO write of a commit and its chain.meta leaves the state (loaded from
  // the snapshot and the log) one block ahead of chain.meta. That block was final before the crash;
  // finish its commit, or the next commit would apply it a second time.
  while (utxo_disk_height_ > committed_height_) {
    if (auto done = roll_forward(committed_height_ + 1); !done) {
      line_err("{}", done.error());
      break;
    }
  }

  if (staking_pool_) {
    std::uint64_t covered = committed_height_;
    {
      auto pool = hold(staking_pool_, "staking_pool");
      // After an election the committee file still names the genesis committee; the pool knows
      // the elected one, and the one before it whose signatures the first certificates may carry.
      if (pool->current_epoch() > 0) {
        committee_ = pool->committee();
        previous_committee_ = pool->previous_committee();
        signature_failures_.clear();
        highest_timeout_.clear();
        far_timeout_checks_.clear();
      }
      // A pool without a covered height (a new pool, or a file from before it was recorded) is
      // taken as current.
      covered = pool->covered_height().value_or(committed_height_);
    }
    // The staking snapshot is written after chain.meta and not after every block; the steps it
    // misses run again, in order, from the stored blocks. They are deterministic in the block and
    // the pool, and outputs already paid stay as they are.
    for (std::uint64_t k = covered + 1; k <= committed_height_ && k > covered; ++k) {
      std::optional<Block> block;
      {
        auto store = hold(storage_, "storage");
        auto loaded = load_block_by_height(store->dir(), k);
        if (!loaded) {
          line_err(worker_text::kStakingErrorLine, k, loaded.error());
          break;
        }
        block = std::move(*loaded);
      }
      after_commit_staking(*block);
    }
    // The last election's block and where the committed chain handed over after it come from the
    // stored headers; which committee certifies a block above the committed chain is read off its
    // branch when it is needed, once the pending blocks below are back in the tree.
    restore_election(*hold(staking_pool_, "staking_pool"));
  }

  {
    PendingScan scan;
    {
      auto store = hold(storage_, "storage");
      scan = scan_pending_blocks(store->dir());
      for (const auto& path : scan.unusable) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
      for (const Block& b : scan.blocks) {
        if (b.header().height <= committed_height_) remove_pending_block(store->dir(), b.hash());
      }
    }
    std::stable_sort(scan.blocks.begin(), scan.blocks.end(),
                     [](const Block& a, const Block& b) { return a.header().height < b.header().height; });
    for (Block& b : scan.blocks) {
      if (b.header().height > committed_height_) block_tree_.insert_block(std::move(b));
    }
  }

  // The stored certificate (or the lock, when newer) names a block that only pending/ held; with
  // it back in the tree, the two-chain rule commits what the certificate completes.
  (void)block_tree_.commit_on_qc(block_tree_.high_qc());
  if (auto committed = commit_ready_blocks(); !committed) line_err("{}", committed.error());
}

}  // namespace veko
