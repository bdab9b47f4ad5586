#pragma once
// The event channel in two lanes, each with its own room (the capacity given to
// NetworkService::create, 1024 in the node): the consensus lane (proposals and compact blocks,
// votes, certificates, timeout votes and timeout certificates) and the other lane (peers coming and
// going, transactions, requests, answers, peer lists). The consumer takes the consensus lane first,
// so a vote never waits behind a thousand requests, but never more than kConsensusRun consensus
// events in a row while the other lane has some: a stream of votes, however fast, leaves the other
// lane (the transactions a compact block lacks, PeerConnected) a turn in every kConsensusRun + 1.
// A full other lane never stops a session's reading of votes from being handed on: a session waits
// only for room in the lane of the event it is sending.
//
// Each event travels with the share of a receive budget its frame was read under (a `HeldEvent`;
// empty for a frame of at most kBudgetFreePayload bytes), and the consumer gives the share back only
// once it has handled the event: a decoded block or sync answer waiting in a lane, or being handled,
// counts against what the node reads next, so large frames are taken in no faster than they are
// used. The consumer sees the event itself, as before.
//
// A gossip event also carries its session's cut flag (`sender_cut`): once the network has cut the
// session for junk (junk_budget.hpp), whatever gossip of it still waits in a lane is dropped by the
// receiver unhandled. A peer's messages are read far ahead of the node's verdicts on them (a lane
// holds a thousand), and each would otherwise cost the check that the budget was there to spare:
// the budget then bounds the checks a session costs, not only the verdicts it gets.
//
// The delivery rules of events.hpp hold per lane: PeerConnected (other lane) comes before that
// peer's other-lane events, and PeerDisconnected (other lane) after every event of that peer in
// either lane (a session queues its consensus events before it queues PeerDisconnected; a
// PeerDisconnected taken on the other lane's turn waits until every consensus event queued before
// it has been taken, and the other lane waits with it). A consensus event of a peer may be taken
// before that peer's PeerConnected.

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/async/channel.hpp"
#include "network/service/events.hpp"

namespace veko {

enum class EventLane : std::uint8_t { kConsensus, kOther };
EventLane event_lane(const NetworkEvent& event);

// An event and the share of a receive budget it keeps (null: none), given back when released; for
// gossip, its session's cut flag (null: none).
struct HeldEvent {
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, HeldEvent> && std::is_constructible_v<NetworkEvent, T &&>)
  HeldEvent(T&& e, std::shared_ptr<const void> h = {},  // NOLINT: implicit, an event alone holds nothing
            std::shared_ptr<const std::atomic<bool>> cut = {})
      : event(std::forward<T>(e)), hold(std::move(h)), sender_cut(std::move(cut)) {}

  // Its session was cut for junk since it was queued: dropped unhandled.
  bool voided() const { return sender_cut && sender_cut->load(std::memory_order_relaxed); }

  NetworkEvent event;
  std::shared_ptr<const void> hold;
  std::shared_ptr<const std::atomic<bool>> sender_cut;
};

// The producers' end: every network task holds a copy. A send goes to the event's own lane, with the
// share its frame was read under (`hold`), which the consumer releases after handling the event.
class NetworkEventSender {
 public:
  NetworkEventSender(Sender<HeldEvent> consensus, Sender<HeldEvent> other)
      : consensus_(std::move(consensus)), other_(std::move(other)) {}

  // Waits while the event's lane is full; fails, handing the event back, once the receiver is gone.
  [[nodiscard]] Task<std::expected<void, SendError<HeldEvent>>> send(
      NetworkEvent event, std::shared_ptr<const void> hold = {}, std::shared_ptr<const std::atomic<bool>> cut = {}) const {
    const EventLane l = event_lane(event);
    return lane(l).send(HeldEvent(std::move(event), std::move(hold), std::move(cut)));
  }
  [[nodiscard]] std::expected<void, TrySendError<HeldEvent>> try_send(
      NetworkEvent event, std::shared_ptr<const void> hold = {}, std::shared_ptr<const std::atomic<bool>> cut = {}) const {
    const EventLane l = event_lane(event);
    return lane(l).try_send(HeldEvent(std::move(event), std::move(hold), std::move(cut)));
  }
  // As try_send, and kFull while `limit` or more events wait in the event's lane.
  [[nodiscard]] std::expected<void, TrySendError<HeldEvent>> try_send_below(
      NetworkEvent event, std::size_t limit, std::shared_ptr<const void> hold = {},
      std::shared_ptr<const std::atomic<bool>> cut = {}) const {
    const EventLane l = event_lane(event);
    return lane(l).try_send_below(HeldEvent(std::move(event), std::move(hold), std::move(cut)), limit);
  }
  // The room of each lane.
  std::size_t capacity() const { return other_.capacity(); }
  const Sender<HeldEvent>& lane(EventLane l) const { return l == EventLane::kConsensus ? consensus_ : other_; }

 private:
  Sender<HeldEvent> consensus_;
  Sender<HeldEvent> other_;
};

// Consensus events taken in a row, while the other lane has events, before the other lane's turn.
inline constexpr std::size_t kConsensusRun = 8;

// The consumer's end (the daemon's event loop): the consensus lane first, with the other lane's
// turns. An event taken keeps its share until the consumer releases the `HeldEvent`, which it does
// after handling the event. Belongs to one consumer task.
class NetworkEventReceiver {
 public:
  NetworkEventReceiver(Receiver<HeldEvent> consensus, Receiver<HeldEvent> other)
      : consensus_(std::move(consensus)), other_(std::move(other)) {}

  // The next event by the lanes' turns, voided ones dropped on the way; kClosed once both lanes
  // have ended and nothing is held back.
  [[nodiscard]] std::expected<HeldEvent, TryRecvError> try_recv();
  // Waits for an event in either lane, or the end; takes nothing (a select branch).
  Task<void> wait_ready();
  // The next event; std::nullopt once both lanes have ended and are drained.
  Task<std::optional<HeldEvent>> recv();
  // Events waiting in both lanes now (one held back included).
  std::size_t size() const { return consensus_.size() + other_.size() + (deferred_ ? 1 : 0); }
  const Receiver<HeldEvent>& lane(EventLane l) const { return l == EventLane::kConsensus ? consensus_ : other_; }

 private:
  std::optional<HeldEvent> take(Receiver<HeldEvent>& lane, bool& ended);
  // Consensus first, unless the other lane's turn has come.
  std::optional<HeldEvent> take_in_turn();

  Receiver<HeldEvent> consensus_;
  Receiver<HeldEvent> other_;
  bool consensus_ended_ = false;
  bool other_ended_ = false;
  // Consensus events taken in a row while the other lane had events.
  std::size_t run_ = 0;
  // A PeerDisconnected taken on the other lane's turn, and how many consensus events (those queued
  // before it) go first.
  std::optional<HeldEvent> deferred_;
  std::size_t deferred_after_ = 0;
};

// Both lanes with `capacity` events each (0 is taken as 1).
std::pair<NetworkEventSender, NetworkEventReceiver> make_network_events(std::size_t capacity);

}  // namespace veko
