/*
 * Sends each outgoing message to the consensus lane or the other lane, and charges it to the
 * peer's byte count and, for anonymous peers, to the node-wide pool. offer takes the bytes first,
 * then the pool share, then a lane slot; each return before the send gives back what was taken.
 * push_own skips both counts. make_peer_queue builds the two lanes, the byte count and the room
 * mark, which the producers, the weak reference and the writer all share.
 */
#include "network/service/peer_queue.hpp"

namespace veko {

QueueLane queue_lane(std::uint8_t type) {
  using M = NetworkMessage;
  switch (type) {
    case M::GossipBlock::kType:
    case M::GossipVote::kType:
    case M::GossipQc::kType:
    case M::GossipCompactBlock::kType:
    case M::GossipTimeoutVote::kType:
    case M::GossipTimeoutCert::kType:
      return QueueLane::kConsensus;
    default:
      return QueueLane::kOther;
  }
}

Offered PeerQueue::offer(EncodedMessage message, QueueCharge charge) const {
  using M = NetworkMessage;
  const std::uint8_t type = message.type();
  const bool tx_gossip = type == M::GossipTx::kType || type == M::GossipCrList::kType;
  const Sender<QueuedMessage>& lane = queue_lane(type) == QueueLane::kConsensus ? consensus : other;
  const bool anonymous = charge.pool != nullptr;
  const std::size_t n = message.bytes().size();
  // A full byte count reads as kDropped for transaction gossip and as kFull for anything else, so
  // only a message that had to go can lead the caller to mark the queue full.
  if (!bytes->try_take(n, anonymous)) return tx_gossip ? Offered::kDropped : Offered::kFull;
  // The hold exists from the moment the bytes are taken, so any later return gives them back when
  // it is destroyed.
  QueueBytesHold own(bytes, n);
  std::shared_ptr<const void> pooled;
  if (anonymous) {
    pooled = charge.pool->share();
    if (!pooled) return tx_gossip ? Offered::kDropped : Offered::kPoolFull;
  }
  QueuedMessage item{std::move(message), std::move(own), std::move(pooled), std::move(charge.relay_hold)};
  // Example: with 75 items waiting in the other lane, a GossipTx is refused while a BlocksResponse
  // still fits up to 100.
  auto sent = lane.try_send_below(std::move(item), tx_gossip ? kPeerQueueTxGossipLimit : kPeerQueueCapacity);
  if (sent) return Offered::kQueued;
  if (sent.error().kind == TrySendError<QueuedMessage>::Kind::kClosed) return Offered::kClosed;
  return tx_gossip ? Offered::kDropped : Offered::kFull;
}

bool PeerQueue::push_own(EncodedMessage message, std::function<void()> on_written) const {
  // A zero-byte hold gives nothing back when the writer releases the item.
  QueuedMessage item{std::move(message), QueueBytesHold(bytes, 0), {}, {}, std::move(on_written)};
  return consensus.try_send(std::move(item)).has_value();
}

std::tuple<PeerQueue, WeakPeerQueue, PeerQueueReceiver> make_peer_queue(std::size_t byte_cap,
                                                                        std::size_t anonymous_cap) {
  auto [consensus_tx, consensus_rx] = make_channel<QueuedMessage>(kPeerQueueCapacity);
  auto [other_tx, other_rx] = make_channel<QueuedMessage>(kPeerQueueCapacity);
  // The bell has a single slot, so repeated rings collapse while one is pending.
  auto [bell_tx, bell_rx] = make_channel<char>(1);
  auto bytes = std::make_shared<QueueBytes>(byte_cap, anonymous_cap);
  auto room = std::make_shared<QueueRoom>(std::move(bell_tx));
  WeakPeerQueue weak{consensus_tx.downgrade(), other_tx.downgrade(), bytes, room};
  PeerQueueReceiver receiver{LaneReceiver<QueuedMessage>(std::move(consensus_rx), std::move(other_rx)),
                             std::move(bell_rx), room};
  return {PeerQueue{std::move(consensus_tx), std::move(other_tx), std::move(bytes), std::move(room)},
          std::move(weak), std::move(receiver)};
}

}  // namespace veko
