/*
 * Defines the pacemaker coroutine, which takes its settings, worker cell, network handle and
 * running flag by value.
 */
#include "node/cluster/pacemaker_loop.hpp"

namespace veko {

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running) {
  (void)settings;
  (void)worker;
  (void)handle;
  (void)running;
  co_return;
}

}  // namespace veko
