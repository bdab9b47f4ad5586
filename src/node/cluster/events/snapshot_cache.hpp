#pragma once
// The answer to GetStateSnapshot (and to GetBlocks for a pruned height): the node's UTXO state at
// its committed height, with that state's root. Building it costs a copy of the whole state, its
// root over every output, its encoding and the node's own snapshot file written and flushed, so it
// is built once per committed height and every later request at that height gets the same
// payload, shared, not copied.
//
// The build holds the worker's lock only to read the committed height and take the UTXO state's
// lock at the same moment (so that the copy is the state at that height), and again to write the
// file. The root and the encoding are made with no lock held. The file is written only while the
// committed height is still the one built for: the write removes the log of commits since the
// last snapshot, so a file of an older state would lose the blocks committed meanwhile.
//
// Thread-safe: `build_mu_` lets one build run at a time and guards the cached answer; a request
// that comes while a build runs waits for it and takes its result. Runs on the blocking pool.
// Lock order of a build: build_mu_, then the worker's, the UTXO state's and the storage's cells.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.hpp"
#include "common/cell.hpp"
#include "crypto-hash/hash512.hpp"
#include "node/cluster/worker/consensus_worker.hpp"

namespace veko {

struct SnapshotAnswer {
  std::uint64_t height = 0;
  Hash512 state_root;
  std::shared_ptr<const Bytes> payload;  // never null; the payload of a utxo_set.snapshot file
};

class SnapshotCache {
 public:
  // The answer at the worker's committed height; nothing when the node's snapshot file cannot be
  // written (then nothing is kept, and the next request tries again).
  [[nodiscard]] std::optional<SnapshotAnswer> get(const SharedCell<ConsensusWorker>& worker);

  // Answers built so far (each writes the node's snapshot file at most once).
  std::uint64_t builds() const;

 private:
  mutable std::mutex build_mu_;
  std::optional<SnapshotAnswer> cached_;  // guarded by build_mu_
  std::uint64_t builds_ = 0;              // guarded by build_mu_
};

}  // namespace veko
