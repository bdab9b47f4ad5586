#include "node/cluster/standalone/node_service.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "node/cluster/files/genesis.hpp"
#include "node/cluster/worker/block_proposal.hpp"
#include "ledger/signature_cache.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"

namespace veko {
namespace {

// The genesis hash the new chain.meta carries: the current file's, or the chain's own when there
// is no file yet. Never zeros: peers and later start-ups take it for the chain's identity.
std::expected<Hash512, std::string> genesis_hash_for_meta(const Storage& storage) {
  auto meta = load_chain_meta(storage.dir());
  if (!meta) return std::unexpected(meta.error().message());
  if (*meta) return (*meta)->genesis_hash;
  auto genesis = build_genesis();
  if (!genesis) return std::unexpected(genesis.error());
  return genesis->hash;
}

}  // namespace

std::expected<NodeService, std::string> node_service_new(Storage storage, ValidatorSet committee, MlDsa87KeyPair key,
                                                         std::uint64_t emission_horizon) {
  std::error_code ec;
  const std::filesystem::path staking = staking_snapshot_path(storage.dir());
  if (std::filesystem::exists(staking, ec)) return std::unexpected(std::string(kDaemonDirectoryRefusal));
  if (ec) return std::unexpected(fmt::format("no se pudo examinar {}: {}", staking.string(), ec.message()));

  auto snapshot = load_utxo_snapshot(storage.dir());
  if (!snapshot) {
    return std::unexpected(fmt::format("Error crítico al cargar instantánea UTXO desde disco: {}", snapshot.error()));
  }
  Mempool mempool{MempoolConfig{}};
  auto core = load_safety_state(std::move(committee), std::move(key), storage.dir());
  if (!core) {
    return std::unexpected(fmt::format("Fallo al inicializar reglas de seguridad de consenso BFT: {}", core.error()));
  }
  // Block building verifies each signature and the application of the block would again.
  snapshot->state.signature_cache.attach(std::make_shared<SignatureCache>());
  return NodeService{std::move(storage), std::move(snapshot->state), std::move(mempool), std::move(*core),
                     emission_horizon};
}

std::expected<Block, std::string> run_round_step(NodeService& service, std::uint64_t height, std::uint64_t timestamp,
                                                 const std::vector<Transaction>& extra) {
  // Read before anything is written: a damaged chain.meta stops the step with nothing changed.
  auto genesis = genesis_hash_for_meta(service.storage);
  if (!genesis) return std::unexpected(std::move(genesis.error()));

  auto block = build_block_proposal(service.core, height, service.emission_horizon, timestamp, service.mempool, extra,
                                    kBlockWeightLimit, service.utxo);
  if (!block) return std::unexpected(block.error().message());

  const std::vector<Transaction> others(block->regular_transactions().begin(), block->regular_transactions().end());
  auto applied = service.utxo.apply_block(block->coinbase(), others, height, service.emission_horizon);
  if (!applied) return std::unexpected(fmt::format("Error al aplicar bloque sobre estado UTXO: {}", applied.error()));
  service.mempool.remove_block_txs(others);

  const DataDir& dir = service.storage.dir();
  if (auto stored = store_block(dir, *block); !stored) return std::unexpected(stored.error().message());
  if (auto saved = save_utxo_snapshot(dir, service.utxo, height); !saved) return std::unexpected(saved.error().message());
  ChainMeta meta{block->header().justify_qc, *genesis, height, block->header().view};
  if (auto saved = save_chain_meta(dir, meta); !saved) return std::unexpected(saved.error().message());

  // The block is final as soon as it is written; nothing else can ever be committed at its height.
  service.core.block_tree.drop_uncommitted_at_or_below(height);
  return std::move(*block);
}

}  // namespace veko
