// Fan-out to the peers' queues without sockets: a peer map filled by hand, whose queues the test
// reads itself. What one message costs however many peers take it, the byte bound of a queue, and
// consensus gossip that goes on only once the node has checked it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async/runtime.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"
#include "network/service/service_test_support.hpp"
#include "testing/heap_meter.hpp"

namespace veko {
namespace {

using namespace test_support;

RuntimeOptions small() { return RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}; }

PeerAddr peer(std::uint8_t n) { return SocketAddr::v4({10, 0, 0, n}, 9001); }

// How the peers' queues are bounded: each peer's own caps, the node-wide pool of the anonymous ones,
// and how many of the peers (the first ones) are committee members'.
struct QueueBounds {
  std::size_t byte_cap = kPeerQueueByteCap;
  std::size_t anonymous_cap = kAnonymousQueueByteCap;
  std::size_t pool = kAnonymousQueuePoolBytes;
  std::size_t committee = 0;
  // The service's clock stands still (the junk budget's drain with it), so a loaded machine's
  // pauses between the steps cannot change what a test counts.
  bool still_clock = false;
};

// A service state with `n` registered peers, 10.0.0.1 to 10.0.0.n, whose queues' receiving ends the
// test holds (and drains by hand: taking an item and dropping it is what a writer does once written).
struct Peers {
  std::shared_ptr<NetworkShared> shared;
  NetworkEventReceiver events;
  std::vector<PeerQueueReceiver> queues;  // [i] is peer(i + 1)'s
  std::vector<std::shared_ptr<SessionRecord>> records;

  Peers(std::size_t n, std::size_t byte_cap) : Peers(n, QueueBounds{.byte_cap = byte_cap, .anonymous_cap = byte_cap}) {}
  Peers(std::size_t n, QueueBounds bounds) : events(make_events(bounds.pool, bounds.still_clock)) {
    for (std::size_t i = 0; i < n; ++i) {
      auto [q, w, rx] = make_peer_queue(bounds.byte_cap, bounds.anonymous_cap);
      SessionRecord::Start start;
      start.addr = peer(static_cast<std::uint8_t>(i + 1));
      start.trusted = i < bounds.committee;
      auto registered = register_session(*shared, std::move(start), std::move(q), std::move(w), std::nullopt);
      queues.push_back(std::move(rx));
      records.push_back(registered.record);
    }
  }
  // Everything queued for peer(i + 1), taken out (the consensus lane first).
  std::vector<QueuedMessage> take(std::size_t i) {
    std::vector<QueuedMessage> out;
    while (auto item = queues[i].messages.try_recv()) out.push_back(std::move(*item));
    return out;
  }

