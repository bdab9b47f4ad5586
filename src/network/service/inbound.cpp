// Inbound message handling, broadcast and relay, and the commands that act on sessions.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/deadline.hpp"
#include "consensus-types/signature_check.hpp"
#include "network/service/detail.hpp"
#include "network/service/peer_auth.hpp"
#include "network/service/server.hpp"

namespace veko {

using service_detail::send_event;
using service_detail::with_book;

namespace {

using M = NetworkMessage;

// Transaction gossip (a transaction, or a list of them) is best effort at every hop: one that misses
// a peer or the event loop is still in its sender's mempool and reaches a block from there. So it
// never waits for room, and never makes anyone else wait: a peer's queue takes it only below
// kPeerQueueTxGossipLimit, the event channel only while at most half full.
bool is_transaction_gossip(std::uint8_t type) {
  return type == M::GossipTx::kType || type == M::GossipCrList::kType;
}

// An event of transaction gossip joins the channel only while fewer than this many wait in it:
// consensus events never queue behind more transactions than that, and a full channel never stops a
// session's reading for a transaction.
std::size_t tx_event_limit(const Sender<NetworkEvent>& events) { return std::max<std::size_t>(events.capacity() / 2, 1); }

// Takes `peer`'s entry out of the map, as DisconnectPeer does (the peer book is the caller's), when
// there is one and, given `only`, it still holds that queue: a newer session that took the address
// over is left alone. PeerDisconnected goes out at once when the event channel has room; when it has
// none, the session of the removed queue reports it as it ends (its queue closes once no send holds
// a copy). Either way nothing here waits on the event channel, whose reader may itself be waiting
// on this service.
void take_out_peer(NetworkShared& shared, const PeerAddr& peer, const PeerQueue* only) {
  std::optional<PeerQueue> entry;                        // released after the lock
  std::optional<WeakSender<QueuedMessage>> superseded;  // likewise
  std::lock_guard lock(shared.peers.mu);
  auto& cell = shared.peers;
  auto it = cell.map.find(peer);
  if (it == cell.map.end() || (only != nullptr && !it->second.same_queue(*only))) return;
  entry.emplace(std::move(it->second));
  cell.map.erase(it);
  if (auto t = cell.taken_out.find(peer); t != cell.taken_out.end()) {
    superseded.emplace(std::move(t->second));
    cell.taken_out.erase(t);
  }
  // Under the map's lock (a channel's leaf lock inside it), so the session cannot end between the
  // attempt and the note that leaves the report to it.
  NetworkEvent gone = NetworkEvent::PeerDisconnected{peer};
  auto sent = shared.event_tx.try_send(std::move(gone));
  if (!sent && sent.error().kind == TrySendError<NetworkEvent>::Kind::kFull) {
    cell.taken_out.emplace(peer, entry->tx.downgrade());
  }
}

// One message into one peer's queue. Transaction gossip is offered and dropped for that peer when
// there is no room for it now. Other messages: one that would take the bytes the peer pins past its
// cap is dropped for that peer at once; otherwise room in the queue is waited for at most
// kQueueRoomTimeoutSecs, then the peer is dropped; a closed queue (its session ended) drops the
// message.
Task<void> deliver(NetworkShared& shared, const PeerAddr& peer, const PeerQueue& q, EncodedMessage message,
                   std::shared_ptr<const void> relay_hold = {}) {
  if (is_transaction_gossip(message.type())) {
    (void)q.offer(std::move(message), kPeerQueueTxGossipLimit, std::move(relay_hold));
    co_return;
  }
  auto item = q.admit(std::move(message), std::move(relay_hold));
  if (!item) co_return;
  auto sent =
      co_await with_deadline(q.tx.send(std::move(*item)), shared.settings.time_scale.seconds(kQueueRoomTimeoutSecs));
  if (!sent) {
    with_book(shared, [&](PeerBook& b) { b.mark_disconnected(peer); });
    take_out_peer(shared, peer, &q);
  }
}

using Snapshot = std::vector<std::pair<PeerAddr, std::optional<PeerQueue>>>;

Snapshot snapshot_peers(NetworkShared& shared, const PeerAddr* except) {
  Snapshot out;
  std::lock_guard lock(shared.peers.mu);
  out.reserve(shared.peers.map.size());
  for (const auto& [addr, q] : shared.peers.map) {
    if (except != nullptr && addr == *except) continue;
    out.emplace_back(addr, q);
  }
  return out;
}

// What a message's encoding would hold in each peer's count: nothing for one too long for a frame,
// whose bytes are never made.
std::size_t held_size(const NetworkMessage& message) {
  const std::size_t n = encoded_size(message);
  return n <= kMaxFramePayload ? n : 0;
}

// Whether some peer other than `except` has room in its byte count for `n` more bytes.
bool any_room(NetworkShared& shared, const PeerAddr& except, std::size_t n) {
  std::lock_guard lock(shared.peers.mu);
  return std::ranges::any_of(shared.peers.map,
                             [&](const auto& entry) { return entry.first != except && entry.second.has_room(n); });
}

// Every peer of the snapshot shares the one encoding, made for the first peer that has room for it.
Task<void> fan_out(NetworkShared& shared, const NetworkMessage& message, const PeerAddr* except) {
  Snapshot peers = snapshot_peers(shared, except);
  const std::size_t held = held_size(message);
  std::optional<EncodedMessage> encoded;
  for (auto& entry : peers) {
    if (!encoded && !entry.second->has_room(held)) {
      entry.second.reset();
      continue;  // nothing is encoded for a peer that could not take it
    }
    if (!encoded) encoded.emplace(message);
    co_await deliver(shared, entry.first, *entry.second, *encoded);
    entry.second.reset();  // a closing queue is not held open by this send
  }
}

Task<void> fan_out_encoded(NetworkShared& shared, const EncodedMessage& encoded, const PeerAddr* except,
                           const std::shared_ptr<const void>& relay_hold) {
  Snapshot peers = snapshot_peers(shared, except);
  for (auto& entry : peers) {
    co_await deliver(shared, entry.first, *entry.second, encoded, relay_hold);
    entry.second.reset();
  }
}

std::optional<PeerQueue> queue_of(NetworkShared& shared, const PeerAddr& peer) {
  std::lock_guard lock(shared.peers.mu);
  auto it = shared.peers.map.find(peer);
  if (it == shared.peers.map.end()) return std::nullopt;
  return it->second;
}

bool is_new(NetworkShared& shared, const NetworkMessage& message) {
  std::lock_guard lock(shared.seen.mu);
  return is_new_gossip(shared.seen.cache, message);
}

bool coinbase_shaped(const Transaction& tx) {
  return !tx.inputs().empty() && TxInput::is_coinbase_input(tx.inputs().front(), tx.inputs().size());
}

// Gossip that passed its checks: de-duplicate, peer-book update, event, relay. The relay's encoding is
// made first, so the decoded message can then move into the event whole: neither the event nor any
// peer's queue holds a copy of it. No encoding is made when no other peer has room for one, nor for
// a commit-reveal list that finds no room in the node-wide relay budget.
template <typename MakeEvent, typename BookUpdate>
Task<void> accept_gossip(std::shared_ptr<NetworkShared> shared, const PeerAddr& sender, NetworkMessage message,
                         MakeEvent make_event, BookUpdate update) {
  if (!is_new(*shared, message)) co_return;
  update();
  const std::size_t held = held_size(message);
  std::shared_ptr<const void> relay_hold;
  bool relay = any_room(*shared, sender, held);
  if (relay && message.is<M::GossipCrList>()) {
    auto taken = shared->relay_budget->try_acquire(held);
    relay = taken.has_value();
    if (relay) relay_hold = std::make_shared<const BudgetHold>(std::move(*taken));
  }
  std::optional<EncodedMessage> relayed;
  if (relay) relayed.emplace(message);
  if (is_transaction_gossip(message_type(message))) {
    // Never waits: dropped for this node when the event loop is behind, relayed all the same.
    (void)shared->event_tx.try_send_below(make_event(std::move(message)), tx_event_limit(shared->event_tx));
  } else {
    co_await send_event(*shared, make_event(std::move(message)));
  }
  if (relayed) co_await relay_encoded(shared, sender, std::move(*relayed), std::move(relay_hold));
}

auto no_update = [] {};

}  // namespace

Task<void> broadcast_to_peers(std::shared_ptr<NetworkShared> shared, const NetworkMessage& message) {
  co_await fan_out(*shared, message, nullptr);
}

Task<void> relay_to_peers(std::shared_ptr<NetworkShared> shared, PeerAddr source, NetworkMessage message) {
  co_await fan_out(*shared, message, &source);
}

Task<void> relay_encoded(std::shared_ptr<NetworkShared> shared, PeerAddr source, EncodedMessage message,
                         std::shared_ptr<const void> relay_hold) {
  co_await fan_out_encoded(*shared, message, &source, relay_hold);
  relay_hold.reset();  // the queue items hold it now
}

Task<void> handle_inbound_message(NetworkMessage message, PeerAddr sender, std::shared_ptr<NetworkShared> shared,
                                  WeakPeerQueue own_queue, BudgetHold receive_hold) {
  with_book(*shared, [&](PeerBook& b) { b.set_last_seen(sender, unix_now()); });
  NetworkShared& state = *shared;
  auto touch = [&](std::uint64_t height) {
    return [&state, &sender, height] { with_book(state, [&](PeerBook& b) { b.touch_height(sender, height); }); };
  };

  if (const auto* m = message.get_if<M::GossipTx>()) {
    const Transaction& tx = m->tx;
    if (tx.inputs().empty() || tx.outputs().empty() || coinbase_shaped(tx)) co_return;
    if (tx.encoded_len() > kMaxGossipTxBytes) co_return;
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) { return NetworkEvent::Transaction{sender, std::move(g.get_if<M::GossipTx>()->tx)}; },
        no_update);
  } else if (const auto* m = message.get_if<M::GossipBlock>()) {
    const auto& block = m->block;
    if (!block || block->transactions().empty() || !coinbase_shaped(block->transactions().front())) co_return;
    const std::uint64_t height = block->header().height;
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) { return NetworkEvent::Block{sender, std::move(g.get_if<M::GossipBlock>()->block)}; },
        touch(height));
  } else if (const auto* m = message.get_if<M::GossipVote>()) {
    const Vote& v = m->vote;
    if (v.signature.size() < kMinVoteSignatureBytes || v.validator_id.is_zero() || v.block_hash.is_zero() ||
        v.height == 0) {
      co_return;
    }
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) { return NetworkEvent::Vote{sender, std::move(g.get_if<M::GossipVote>()->vote)}; },
        no_update);
  } else if (const auto* m = message.get_if<M::GossipQc>()) {
    if (m->qc.signatures.empty() && !m->qc.is_genesis()) co_return;
    const std::uint64_t height = m->qc.height;
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) { return NetworkEvent::Qc{sender, std::move(g.get_if<M::GossipQc>()->qc)}; },
        touch(height));
  } else if (message.is<M::GossipCrList>()) {
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) {
          std::shared_ptr<const void> hold;
          if (!receive_hold.empty()) hold = std::make_shared<const BudgetHold>(std::move(receive_hold));
          return NetworkEvent::CrList{sender, std::move(g.get_if<M::GossipCrList>()->transactions), std::move(hold)};
        },
        no_update);
  } else if (message.is<M::GossipCompactBlock>()) {
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) {
          auto* c = g.get_if<M::GossipCompactBlock>();
          return NetworkEvent::CompactBlock{sender, std::move(c->header), std::move(c->coinbase),
                                            std::move(c->short_tx_ids)};
        },
        no_update);
  } else if (message.is<M::GossipTimeoutVote>()) {
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) {
          return NetworkEvent::TimeoutVote{sender, std::move(g.get_if<M::GossipTimeoutVote>()->vote)};
        },
        no_update);
  } else if (message.is<M::GossipTimeoutCert>()) {
    co_await accept_gossip(
        shared, sender, std::move(message),
        [&](NetworkMessage&& g) {
          return NetworkEvent::TimeoutCert{sender, std::move(g.get_if<M::GossipTimeoutCert>()->cert)};
        },
        no_update);
  } else if (auto* m = message.get_if<M::GetBlocks>()) {
    NetworkEvent event = NetworkEvent::GetBlocks{sender, m->from_height, m->count};
    co_await send_event(*shared, std::move(event));
  } else if (auto* m = message.get_if<M::BlocksResponse>()) {
    NetworkEvent event = NetworkEvent::BlocksResponse{sender, std::move(m->blocks)};
    co_await send_event(*shared, std::move(event));
  } else if (auto* m = message.get_if<M::GetBlockTxs>()) {
    NetworkEvent event = NetworkEvent::GetBlockTxs{sender, m->block_hash, std::move(m->indexes)};
    co_await send_event(*shared, std::move(event));
  } else if (auto* m = message.get_if<M::BlockTxsResponse>()) {
    NetworkEvent event = NetworkEvent::BlockTxsResponse{sender, m->block_hash, std::move(m->txs)};
    co_await send_event(*shared, std::move(event));
  } else if (message.is<M::GetStateSnapshot>()) {
    NetworkEvent event = NetworkEvent::GetStateSnapshot{sender};
    co_await send_event(*shared, std::move(event));
  } else if (auto* m = message.get_if<M::StateSnapshotResponse>()) {
    NetworkEvent event = NetworkEvent::StateSnapshotResponse{sender, m->height, m->state_root,
                                                                     std::move(m->snapshot)};
    co_await send_event(*shared, std::move(event));
  } else if (auto* m = message.get_if<M::HandshakeChallenge>()) {
    NetworkEvent event = NetworkEvent::HandshakeChallenge{sender, std::move(m->nonce)};
    co_await send_event(*shared, std::move(event));
  } else if (const auto* m = message.get_if<M::Ping>()) {
    // Never waits: a peer whose queue is full gets no Pong rather than holding up its own reading.
    if (auto q = own_queue.upgrade()) {
      const NetworkMessage pong = M::Pong{m->sequence};
      if (auto item = q->admit(EncodedMessage(pong))) (void)q->tx.try_send(std::move(*item));
    }
  } else if (message.is<M::GetPeers>()) {
    auto endpoints = with_book(*shared, [](PeerBook& b) { return b.list_endpoints(kPeersAnswerLimit); });
    if (auto q = queue_of(*shared, sender)) {
      const NetworkMessage answer = M::PeersList{std::move(endpoints)};
      EncodedMessage encoded(answer);
      co_await deliver(*shared, sender, *q, std::move(encoded));
    }
  } else if (auto* m = message.get_if<M::PeersList>()) {
    // Only the answer to a GetPeers this node sent feeds the known endpoints, once per request, so a
    // peer cannot push its own list over the endpoints this node advertises.
    with_book(*shared, [&](PeerBook& b) {
      if (!b.take_peers_request(sender)) return;
      for (const auto& e : m->endpoints) b.add_known_endpoint(e);
    });
    NetworkEvent event = NetworkEvent::PeersList{sender, std::move(m->endpoints)};
    co_await send_event(*shared, std::move(event));
  } else if (const auto* m = message.get_if<M::HandshakeChallengeResponse>()) {
    if (m->validator_id.size() != Hash512::kSize) co_return;
    if (!std::ranges::equal(hash512(m->public_key).bytes, m->validator_id)) co_return;
    auto nonce = with_book(*shared, [&](PeerBook& b) { return b.take_challenge(sender); });
    if (!nonce) co_return;
    // The book's lock is not held while hashing and verifying.
    const Hash512 digest = peer_auth_digest(*nonce, m->validator_id);
    if (verify_signature(m->public_key, m->signature, digest.span())) {
      with_book(*shared, [&](PeerBook& b) { b.mark_authenticated(sender); });
    }
  }
  // Handshake, HandshakeAck and Pong: nothing beyond the last-seen stamp.
}

