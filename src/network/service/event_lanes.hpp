#pragma once
// The event channel in two lanes, each with its own room (the capacity given to
// NetworkService::create, 1024 in the node): the consensus lane (proposals and compact blocks,
// votes, certificates, timeout votes and timeout certificates) and the other lane (peers coming and
// going, transactions, requests, answers, peer lists). The consumer always takes the consensus lane
// first, so a vote never waits behind a thousand requests, and a full other lane never stops a
// session's reading of votes from being handed on: a session waits only for room in the lane of the
// event it is sending.
//
// The delivery rules of events.hpp hold per lane: PeerConnected (other lane) comes before that
// peer's other-lane events, and PeerDisconnected (other lane) after every event of that peer in
// either lane (a session queues its consensus events before it queues PeerDisconnected, and the
// consumer empties the consensus lane before it takes from the other). A consensus event of a peer
// may be taken before that peer's PeerConnected.

#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include "common/async/channel.hpp"
#include "common/async/lanes.hpp"
#include "network/service/events.hpp"

namespace veko {

enum class EventLane : std::uint8_t { kConsensus, kOther };
EventLane event_lane(const NetworkEvent& event);

// The producers' end: every network task holds a copy. A send goes to the event's own lane.
class NetworkEventSender {
 public:
  NetworkEventSender(Sender<NetworkEvent> consensus, Sender<NetworkEvent> other)
      : consensus_(std::move(consensus)), other_(std::move(other)) {}

  // Waits while the event's lane is full; fails, handing the event back, once the receiver is gone.
  [[nodiscard]] Task<std::expected<void, SendError<NetworkEvent>>> send(NetworkEvent event) const {
    return lane(event_lane(event)).send(std::move(event));
  }
  [[nodiscard]] std::expected<void, TrySendError<NetworkEvent>> try_send(NetworkEvent event) const {
    return lane(event_lane(event)).try_send(std::move(event));
  }
  // As try_send, and kFull while `limit` or more events wait in the event's lane.
  [[nodiscard]] std::expected<void, TrySendError<NetworkEvent>> try_send_below(NetworkEvent event,
                                                                              std::size_t limit) const {
    return lane(event_lane(event)).try_send_below(std::move(event), limit);
  }
  // The room of each lane.
  std::size_t capacity() const { return other_.capacity(); }
  const Sender<NetworkEvent>& lane(EventLane l) const { return l == EventLane::kConsensus ? consensus_ : other_; }

 private:
  Sender<NetworkEvent> consensus_;
  Sender<NetworkEvent> other_;
};

// The consumer's end (the daemon's event loop): the consensus lane first.
class NetworkEventReceiver {
 public:
  NetworkEventReceiver(Receiver<NetworkEvent> consensus, Receiver<NetworkEvent> other)
      : lanes_(std::move(consensus), std::move(other)) {}

  // The next consensus event, else the next other event; kClosed once both lanes have ended.
  [[nodiscard]] std::expected<NetworkEvent, TryRecvError> try_recv() { return lanes_.try_recv(); }
  // Waits for an event in either lane, or the end; takes nothing (a select branch).
  Task<void> wait_ready() { return lanes_.wait_ready(); }
  // The next event (consensus first); std::nullopt once both lanes have ended and are drained.
  Task<std::optional<NetworkEvent>> recv() { return lanes_.recv(); }
  // Events waiting in both lanes now.
  std::size_t size() const { return lanes_.size(); }
  const Receiver<NetworkEvent>& lane(EventLane l) const { return lanes_.lane(l == EventLane::kConsensus ? 0 : 1); }

 private:
  LaneReceiver<NetworkEvent> lanes_;
};

// Both lanes with `capacity` events each (0 is taken as 1).
std::pair<NetworkEventSender, NetworkEventReceiver> make_network_events(std::size_t capacity);

}  // namespace veko
