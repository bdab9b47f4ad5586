#include "node/cluster/events/snapshot_cache.hpp"

#include <utility>

#include "node/cluster/worker/hold.hpp"
#include "storage/atomic_file.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"

namespace veko {

std::optional<SnapshotAnswer> SnapshotCache::get(const SharedCell<ConsensusWorker>& worker) {
  std::lock_guard build(build_mu_);
  std::uint64_t height = 0;
  SharedCell<UtxoState> utxo_cell;
  SharedCell<Storage> storage_cell;
  UtxoState state;
  {
    std::optional<Cell<ConsensusWorker>::Guard> w(hold(worker, "worker"));
    height = (*w)->committed_height();
    if (cached_ && cached_->height == height) return cached_;
    utxo_cell = (*w)->utxo_state();
    storage_cell = (*w)->storage();
    // A commit changes the state and the committed height under the worker's lock: the state taken
    // while it is held is the state at `height`. The worker may go on once its lock is let go.
    auto utxo = hold(utxo_cell, "utxo_state");
    w.reset();
    state = *utxo;
  }
  const Hash512 root = state.state_root();
  state.strip_range_proofs();
  auto payload = std::make_shared<const Bytes>(encode_utxo_snapshot(state, height));
  state = UtxoState();

  {
    std::optional<Cell<ConsensusWorker>::Guard> w(hold(worker, "worker"));
    if ((*w)->committed_height() == height) {
      auto utxo = hold(utxo_cell, "utxo_state");
      auto store = hold(storage_cell, "storage");
      w.reset();
      // What exporting the state writes: the snapshot file of `height`, then the log it covers
      // goes. No commit can run meanwhile: commits take the UTXO state's lock held here.
      const DataDir& dir = store->dir();
      if (!ensure_state_dir(dir) || !write_checked_file(utxo_snapshot_path(dir), *payload)) return std::nullopt;
      remove_utxo_wal(dir);
    }
  }
  cached_ = SnapshotAnswer{height, root, std::move(payload)};
  ++builds_;
  return cached_;
}

std::uint64_t SnapshotCache::builds() const {
  std::lock_guard lock(build_mu_);
  return builds_;
}

}  // namespace veko
