#pragma once
// The pacemaker: the node's consensus clock. At each tick the leader of the current view proposes
// once; a view that lasts too many ticks ends with this node's timeout vote. It also ends the
// daemon after `max_rounds` ticks by clearing `running`.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/runtime.hpp"
#include "common/cell.hpp"
#include "common/running_flag.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/consensus_worker.hpp"

namespace veko {

struct PacemakerSettings {
  std::optional<std::uint64_t> max_rounds;  // absent: run until `running` is cleared
  std::uint64_t block_time_secs = 4;
  std::uint64_t view_timeout_ticks = 3;  // the daemon passes 6 in tor_only mode when the key is unset
};

// Runs until `running` is cleared (by the daemon or by itself after max_rounds ticks).
Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running);

}  // namespace veko
