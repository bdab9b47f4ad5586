#pragma once
// Helpers shared by the consensus worker's source files; not part of its interface.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "common/cell.hpp"
#include "consensus-types/pruning_config.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/utxo_state.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "node/cluster/worker/hold.hpp"
#include "staking/staking_pool.hpp"

namespace veko::worker_detail {

// The cells' hold (worker/hold.hpp) and the console's lines (cli/console.hpp), by the names the
// worker's files use.
using veko::die_on_poisoned_cell;
using veko::hold;
using veko::line_err;
using veko::line_out;

inline std::uint64_t saturating_inc(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Heights at which the whole ledger state is written instead of a log record: the first blocks of
// a chain and every hundredth, which bounds the log a start-up replays.
inline bool utxo_snapshot_cadence(std::uint64_t h) { return h <= 10 || h % 100 == 0; }

inline bool pruning_due(const std::optional<PruningConfig>& p, std::uint64_t h) {
  return p && p->mode == PruningMode::kPruning && p->interval_blocks != 0 && h > p->retention_blocks &&
         h % p->interval_blocks == 0;
}

// Pays matured stakes as outputs of the block `block_hash` at `height`, numbered from
// kMaturedOutputBaseIndex in the order given; an output already in place (a step run again after
// a restart) is kept as it is. The outputs added, as an undo record.
TxUndo pay_releases(UtxoState& state, const Hash512& block_hash, std::uint64_t height,
                    std::span<const StakeRelease> releases);

// Keys of the signature-failure table: a digest of the whole message, one tag per kind, every
// length written so that no two messages share an input.
Hash512 vote_failure_key(const Vote& v);
Hash512 timeout_vote_failure_key(const TimeoutVote& v);
Hash512 certificate_failure_key(const QuorumCertificate& qc);
Hash512 timeout_certificate_failure_key(const TimeoutCertificate& tc);

// The verdict on gossip whose certificate failed its check with `error`: invalid, but for a signer
// of no member here or signers that weigh less than a quorum here, both refused before any signature
// is checked, which a peer on the other side of an election relays in good faith (ignored).
ConsensusWorker::GossipVerdict failed_check_verdict(const ConsensusTypesError& error) noexcept;

}  // namespace veko::worker_detail

namespace veko {

template <typename Entries>
std::optional<Hash512> ConsensusWorker::first_unknown_signer(const Entries& entries, const ValidatorSet& set) noexcept {
  for (const auto& e : entries) {
    if (set.get(e.validator_id) == nullptr) return e.validator_id;
  }
  return std::nullopt;
}

template <typename Check>
std::expected<void, ConsensusTypesError> ConsensusWorker::remembered_check(const Hash512& digest, Check&& check) {
  signature_failures_.enter_view(view_);
  if (const ConsensusTypesError* failed = signature_failures_.find(digest)) return std::unexpected(*failed);
  ++signature_checks_;
  std::expected<void, ConsensusTypesError> verdict = check();
  if (!verdict) signature_failures_.put(digest, verdict.error());
  return verdict;
}

}  // namespace veko
