/*
 * Splits network events into a consensus lane and an other lane, then merges them back for one
 * consumer. Senders pick a lane with event_lane. The receiver's try_recv, wait_ready and recv all
 * go through take_in_turn, which keeps the turn count and the held-back PeerDisconnected between
 * calls.
 */
#include "network/service/event_lanes.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace veko {

EventLane event_lane(const NetworkEvent& event) {
  using E = NetworkEvent;
  // Only these six kinds go to the consensus lane; PeerDisconnected, like every other event, goes
  // to the other lane.
  if (event.is<E::Block>() || event.is<E::Vote>() || event.is<E::Qc>() || event.is<E::CompactBlock>() ||
      event.is<E::TimeoutVote>() || event.is<E::TimeoutCert>()) {
    return EventLane::kConsensus;
  }
  return EventLane::kOther;
}

std::optional<HeldEvent> NetworkEventReceiver::take(Receiver<HeldEvent>& lane, bool& ended) {
  if (ended) return std::nullopt;
  auto item = lane.try_recv();
  if (item) return std::move(*item);
  // kEmpty leaves the lane open, so later calls poll it again; kClosed stops polling for good.
  if (item.error() == TryRecvError::kClosed) ended = true;
  return std::nullopt;
}

std::optional<HeldEvent> NetworkEventReceiver::take_in_turn() {
  if (deferred_ && deferred_after_ == 0) {
    std::optional<HeldEvent> out = std::move(deferred_);
    deferred_.reset();
    return out;
  }
  // With the other lane non-empty, run_ reaches kConsensusRun after 8 consensus events, so the 9th
  // call takes an other event and resets run_.
  const bool others_turn = !deferred_ && run_ >= kConsensusRun && other_.size() > 0;
  if (!others_turn) {
    if (auto event = take(consensus_, consensus_ended_)) {
      if (deferred_) {
        --deferred_after_;
      } else if (other_.size() > 0) {
        ++run_;
      } else {
        run_ = 0;
      }
      return event;
    }
    if (deferred_) {
      // The consensus lane is empty: whatever was queued before the held-back event is gone.
      std::optional<HeldEvent> out = std::move(deferred_);
      deferred_.reset();
      deferred_after_ = 0;
      return out;
    }
  }
  run_ = 0;
  auto event = take(other_, other_ended_);
  if (!event) return others_turn ? take(consensus_, consensus_ended_) : std::nullopt;
  if (event->event.is<NetworkEvent::PeerDisconnected>() && consensus_.size() > 0) {
    // That peer's consensus events may still be queued: they go first.
    deferred_after_ = consensus_.size();
    deferred_ = std::move(event);
    return take_in_turn();
  }
  return event;
}

std::expected<HeldEvent, TryRecvError> NetworkEventReceiver::try_recv() {
  // A voided event counts as taken for the lanes' turns, as it was: it only costs no handling.
  while (auto event = take_in_turn()) {
    // A voided event is destroyed here unhandled, and the loop takes the next one in turn.
    if (!event->voided()) return std::move(*event);
  }
  // A held-back event keeps the receiver open after both lanes end.
  if (consensus_ended_ && other_ended_ && !deferred_) return std::unexpected(TryRecvError::kClosed);
  return std::unexpected(TryRecvError::kEmpty);
}

Task<void> NetworkEventReceiver::wait_ready() {
  using namespace asio::experimental::awaitable_operators;
  if (deferred_) co_return;
  // Only lanes not yet seen ending are awaited; with both ended it returns at once.
  if (!consensus_ended_ && !other_ended_) {
    (void)co_await (consensus_.wait_ready() || other_.wait_ready());
  } else if (!consensus_ended_) {
    co_await consensus_.wait_ready();
  } else if (!other_ended_) {
    co_await other_.wait_ready();
  }
}

Task<std::optional<HeldEvent>> NetworkEventReceiver::recv() {
  for (;;) {
    auto event = try_recv();
    if (event) co_return std::move(*event);
    if (event.error() == TryRecvError::kClosed) co_return std::nullopt;
    co_await wait_ready();
  }
}

std::pair<NetworkEventSender, NetworkEventReceiver> make_network_events(std::size_t capacity) {
  // Separate channels mean a full other lane never blocks a consensus send.
  auto [consensus_tx, consensus_rx] = make_channel<HeldEvent>(capacity);
  auto [other_tx, other_rx] = make_channel<HeldEvent>(capacity);
  return {NetworkEventSender(std::move(consensus_tx), std::move(other_tx)),
          NetworkEventReceiver(std::move(consensus_rx), std::move(other_rx))};
}

}  // namespace veko
