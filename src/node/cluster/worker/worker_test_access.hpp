#pragma once
// Test-only reach into the consensus worker's private state, for what no operation can stage or
// show: a view set directly, a block put in the tree without a proposal's checks, the committees
// of an election that a test plays without the staking pool, and the safety record, the threshold
// material and the block tree read as they are. Production code never includes this header; a
// test that can drive the worker through its operations does that instead.

#include <cstdint>
#include <optional>
#include <utility>

#include "consensus-types/validator.hpp"
#include "consensus/block_tree.hpp"
#include "consensus/safety_rules.hpp"
#include "node/cluster/files/threshold_material.hpp"
#include "node/cluster/worker/consensus_worker.hpp"

namespace veko::testing {

class WorkerAccess {
 public:
  static const BlockTree& block_tree(const ConsensusWorker& w) { return w.block_tree_; }
  static BlockTree& block_tree(ConsensusWorker& w) { return w.block_tree_; }
  static const SafetyRules& safety(const ConsensusWorker& w) { return w.safety_; }
  static const ThresholdMaterial& threshold(const ConsensusWorker& w) { return w.threshold_; }

  static void set_view(ConsensusWorker& w, std::uint64_t view) { w.view_ = view; }
  // The committees as an election leaves them.
  static void set_committees(ConsensusWorker& w, ValidatorSet current, std::optional<ValidatorSet> previous) {
    w.committee_ = std::move(current);
    w.previous_committee_ = std::move(previous);
  }
};

}  // namespace veko::testing
