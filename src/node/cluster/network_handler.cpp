/*
 * Defines the network event handler coroutine, which the daemon's event loop awaits once for each
 * event.
 */
#include "node/cluster/network_handler.hpp"

namespace veko {

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, KnownPeerStore& peers) {
  (void)event;
  (void)worker;
  (void)handle;
  (void)peers;
  co_return;
}

}  // namespace veko
