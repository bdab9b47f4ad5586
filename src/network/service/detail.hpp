#pragma once
// Internals shared by the session and inbound-handling files of the service; not for other modules.

#include <atomic>
#include <memory>
#include <mutex>

#include "common/async/wait_node.hpp"
#include "network/service/events.hpp"
#include "network/service/shared.hpp"

namespace veko::service_detail {

// A waiting send on the event channel, with the receive budget's share the event keeps until it has
// been handled (`hold`) and, for gossip, its session's cut flag (`cut`: event_lanes.hpp); a closed
// channel drops the event (and the share) and the caller goes on.
inline Task<void> send_event(NetworkShared& shared, NetworkEvent event, std::shared_ptr<const void> hold = {},
                             std::shared_ptr<const std::atomic<bool>> cut = {}) {
  (void)co_await shared.event_tx.send(std::move(event), std::move(hold), std::move(cut));
}

// Runs `op` on the peer book under its lock.
template <typename F>
auto with_book(NetworkShared& shared, F op) {
  std::lock_guard lock(shared.book.mu);
  return op(shared.book.book);
}

}  // namespace veko::service_detail
