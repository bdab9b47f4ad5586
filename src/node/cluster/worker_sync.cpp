// Synchronisation of blocks that are already final elsewhere.
#include "node/cluster/consensus_worker.hpp"

namespace veko {

// Reads nothing from the block and refuses every call with the fixed text below.
std::expected<void, std::string> ConsensusWorker::apply_synced_block(const Block& block) noexcept {
  (void)block;
  return std::unexpected(std::string("sincronización de bloques no disponible"));
}

// Reads neither the blocks nor the time; the outcome it returns is value-initialised.
ConsensusWorker::SyncedBatchOutcome ConsensusWorker::apply_synced_batch(std::vector<Block> blocks,
                                                                        std::uint64_t now) noexcept {
  (void)blocks;
  (void)now;
  return {};
}

}  // namespace veko
