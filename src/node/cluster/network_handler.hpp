#pragma once
// The network event handler: turns one event of the network service into consensus work, replies
// to the peer and console lines. The daemon's event loop calls it for one event at a time and
// waits for it to finish before reading the next.

#include "common/async/runtime.hpp"
#include "common/cell.hpp"
#include "network/service/events.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/consensus_worker.hpp"
#include "node/cluster/known_peers.hpp"

namespace veko {

// Never fails: every error is printed or dropped by the branch that meets it. The worker's lock is
// held only around synchronous work, never while a command waits for room in the channel.
Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, KnownPeerStore& peers);

}  // namespace veko
