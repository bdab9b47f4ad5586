#pragma once
// The single-process node the `run` command drives: a data directory's store handle, the ledger
// state, a mempool and the consensus core, owned directly (no cells, no network, no task). Each
// round step builds a block as leader, applies it to the ledger state and writes it to the
// directory at once, without votes or certificates. The daemon does not use it.
//
// Files a step writes, in order: the block (body, height index, header), the whole UTXO snapshot
// (which removes the write-ahead log), chain.meta naming the new height. No account or staking
// snapshot, no certificate, no safety record beyond the one loading the core may create.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "node/cluster/worker/consensus_worker.hpp"
#include "storage/data_dir.hpp"

namespace veko {

// The detail of the refusal to run over a validator daemon's directory.
inline constexpr std::string_view kDaemonDirectoryRefusal =
    "el directorio de datos pertenece a un nodo validador (staking.snapshot presente)";

struct NodeService {
  Storage storage;
  UtxoState utxo;
  Mempool mempool;  // the daemon's settings (MempoolConfig defaults)
  ConsensusCore core;
  std::uint64_t emission_horizon = 0;
};

// Loads the UTXO snapshot (the write-ahead log is not replayed), an empty mempool and the safety
// record (created when missing). Refuses a directory that holds state/staking.snapshot: only a
// validator daemon writes that file, and its chain lives partly in the log that a step would
// delete, at heights a step would overwrite. The error is the caller-facing text.
[[nodiscard]] std::expected<NodeService, std::string> node_service_new(Storage storage, ValidatorSet committee,
                                                                       MlDsa87KeyPair key,
                                                                       std::uint64_t emission_horizon);

// One block at `height` with `timestamp` (Unix seconds), offered `extra` besides the mempool; the
// block applied, its transactions (and what conflicts with them) dropped from the mempool, and
// the block, the UTXO snapshot and chain.meta written. chain.meta keeps the genesis hash of the
// one it replaces; without one, the chain's genesis hash as the genesis builder computes it. An
// unreadable or damaged chain.meta stops the step with its error before anything is written. The view
// does not change. A failure part-way leaves the steps before it done.
[[nodiscard]] std::expected<Block, std::string> run_round_step(NodeService& service, std::uint64_t height,
                                                               std::uint64_t timestamp,
                                                               const std::vector<Transaction>& extra);

}  // namespace veko