 private:
  NetworkEventReceiver make_events(std::size_t pool, bool still_clock) {
    auto [tx, rx] = make_network_events(kNetworkChannelCapacity);
    SessionSettings settings{
        .genesis_hash = genesis_a(), .max_peers = 64, .ping_interval_secs = 15, .time_scale = TimeScale{}};
    settings.anonymous_queue_pool_bytes = pool;
    if (still_clock) settings.clock = [at = std::chrono::steady_clock::now()] { return at; };
    shared = std::make_shared<NetworkShared>(std::move(settings), std::move(tx), 0);
    return std::move(rx);
  }
};

// About `txs` x 100 KB of transfers; `n` makes the list distinct.
NetworkMessage cr_list(std::uint64_t n, std::size_t txs) {
  M::GossipCrList list;
  for (std::size_t i = 0; i < txs; ++i) list.transactions.push_back(transfer(n * 1000 + i, 100'000));
  return NetworkMessage(std::move(list));
}

// A gossiped list (relayed to every peer but its sender, and reported as an event) and the node's own
// broadcast: every queue's item names the one encoding, which is the message's own bytes, and the
// whole fan-out takes about one encoding of heap however many peers there are. The event carries the
// received transactions themselves.
TEST(Relay, EveryQueueSharesOneEncodingAndTheEventTheMessageItself) {
  Runtime rt(small());
  struct Row {
    const char* name;
    bool relayed;  // else broadcast
    std::size_t peers;
  };
  const Row rows[] = {{"relayed to 1 peer", true, 2}, {"relayed to 8 peers", true, 9},
                      {"broadcast to 8 peers", false, 8}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peers peers(row.peers, kPeerQueueByteCap);
    NetworkMessage message = cr_list(1, 8);  // under the size read without a receive budget
    const Bytes encoding = network_message_encode(message);
    const std::vector<Transaction> sent = message.get_if<M::GossipCrList>()->transactions;
    std::size_t peak = 0;
    {
      testing::HeapMeter meter;
      if (row.relayed) {
        rt.block_on(handle_inbound_message(std::move(message), peers.records[0], peers.shared));
      } else {
        NetworkCommand c = NetworkCommand::BroadcastCrList{std::move(message.get_if<M::GossipCrList>()->transactions)};
        (void)rt.block_on(handle_peer_command(peers.shared, std::move(c)));
      }
      peak = meter.peak();
    }
    std::vector<QueuedMessage> items;
    for (std::size_t i = row.relayed ? 1 : 0; i < row.peers; ++i) {
      auto got = peers.take(i);
      ASSERT_EQ(got.size(), 1u);
      items.push_back(std::move(got.front()));
    }
    if (row.relayed) {
      EXPECT_TRUE(peers.take(0).empty());  // not back to its sender
    }
    for (const QueuedMessage& item : items) {
      EXPECT_TRUE(item.message.bytes().shares_buffer_with(items.front().message.bytes()));
      EXPECT_EQ(item.message.type(), 0x14);
    }
    EXPECT_EQ(items.front().message.bytes(), encoding);
    EXPECT_LT(peak, encoding.size() + encoding.size() / 4) << "one encoding is " << encoding.size() << " bytes";
    if (row.relayed) {
      auto event = peers.events.try_recv();
      ASSERT_TRUE(event.has_value());
      ASSERT_TRUE(event->event.is<NetworkEvent::CrList>());
      EXPECT_EQ(event->event.get_if<NetworkEvent::CrList>()->transactions, sent);
    }
  }
}

// A commit-reveal list longer than a frame read without a receive budget reaches the node (which
// drops it) and no other peer: relayed, it would make every link it took wait for a budget. One
// under that size goes on as before.
TEST(Relay, AListTooLargeToReadWithoutABudgetStopsHere) {
  Runtime rt(small());
  Peers peers(3, kPeerQueueByteCap);
  const NetworkMessage large = cr_list(2, 12);
  ASSERT_GT(network_message_encode(large).size(), kBudgetFreePayload);
  rt.block_on(handle_inbound_message(large, peers.records[0], peers.shared));
  auto event = peers.events.try_recv();
  ASSERT_TRUE(event && event->event.is<NetworkEvent::CrList>());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(peers.take(i).empty()) << i;

  const NetworkMessage small_list = cr_list(3, 9);
  ASSERT_LT(network_message_encode(small_list).size() + 16, kBudgetFreePayload);
  rt.block_on(handle_inbound_message(small_list, peers.records[0], peers.shared));
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(peers.take(i).size(), 1u) << i;
}

// Consensus gossip goes on only once the node has checked it: a vote reaches the node as an event and
// no other peer, its GossipChecked sends it to every peer but its source (once: the copies that
// come back are repeats) and counts as the source's useful work. Transaction gossip the same way: it
// goes on only once the mempool took it, and a peer's copy of it back is a repeat.
TEST(CheckedRelay, ConsensusGossipGoesOnOnlyOnceChecked) {
  Runtime rt(small());
  Peers peers(4, kPeerQueueByteCap);
  const NetworkMessage v = M::GossipVote{vote(9)};
  auto queued = [&] {
    std::vector<std::size_t> n;
    for (std::size_t i = 0; i < 4; ++i) n.push_back(peers.take(i).size());
    return n;
  };

  rt.block_on(handle_inbound_message(v, peers.records[0], peers.shared));
  auto event = peers.events.try_recv();
  ASSERT_TRUE(event && event->event.is<NetworkEvent::Vote>());
  EXPECT_EQ(queued(), (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(peers.records[0]->useful(), 0u);

  NetworkCommand checked = NetworkCommand::GossipChecked{peer(1), true, v};
  (void)rt.block_on(handle_peer_command(peers.shared, std::move(checked)));
  EXPECT_EQ(queued(), (std::vector<std::size_t>{0, 1, 1, 1}));
  EXPECT_EQ(peers.records[0]->useful(), 1u);
  rt.block_on(handle_inbound_message(v, peers.records[1], peers.shared));  // a peer's copy back
  EXPECT_FALSE(peers.events.try_recv().has_value());
  EXPECT_EQ(queued(), (std::vector<std::size_t>{0, 0, 0, 0}));

  const NetworkMessage t = M::GossipTx{transfer(1)};
  rt.block_on(handle_inbound_message(t, peers.records[0], peers.shared));
  event = peers.events.try_recv();
  ASSERT_TRUE(event && event->event.is<NetworkEvent::Transaction>());
  EXPECT_EQ(queued(), (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(peers.records[0]->useful(), 1u);
  (void)rt.block_on(handle_peer_command(peers.shared, NetworkCommand::GossipChecked{peer(1), true, t}));
  EXPECT_EQ(queued(), (std::vector<std::size_t>{0, 1, 1, 1}));
  EXPECT_EQ(peers.records[0]->useful(), 2u);
  rt.block_on(handle_inbound_message(t, peers.records[2], peers.shared));
  EXPECT_FALSE(peers.events.try_recv().has_value());
  EXPECT_EQ(queued(), (std::vector<std::size_t>{0, 0, 0, 0}));
}

// Gossip that fails the node's checks counts against its source's session: past kGossipJunkBudget
// items the session is taken out as DisconnectPeer takes it out; other sessions are untouched.
TEST(CheckedRelay, JunkPastTheBudgetEndsTheSession) {
  Runtime rt(small());
  Peers peers(2, QueueBounds{.still_clock = true});
  auto failed = [&](const PeerAddr& source) {
    (void)rt.block_on(handle_peer_command(peers.shared, NetworkCommand::GossipChecked{source, false, std::nullopt}));
  };
  for (std::uint64_t i = 0; i < kGossipJunkBudget; ++i) failed(peer(1));
  EXPECT_EQ(peers.shared->peers.map.size(), 2u);
  EXPECT_EQ(peers.records[0]->host_budget.junk_level(), kGossipJunkBudget);
  failed(peer(1));
  EXPECT_EQ(peers.shared->peers.map.size(), 1u);
  EXPECT_FALSE(peers.shared->peers.map.contains(peer(1)));
  auto event = peers.events.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event->event.get_if<NetworkEvent::PeerDisconnected>(), NetworkEvent::PeerDisconnected{peer(1)});
  failed(peer(2));
  EXPECT_TRUE(peers.shared->peers.map.contains(peer(2)));
}

// A session that proved a member's key is charged on that member's level, which outlives the
// session: past the budget the session is taken out, the gossip of its still waiting in the event
// lanes is dropped there unhandled, and a new session proving the same key (from anywhere) has its
// gossip refused unread. Another member's session and a session standing on its configured address
// alone (its own level) are untouched.
TEST(CheckedRelay, AMembersJunkIsChargedToItsKeyAcrossSessions) {
  Runtime rt(small());
  Peers peers(3, QueueBounds{.committee = 3, .still_clock = true});
  const Hash512 member = hash512(as_bytes("member"));
  const Hash512 other = hash512(as_bytes("other"));
  set_committee(*peers.shared, {member, other});
  ASSERT_TRUE(prove_validator(*peers.shared, *peers.records[0], member));
  ASSERT_TRUE(prove_validator(*peers.shared, *peers.records[1], other));
  auto failed = [&](const PeerAddr& source) {
    (void)rt.block_on(handle_peer_command(peers.shared, NetworkCommand::GossipChecked{source, false, std::nullopt}));
  };
  auto events = [&] {
    std::vector<NetworkEvent> out;
    while (auto e = peers.events.try_recv()) out.push_back(std::move(e->event));
    return out;
  };
  for (std::uint64_t i = 0; i < kGossipJunkBudget; ++i) {
    failed(peer(1));
    failed(peer(3));
  }
  EXPECT_EQ(peers.shared->member_junk.level(member), kGossipJunkBudget);
  EXPECT_EQ(peers.shared->member_junk.level(other), 0u);
  // Votes read ahead of the verdicts on them.
  for (std::uint64_t h = 1; h <= 3; ++h) {
    rt.block_on(handle_inbound_message(M::GossipVote{vote(h)}, peers.records[0], peers.shared));
    rt.block_on(handle_inbound_message(M::GossipVote{vote(100 + h)}, peers.records[1], peers.shared));
  }
  failed(peer(1));
  failed(peer(3));
  EXPECT_FALSE(peers.shared->peers.map.contains(peer(1)));
  EXPECT_TRUE(peers.shared->peers.map.contains(peer(2)));
  EXPECT_FALSE(peers.shared->peers.map.contains(peer(3))) << "its own level went past the budget too";
  std::vector<std::uint64_t> votes;
  std::size_t gone = 0;
  for (const NetworkEvent& e : events()) {
    if (const auto* v = e.get_if<NetworkEvent::Vote>()) votes.push_back(v->vote.height);
    if (e.is<NetworkEvent::PeerDisconnected>()) ++gone;
  }
  EXPECT_EQ(votes, (std::vector<std::uint64_t>{101, 102, 103})) << "peer(1)'s were dropped";
  EXPECT_EQ(gone, 2u);

  // The member again, on a session from another address: its gossip is refused unread.
  auto [q, w, rx] = make_peer_queue(kPeerQueueByteCap, kAnonymousQueueByteCap);
  SessionRecord::Start again;
  again.addr = SocketAddr::v4({10, 0, 0, 9}, 9001);
  auto registered = register_session(*peers.shared, std::move(again), std::move(q), std::move(w), std::nullopt);
  ASSERT_TRUE(registered.record);
  ASSERT_TRUE(prove_validator(*peers.shared, *registered.record, member));
  (void)events();
  rt.block_on(handle_inbound_message(M::GossipVote{vote(7)}, registered.record, peers.shared));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(registered.record->cut_off.load());
  EXPECT_TRUE(registered.record->cut_for_junk->load());
}

// A gossiped transaction is recorded as seen only once the node has a verdict on it: a copy that
// found no room in the event lane (its session's share of it; counted) or that the node has not
// decided on yet leaves the next
// copy welcome, and so does one refused; once the pool took it (GossipChecked passed), a copy is a
// repeat.
TEST(CheckedRelay, TransactionsAreSeenOnlyOnceDecided) {
  Runtime rt(small());
  Peers peers(3, kPeerQueueByteCap);
  auto arrives = [&](const NetworkMessage& m, std::size_t from) {
    rt.block_on(handle_inbound_message(m, peers.records[from], peers.shared));
    bool event = false;
    while (auto e = peers.events.try_recv()) event = event || e->event.is<NetworkEvent::Transaction>();
    return event;
  };
  const NetworkMessage t = M::GossipTx{transfer(1)};
  // The session's share of the lane taken by its own earlier transactions: t's event is dropped,
  // and counted; another session's still gets in.
  for (std::uint64_t i = 0; i < kTxEventsPerSession; ++i) {
    rt.block_on(handle_inbound_message(M::GossipTx{transfer(100 + i)}, peers.records[0], peers.shared));
  }
  rt.block_on(handle_inbound_message(t, peers.records[0], peers.shared));
  EXPECT_EQ(peers.shared->tx_events_dropped.load(), 1u);
  rt.block_on(handle_inbound_message(M::GossipTx{transfer(99)}, peers.records[2], peers.shared));
  EXPECT_EQ(peers.shared->tx_events_dropped.load(), 1u);
  while (peers.events.try_recv()) {
  }
  EXPECT_TRUE(arrives(t, 1));  // the copy after the dropped one
  EXPECT_TRUE(arrives(t, 2));  // no verdict yet
  NetworkCommand::GossipChecked refusal{peer(2), false};
  refusal.parts = 1;
  (void)rt.block_on(handle_peer_command(peers.shared, std::move(refusal)));
  EXPECT_TRUE(arrives(t, 0));  // refused: not recorded
  (void)rt.block_on(handle_peer_command(peers.shared, NetworkCommand::GossipChecked{peer(1), true, t}));
  EXPECT_FALSE(arrives(t, 2));  // taken: a repeat now
}

// A transaction refused for what it is (inputs nobody has) costs its sender parts of a junk unit by
// its size, and the level is its host's: a stream of them ends the session, a session of the same
// host that connects again starts where it ended (its gossip refused unread) and goes at its first
// such refusal, and other
// hosts are untouched. A committee session is never charged for one (a member relays what its own
// pool took, which this node may not have committed yet).
TEST(CheckedRelay, RefusedTransactionsChargeTheHostAcrossSessions) {
  Runtime rt(small());
  Peers peers(3, QueueBounds{.committee = 1, .still_clock = true});  // peer(1) a member's
  const std::uint64_t parts = refused_tx_parts(70'000);
  auto refused = [&](const PeerAddr& source) {
    NetworkCommand::GossipChecked c{source, false};
    c.parts = parts;
    (void)rt.block_on(handle_peer_command(peers.shared, std::move(c)));
  };
  std::uint64_t sent = 0;
  while (peers.shared->peers.map.contains(peer(2)) && sent < 10'000) {
    refused(peer(2));
    ++sent;
  }
  EXPECT_EQ(sent, kGossipJunkBudget * kIgnoredPerJunk / parts + 1);
  refused(peer(3));
  EXPECT_TRUE(peers.shared->peers.map.contains(peer(3)));
  for (int i = 0; i < 1000; ++i) refused(peer(1));
  EXPECT_TRUE(peers.shared->peers.map.contains(peer(1)));

  // peer(2)'s host again, from another port.
  auto [q, w, rx] = make_peer_queue(kPeerQueueByteCap, kAnonymousQueueByteCap);
  SessionRecord::Start again;
  again.addr = SocketAddr::v4({10, 0, 0, 2}, 9002);
  auto registered = register_session(*peers.shared, std::move(again), std::move(q), std::move(w), std::nullopt);
  ASSERT_TRUE(registered.record);
  EXPECT_GT(registered.record->host_budget.junk_level(), kGossipJunkBudget - 1);
  // Its gossip is refused unread, and the session reads nothing more.
  while (peers.events.try_recv()) {
  }
  rt.block_on(handle_inbound_message(M::GossipTx{transfer(7)}, registered.record, peers.shared));
  EXPECT_FALSE(peers.events.try_recv().has_value());
  EXPECT_TRUE(registered.record->cut_off.load());
  refused(registered.record->addr);
  EXPECT_FALSE(peers.shared->peers.map.contains(registered.record->addr));
}

// A peer's count covers its queued items and the one its writer holds: a message that would take it
// past the cap is dropped for that peer alone, the others get everything, and room comes back as the
// items are released.
TEST(Relay, TheByteCapDropsForTheSlowPeerOnly) {
  Runtime rt(small());
  const std::size_t one = network_message_encode(cr_list(0, 1)).size();
  Peers peers(4, 2 * one + one / 2);  // peer 1 is the source, peer 2 is slow, peers 3 and 4 keep up
  std::vector<std::vector<std::uint64_t>> got(4);
  auto index_of = [](const QueuedMessage& item) {
    auto m = network_message_decode(item.message.type(), item.message.bytes());
    return std::uint64_t{m->get_if<M::GossipCrList>()->transactions.front().inputs().front().output_index} / 1000;
  };
  auto relay = [&](std::uint64_t n) {
    rt.block_on(relay_to_peers(peers.shared, peer(1), cr_list(n, 1)));
    for (std::size_t i : {2, 3}) {
      for (const auto& item : peers.take(i)) got[i].push_back(index_of(item));  // written and released
    }
  };
  for (std::uint64_t n = 1; n <= 5; ++n) relay(n);
  EXPECT_EQ(got[2], (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(got[3], got[2]);

  // The slow peer's writer takes message 1 and is still writing it: nothing more fits.
  auto in_flight = peers.queues[1].messages.try_recv();
  ASSERT_TRUE(in_flight.has_value());
  EXPECT_EQ(index_of(*in_flight), 1u);
  relay(6);
  in_flight = std::unexpected(TryRecvError::kEmpty);  // written: its bytes come back
  relay(7);
  std::vector<std::uint64_t> slow;
  for (const auto& item : peers.take(1)) slow.push_back(index_of(item));
  EXPECT_EQ(slow, (std::vector<std::uint64_t>{2, 7}));
  EXPECT_EQ(got[2], (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(got[3], got[2]);
  EXPECT_EQ(peers.shared->peers.map.size(), 4u);  // dropping a message drops no peer
}

// A peer's queue has two lanes: its writer takes votes, certificates, proposals and timeouts before
// anything else, however long the other lane; each lane holds 100 messages (transaction gossip 75 of
// the other's), and both lanes share the one byte cap.
TEST(PeerQueue, TheConsensusLaneGoesFirstAndTheCapsHold) {
  auto [q, weak, rx] = make_peer_queue(kPeerQueueByteCap);
  auto enc = [](const NetworkMessage& m) { return EncodedMessage(m); };
  const NetworkMessage tx = M::GossipTx{transfer(1)};
  const NetworkMessage answer = M::BlocksResponse{};
  const NetworkMessage v = M::GossipVote{vote(9)};
  const NetworkMessage tc = M::GossipTimeoutCert{TimeoutCertificate{3, {}}};
  EXPECT_EQ(q.offer(enc(tx)), Offered::kQueued);
  EXPECT_EQ(q.offer(enc(answer)), Offered::kQueued);
  EXPECT_EQ(q.offer(enc(v)), Offered::kQueued);
  EXPECT_EQ(q.offer(enc(tc)), Offered::kQueued);
  std::vector<std::uint8_t> order;
  while (auto item = rx.messages.try_recv()) order.push_back(item->message.type());
  EXPECT_EQ(order, (std::vector<std::uint8_t>{M::GossipVote::kType, M::GossipTimeoutCert::kType, M::GossipTx::kType,
                                              M::BlocksResponse::kType}));

  // Room: transaction gossip stops at 75 (dropped, not "full"), answers at 100 ("full"); the
  // consensus lane has its own 100.
  std::size_t txs = 0;
  while (q.offer(enc(tx)) == Offered::kQueued) ++txs;
  EXPECT_EQ(txs, kPeerQueueTxGossipLimit);
  EXPECT_EQ(q.offer(enc(tx)), Offered::kDropped);
  std::size_t answers = 0;
  while (q.offer(enc(answer)) == Offered::kQueued) ++answers;
  EXPECT_EQ(txs + answers, kPeerQueueCapacity);
  EXPECT_EQ(q.offer(enc(answer)), Offered::kFull);
  std::size_t votes = 0;
  while (q.offer(enc(v)) == Offered::kQueued) ++votes;
  EXPECT_EQ(votes, kPeerQueueCapacity);
  EXPECT_EQ(q.offer(enc(v)), Offered::kFull);

  // One byte count for both lanes: with the cap all but taken by the other lane, a vote that would
  // pass it finds the peer's queue full at once (transaction gossip is just dropped).
  auto [small_q, w2, rx2] = make_peer_queue(3 * encoded_size(v));
  EXPECT_EQ(small_q.offer(enc(answer)), Offered::kQueued);
  EXPECT_EQ(small_q.offer(enc(v)), Offered::kQueued);
  EXPECT_EQ(small_q.offer(enc(v)), Offered::kQueued);
  EXPECT_EQ(small_q.offer(enc(v)), Offered::kFull);
  (void)rx2.messages.try_recv();  // written: its bytes come back
  EXPECT_EQ(small_q.offer(enc(v)), Offered::kQueued);
}

// What anonymous peers' queues hold together stays within the node-wide pool however many stop
// reading. Twelve anonymous peers that read nothing ask for three answers of 1 MB each: the first
// one's own cap takes two of its three, and the pool's part for such answers takes six in all; the
// rest are dropped before they are queued (the heap grows by about the nine answers queued, not the
// thirty-nine asked for). A committee session's answers do not draw on the pool: it gets every one.
// The pool's refusal marks the peers that hold part of it (they must keep reading), not those it
// left empty. A vote still reaches every peer from the quarter kept for gossip, charged once for all
// of them, and what a peer's writer takes and writes comes back for the next answer.
TEST(QueuePool, StalledReadersHoldNoMoreThanThePool) {
  Runtime rt(small());
  const NetworkMessage answer = M::StateSnapshotResponse{7, hash512(std::string_view("root")), Bytes(1'000'000, 7)};
  const std::size_t one = encoded_size(answer);
  const NetworkMessage v = M::GossipVote{vote(9)};
  const std::size_t v_size = encoded_size(v);
  constexpr std::size_t kAnonymous = 12;
  // The pool: eight answers, of which six for answers and two kept for gossip. Each anonymous peer:
  // two answers and a little.
  const std::size_t own_cap = 2 * one + 64 * 1024;
  Peers peers(1 + kAnonymous, QueueBounds{.anonymous_cap = own_cap, .pool = 8 * one, .committee = 1});
  const QueueBytes& pool = *peers.shared->queue_pool;
  auto ask = [&](std::size_t i) { rt.block_on(send_to_peer(peers.shared, peer(static_cast<std::uint8_t>(i + 1)), answer)); };
  auto answers = [&](std::size_t i) { return peers.queues[i].messages.lane(1).size(); };
  std::size_t peak = 0;
  {
    testing::HeapMeter meter;
    for (int round = 0; round < 3; ++round) ask(1);
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i <= kAnonymous; ++i) {
        if (i != 1) ask(i);
      }
    }
    peak = meter.peak();
  }
  EXPECT_EQ(answers(0), 3u) << "the committee session's answers";
  EXPECT_EQ(answers(1), 2u) << "the first anonymous peer's own cap";
  std::size_t anonymous_answers = 0;
  for (std::size_t i = 1; i <= kAnonymous; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(peers.records[i]->own_queue.bytes->used(), own_cap);
    anonymous_answers += answers(i);
    EXPECT_EQ(peers.records[i]->queue_full_since().has_value(), answers(i) != 0);
  }
  EXPECT_EQ(anonymous_answers, 6u);
  EXPECT_EQ(pool.used(), 6 * one);
  EXPECT_EQ(pool.high_water(), 6 * one);
  EXPECT_LT(peak, 12 * one) << "the nine answers queued, and the one being made";

  // A vote: every peer gets it, and the pool counts its one encoding once.
  rt.block_on(broadcast_to_peers(peers.shared, v));
  for (std::size_t i = 0; i <= kAnonymous; ++i) EXPECT_EQ(peers.queues[i].messages.lane(0).size(), 1u) << i;
  EXPECT_EQ(pool.used(), 6 * one + v_size);

  // The first anonymous peer reads its answers and the vote: their bytes come back (the vote's share
  // stays while other copies wait), and the last peer, which had nothing, now gets its answer.
  (void)peers.take(1);
  EXPECT_EQ(pool.used(), 4 * one + v_size);
  ASSERT_EQ(answers(kAnonymous), 0u);
  ask(kAnonymous);
  EXPECT_EQ(answers(kAnonymous), 1u);
  EXPECT_EQ(pool.used(), 5 * one + v_size);
  for (std::size_t i = 0; i <= kAnonymous; ++i) (void)peers.take(i);
  EXPECT_EQ(pool.used(), 0u);
}

}  // namespace
}  // namespace veko
