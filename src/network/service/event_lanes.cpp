#include "network/service/event_lanes.hpp"

namespace veko {

EventLane event_lane(const NetworkEvent& event) {
  using E = NetworkEvent;
  if (event.is<E::Block>() || event.is<E::Vote>() || event.is<E::Qc>() || event.is<E::CompactBlock>() ||
      event.is<E::TimeoutVote>() || event.is<E::TimeoutCert>()) {
    return EventLane::kConsensus;
  }
  return EventLane::kOther;
}

std::pair<NetworkEventSender, NetworkEventReceiver> make_network_events(std::size_t capacity) {
  auto [consensus_tx, consensus_rx] = make_channel<HeldEvent>(capacity);
  auto [other_tx, other_rx] = make_channel<HeldEvent>(capacity);
  return {NetworkEventSender(std::move(consensus_tx), std::move(other_tx)),
          NetworkEventReceiver(std::move(consensus_rx), std::move(other_rx))};
}

}  // namespace veko
