// Inbound message handling, broadcast and relay, and the commands that act on sessions.

#include <algorithm>
#include <chrono>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "consensus-types/signature_check.hpp"
#include "network/message/gossip_id.hpp"
#include "network/service/detail.hpp"
#include "network/service/peer_auth.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"
#include "network/transport/key_exchange.hpp"

namespace veko {

using service_detail::send_event;
using service_detail::with_book;

namespace {

using M = NetworkMessage;
using Clock = std::chrono::steady_clock;

// Transaction gossip (a transaction, or a list of them) is best effort at every hop: one that misses
// a peer or the event loop is still in its sender's mempool and reaches a block from there. So it
// never makes anyone wait: a peer's queue takes it only below kPeerQueueTxGossipLimit, the event
// channel's other lane only while at most half full.
bool is_transaction_gossip(std::uint8_t type) {
  return type == M::GossipTx::kType || type == M::GossipCrList::kType;
}

// An event of transaction gossip joins its lane only while fewer than this many wait in it:
// requests and answers never queue behind more transactions than that, and a full lane never stops
// a session's reading for a transaction.
std::size_t tx_event_limit(const NetworkEventSender& events) { return std::max<std::size_t>(events.capacity() / 2, 1); }

// One message offered to one peer's queue; never waits. An anonymous peer's item is charged to the
// node-wide pool through `pool` (the message's charge, shared by every anonymous peer it goes to); a
// committee session's is not. A message that had to go (anything but transaction gossip) and found
// no room of the peer's own marks the peer's queue full: its writer disconnects the peer if that
// lasts (peer_queue.hpp). Dropped for that peer either way; transaction gossip that found no room
// is counted (NetworkShared::tx_copies_dropped). True when the pool refused a message that had to
// go: the caller presses the pool's holders (press_pool) once.
bool deliver(NetworkShared& shared, const SessionRecord& record, const PeerQueue& q, EncodedMessage message,
             PoolCharge& pool, std::shared_ptr<const void> relay_hold = {}) {
  QueueCharge charge{.pool = record.is_committee() ? nullptr : &pool, .relay_hold = std::move(relay_hold)};
  const Offered offered = q.offer(std::move(message), std::move(charge));
  if (offered == Offered::kFull) q.room->note_full(Clock::now());
  if (offered == Offered::kDropped) shared.tx_copies_dropped.fetch_add(1, std::memory_order_relaxed);
  return offered == Offered::kPoolFull;
}

// A message made for one peer alone (an answer, a Pong, a request), charged as such.
void deliver_one(NetworkShared& shared, const SessionRecord& record, const PeerQueue& q, EncodedMessage message) {
  PoolCharge pool = PoolCharge::one_peer(shared.queue_pool, message.bytes().size());
  if (deliver(shared, record, q, std::move(message), pool)) press_pool(shared);
}

// What a message's encoding would hold in each peer's count: nothing for one too long for a frame,
// whose bytes are never made.
std::size_t held_size(const NetworkMessage& message) {
  const std::size_t n = encoded_size(message);
  return n <= kMaxFramePayload ? n : 0;
}

// Whether the peer could take `n` more bytes now: its own count, and for an anonymous peer the
// node-wide pool.
bool has_room(NetworkShared& shared, const SessionRecord& record, const PeerQueue& q, std::size_t n) {
  const bool anonymous = !record.is_committee();
  return q.has_room(n, anonymous) && (!anonymous || shared.queue_pool->has_room(n));
}

// Whether some peer other than `except` has room for `n` more bytes.
bool any_room(NetworkShared& shared, const PeerAddr& except, std::size_t n) {
  std::lock_guard lock(shared.peers.mu);
  return std::ranges::any_of(shared.peers.map, [&](const auto& entry) {
    return entry.first != except && entry.second->queue && has_room(shared, *entry.second, *entry.second->queue, n);
  });
}

// Every peer of the snapshot shares the one encoding, made for the first peer that has room for it;
// the anonymous ones share one charge of it to the pool.
void fan_out(NetworkShared& shared, const NetworkMessage& message, const PeerAddr* except) {
  PeerSnapshot peers = snapshot_peers(shared, except);
  const std::size_t held = held_size(message);
  std::optional<EncodedMessage> encoded;
  PoolCharge pool = PoolCharge::fan_out(shared.queue_pool, held);
  bool short_of_room = false;
  for (auto& [record, queue] : peers) {
    if (!encoded && !has_room(shared, *record, queue, held)) continue;  // nothing is encoded for a peer that could not take it
    if (!encoded) encoded.emplace(message);
    short_of_room = deliver(shared, *record, queue, *encoded, pool) || short_of_room;
  }
  if (short_of_room) press_pool(shared);
}

void fan_out_encoded(NetworkShared& shared, const EncodedMessage& encoded, const PeerAddr* except,
                     const std::shared_ptr<const void>& relay_hold) {
  PeerSnapshot peers = snapshot_peers(shared, except);
  PoolCharge pool = PoolCharge::fan_out(shared.queue_pool, encoded.bytes().size());
  bool short_of_room = false;
  for (auto& [record, queue] : peers) {
    short_of_room = deliver(shared, *record, queue, encoded, pool, relay_hold) || short_of_room;
  }
  if (short_of_room) press_pool(shared);
}

// The identifier is computed before the seen-cache's lock is taken: for a block or a commit-reveal
// list it hashes up to 16 MiB, and every session's gossip and the service loop take that lock.
// Commit-reveal lists are recorded as they arrive (nothing in the node acts on one). Everything
// else is recorded only once the node has a verdict on it (GossipChecked): consensus gossip once
// checked and passed, a transaction once the pool took it or refused it for good. A copy that
// arrived first and was held (a proposal waiting for its leader's vote, which may be pushed out of
// the held table), dropped for room (a full event lane or admission queue, a full pool) or refused
// for what may change (inputs this node has not committed yet) must not turn the copies that follow
// from other peers, or the sender's next try, into repeats.
bool is_new(NetworkShared& shared, const NetworkMessage& message, bool record) {
  const auto id = gossip_id(message);
  if (!id) return true;
  std::lock_guard lock(shared.seen.mu);
  return record ? shared.seen.cache.insert(*id) : !shared.seen.cache.contains(*id);
}

void mark_seen(NetworkShared& shared, const NetworkMessage& message) {
  const auto id = gossip_id(message);
  if (!id) return;
  std::lock_guard lock(shared.seen.mu);
  (void)shared.seen.cache.insert(*id);
}

bool coinbase_shaped(const Transaction& tx) {
  return !tx.inputs().empty() && TxInput::is_coinbase_input(tx.inputs().front(), tx.inputs().size());
}

// The peer went past its request buckets for too long, or its host past its junk budget: its
// session reads nothing more and ends once the answers it was granted have had kCutOffDrainSecs to
// go out (server.cpp).
void cut_off(SessionRecord& record) { record.cut_off.store(true, std::memory_order_relaxed); }

// Counts `parts` of a junk unit against the peer: a session that proved a member's key on its
// member's level, an anonymous session on its host's (whose level their next sessions find again),
// and a committee session that stands on a configured address alone, or an anonymous one whose host
// found no entry of its own in the table, on the session's own. True once past the budget; `parts`
// 0 only asks.
bool charge_junk(NetworkShared& shared, SessionRecord& record, std::uint64_t parts) {
  if (record.is_committee()) {
    if (auto member = proved_member_id(shared, record)) {
      if (auto past = shared.member_junk.add(*member, parts, shared.now())) return *past;
    }
  } else if (!record.host_budget.overflow()) {
    return record.host_budget.add_junk(parts, shared.now());
  }
  std::lock_guard lock(record.mu);
  return record.junk.add(parts, shared.now());
}

// The peer went past its junk budget: its gossip still waiting in the event lanes is dropped there.
void cut_for_junk(SessionRecord& record) { record.cut_for_junk->store(true, std::memory_order_relaxed); }

}  // namespace

bool gossip_tx_shaped(const Transaction& tx) {
  return !tx.inputs().empty() && !tx.outputs().empty() && !coinbase_shaped(tx) && tx.encoded_len() <= kMaxGossipTxBytes;
}

namespace {

// Gossip that passed its shape checks: de-duplicate, event, and for a commit-reveal list relay. The
// relay's encoding is made first, so the decoded message can then move into the event whole: neither
// the event nor any peer's queue holds a copy of it. No encoding is made when no other peer has room
// for one, nor when the list finds no room in the node-wide relay budget. The event keeps `hold`,
// the share of a receive budget the message was read under, until it has been handled.
//
// Only commit-reveal lists go on at once. Everything else goes on only once the node has checked it
// (GossipChecked): consensus gossip (proposals, votes, certificates, timeouts) once it passed its
// checks, a transaction once the mempool took it. So junk stops at the first node it reaches, and a
// stream of it costs the other nodes nothing. Whether an item was useful work of the sender's is
// that report's to say too.
template <typename MakeEvent>
Task<void> accept_gossip(std::shared_ptr<NetworkShared> shared, SessionRecord& sender, NetworkMessage message,
                         MakeEvent make_event, std::shared_ptr<const void> hold) {
  // A host or a member past its junk budget (charged by an earlier session, whose end did not clear
  // it) has its gossip refused unread: the session reads nothing more and ends, as one past its
  // request buckets.
  if (charge_junk(*shared, sender, 0)) {
    cut_for_junk(sender);
    cut_off(sender);
    co_return;
  }
  const bool transaction = message.is<M::GossipTx>();
  if (!is_new(*shared, message, message.is<M::GossipCrList>())) co_return;
  const std::size_t held = held_size(message);
  std::shared_ptr<const void> relay_hold;
  bool relay = false;
  if (message.is<M::GossipCrList>() && any_room(*shared, sender.addr, held)) {
    // Nothing in a node acts on a list, and one too long to be read without a receive budget would
    // make every peer's link wait for one: such a list stops here. Others go on within the relay budget.
    auto taken = held != 0 && sealed_payload_size(held) <= kBudgetFreePayload
                     ? shared->relay_budget->try_acquire(held)
                     : std::nullopt;
    relay = taken.has_value();
    if (relay) relay_hold = std::make_shared<const BudgetHold>(std::move(*taken));
  }
  std::optional<EncodedMessage> relayed;
  if (relay) relayed.emplace(message);
  if (transaction) {
    // Never waits: dropped for this node when the event loop is behind, or when the session has its
    // share of the lane waiting already. A dropped transaction was not recorded as seen: its next
    // copy is welcome.
    bool queued = false;
    if (sender.tx_events_waiting->fetch_add(1, std::memory_order_relaxed) < kTxEventsPerSession) {
      auto place = std::shared_ptr<const void>(nullptr, [waiting = sender.tx_events_waiting, h = std::move(hold)](
                                                            const void*) { waiting->fetch_sub(1, std::memory_order_relaxed); });
      queued = shared->event_tx
                   .try_send_below(make_event(std::move(message)), tx_event_limit(shared->event_tx), std::move(place),
                                   sender.cut_for_junk)
                   .has_value();
    } else {
      sender.tx_events_waiting->fetch_sub(1, std::memory_order_relaxed);
    }
    if (!queued) shared->tx_events_dropped.fetch_add(1, std::memory_order_relaxed);
  } else if (is_transaction_gossip(message_type(message))) {
    // A list: never waits, dropped for this node when the event loop is behind (relayed all the same).
    (void)shared->event_tx.try_send_below(make_event(std::move(message)), tx_event_limit(shared->event_tx),
                                          std::move(hold), sender.cut_for_junk);
  } else {
    co_await send_event(*shared, make_event(std::move(message)), std::move(hold), sender.cut_for_junk);
  }
  if (relayed) fan_out_encoded(*shared, *relayed, &sender.addr, relay_hold);
}

// The role of the peer on the session's connection.
CipherRole peer_role(const SessionRecord& r) { return r.outbound ? CipherRole::kResponder : CipherRole::kInitiator; }

// A challenge this node may sign: it starts with the prefix of this session's binding and of the
// other end's role. A nonce made for another connection (a peer relaying a third node's challenge
// to get it signed here) or by this node itself (a peer handing this node's own challenge back to
// it) does not, and the signature would prove nothing of the connection the answer returns on.
bool challenge_bound(const SessionRecord& r, ByteSpan nonce) {
  if (!r.binding || nonce.size() < Hash512::kSize || nonce.size() > kMaxChallengeNonceBytes) return false;
  const Hash512 prefix = challenge_prefix(*r.binding, peer_role(r));
  return std::ranges::equal(nonce.first(Hash512::kSize), prefix.bytes);
}

// The node's verdict on a gossip item of a peer's: useful work, or junk that counts towards the
// session's end; a checked item goes on to every other peer.
void gossip_checked(NetworkShared& shared, NetworkCommand::GossipChecked c) {
  if (auto found = find_peer(shared, c.source)) {
    SessionRecord& record = *found->first;
    if (c.passed) {
      record.note_useful(record.gossip_delivered, shared.now());
    } else {
      // A committee member relays what its own pool took: that this node refuses it for what it is
      // (an output it has not committed yet, while it catches up) says nothing against the member.
      const std::uint64_t parts = c.parts != 0 ? c.parts : c.ignored ? 1 : kIgnoredPerJunk;
      const bool charged = c.parts == 0 || !record.is_committee();
      if (charged && charge_junk(shared, record, parts)) {
        cut_for_junk(record);
        disconnect_peer(shared, c.source, &record);
      }
    }
  }
  if (!c.relay) return;
  mark_seen(shared, *c.relay);  // so that the copies other peers send back are repeats
  fan_out(shared, *c.relay, &c.source);
}

// Whether a request of the peer's becomes work for the node (a dropped one may cut the peer off). An
// anonymous session's requests draw on its host's buckets, which the host's other sessions share and
// which outlive them; a committee session's on its own.
bool admit_request(NetworkShared& shared, SessionRecord& record, PeerRequest request) {
  RequestVerdict verdict;
  if (record.is_committee()) {
    std::lock_guard lock(record.mu);
    verdict = record.own_buckets.on_request(request, true, shared.now());
  } else {
    verdict = record.host_budget.on_request(request, shared.now());
  }
  if (verdict == RequestVerdict::kDisconnect) cut_off(record);
  return verdict == RequestVerdict::kAccept;
}

// Whether an answer of the peer's is taken: one this node asked that session for, or one that paid
// a request token as a request would. An asked-for answer counts as useful work, except a PeersList:
// every peer is asked for one at connect time, and any peer can answer it.
bool admit_answer(NetworkShared& shared, SessionRecord& record, PeerAnswer answer) {
  const bool committee = record.is_committee();
  bool asked = false;
  RequestVerdict verdict = RequestVerdict::kAccept;
  {
    std::lock_guard lock(record.mu);
    asked = record.asked.take(answer);
    if (!asked && committee) verdict = record.own_buckets.on_unasked_answer(answer, true, shared.now());
  }
  if (asked) {
    if (answer != PeerAnswer::kPeersList) record.note_useful(record.answers, shared.now());
    return true;
  }
  if (!committee) verdict = record.host_budget.on_unasked_answer(answer, shared.now());
  if (verdict == RequestVerdict::kDisconnect) cut_off(record);
  return verdict == RequestVerdict::kAccept;
}

}  // namespace

Task<void> broadcast_to_peers(std::shared_ptr<NetworkShared> shared, const NetworkMessage& message) {
  fan_out(*shared, message, nullptr);
  co_return;
}

Task<void> relay_to_peers(std::shared_ptr<NetworkShared> shared, PeerAddr source, NetworkMessage message) {
  fan_out(*shared, message, &source);
  co_return;
}

Task<void> relay_encoded(std::shared_ptr<NetworkShared> shared, PeerAddr source, EncodedMessage message,
                         std::shared_ptr<const void> relay_hold) {
  fan_out_encoded(*shared, message, &source, relay_hold);
  relay_hold.reset();  // the queue items hold it now
  co_return;
}

Task<void> handle_inbound_message(NetworkMessage message, std::shared_ptr<SessionRecord> record,
                                  std::shared_ptr<NetworkShared> shared, std::shared_ptr<const void> receive_hold) {
  const PeerAddr sender = record->addr;
  with_book(*shared, [&](PeerBook& b) { b.set_last_seen(sender, unix_now()); });
  SessionRecord& peer = *record;

  if (const auto* m = message.get_if<M::GossipTx>()) {
    const Transaction& tx = m->tx;
    if (!gossip_tx_shaped(tx)) co_return;
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::Transaction{sender, std::move(g.get_if<M::GossipTx>()->tx)};
    }, std::move(receive_hold));
  } else if (const auto* m = message.get_if<M::GossipBlock>()) {
    const auto& block = m->block;
    if (!block || block->transactions().empty() || !coinbase_shaped(block->transactions().front())) co_return;
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::Block{sender, std::move(g.get_if<M::GossipBlock>()->block)};
    }, std::move(receive_hold));
  } else if (const auto* m = message.get_if<M::GossipVote>()) {
    const Vote& v = m->vote;
    if (v.signature.size() < kMinVoteSignatureBytes || v.validator_id.is_zero() || v.block_hash.is_zero() ||
        v.height == 0) {
      co_return;
    }
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::Vote{sender, std::move(g.get_if<M::GossipVote>()->vote)};
    }, std::move(receive_hold));
  } else if (const auto* m = message.get_if<M::GossipQc>()) {
    if (m->qc.signatures.empty() && !m->qc.is_genesis()) co_return;
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::Qc{sender, std::move(g.get_if<M::GossipQc>()->qc)};
    }, std::move(receive_hold));
  } else if (message.is<M::GossipCrList>()) {
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::CrList{sender, std::move(g.get_if<M::GossipCrList>()->transactions)};
    }, std::move(receive_hold));
  } else if (message.is<M::GossipCompactBlock>()) {
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      auto* c = g.get_if<M::GossipCompactBlock>();
      return NetworkEvent::CompactBlock{sender, std::move(c->header), std::move(c->coinbase),
                                        std::move(c->short_tx_ids)};
    }, std::move(receive_hold));
  } else if (message.is<M::GossipTimeoutVote>()) {
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::TimeoutVote{sender, std::move(g.get_if<M::GossipTimeoutVote>()->vote)};
    }, std::move(receive_hold));
  } else if (message.is<M::GossipTimeoutCert>()) {
    co_await accept_gossip(shared, peer, std::move(message), [&](NetworkMessage&& g) {
      return NetworkEvent::TimeoutCert{sender, std::move(g.get_if<M::GossipTimeoutCert>()->cert)};
    }, std::move(receive_hold));
  } else if (auto* m = message.get_if<M::GetBlocks>()) {
    if (!admit_request(*shared, peer, PeerRequest::kGetBlocks)) co_return;
    NetworkEvent event = NetworkEvent::GetBlocks{sender, m->from_height, m->count, peer.is_committee()};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (auto* m = message.get_if<M::BlocksResponse>()) {
    if (!admit_answer(*shared, peer, PeerAnswer::kBlocksResponse)) co_return;
    NetworkEvent event = NetworkEvent::BlocksResponse{sender, std::move(m->blocks)};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (auto* m = message.get_if<M::GetBlockTxs>()) {
    if (!admit_request(*shared, peer, PeerRequest::kGetBlockTxs)) co_return;
    NetworkEvent event = NetworkEvent::GetBlockTxs{sender, m->block_hash, std::move(m->indexes), peer.is_committee()};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (auto* m = message.get_if<M::BlockTxsResponse>()) {
    if (!admit_answer(*shared, peer, PeerAnswer::kBlockTxsResponse)) co_return;
    NetworkEvent event = NetworkEvent::BlockTxsResponse{sender, m->block_hash, std::move(m->txs)};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (message.is<M::GetStateSnapshot>()) {
    if (!admit_request(*shared, peer, PeerRequest::kGetStateSnapshot)) co_return;
    NetworkEvent event = NetworkEvent::GetStateSnapshot{sender, peer.is_committee()};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (auto* m = message.get_if<M::StateSnapshotResponse>()) {
    if (!admit_answer(*shared, peer, PeerAnswer::kStateSnapshotResponse)) co_return;
    NetworkEvent event = NetworkEvent::StateSnapshotResponse{sender, m->height, m->state_root, std::move(m->snapshot)};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (auto* m = message.get_if<M::HandshakeChallenge>()) {
    if (!admit_request(*shared, peer, PeerRequest::kHandshakeChallenge)) co_return;
    if (!challenge_bound(peer, m->nonce)) co_return;
    NetworkEvent event = NetworkEvent::HandshakeChallenge{sender, std::move(m->nonce), peer.is_committee()};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (const auto* m = message.get_if<M::Ping>()) {
    // Never waits: a peer whose queue is full gets no Pong rather than holding up its own reading.
    if (auto q = peer.own_queue.upgrade()) {
      const NetworkMessage pong = M::Pong{m->sequence};
      EncodedMessage encoded(pong);
      PoolCharge pool = PoolCharge::one_peer(shared->queue_pool, encoded.bytes().size());
      (void)q->offer(std::move(encoded), QueueCharge{.pool = peer.is_committee() ? nullptr : &pool});
    }
  } else if (message.is<M::GetPeers>()) {
    if (!admit_request(*shared, peer, PeerRequest::kGetPeers)) co_return;
    auto endpoints = with_book(*shared, [](PeerBook& b) { return b.list_endpoints(kPeersAnswerLimit); });
    if (auto q = peer.own_queue.upgrade()) {
      const NetworkMessage answer = M::PeersList{std::move(endpoints)};
      deliver_one(*shared, peer, *q, EncodedMessage(answer));
    }
  } else if (auto* m = message.get_if<M::PeersList>()) {
    // Only the answer to a GetPeers this node sent feeds the known endpoints and reaches the node,
    // once per request, so a peer cannot push its own list over the endpoints this node advertises.
    if (!admit_answer(*shared, peer, PeerAnswer::kPeersList)) co_return;
    with_book(*shared, [&](PeerBook& b) {
      for (const auto& e : m->endpoints) b.add_known_endpoint(e);
    });
    NetworkEvent event = NetworkEvent::PeersList{sender, std::move(m->endpoints)};
    co_await send_event(*shared, std::move(event), std::move(receive_hold));
  } else if (const auto* m = message.get_if<M::HandshakeChallengeResponse>()) {
    if (m->validator_id.size() != Hash512::kSize) co_return;
    if (!std::ranges::equal(hash512(m->public_key).bytes, m->validator_id)) co_return;
    std::optional<Bytes> nonce;
    {
      std::lock_guard lock(peer.mu);
      nonce = std::exchange(peer.challenge, std::nullopt);
    }
    if (!nonce) co_return;
    Hash512 id;
    std::copy(m->validator_id.begin(), m->validator_id.end(), id.bytes.begin());
    // This node's own key: nothing but this node's signature, handed back, could carry it.
    if (shared->settings.own_validator_id == id) co_return;
    // No lock is held while hashing and verifying.
    const Hash512 digest = peer_auth_digest(*nonce, m->validator_id);
    if (!verify_signature(m->public_key, m->signature, digest.span())) co_return;
    if (prove_validator(*shared, peer, id)) {
      NetworkEvent event = NetworkEvent::PeerAuthenticated{sender, id};
      co_await send_event(*shared, std::move(event));
    }
  }
  // Handshake, HandshakeAck and Pong: nothing beyond the last-seen stamp.
}

Task<void> send_to_peer(std::shared_ptr<NetworkShared> shared, PeerAddr peer, NetworkMessage message) {
  auto found = find_peer(*shared, peer);
  if (!found) co_return;
  auto& [record, queue] = *found;
  if (auto* c = message.get_if<M::HandshakeChallenge>()) {
    // Bound to this session and to this node's role: the answer can only have been made for it. It
    // becomes the session's pending challenge, whose copies its challenger sends (peer_auth.hpp).
    auto nonce = bound_challenge_nonce(*record, c->nonce);
    if (!nonce) co_return;
    c->nonce = *nonce;
    {
      std::lock_guard lock(record->mu);
      record->challenge = std::move(*nonce);
    }
    (void)queue.push_own(EncodedMessage(message));
    co_return;
  }
  std::optional<PeerRequest> asked;
  if (message.is<M::GetPeers>()) asked = PeerRequest::kGetPeers;
  if (message.is<M::GetBlocks>()) asked = PeerRequest::kGetBlocks;
  if (message.is<M::GetBlockTxs>()) asked = PeerRequest::kGetBlockTxs;
  if (message.is<M::GetStateSnapshot>()) asked = PeerRequest::kGetStateSnapshot;
  if (asked) {
    std::lock_guard lock(record->mu);
    record->asked.note_sent(*asked);
  }
  // An answer that finds no room (the peer's own cap, or for an anonymous peer the node-wide pool) is
  // dropped: the request it answers has already cost its token.
  deliver_one(*shared, *record, queue, EncodedMessage(message));
}

void disconnect_peer(NetworkShared& shared, const PeerAddr& peer, const SessionRecord* only) {
  with_book(shared, [&](PeerBook& b) { b.mark_disconnected(peer); });
  (void)take_out_peer(shared, peer, only);
}

namespace {

Task<void> gossip_broadcast(std::shared_ptr<NetworkShared> shared, NetworkMessage message) {
  // Recorded so that the copy a peer relays back is dropped; sent whatever the cache held.
  mark_seen(*shared, message);
  co_await broadcast_to_peers(shared, message);
}

}  // namespace

Task<std::optional<NetworkCommand>> handle_peer_command(std::shared_ptr<NetworkShared> shared,
                                                        NetworkCommand command) {
  using C = NetworkCommand;
  auto& v = command.value;
  if (auto* c = std::get_if<C::BroadcastTx>(&v)) {
    NetworkMessage gossip = M::GossipTx{std::move(c->tx)};
    if (c->except) {
      mark_seen(*shared, gossip);
      fan_out(*shared, gossip, &*c->except);
    } else {
      co_await gossip_broadcast(shared, std::move(gossip));
    }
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
    set_committee(*shared, std::move(c->validator_ids));
  } else if (auto* c = std::get_if<C::GossipChecked>(&v)) {
    gossip_checked(*shared, std::move(*c));
  } else {
    co_return std::move(command);  // Connect, ConnectAddr: the dialer's
  }
  co_return std::nullopt;
}

}  // namespace veko
