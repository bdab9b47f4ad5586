#pragma once
// Building a block proposal: the one place where a leader turns its mempool and a ledger state into
// a block. The `run` command's node service calls it with its own state; the consensus worker's
// proposal step is meant to call it too, with the ledger state simulated at the parent block.
//
// Pure: no lock, no file. The caller holds the mempool (read only here) and hands in the ledger
// state to build on; that state is copied, never changed.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus/consensus_error.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "node/cluster/consensus_worker.hpp"

namespace veko {

// The extra data of a proposal's coinbase.
inline constexpr std::string_view kProposalCoinbaseExtra = "veko_bft_block";

// A block at `height` led by the core's validator in the core's current view: the mempool's
// transactions in fee-rate order within `weight_limit`, then each extra transaction not already
// among them that still fits (sizes summed, saturating); each is applied in turn to a copy of
// `state` at `height`, and one that fails there is left out (it stays in the mempool). The coinbase
// pays the subsidy plus the kept transactions' fees to the core's reward address. The header
// carries the block tree's highest certificate and its block as parent, the core's view and
// validator identifier. Fails with UnauthorizedLeader when the member at view mod committee size is
// another validator or holds another key, with Ledger when the fees, the subsidy or the coinbase
// cannot be computed, and with InvalidProposal when the block breaks the structure rules. The built
// block is also left among the block tree's pending blocks. The view does not change.
[[nodiscard]] std::expected<Block, ConsensusError> build_block_proposal(ConsensusCore& core, std::uint64_t height,
                                                                        std::uint64_t emission_horizon,
                                                                        std::uint64_t timestamp, const Mempool& mempool,
                                                                        std::span<const Transaction> extra,
                                                                        std::uint64_t weight_limit,
                                                                        const UtxoState& state);

// The header and block around a finished transaction list (coinbase first), after the leader check;
// the block goes into the block tree's pending blocks.
[[nodiscard]] std::expected<Block, ConsensusError> assemble_block(ConsensusCore& core, std::uint64_t height,
                                                                  std::uint64_t timestamp, const Hash512& state_root,
                                                                  std::vector<Transaction> transactions);

}  // namespace veko
