#pragma once
// Building a block proposal: the one place where a leader turns its mempool and a ledger state into
// a block. The consensus worker's proposal step calls it with the ledger state simulated at the
// parent block; the `run` command's node service calls it with its own state.
//
// Pure apart from the block tree: no lock, no file. The caller holds the mempool (read only here)
// and hands in the ledger state to build on, by value (moved in when the caller has no further use
// for it), and may take back the state after the block.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus/block_tree.hpp"
#include "consensus/consensus_error.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "node/cluster/worker/consensus_worker.hpp"

namespace veko {

// The extra data of a proposal's coinbase.
inline constexpr std::string_view kProposalCoinbaseExtra = "veko_bft_block";

// What a proposer needs of the consensus state: who it is, the view it leads, and the block tree
// whose highest certificate the block extends (and which keeps the built block as pending).
struct ProposerContext {
  const ValidatorSet& committee;
  const Hash512& validator_id;
  ByteSpan public_key;
  const Hash512& reward_address;
  std::uint64_t view;
  BlockTree& block_tree;
};
ProposerContext proposer_context(ConsensusCore& core);

// A block at `height` led by the context's validator in its view: the mempool's transactions in
// fee-rate order within `weight_limit`, leaving out those that `ancestors` covers (what the pending
// blocks that `state` already holds spend), then each extra transaction not already among them that
// still fits (weights summed, saturating); each is applied in turn to a copy of `state` at `height`,
// and one that fails there is left out (it stays in the mempool). The coinbase pays the subsidy plus
// the kept transactions' fees to the reward address. Fails with UnauthorizedLeader when the member at
// view mod committee size is another validator or holds another key, with Ledger when the fees, the
// subsidy or the coinbase cannot be computed, and with InvalidProposal when the block breaks the
// structure rules. The built block is left among the block tree's pending blocks. With `after`, a
// built block's state (`state` with the block applied, the one its root covers) is moved there.
[[nodiscard]] std::expected<Block, ConsensusError> build_block_proposal(const ProposerContext& ctx, std::uint64_t height,
                                                                        std::uint64_t emission_horizon,
                                                                        std::uint64_t timestamp, const Mempool& mempool,
                                                                        std::span<const Transaction> extra,
                                                                        std::uint64_t weight_limit, UtxoState state,
                                                                        const BlockSpends& ancestors = {},
                                                                        UtxoState* after = nullptr);
[[nodiscard]] inline std::expected<Block, ConsensusError> build_block_proposal(
    ConsensusCore& core, std::uint64_t height, std::uint64_t emission_horizon, std::uint64_t timestamp,
    const Mempool& mempool, std::span<const Transaction> extra, std::uint64_t weight_limit, UtxoState state,
    const BlockSpends& ancestors = {}) {
  return build_block_proposal(proposer_context(core), height, emission_horizon, timestamp, mempool, extra, weight_limit,
                              std::move(state), ancestors);
}

// The header and block around a finished transaction list (coinbase first), after the leader check;
// the header carries the highest certificate as justify and its block as parent. The block goes
// into the block tree's pending blocks.
[[nodiscard]] std::expected<Block, ConsensusError> assemble_block(const ProposerContext& ctx, std::uint64_t height,
                                                                  std::uint64_t timestamp, const Hash512& state_root,
                                                                  std::vector<Transaction> transactions);

// The saturating sum of the weights (Transaction::weight) of a block's regular transactions: the
// same on every node whichever valid copies of them it holds.
std::uint64_t regular_weight(const Block& block);

}  // namespace veko