Task<void> send_to_peer(std::shared_ptr<NetworkShared> shared, PeerAddr peer, NetworkMessage message) {
  if (const auto* c = message.get_if<M::HandshakeChallenge>()) {
    with_book(*shared, [&](PeerBook& b) { b.set_challenge(peer, c->nonce); });
  }
  auto q = queue_of(*shared, peer);
  if (!q) co_return;
  if (message.is<M::GetPeers>()) with_book(*shared, [&](PeerBook& b) { b.note_peers_request(peer); });
  EncodedMessage encoded(message);
  co_await deliver(*shared, peer, *q, std::move(encoded));
}

void disconnect_peer(NetworkShared& shared, const PeerAddr& peer) {
  with_book(shared, [&](PeerBook& b) { b.mark_disconnected(peer); });
  take_out_peer(shared, peer, nullptr);
}

namespace {

Task<void> gossip_broadcast(std::shared_ptr<NetworkShared> shared, NetworkMessage message) {
  {
    // Recorded so that the copy a peer relays back is dropped; sent whatever the cache held.
    std::lock_guard lock(shared->seen.mu);
    mark_gossip_seen(shared->seen.cache, message);
  }
  co_await broadcast_to_peers(shared, message);
}

}  // namespace

Task<std::optional<NetworkCommand>> handle_peer_command(std::shared_ptr<NetworkShared> shared,
                                                        NetworkCommand command) {
  using C = NetworkCommand;
  auto& v = command.value;
  if (auto* c = std::get_if<C::BroadcastTx>(&v)) {
    NetworkMessage gossip = M::GossipTx{std::move(c->tx)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::BroadcastBlock>(&v)) {
    NetworkMessage gossip = M::GossipBlock{std::move(c->block)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::BroadcastCompactBlock>(&v)) {
    NetworkMessage gossip = M::GossipCompactBlock{std::move(c->header), std::move(c->coinbase),
                                                            std::move(c->short_tx_ids)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::AddKnownEndpoint>(&v)) {
    with_book(*shared, [&](PeerBook& b) { b.add_known_endpoint(c->endpoint); });
  } else if (auto* c = std::get_if<C::BroadcastVote>(&v)) {
    NetworkMessage gossip = M::GossipVote{std::move(c->vote)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::BroadcastQc>(&v)) {
    NetworkMessage gossip = M::GossipQc{std::move(c->qc)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::BroadcastCrList>(&v)) {
    NetworkMessage gossip = M::GossipCrList{std::move(c->transactions)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::BroadcastTimeoutVote>(&v)) {
    NetworkMessage gossip = M::GossipTimeoutVote{std::move(c->vote)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::BroadcastTimeoutCert>(&v)) {
    NetworkMessage gossip = M::GossipTimeoutCert{std::move(c->cert)};
    co_await gossip_broadcast(shared, std::move(gossip));
  } else if (auto* c = std::get_if<C::SendTo>(&v)) {
    co_await send_to_peer(shared, c->peer, std::move(c->message));
  } else if (auto* c = std::get_if<C::DisconnectPeer>(&v)) {
    disconnect_peer(*shared, c->peer);
  } else if (auto* c = std::get_if<C::BanPeer>(&v)) {
    with_book(*shared, [&](PeerBook& b) { b.ban(c->peer, c->reason); });
    // The book is already banned; disconnecting leaves it so and removes the session.
    disconnect_peer(*shared, c->peer);
  } else if (auto* c = std::get_if<C::SetLocalHeight>(&v)) {
    shared->local_height.store(c->height, std::memory_order_relaxed);
  } else if (auto* c = std::get_if<C::SetCommittee>(&v)) {
    std::lock_guard lock(shared->committee.mu);
    shared->committee.ids = std::set<Hash512>(c->validator_ids.begin(), c->validator_ids.end());
  } else {
    co_return std::move(command);  // Connect, ConnectAddr: the dialer's
  }
  co_return std::nullopt;
}

}  // namespace veko
