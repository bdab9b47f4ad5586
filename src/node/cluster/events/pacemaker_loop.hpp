#pragma once
// The pacemaker: the node's consensus clock. At each tick the leader of the current view proposes
// once; a view that lasts too many ticks ends with this node's timeout vote. It also ends the
// daemon after `max_rounds` ticks by clearing `running`.
//
// The worker's lock is taken for a few short, synchronous steps per tick (reading the view, one
// proposal, one timeout), never while sleeping or while a command waits for room in the channel,
// so the event loop is held up by the pacemaker only for the work itself.

#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/runtime.hpp"
#include "common/cell.hpp"
#include "common/running_flag.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "node/cluster/worker/consensus_worker.hpp"

namespace veko {

struct PacemakerSettings {
  std::optional<std::uint64_t> max_rounds;  // absent: run until `running` is cleared
  std::uint64_t block_time_secs = 4;
  std::uint64_t view_timeout_ticks = 3;  // the daemon passes 6 in tor_only mode when the key is unset
};

// Seconds between ticks: max(block_time_secs, 1). Ticks after which a view times out:
// max(view_timeout_ticks, 2).
std::uint64_t pacemaker_tick_secs(const PacemakerSettings& settings);
std::uint64_t pacemaker_timeout_ticks(const PacemakerSettings& settings);

// Runs until `running` is cleared (by the daemon or by itself after max_rounds ticks).
Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running);

// The same on the given clock: its sleep between ticks and its wall-clock seconds for proposals.
Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running, NodeClock clock);

}  // namespace veko
