/*
 * Turns a leader's mempool, optional extra transactions and a ledger state into a signed-off block
 * proposal. build_block_proposal first chooses candidates under a weight limit. It then replays
 * them on a private copy of the state, so it keeps only those that apply and can sum their fees.
 * Next it puts a coinbase paying subsidy plus fees in front and passes the list and the resulting
 * state root to assemble_block. assemble_block refuses unless the core is the leader of its
 * current view. It builds the header on the block tree's highest certificate and records the new
 * block in that tree.
 */
#include "node/cluster/block_proposal.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "monetary/emission.hpp"
#include "types/amount.hpp"

namespace veko {
namespace {

// Clamps at UINT64_MAX instead of wrapping, so a huge encoded length can only push the running
// weight over any limit, never back under it; e.g. a = UINT64_MAX - 1, b = 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::expected<Block, ConsensusError> build_block_proposal(ConsensusCore& core, std::uint64_t height,
                                                          std::uint64_t emission_horizon, std::uint64_t timestamp,
                                                          const Mempool& mempool, std::span<const Transaction> extra,
                                                          std::uint64_t weight_limit, const UtxoState& state) {
  // Every kept transaction and the coinbase are applied to this copy, so its root is the state
  // after the block while the caller's state is untouched.
  UtxoState work = state;

  std::vector<Transaction> candidates = mempool.select_for_block(weight_limit);
  std::uint64_t weight = 0;
  std::unordered_set<Hash512, ProcessKeyedHash> chosen;
  // Mempool picks are summed without a limit check; their identifiers are recorded so that an
  // extra with the same identifier is skipped below.
  for (const Transaction& tx : candidates) {
    weight = saturating_add(weight, tx.encoded_len());
    chosen.insert(tx_id(tx));
  }
  for (const Transaction& tx : extra) {
    // insert reports false for an identifier already chosen, which covers both a mempool pick and
    // an extra listed twice; an extra skipped for weight still keeps its identifier recorded.
    if (!chosen.insert(tx_id(tx)).second) continue;
    const std::uint64_t with = saturating_add(weight, tx.encoded_len());
    // A too-large extra is skipped but smaller later ones are still tried; e.g. limit 1000, weight
    // 900, extras of 200 then 50 keep only the 50.
    if (with > weight_limit) continue;
    weight = with;
    candidates.push_back(tx);
  }

  std::vector<Transaction> kept;
  Amount fees(0);
  for (Transaction& tx : candidates) {
    // Candidates go through one working state in order, so a later transaction may spend outputs
    // created by an earlier kept one.
    auto fee = work.apply_transaction(tx, height);
    if (!fee) continue;  // invalid on this state: left out, still in the mempool
    auto total = fees.checked_add(Amount(*fee));
    // A fee sum that cannot be represented fails the whole proposal instead of dropping just that
    // transaction.
    if (!total) return std::unexpected(ConsensusError::ledger(total.error().message()));
    fees = *total;
    kept.push_back(std::move(tx));
  }

  auto subsidy = block_subsidy(height, emission_horizon);
  if (!subsidy) return std::unexpected(ConsensusError::ledger(subsidy.error().message()));
  auto reward = subsidy->checked_add(fees);
  if (!reward) return std::unexpected(ConsensusError::ledger(reward.error().message()));
  auto coinbase = Transaction::coinbase(height, *reward, core.reward_address, as_bytes(kProposalCoinbaseExtra));
  if (!coinbase) return std::unexpected(ConsensusError::ledger(coinbase.error().message()));
  // Applied to the working state so that the state root handed on covers the coinbase outputs as
  // well.
  work.apply_coinbase(*coinbase, height);

  std::vector<Transaction> transactions;
  transactions.reserve(kept.size() + 1);
  // Coinbase first, then the kept transactions in the order they were applied.
  transactions.push_back(std::move(*coinbase));
  std::move(kept.begin(), kept.end(), std::back_inserter(transactions));
  return assemble_block(core, height, timestamp, work.state_root(), std::move(transactions));
}

std::expected<Block, ConsensusError> assemble_block(ConsensusCore& core, std::uint64_t height, std::uint64_t timestamp,
                                                    const Hash512& state_root, std::vector<Transaction> transactions) {
  const ByteSpan own_key = core.key_pair.public_key().bytes();
  // An empty committee has no member to pick, so it is refused before leader() is called, reported
  // with a zero hash as the leader identifier.
  if (core.committee.size() == 0) return std::unexpected(ConsensusError::unauthorized_leader(Hash512::zero(), core.validator_id));
  const Validator& leader = core.committee.leader(core.view);
  // Both identifier and public key must match the view's leader, so a core carrying the leader's
  // identifier with another key cannot propose.
  if (leader.validator_id != core.validator_id ||
      !std::ranges::equal(ByteSpan(leader.public_key), own_key)) {
    return std::unexpected(ConsensusError::unauthorized_leader(leader.validator_id, core.validator_id));
  }

  BlockHeader header;
  header.justify_qc = core.block_tree.high_qc();
  // The parent is the block named by the highest certificate; the height comes from the caller,
  // not from that parent.
  header.parent_hash = header.justify_qc.block_hash;
  header.height = height;
  header.view = core.view;
  header.tx_merkle_root = tx_merkle_root(transactions);
  header.state_root = state_root;
  header.timestamp = timestamp;
  header.proposer = core.validator_id;
  auto block = Block::create(std::move(header), std::move(transactions));
  if (!block) return std::unexpected(ConsensusError::invalid_proposal(block.error().message()));
  // The block is registered as pending in the block tree before it is returned; core.view is left
  // as it was.
  core.block_tree.insert_block(*block);
  return std::move(*block);
}

}  // namespace veko
