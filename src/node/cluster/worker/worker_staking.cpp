// The staking and epoch step that follows every committed block.

#include <algorithm>

#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/worker_internal.hpp"
#include "node/cluster/worker/worker_texts.hpp"
#include "storage/block_store.hpp"
#include "storage/staking_snapshot.hpp"

namespace veko {

using worker_detail::hold;
using worker_detail::line_err;
using worker_detail::line_out;

namespace {

// Whether transition_epoch would elect at this height; the beacon's headers are read only then.
bool transition_due(const StakingPool& pool, std::uint64_t h) {
  if (h == 0) return false;
  const std::uint64_t length = pool.epoch_length() == 0 ? 1 : pool.epoch_length();
  return h % length == 0 && h / length > pool.current_epoch();
}

// The staking snapshot follows the UTXO snapshot's cadence when nothing else asks for it, so the
// pool's covered height on disk never lags far behind the chain.
bool staking_snapshot_cadence(std::uint64_t h) { return h <= 10 || h % 100 == 0; }

}  // namespace

std::expected<std::vector<Hash512>, StorageError> ConsensusWorker::beacon_hashes(const StakingPool& pool,
                                                                                  std::uint64_t height) const {
  const HeightRange window = pool.beacon_window(height);
  std::vector<Hash512> hashes;
  if (window.lo > window.hi) return hashes;
  hashes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(window.hi - window.lo + 1, 4096)));
  auto store = hold(storage_, "storage");
  for (std::uint64_t k = window.lo;; ++k) {
    VEKO_TRY(BlockHeader header, load_header_by_height(store->dir(), k));
    hashes.push_back(header.hash());
    if (k == window.hi) break;
  }
  return hashes;
}

std::uint64_t ConsensusWorker::elected_committee_size(const StakingPool& pool) const {
  const std::uint64_t current = pool.committee().size();
  if (!committee_cap_.enabled) return current;
  // A committee already larger than the cap (a committee file of more than 64 members) is not
  // shrunk by the cap: the range is widened to it rather than inverted.
  const std::uint64_t upper = std::max(committee_cap_.max, current);
  return std::clamp<std::uint64_t>(pool.eligible_count(), current, upper);
}

void ConsensusWorker::save_staking_snapshot_now(const StakingPool& pool) const {
  auto store = hold(storage_, "storage");
  // A failed write leaves the pool ahead of its file; its covered height there stays older, so a
  // restart runs the missing steps again from the stored blocks.
  (void)hooked(WorkerWrite::kStakingSnapshot, [&] { return save_staking_snapshot(store->dir(), pool.to_snapshot()); });
}

ConsensusWorker::HeldStakeRules ConsensusWorker::hold_stake_rules() const {
  HeldStakeRules held;
  if (!staking_pool_) return held;
  held.pool.emplace(hold(staking_pool_, "staking_pool"));
  held.rules = stake_rules(**held.pool);
  return held;
}

void ConsensusWorker::after_commit_staking(const Block& block) noexcept {
  if (!staking_pool_) return;
  const std::uint64_t h = block.header().height;
  const Hash512 block_hash = block.hash();
  auto pool = hold(staking_pool_, "staking_pool");
  bool changed = false;

  // The owner is the first input's key, which only a transparent input binds (its hash is the
  // spent output's address). Validation refuses a staking payment led by a confidential input;
  // this step never credits one either (stake_payments reads none from it).
  for (const Transaction& tx : block.transactions()) {
    const std::optional<StakePayments> stake = stake_payments(tx);
    if (!stake) continue;
    for (const StakePayment& p : stake->payments) {
      if (p.kind == StakePayment::Kind::kDeposit) {
        if (auto deposited = pool->deposit(stake->public_key, p.amount, h); deposited) {
          changed = true;
        } else {
          line_err(worker_text::kDepositErrorLine, h, deposited.error());
        }
      } else if (pool->begin_unbonding(hash512(stake->public_key), h)) {
        changed = true;
      }
    }
  }

  // The commit has already paid these stakes as outputs of this block; a step run again after a
  // restart finds them in place and leaves them as they are.
  const std::vector<StakeRelease> releases = pool->release_matured(h);
  if (!releases.empty()) {
    changed = true;
    auto utxo = hold(utxo_state_, "utxo_state");
    const TxUndo paid = worker_detail::pay_releases(*utxo, block_hash, h, releases);
    // Only a step run again after a restart finds an output missing; the account store follows it.
    if (!paid.created.empty() && accounts_follow_state_) {
      auto accounts = hold(account_store_, "account_store");
      accounts->follow(*utxo, std::span<const TxUndo>(&paid, 1), accounts->height());
    }
  }

  if (transition_due(*pool, h)) {
    // The beacon comes from the stored headers of a window fixed by heights, so a node that
    // restarted since the last election draws the same seed as one that never stopped.
    auto hashes = beacon_hashes(*pool, h);
    if (!hashes) {
      line_err(worker_text::kStakingErrorLine, h, hashes.error());
    } else {
      auto elected = pool->transition_epoch(h, *hashes, elected_committee_size(*pool));
      if (!elected) {
        line_err(worker_text::kStakingErrorLine, h, elected.error());
      } else if (*elected) {
        line_out(worker_text::kEpochLine, Epoch{pool->current_epoch()}, h, (*elected)->size());
        previous_committee_ = std::move(committee_);
        committee_ = std::move(**elected);
        // Where the committed chain hands over to the elected committee is known once the block
        // after this one whose view follows its parent's is committed (note_committed_view).
        election_ = Election{block_hash, h, block.header().view, std::nullopt};
        highest_timeout_.clear();
        far_timeout_checks_.clear();
        signature_failures_.clear();  // what failed under the old committee may verify under the new
        changed = true;
      }
    }
  }

  if (changed) {
    // What this block did to a key's standing may make a payment still waiting in the pool one the
    // next block's step would refuse (a top-up behind an unbond signal, say): it leaves the pool now,
    // as a transaction whose input the block spent does, before a leader can put it in a block.
    auto mempool = hold(mempool_, "mempool");
    mempool->drop_refused_stakes(stake_rules(*pool));
  }

  next_election_ = next_election_height(*pool, h);
  pool->set_covered_height(h);
  if (changed || staking_snapshot_cadence(h)) save_staking_snapshot_now(*pool);
}

TxUndo worker_detail::pay_releases(UtxoState& state, const Hash512& block_hash, std::uint64_t height,
                                   std::span<const StakeRelease> releases) {
  TxUndo paid_outputs;
  for (std::size_t i = 0; i < releases.size(); ++i) {
    const OutPoint outpoint{block_hash, kMaturedOutputBaseIndex + static_cast<std::uint32_t>(i)};
    if (state.find_utxo(outpoint) != nullptr) continue;
    TxOutput paid;
    paid.amount = Amount(releases[i].amount);
    paid.recipient = releases[i].validator_id;
    state.insert_utxo(outpoint, UtxoEntry{std::move(paid), height, false});
    paid_outputs.created.push_back(outpoint);
  }
  return paid_outputs;
}

}  // namespace veko
