/*
 * Turns a mempool selection, some extra transactions and a ledger state into a leader's block.
 * Candidates are gathered under the weight limit, their input signatures are checked in one batch,
 * and each one is then applied in order to the state. A candidate that fails is dropped, and the
 * fees of the kept ones are summed. The subsidy plus those fees funds a coinbase placed first.
 * assemble_block then checks leadership, builds the header on the highest certificate and leaves
 * the block pending in the block tree.
 */
#include "node/cluster/worker/block_proposal.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include "ledger/keyed_hash.hpp"
#include "monetary/emission.hpp"
#include "types/amount.hpp"

namespace veko {
namespace {

// Clamps at the maximum instead of wrapping: a = max - 1 and b = 5 give max. A weight sum
// therefore cannot wrap to a small value that passes the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

ProposerContext proposer_context(ConsensusCore& core) {
  return ProposerContext{core.committee, core.validator_id, core.key_pair.public_key().bytes(), core.reward_address,
                         core.view, core.block_tree};
}

std::uint64_t regular_weight(const Block& block) {
  std::uint64_t weight = 0;
  for (const Transaction& tx : block.regular_transactions()) weight = saturating_add(weight, tx.weight());
  return weight;
}

std::expected<Block, ConsensusError> build_block_proposal(const ProposerContext& ctx, std::uint64_t height,
                                                          std::uint64_t emission_horizon, std::uint64_t timestamp,
                                                          const Mempool& mempool, std::span<const Transaction> extra,
                                                          std::uint64_t weight_limit, UtxoState work,
                                                          const BlockSpends& ancestors, UtxoState* after) {
  std::vector<Transaction> candidates = mempool.select_for_block(weight_limit, ancestors);
  std::uint64_t weight = 0;
  std::unordered_set<Hash512, ProcessKeyedHash> chosen;
  for (const Transaction& tx : candidates) {
    weight = saturating_add(weight, tx.weight());
    chosen.insert(tx_id(tx));
  }
  for (const Transaction& tx : extra) {
    // The id is recorded even when the transaction then fails the weight check, so a later copy of
    // it is skipped too.
    if (!chosen.insert(tx_id(tx)).second) continue;
    const std::uint64_t with = saturating_add(weight, tx.weight());
    // Only this extra is skipped; lighter ones after it can still fit. With limit 100 and weight
    // 90, extras weighing 20 then 5 keep only the 5.
    if (with > weight_limit) continue;
    weight = with;
    candidates.push_back(tx);
  }

  // Signatures on the shared pool, all of them (a bad one only drops its transaction); the rest of
  // each check runs in order below. Candidates that spend an output the simulated state no longer
  // holds fail anyway: their signatures are not worth checking.
  std::vector<std::vector<std::uint8_t>> verified(candidates.size());
  {
    // live[k] is the candidate index of checked[k], so verdicts can be mapped back afterwards.
    std::vector<std::size_t> live;
    std::vector<Transaction> checked;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const auto& inputs = candidates[i].inputs();
      // Inputs with a nullifier need no output lookup in the state.
      const bool spendable = std::ranges::all_of(
          inputs, [&](const TxInput& in) { return in.nullifier.has_value() || work.find_utxo(in.outpoint()) != nullptr; });
      if (!spendable) continue;
      live.push_back(i);
      checked.push_back(candidates[i]);
    }
    auto verdicts = work.preverify_input_signatures(checked, false);
    // Candidates filtered out above keep an empty entry in verified.
    for (std::size_t k = 0; k < live.size(); ++k) verified[live[k]] = std::move(verdicts[k]);
  }
  std::vector<Transaction> kept;
  kept.reserve(candidates.size());
  Amount fees(0);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Transaction& tx = candidates[i];
    // Applied in candidate order on the same state, so each transaction sees what earlier kept
    // ones spent and created.
    auto fee = work.apply_transaction(tx, height, verified[i]);
    if (!fee) continue;  // invalid on this state (e.g. spent by a pending ancestor): left out, still in the mempool
    auto total = fees.checked_add(Amount(*fee));
    // A fee overflow fails the whole proposal rather than dropping one transaction.
    if (!total) return std::unexpected(ConsensusError::ledger(total.error().message()));
    fees = *total;
    kept.push_back(std::move(tx));
  }

  auto subsidy = block_subsidy(height, emission_horizon);
  if (!subsidy) return std::unexpected(ConsensusError::ledger(subsidy.error().message()));
  auto reward = subsidy->checked_add(fees);
  if (!reward) return std::unexpected(ConsensusError::ledger(reward.error().message()));
  auto coinbase = Transaction::coinbase(height, *reward, ctx.reward_address, as_bytes(kProposalCoinbaseExtra));
  if (!coinbase) return std::unexpected(ConsensusError::ledger(coinbase.error().message()));
  // The coinbase is applied after the regular transactions, so the state root taken below covers
  // it, although it is listed first.
  work.apply_coinbase(*coinbase, height);

  std::vector<Transaction> transactions;
  transactions.reserve(kept.size() + 1);
  transactions.push_back(std::move(*coinbase));
  std::move(kept.begin(), kept.end(), std::back_inserter(transactions));
  auto block = assemble_block(ctx, height, timestamp, work.state_root(), std::move(transactions));
  // `after` is written only when a block was built; on failure it keeps its old state.
  if (block && after != nullptr) *after = std::move(work);
  return block;
}

std::expected<Block, ConsensusError> assemble_block(const ProposerContext& ctx, std::uint64_t height,
                                                    std::uint64_t timestamp, const Hash512& state_root,
                                                    std::vector<Transaction> transactions) {
  // The daemon never builds an empty committee; answered rather than divided by zero all the same.
  if (ctx.committee.size() == 0) {
    // No leader exists, so an empty hash stands for it.
    return std::unexpected(ConsensusError::unauthorized_leader(Hash512{}, ctx.validator_id));
  }
  const Validator& leader = ctx.committee.leader(ctx.view);
  // Both the id and the public key must match the view's leader.
  if (leader.validator_id != ctx.validator_id || !std::ranges::equal(ByteSpan(leader.public_key), ctx.public_key)) {
    return std::unexpected(ConsensusError::unauthorized_leader(leader.validator_id, ctx.validator_id));
  }

  BlockHeader header;
  header.justify_qc = ctx.block_tree.high_qc();
  // The parent is the block that the highest certificate certifies.
  header.parent_hash = header.justify_qc.block_hash;
  header.height = height;
  header.view = ctx.view;
  header.tx_merkle_root = tx_merkle_root(transactions);
  header.state_root = state_root;
  header.timestamp = timestamp;
  header.proposer = ctx.validator_id;
  auto block = Block::create(std::move(header), std::move(transactions));
  if (!block) return std::unexpected(ConsensusError::invalid_proposal(block.error().message()));
  // The block is registered only once Block::create has accepted it.
  ctx.block_tree.insert_block(*block);
  return std::move(*block);
}

}  // namespace veko
