// Peer sessions on loopback: registration and events, relay without repeats, keep-alive, a peer that
// stops reading, peer exchange, the receive budget that large frames share, and the frame-size end
// of a session. Challenges and standing: standing_test.cpp.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <asio/write.hpp>

#include "crypto-pqc/pqc_keys.hpp"
#include "network/message/gossip_id.hpp"
#include "network/service/peer_auth.hpp"
#include "network/service/service_test_support.hpp"

namespace veko {
namespace {

using namespace test_support;

constexpr std::uint32_t kScale = 10;  // 45 s -> 4.5 s, 20 s -> 2 s, 15 s -> 1.5 s

SessionSettings scaled(std::size_t max_peers = 8, std::uint64_t ping = 15, std::uint32_t divisor = kScale) {
  return SessionSettings{.genesis_hash = genesis_a(), .max_peers = max_peers, .ping_interval_secs = ping,
                         .time_scale = TimeScale::divided_by(divisor)};
}

RuntimeOptions small() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

// A scripted peer that announces its own source port as its listen port; `source`: the loopback
// address it dials from (another host).
ScriptPeer dial(Runtime& rt, const TestNode& node, TimeScale scale, std::uint64_t height = 0,
                std::optional<int> rcvbuf = std::nullopt, const char* source = nullptr, std::uint16_t listen = 0) {
  auto p = rt.block_on(ScriptPeer::dial(node.port, genesis_a(), scale, listen, height, rcvbuf, source));
  if (!p) ADD_FAILURE() << p.error().message();
  return std::move(*p);
}

std::expected<NetworkMessage, NetworkError> next(Runtime& rt, ScriptPeer& p) {
  return rt.block_on(p.recv_skip_pings());
}

// The next message other than Ping, with its kind checked.
template <typename T>
T expect_next(Runtime& rt, ScriptPeer& p) {
  auto m = next(rt, p);
  if (!m) {
    ADD_FAILURE() << "no message: " << m.error().message();
    return T{};
  }
  const T* t = m->get_if<T>();
  if (t == nullptr) {
    ADD_FAILURE() << "unexpected message type " << int(message_type(*m));
    return T{};
  }
  return *t;
}

// The node's end reasons once it has reported one, or within `limit`. A session reports its end
// reason after its PeerDisconnected event, so a test that has seen the event still waits for it.
std::vector<std::pair<PeerAddr, NetworkError>> ended_within(TestNode& node, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (node.ended().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  return node.ended();
}

NetworkMessage gossip_vote(std::uint64_t height, std::size_t sig = 64) { return M::GossipVote{vote(height, sig)}; }


TEST(Session, EventsFrameThePeersMessagesAndANewerSessionTakesTheAddressOver) {
  Runtime rt(small());
  TestNode node(rt, scaled());
  const PeerAddr x = SocketAddr::v4({10, 0, 0, 1}, 5000);

  node.accept_next_as(x);
  ScriptPeer first = dial(rt, node, TimeScale::divided_by(kScale), 12);
  auto c1 = node.next_event_of<NetworkEvent::PeerConnected>(5s);
  ASSERT_TRUE(c1.has_value());
  EXPECT_EQ(c1->peer, x);
  EXPECT_EQ(c1->height, 12u);
  send(rt, first, M::GetBlocks{3, 4});
  auto e = node.next_event(5s);
  ASSERT_TRUE(e && e->is<NetworkEvent::GetBlocks>());
  EXPECT_EQ(e->get_if<NetworkEvent::GetBlocks>()->sender, x);

  // Same address again: it replaces the first session, which ends quietly.
  node.accept_next_as(x);
  ScriptPeer second = dial(rt, node, TimeScale::divided_by(kScale), 13);
  e = node.next_event(5s);
  ASSERT_TRUE(e && e->is<NetworkEvent::PeerConnected>());
  EXPECT_EQ(e->get_if<NetworkEvent::PeerConnected>()->height, 13u);
  auto closed = next(rt, first);
  ASSERT_FALSE(closed.has_value());
  for (int i = 0; i < 100 && node.ended().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(node.ended().size(), 1u);
  EXPECT_EQ(node.ended()[0].second, NetworkError::connection_closed());

  send(rt, second, M::GetStateSnapshot{});
  e = node.next_event(5s);
  ASSERT_TRUE(e && e->is<NetworkEvent::GetStateSnapshot>());
  second.conn.socket().close();
  e = node.next_event(5s);
  ASSERT_TRUE(e && e->is<NetworkEvent::PeerDisconnected>());
  EXPECT_EQ(e->get_if<NetworkEvent::PeerDisconnected>()->peer, x);
  EXPECT_FALSE(node.next_event(300ms).has_value());  // one PeerDisconnected for the address
  EXPECT_EQ(node.connected(), 0u);
  std::lock_guard lock(node.shared->book.mu);
  EXPECT_EQ(node.shared->book.book.find(x)->state, PeerState::kDisconnected);
}

// The service loop never waits on the event channel: a DisconnectPeer while the channel is full is
// carried out at once, and the session, which ends as its queue closes, reports the peer gone, once,
// after its last message.
TEST(Session, DisconnectWhileTheEventChannelIsFullLeavesTheReportToTheSession) {
  Runtime rt(small());
  TestNode node(rt, scaled(), 0, /*capacity=*/4);
  ScriptPeer p = dial(rt, node, TimeScale::divided_by(kScale));
  // PeerConnected and three requests fill the lane; the session waits with the fourth.
  for (int i = 0; i < 4; ++i) send(rt, p, M::GetBlocks{1, 1});
  ASSERT_TRUE(eventually([&] {
    const auto& lane = node.event_lane(EventLane::kOther);
    return lane.size() == 4 && lane.waiting_senders() == 1;
  }));
  const PeerAddr addr = p.local();
  node.command(NetworkCommand::DisconnectPeer{addr});
  for (int i = 0; i < 200 && node.timings().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(node.timings().size(), 1u) << "DisconnectPeer waited on the event channel";
  EXPECT_EQ(node.connected(), 0u);
  EXPECT_FALSE(next(rt, p).has_value());  // its queue closed, so did the connection

  std::vector<std::size_t> kinds;
  while (auto e = node.next_event(500ms)) {
    kinds.push_back(e->index());
    if (const auto* gone = e->get_if<NetworkEvent::PeerDisconnected>()) {
      EXPECT_EQ(gone->peer, addr);
    }
  }
  const std::size_t connected = NetworkEvent(NetworkEvent::PeerConnected{addr, 0}).index();
  const std::size_t request = NetworkEvent(NetworkEvent::GetBlocks{addr, 1, 1}).index();
  const std::size_t disconnected = NetworkEvent(NetworkEvent::PeerDisconnected{addr}).index();
  EXPECT_EQ(kinds, (std::vector<std::size_t>{connected, request, request, request, request, disconnected}));
}

TEST(Session, FullPeerMapRefusesWithoutEvents) {
  Runtime rt(small());
  TestNode node(rt, scaled(/*max_peers=*/1));
  ScriptPeer a = dial(rt, node, TimeScale::divided_by(kScale));
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  ScriptPeer b = dial(rt, node, TimeScale::divided_by(kScale));  // the hello completes, then the session is refused
  auto closed = next(rt, b);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), NetworkError::connection_closed());
  ASSERT_EQ(node.ended().size(), 1u);
  EXPECT_EQ(node.ended()[0].first, b.local());
  EXPECT_EQ(node.ended()[0].second, NetworkError::max_peers_reached());
  EXPECT_FALSE(node.next_event(300ms).has_value());
  std::lock_guard lock(node.shared->book.mu);
  EXPECT_EQ(node.shared->book.book.find(b.local()), nullptr);
}

// Gossip reaches the node until it has been checked and goes on only when the node says it passed
// its checks (GossipChecked: a transaction the mempool took, a vote counted), to every peer but its
// source, once. Only gossip of a sound shape reaches the node at all.
TEST(Relay, GossipReachesEveryOtherPeerOnceAndConsensusGossipOnlyOnceChecked) {
  Runtime rt(small());
  TestNode node(rt, scaled());
  const auto scale = TimeScale::divided_by(kScale);
  ScriptPeer a = dial(rt, node, scale);
  ScriptPeer b = dial(rt, node, scale);
  ScriptPeer c = dial(rt, node, scale);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  std::uint64_t seq = 100;
  // Nothing was relayed to `p` before its answer to a Ping sent now.
  auto nothing_relayed_to = [&](ScriptPeer& p) {
    send(rt, p, M::Ping{++seq});
    EXPECT_EQ(expect_next<M::Pong>(rt, p).sequence, seq);
  };

  // A transaction from A reaches the node only; once admitted, B and C once each and nothing back to
  // A. A copy of it with a junk signature (the same tx_id) sent first is an item of its own: it
  // never makes the real one a repeat (both reach the node, counted below).
  const Transaction tx = transfer(1);
  std::vector<TxInput> inputs = tx.inputs();
  inputs[0].signature = Bytes(64, 0x66);
  const Transaction junk = *Transaction::create_transparent(1, inputs, tx.outputs(), tx.lock_time());
  ASSERT_EQ(tx_id(junk), tx_id(tx));
  send(rt, a, M::GossipTx{junk});
  send(rt, a, M::GossipTx{tx});
  nothing_relayed_to(a);
  nothing_relayed_to(b);
  nothing_relayed_to(c);
  node.command(NetworkCommand::GossipChecked{a.local(), true, M::GossipTx{tx}});
  for (ScriptPeer* p : {&b, &c}) {
    auto m = next(rt, *p);
    ASSERT_TRUE(m && m->is<M::GossipTx>());
    EXPECT_EQ(m->get_if<M::GossipTx>()->tx, tx);
  }
  nothing_relayed_to(a);

  // A vote from A reaches the node only; once checked, B and C once each and nothing back to A.
  const NetworkMessage five = gossip_vote(5);
  send(rt, a, five);
  nothing_relayed_to(a);  // the node has handled the vote
  nothing_relayed_to(b);
  nothing_relayed_to(c);
  node.command(NetworkCommand::GossipChecked{a.local(), true, five});
  EXPECT_EQ(expect_next<M::GossipVote>(rt, b).vote.height, 5u);
  EXPECT_EQ(expect_next<M::GossipVote>(rt, c).vote.height, 5u);
  nothing_relayed_to(a);
  send(rt, b, five);  // B relays it back: a repeat, dropped

  // Two timeout certificates of one view (a forged one first) are two items. Consensus gossip is
  // recorded as seen only once checked, so the same one again, before any verdict, reaches the node
  // again (whose verdict meters it).
  TimeoutCertificate tc1{.view = 9, .entries = {{hash512(std::string_view("v1")), 3, Bytes(64, 1)}}};
  TimeoutCertificate tc2{.view = 9, .entries = {{hash512(std::string_view("v2")), 4, Bytes(64, 2)}}};
  send(rt, a, M::GossipTimeoutCert{tc1});
  send(rt, a, M::GossipTimeoutCert{tc2});
  send(rt, a, M::GossipTimeoutCert{tc1});

  // A coinbase-shaped transaction is dropped before its identifier is recorded.
  const NetworkMessage coinbase = M::GossipTx{coinbase_shaped(3)};
  send(rt, a, coinbase);
  // A vote with a 63-byte signature is dropped; 64 bytes reach the node (verifying it is its job).
  send(rt, a, gossip_vote(10, 63));
  send(rt, a, gossip_vote(11, 64));
  nothing_relayed_to(a);
  nothing_relayed_to(b);
  {
    std::lock_guard lock(node.shared->seen.mu);
    EXPECT_FALSE(node.shared->seen.cache.contains(*gossip_id(coinbase)));
  }

  // The node heard each item once, from A.
  std::vector<std::uint64_t> votes;
  std::size_t certs = 0, txs = 0;
  while (auto e = node.next_event(300ms)) {
    if (const auto* v = e->get_if<NetworkEvent::Vote>()) {
      votes.push_back(v->vote.height);
      EXPECT_EQ(v->sender, a.local());
    }
    certs += e->is<NetworkEvent::TimeoutCert>();
    txs += e->is<NetworkEvent::Transaction>();
  }
  EXPECT_EQ(votes, (std::vector<std::uint64_t>{5, 11}));
  EXPECT_EQ(certs, 3u);
  EXPECT_EQ(txs, 2u);
}

TEST(KeepAlive, IntervalZeroSendsNoPingAndASilentPeerIsClosedAtTheReadTimeout) {
  Runtime rt(small());
  TestNode node(rt, scaled(8, /*ping=*/0));
  const auto scale = TimeScale::divided_by(kScale);
  ScriptPeer p = dial(rt, node, scale);
  const auto start = Clock::now();
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  auto got = rt.block_on(p.recv_within(10s));  // nothing at all until the node gives up
  const auto took = Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), NetworkError::connection_closed());
  // The node's read wait starts when its side of the handshake ends, a little before the dial returns
  // here, so the lower bound keeps one scaled second of slack; the upper one keeps room for a loaded
  // machine (under the sanitizers) and still tells the read timeout from a later one.
  EXPECT_GE(took, scale.seconds(44));
  EXPECT_LT(took, scale.seconds(55));
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerDisconnected>(5s).has_value());
  const auto ended = ended_within(node, 5s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].second, NetworkError::timeout());
}

// The one real-time test of the keep-alive: Ping 1 and 2 at 15 s and 30 s, then the node, having
// heard nothing, closes the session at 45 s. Ping 3 is due at 45 s too: on a loaded machine it can
// leave just before the close, so it may be seen or not, but only then.
TEST(KeepAlive, RealTimePingsAt15And30AndSilentPeerClosedAt45) {
  Runtime rt(small());
  TestNode node(rt, SessionSettings{.genesis_hash = genesis_a(), .max_peers = 8, .ping_interval_secs = 15, .time_scale = TimeScale{}});
  ScriptPeer p = dial(rt, node, TimeScale{});
  const auto start = Clock::now();
  std::vector<std::pair<std::uint64_t, double>> pings;
  std::optional<NetworkError> end;
  double closed_at = 0;
  while (!end) {
    auto m = rt.block_on(p.recv_within(60s));
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    if (!m) {
      end = m.error();
      closed_at = at;
    } else if (const auto* ping = m->get_if<M::Ping>()) {
      pings.emplace_back(ping->sequence, at);
    }
  }
  ASSERT_GE(pings.size(), 2u);
  ASSERT_LE(pings.size(), 3u);
  EXPECT_EQ(pings[0].first, 1u);
  EXPECT_NEAR(pings[0].second, 15.0, 1.0);
  EXPECT_EQ(pings[1].first, 2u);
  EXPECT_NEAR(pings[1].second, 30.0, 1.0);
  if (pings.size() == 3) {
    EXPECT_EQ(pings[2].first, 3u);
    EXPECT_NEAR(pings[2].second, 45.0, 1.0);
  }
  EXPECT_EQ(*end, NetworkError::connection_closed());
  EXPECT_NEAR(closed_at, 45.0, 1.0);
  std::printf("keep-alive: Ping 1 at %.2f s, Ping 2 at %.2f s, closed at %.2f s\n", pings[0].second, pings[1].second,
              closed_at);
  auto gone = node.next_event_of<NetworkEvent::PeerDisconnected>(2s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->peer, p.local());
}

// Nothing waits on a peer that stops reading: S keeps its session alive but reads nothing, H reads
// everything. Transaction gossip fills S's queue and no more; votes then find S's queue full and are
// dropped for S alone, while H gets every one at once and no command of the service loop waits. S,
// its queue full, is disconnected 20 s (on the node's scale) after its queue first had no room.
TEST(SlowPeer, APeerThatStopsReadingIsDroppedAndHoldsUpNobody) {
  // H's 10 MB of votes take up to five real seconds under the sanitizers on a loaded machine, which
  // at the usual scale is far past S's 20 s: there, a slower clock (20 s in 10 real seconds) keeps
  // the two apart.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint32_t kDivisor = 2;
#else
  constexpr std::uint32_t kDivisor = kScale;
#endif
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  const auto scale = TimeScale::divided_by(kDivisor);
  TestNode node(rt, scaled(8, 15, kDivisor));

  // S keeps its session alive with a Ping every 2 s and never reads.
  ScriptPeer s = dial(rt, node, scale, 0, /*rcvbuf=*/4096);
  const PeerAddr s_addr = s.local();
  std::atomic<bool> stop{false};
  rt.spawn([](ScriptPeer& sp, std::atomic<bool>& stop, TimeScale sc) -> Task<void> {
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      const NetworkMessage keep_alive = M::Ping{i};
      if (!co_await send_message(sp.conn, keep_alive)) co_return;
      co_await sleep_for(sc.seconds(2));
    }
  }(s, stop, scale));

  // H reads everything, and pings like S so that its own silence does not end it.
  ScriptPeer h = dial(rt, node, scale);
  auto h_halves = split_connection(std::move(h.conn), 1000);
  ASSERT_TRUE(h_halves.has_value());
  constexpr int kTxs = 200;
  // 600 votes of 16 KB: more than the kernel's socket buffers and S's consensus lane hold together,
  // far less than its byte cap (so it is the lane that fills).
  constexpr std::uint64_t kVotes = 600;
  std::atomic<int> h_txs{0};
  std::atomic<std::uint64_t> h_votes{0};
  rt.spawn([](ConnectionReader& hr, std::atomic<int>& txs, std::atomic<std::uint64_t>& votes) -> Task<void> {
    for (;;) {
      auto m = co_await recv_message(hr);
      if (!m) co_return;
      if (m->is<M::GossipTx>()) ++txs;
      if (m->is<M::GossipVote>()) ++votes;
    }
  }(h_halves->first, h_txs, h_votes));
  rt.spawn([](ConnectionWriter& hw, std::atomic<bool>& stop, TimeScale sc) -> Task<void> {
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      const NetworkMessage keep_alive = M::Ping{i};
      if (!co_await send_message(hw, keep_alive)) co_return;
      co_await sleep_for(sc.seconds(2));
    }
  }(h_halves->second, stop, scale));
  RuntimeStop stop_first{rt};  // the tasks above use this test's locals
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  auto longest_command = [&](std::size_t from) {
    const auto t = node.timings();
    Clock::duration longest{};
    for (std::size_t i = from; i < t.size(); ++i) longest = std::max(longest, t[i].end - t[i].start);
    return longest;
  };
  auto s_record = node.record(s_addr);
  ASSERT_NE(s_record, nullptr);

  // Transaction gossip is dropped for S once 75 wait in its queue, never counted against S: H (given
  // the time to read each batch) gets every one, and S stays.
  auto start = Clock::now();
  for (int batch = 0; batch < kTxs / 50; ++batch) {
    for (int i = batch * 50; i < (batch + 1) * 50; ++i) node.command(NetworkCommand::BroadcastTx{transfer(i, 50'000)});
    ASSERT_TRUE(eventually([&] { return h_txs.load() >= (batch + 1) * 50; }, 60s));
  }
  EXPECT_EQ(h_txs.load(), kTxs);
  EXPECT_FALSE(s_record->queue_full_since().has_value());
  EXPECT_EQ(node.connected(), 2u);
  const std::size_t tx_commands = node.timings().size();

  // Votes fill S's consensus lane, then are dropped for S: its queue is marked full. No command of
  // the service loop waits (a wait for S's room would be one of 20 s), and H (given the time to read
  // each batch: nothing waits for it either) has every vote within S's 20 s, so before S is
  // dropped: a broadcast that waited on S would hold H back at least until then.
  start = Clock::now();
  for (std::uint64_t batch = 0; batch < kVotes / 50; ++batch) {
    for (std::uint64_t i = batch * 50 + 1; i <= (batch + 1) * 50; ++i) {
      node.command(NetworkCommand::BroadcastVote{vote(i, 16'000)});
    }
    ASSERT_TRUE(eventually([&] { return h_votes.load() >= (batch + 1) * 50; }, 60s)) << h_votes.load();
  }
  const auto h_done = Clock::now();
  const auto full_since = s_record->queue_full_since();
  ASSERT_TRUE(full_since.has_value()) << "S's queue never filled";
  const Clock::duration vote_longest = longest_command(tx_commands);
  EXPECT_LT(vote_longest, scale.seconds(1));
  // A broadcast that waited for S's room would hold H back until S is dropped, 20 s after its mark.
  EXPECT_LT(h_done - *full_since, scale.seconds(20));

  auto gone = node.next_event_of<NetworkEvent::PeerDisconnected>(60s);
  const auto gone_at = Clock::now();
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->peer, s_addr);
  EXPECT_GE(gone_at - *full_since, scale.seconds(20));
  EXPECT_LT(gone_at - *full_since, scale.seconds(25));
  const auto ended = ended_within(node, 5s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, s_addr);
  EXPECT_EQ(ended[0].second, NetworkError::timeout());
  auto on_scale = [&](Clock::duration d) { return std::chrono::duration<double>(d * kDivisor).count(); };
  std::printf("slow peer (seconds on the node's scale): longest transaction command %.3f, longest vote command "
              "%.3f; H had all %llu votes after %.2f; S dropped %.2f after its queue filled\n",
              on_scale(longest_command(0)), on_scale(vote_longest), static_cast<unsigned long long>(kVotes),
              on_scale(h_done - start), on_scale(gone_at - *full_since));
  stop = true;
}

// End to end, with the byte cap lowered to three lists: a peer that reads nothing while another
// floods is sent what its cap lets in and no more, the peer that keeps up gets every list, nobody is
// dropped, and once the slow peer has read its backlog (each list's bytes given back as it was
// written) it is sent gossip again.
TEST(SlowPeer, TheByteCapCutsOffOnlyThePeerThatDoesNotRead) {
  Runtime rt(small());
  const auto scale = TimeScale::divided_by(2);  // no time-out comes near: 22.5 s of silence or stall
  auto list = [](std::uint64_t n) { return NetworkMessage(M::GossipCrList{{transfer(n, 1'000'000)}}); };
  SessionSettings settings = scaled(8, 15, 2);
  settings.peer_queue_byte_cap = 3 * network_message_encode(list(0)).size();
  TestNode node(rt, settings);
  ScriptPeer slow = dial(rt, node, scale, 0, /*rcvbuf=*/4096);
  ScriptPeer fast = dial(rt, node, scale);
  ScriptPeer source = dial(rt, node, scale);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  auto index = [](const NetworkMessage& m) { return m.get_if<M::GossipCrList>()->transactions.front().lock_time(); };
  constexpr std::uint64_t kLists = 12;  // 12 MB: more than the socket buffers hold
  for (std::uint64_t n = 1; n <= kLists; ++n) {
    send(rt, source, list(n));
    EXPECT_EQ(index(expect_next<M::GossipCrList>(rt, fast)), n);
  }
  // The slow peer's backlog: the first three for sure (its cap holds three), then at most what the
  // writer made room for while the socket took nothing.
  std::vector<std::uint64_t> backlog;
  for (;;) {
    auto m = rt.block_on(slow.recv_within(1s));
    if (!m) break;
    if (m->is<M::GossipCrList>()) backlog.push_back(index(*m));
  }
  ASSERT_GE(backlog.size(), 3u);
  EXPECT_EQ(std::vector<std::uint64_t>(backlog.begin(), backlog.begin() + 3), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_LT(backlog.size(), kLists);
  EXPECT_TRUE(std::is_sorted(backlog.begin(), backlog.end()));
  std::printf("byte cap: the peer that did not read was sent %zu of %llu lists\n", backlog.size(),
              static_cast<unsigned long long>(kLists));

  send(rt, source, list(kLists + 1));
  EXPECT_EQ(index(expect_next<M::GossipCrList>(rt, slow)), kLists + 1);
  EXPECT_EQ(index(expect_next<M::GossipCrList>(rt, fast)), kLists + 1);
  EXPECT_EQ(node.connected(), 3u);
  EXPECT_TRUE(node.ended().empty());
}

// Pings `p` every two seconds (scaled) until `stop`, so that its silence does not end its session.
void keep_alive(Runtime& rt, ScriptPeer& p, std::atomic<bool>& stop, TimeScale scale) {
  rt.spawn([](ScriptPeer& sp, std::atomic<bool>& stop, TimeScale sc) -> Task<void> {
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      const NetworkMessage ping = M::Ping{i};
      if (!co_await send_message(sp.conn, ping)) co_return;
      co_await sleep_for(sc.seconds(2));
    }
  }(p, stop, scale));
}

// The node-wide pool of the anonymous queues, lowered to four answers of 6 MB: three anonymous
// peers that asked for one each and read nothing hold the part answers may take. A fourth, H, has
// not read yet either when a 5 MB vote goes out: everyone gets it from the part kept for gossip.
// An answer for H is then dropped, and the refusal gives every peer that holds part of the pool its
// 20 s. H starts reading: having taken its vote, it is no longer held to anything and stays. The
// three, having taken nothing more, are disconnected (on the node's scale) 20 s after the refusal,
// not at their 45 s write stall; their part of the pool comes back and H is served again.
TEST(SlowPeer, StalledReadersGiveTheirPartOfThePoolBackWithin20s) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  const auto scale = TimeScale::divided_by(kScale);
  const NetworkMessage answer = M::StateSnapshotResponse{7, hash512(std::string_view("root")), Bytes(6'000'000, 7)};
  const std::size_t one = encoded_size(answer);
  SessionSettings settings = scaled();
  // Four answers, and room for the Pongs the node owes the three, queued behind their answers.
  settings.anonymous_queue_pool_bytes = 4 * one + 64 * 1024;
  TestNode node(rt, settings);
  const QueueBytes& pool = *node.shared->queue_pool;
  std::atomic<bool> stop{false};
  std::vector<ScriptPeer> stalled;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    stalled.push_back(dial(rt, node, scale, 0, /*rcvbuf=*/4096, from));
  }
  ScriptPeer h = dial(rt, node, scale, 0, /*rcvbuf=*/4096, "127.0.0.5");
  for (auto& p : stalled) keep_alive(rt, p, stop, scale);
  const PeerAddr h_at(h.local());
  auto h_halves = split_connection(std::move(h.conn), 1000);
  ASSERT_TRUE(h_halves.has_value());
  std::atomic<bool> h_reading{false};
  std::atomic<int> h_answers{0};
  std::atomic<int> h_votes{0};
  rt.spawn([](ConnectionReader& hr, std::atomic<bool>& reading, std::atomic<int>& answers,
              std::atomic<int>& votes) -> Task<void> {
    while (!reading.load()) co_await sleep_for(10ms);
    for (;;) {
      auto m = co_await recv_message(hr);
      if (!m) co_return;
      if (m->is<M::StateSnapshotResponse>()) ++answers;
      if (m->is<M::GossipVote>()) ++votes;
    }
  }(h_halves->first, h_reading, h_answers, h_votes));
  rt.spawn([](ConnectionWriter& hw, std::atomic<bool>& stop, TimeScale sc) -> Task<void> {
    for (std::uint64_t i = 1; !stop.load(); ++i) {
      const NetworkMessage ping = M::Ping{i};
      if (!co_await send_message(hw, ping)) co_return;
      co_await sleep_for(sc.seconds(2));
    }
  }(h_halves->second, stop, scale));
  RuntimeStop stop_first{rt};  // the tasks above use this test's locals
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  for (auto& p : stalled) node.command(NetworkCommand::SendTo{p.local(), answer});
  ASSERT_TRUE(eventually([&] { return pool.used() >= 3 * one; })) << pool.used() << " of " << 3 * one;
  for (auto& p : stalled) ASSERT_NE(node.record(p.local()), nullptr);
  node.command(NetworkCommand::BroadcastVote{vote(3, 5'000'000)});
  ASSERT_TRUE(eventually([&] { return pool.used() >= 3 * one + 5'000'000; })) << "the vote found no room";
  for (auto& p : stalled) EXPECT_FALSE(node.record(p.local())->queue_full_since().has_value());
  node.command(NetworkCommand::SendTo{h_at, answer});
  // Marked for 200 ms: until the stalled readers' socket buffers are full their writers still get
  // pieces of the answers out, and each piece clears the mark; the pool goes on refusing H's answer,
  // as under an attack, until every holder stays marked.
  auto marked_for = [&](const PeerAddr& a) {
    auto rec = node.record(a);
    const auto since = rec ? rec->queue_full_since() : std::nullopt;
    return since && Clock::now() - *since >= 200ms;
  };
  ASSERT_TRUE(eventually([&] {
    if (marked_for(h_at) && std::ranges::all_of(stalled, [&](ScriptPeer& p) { return marked_for(p.local()); })) {
      return true;
    }
    node.command(NetworkCommand::SendTo{h_at, answer});
    return false;
  })) << "the refusals did not mark every holder";
  std::vector<Clock::time_point> marks;
  for (auto& p : stalled) marks.push_back(*node.record(p.local())->queue_full_since());
  const auto [first_mark, last_mark] = std::ranges::minmax(marks);
  h_reading = true;
  EXPECT_TRUE(eventually([&] { return h_votes.load() == 1; }));
  EXPECT_EQ(h_answers.load(), 0);

  std::vector<PeerAddr> gone;
  while (gone.size() < stalled.size()) {
    auto e = node.next_event_of<NetworkEvent::PeerDisconnected>(scale.seconds(45));
    ASSERT_TRUE(e.has_value()) << gone.size() << " of the stalled readers were dropped";
    gone.push_back(e->peer);
  }
  const auto gone_at = Clock::now();
  // Cut 20 s after their marks: the upper bound keeps room for a loaded machine (the scale makes
  // each scaled second a tenth of one) and still tells the cut from the 45 s read timeout.
  EXPECT_GE(gone_at - last_mark, scale.seconds(20));
  EXPECT_LT(gone_at - first_mark, scale.seconds(35));
  for (auto& p : stalled) EXPECT_NE(std::find(gone.begin(), gone.end(), p.local()), gone.end());
  for (const auto& [addr, why] : ended_within(node, 5s)) EXPECT_EQ(why, NetworkError::timeout());
  EXPECT_TRUE(eventually([&] { return pool.used() == 0; }));
  const auto h_record = node.record(h_at);
  ASSERT_NE(h_record, nullptr) << "H was dropped";
  EXPECT_FALSE(h_record->queue_full_since().has_value());

  node.command(NetworkCommand::SendTo{h_at, answer});
  EXPECT_TRUE(eventually([&] { return h_answers.load() == 1; }));
  std::this_thread::sleep_for(scale.seconds(5));  // past H's 20 s, had its mark stayed
  EXPECT_EQ(node.connected(), 1u);
  stop = true;
}

// A peer that reads slowly but steadily holds part of a pool that runs short: R takes a 12 MB
// answer at about 1 MB a second (the whole of it takes longer than 20 s on the node's scale), S
// took a 4 MB one into its queue and reads nothing. A refusal by the pool marks both; every piece of R's answer
// that its writer gets through clears R's mark, so only S is disconnected, 20 s after, and R gets
// its whole answer.
TEST(SlowPeer, AReaderThatKeepsTakingPiecesIsNotCut) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  const auto scale = TimeScale::divided_by(kScale);
  const NetworkMessage answer = M::StateSnapshotResponse{7, hash512(std::string_view("root")), Bytes(12'000'000, 7)};
  const std::size_t one = encoded_size(answer);
  SessionSettings settings = scaled();
  settings.anonymous_queue_pool_bytes = 2 * one + 64 * 1024;  // answers may take 1.5 of them
  TestNode node(rt, settings);
  const QueueBytes& pool = *node.shared->queue_pool;
  ScriptPeer r = dial(rt, node, scale, 0, /*rcvbuf=*/16 * 1024, "127.0.0.2");
  ScriptPeer st = dial(rt, node, scale, 0, /*rcvbuf=*/4096, "127.0.0.3");
  std::atomic<bool> stop{false};
  keep_alive(rt, r, stop, scale);
  keep_alive(rt, st, stop, scale);
  RuntimeStop stop_first{rt};  // the tasks above use this test's locals
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  const PeerAddr r_at = r.local();
  const PeerAddr s_at = st.local();

  node.command(NetworkCommand::SendTo{r_at, answer});
  ASSERT_TRUE(eventually([&] { return pool.used() >= one; }));
  // R reads its socket at about 1 MB a second, on a thread of its own.
  std::atomic<std::size_t> r_read{0};
  std::thread reader([&, fd = r.conn.socket().native_handle()] {
    std::vector<std::uint8_t> buf(16 * 1024);
    const auto began = Clock::now();
    while (!stop.load() && r_read.load() < one) {
      const double allowed = 1'000'000.0 * std::chrono::duration<double>(Clock::now() - began).count();
      if (static_cast<double>(r_read.load()) >= allowed) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) r_read += static_cast<std::size_t>(n);
      if (n <= 0) std::this_thread::sleep_for(2ms);
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{reader, stop};
  const NetworkMessage smaller = M::StateSnapshotResponse{7, hash512(std::string_view("root")), Bytes(4'000'000, 7)};
  node.command(NetworkCommand::SendTo{s_at, smaller});  // fits: S holds part of the pool
  ASSERT_TRUE(eventually([&] { return pool.used() >= one + encoded_size(smaller); }));
  node.command(NetworkCommand::SendTo{s_at, smaller});  // refused: the pool is short
  // The time S was first marked: on a loaded machine the check below may see the mark well after it
  // was set, and the 20 s run from the mark, not from the look.
  std::optional<Clock::time_point> first_mark;
  auto marked = [&](const PeerAddr& a) {
    auto rec = node.record(a);
    if (!rec) return false;
    first_mark = rec->queue_full_since();
    return first_mark.has_value();
  };
  // Until S's writer has filled the socket's buffers a piece of its answer may still go out and
  // clear the mark: the pool goes on refusing, as under an attack, until S is seen marked.
  ASSERT_TRUE(eventually([&] {
    if (marked(s_at)) return true;
    node.command(NetworkCommand::SendTo{s_at, smaller});
    return false;
  })) << "the refusals did not mark S";
  const auto pressed = *first_mark;

  // The pool stays short, as it does under an attack: the refusals go on, and each marks again a
  // holder whose mark a piece has cleared. On a loaded machine S's writer may still get a last piece
  // of its queued answer into the socket after the first mark; S is cut 20 s after its last piece.
  std::optional<NetworkEvent::PeerDisconnected> gone;
  for (const auto until = Clock::now() + scale.seconds(30); !gone && Clock::now() < until;) {
    gone = node.next_event_of<NetworkEvent::PeerDisconnected>(100ms);
    if (!gone) node.command(NetworkCommand::SendTo{s_at, smaller});
  }
  ASSERT_TRUE(gone.has_value()) << "S was not dropped";
  EXPECT_EQ(gone->peer, s_at);
  EXPECT_GE(Clock::now() - pressed, scale.seconds(20) - 100ms);
  EXPECT_TRUE(eventually([&] { return r_read.load() >= one; }, 30s)) << r_read.load() << " of " << one;
  const auto took = Clock::now() - pressed;
  EXPECT_GT(took, scale.seconds(20)) << "R read faster than the test means";
  EXPECT_NE(node.record(r_at), nullptr) << "R was dropped";
  std::fprintf(stderr, "slow reader: %zu bytes in %.1f s on the node's scale, kept; stalled one dropped\n", one,
               std::chrono::duration<double>(took).count() * kScale);
}

// The node-wide relay budget, lowered to two lists: while two peers read nothing, the node relays
// what the budget lets in and no more (each list still reaches the node's events), whatever room each
// peer's own byte cap has; once the peers have read, the budget is back and lists flow again.
TEST(SlowPeer, RelayedListsShareOneNodeWideBudget) {
  Runtime rt(small());
  const auto scale = TimeScale::divided_by(2);  // no time-out comes near
  auto list = [](std::uint64_t n) { return NetworkMessage(M::GossipCrList{{transfer(n, 1'000'000)}}); };
  SessionSettings settings = scaled(8, 15, 2);
  settings.relay_budget_bytes = 2 * network_message_encode(list(0)).size();
  TestNode node(rt, settings);
  ScriptPeer first = dial(rt, node, scale, 0, /*rcvbuf=*/4096);
  ScriptPeer second = dial(rt, node, scale, 0, /*rcvbuf=*/4096);
  ScriptPeer source = dial(rt, node, scale);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  constexpr std::uint64_t kLists = 12;  // 12 MB: more than the socket buffers hold
  for (std::uint64_t n = 1; n <= kLists; ++n) {
    send(rt, source, list(n));
    ASSERT_TRUE(node.next_event_of<NetworkEvent::CrList>(5s).has_value()) << "list " << n;
  }
  auto index = [](const NetworkMessage& m) { return m.get_if<M::GossipCrList>()->transactions.front().lock_time(); };
  auto read_all = [&](ScriptPeer& p) {
    std::vector<std::uint64_t> got;
    for (;;) {
      auto m = rt.block_on(p.recv_within(1s));
      if (!m) break;
      if (m->is<M::GossipCrList>()) got.push_back(index(*m));
    }
    return got;
  };
  for (ScriptPeer* p : {&first, &second}) {
    auto got = read_all(*p);
    EXPECT_FALSE(got.empty());
    EXPECT_LT(got.size(), kLists / 2) << "the budget let most lists through";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }

  send(rt, source, list(kLists + 1));
  EXPECT_EQ(index(expect_next<M::GossipCrList>(rt, first)), kLists + 1);
  EXPECT_EQ(index(expect_next<M::GossipCrList>(rt, second)), kLists + 1);
  EXPECT_EQ(node.connected(), 3u);
  EXPECT_TRUE(node.ended().empty());
}

// Only the answer to this node's own GetPeers is taken, once per request: it feeds the known
// endpoints and reaches the node; a list nobody asked for reaches neither.
TEST(PeerExchange, OnlyRequestedListsFeedTheKnownEndpoints) {
  Runtime rt(small());
  TestNode node(rt, scaled());
  ScriptPeer p = dial(rt, node, TimeScale::divided_by(kScale));
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  auto known = [&] {
    std::lock_guard lock(node.shared->book.mu);
    const auto& k = node.shared->book.book.known_endpoints();
    return std::vector<std::string>(k.begin(), k.end());
  };
  auto settle = [&](std::uint64_t seq) {  // the node has handled what came before once it answers this
    send(rt, p, M::Ping{seq});
    EXPECT_EQ(expect_next<M::Pong>(rt, p).sequence, seq);
  };
  node.command(NetworkCommand::AddKnownEndpoint{"seed.example:9001"});

  // Unsolicited: neither taken nor forwarded.
  send(rt, p, M::PeersList{{"10.9.9.9:9001"}});
  settle(1);
  EXPECT_FALSE(node.next_event_of<NetworkEvent::PeersList>(200ms).has_value());
  EXPECT_EQ(known(), std::vector<std::string>{"seed.example:9001"});

  // Requested through SendTo: taken once, and forwarded once.
  node.command(NetworkCommand::SendTo{p.local(), M::GetPeers{}});
  expect_next<M::GetPeers>(rt, p);
  send(rt, p, M::PeersList{{"10.2.2.2:9001", "10.3.3.3:9001"}});
  auto e = node.next_event_of<NetworkEvent::PeersList>(5s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->endpoints, (std::vector<std::string>{"10.2.2.2:9001", "10.3.3.3:9001"}));
  send(rt, p, M::PeersList{{"10.4.4.4:9001"}});
  settle(2);
  EXPECT_FALSE(node.next_event_of<NetworkEvent::PeersList>(200ms).has_value());
  EXPECT_EQ(known(), (std::vector<std::string>{"seed.example:9001", "10.2.2.2:9001", "10.3.3.3:9001"}));

  // The node's own answer: known endpoints first; loopback peers are not listed.
  send(rt, p, M::GetPeers{});
  EXPECT_EQ(expect_next<M::PeersList>(rt, p).endpoints, known());
}

// --- the receive budget ---------------------------------------------------------------------------

constexpr std::size_t kTestBudget = 2 * 1024 * 1024;

// A list of one transaction of about 1.5 MB: above the size that reads without the budget, and two of
// them do not fit in kTestBudget.
NetworkMessage large_list(std::uint64_t n) { return M::GossipCrList{{transfer(n, 1'500'000)}}; }

// Sends `m` sealed as the next frame, but only its header and half of its payload. The payload length
// the header declares.
std::size_t send_half_frame(Runtime& rt, ScriptPeer& p, const NetworkMessage& m) {
  const std::uint8_t type = message_type(m);
  auto frame = Frame::create(type, SessionCipher::seal(*p.conn.send_half(), type, network_message_encode(m)));
  EXPECT_TRUE(frame.has_value());
  Bytes bytes = encode_frame(*frame);
  const std::size_t declared = frame->payload().size();
  bytes.resize(kFrameHeaderLen + declared / 2);
  rt.block_on([](TcpSocket& s, Bytes b) -> Task<void> {
    (void)co_await asio::async_write(s, asio::buffer(b), asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}));
  }(p.conn.socket(), std::move(bytes)));
  return declared;
}

SessionSettings budgeted(std::uint32_t divisor = kScale) {
  SessionSettings s = scaled(8, 15, divisor);
  s.receive_budget_bytes = kTestBudget;
  return s;
}

// A peer that declares a large frame and then stops sending loses its share once it falls behind the
// minimum pace (after the grace), long before its read time-out; a second large frame, from another
// host, waits for that share meanwhile without being ended for the wait, and a vote from a third
// host goes through at once.
TEST(ReceiveBudget, ATricklerLosesItsShareWhileSmallFramesPass) {
  Runtime rt(small());
  const auto scale = TimeScale::divided_by(kScale);
  TestNode node(rt, budgeted());
  const ByteBudget& budget = *node.shared->receive_budget;
  ScriptPeer stalled = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
  ScriptPeer waiting = dial(rt, node, scale, 0, std::nullopt, "127.0.0.3");
  ScriptPeer quick = dial(rt, node, scale, 0, std::nullopt, "127.0.0.4");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  const std::size_t share = send_half_frame(rt, stalled, large_list(1));
  ASSERT_TRUE(eventually([&] { return budget.available() == kTestBudget - share; }));
  const auto held_at = Clock::now();
  send(rt, waiting, large_list(2));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  EXPECT_EQ(node.record(waiting.local())->large_frame.load(), LargeFrame::kWaiting);

  send(rt, quick, gossip_vote(5));
  auto e = node.next_event(2s);
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(e->is<NetworkEvent::Vote>());

  // Half the frame came at once; the rest is due at 64 KiB/s after a 5 s grace: the trickler is cut
  // off at about 17 s on the node's scale, not at its 45 s read time-out.
  auto list = node.next_held_of<NetworkEvent::CrList>(10s);
  ASSERT_TRUE(list.has_value());
  const auto took = Clock::now() - held_at;
  EXPECT_EQ(list->sender, waiting.local());
  EXPECT_GE(took, scale.seconds(5));
  EXPECT_LT(took, scale.seconds(35));
  ASSERT_EQ(node.ended().size(), 1u);
  EXPECT_EQ(node.ended()[0].first, stalled.local());
  EXPECT_EQ(node.ended()[0].second, NetworkError::timeout());
  list.reset();  // a list's event holds its share
  EXPECT_TRUE(eventually([&] { return budget.available() == kTestBudget; }));
  EXPECT_EQ(node.connected(), 2u);
}

// A session whose writer ends (here: the peer is disconnected) while it waits for its share leaves the
// budget's queue at once instead of keeping its place until the holder lets go.
TEST(ReceiveBudget, ASessionEndedWhileWaitingLeavesTheQueue) {
  Runtime rt(small());
  const auto scale = TimeScale::divided_by(kScale);
  TestNode node(rt, budgeted());
  const ByteBudget& budget = *node.shared->receive_budget;
  ScriptPeer holder = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
  ScriptPeer waiting = dial(rt, node, scale, 0, std::nullopt, "127.0.0.3");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  send(rt, holder, large_list(1));
  auto held = node.next_held_of<NetworkEvent::CrList>(5s);  // its event keeps the share
  ASSERT_TRUE(held.has_value());
  const std::size_t left = budget.available();
  send(rt, waiting, large_list(2));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));

  node.command(NetworkCommand::DisconnectPeer{waiting.local()});
  ASSERT_TRUE(eventually([&] { return !node.ended().empty(); }));
  EXPECT_EQ(node.ended()[0].first, waiting.local());
  EXPECT_EQ(node.ended()[0].second, NetworkError::connection_closed());
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.available(), left);
  EXPECT_FALSE(node.next_held_of<NetworkEvent::CrList>(300ms).has_value());
}

// A large commit-reveal list keeps its share while its event waits to be dropped: the next large
// frame is read only once the consumer has let go of the first list's event. Its session waits for
// that no longer than its read time-out, then ends with Timeout and leaves the budget's queue; the
// holder's share is untouched.
TEST(ReceiveBudget, AWaiterEndsAtItsReadTimeout) {
  Runtime rt(small());
  constexpr std::uint32_t kFast = 40;  // 45 s of read time-out -> 1.1 s
  const auto scale = TimeScale::divided_by(kFast);
  TestNode node(rt, budgeted(kFast));
  const ByteBudget& budget = *node.shared->receive_budget;
  ScriptPeer first = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
  ScriptPeer second = dial(rt, node, scale, 0, std::nullopt, "127.0.0.3");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  send(rt, first, large_list(1));
  auto held = node.next_held_of<NetworkEvent::CrList>(5s);
  ASSERT_TRUE(held.has_value());
  const std::size_t left = budget.available();
  EXPECT_LT(left, kTestBudget / 2);
  const auto sent_at = Clock::now();
  send(rt, second, large_list(2));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  // (The first peer, silent since its list, ends at its own read time-out meanwhile.)
  const PeerAddr second_addr = second.local();
  auto second_end = [&]() -> std::optional<NetworkError> {
    for (const auto& [addr, why] : node.ended()) {
      if (addr == second_addr) return why;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return second_end().has_value(); }, 10s));
  const auto waited = Clock::now() - sent_at;
  EXPECT_GE(waited, scale.seconds(45) - scale.seconds(1));
  EXPECT_LT(waited, scale.seconds(45) * 3);
  EXPECT_EQ(*second_end(), NetworkError::timeout());
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.available(), left);

  held.reset();
  EXPECT_TRUE(eventually([&] { return budget.available() == kTestBudget; }));
  EXPECT_FALSE(node.next_held_of<NetworkEvent::CrList>(300ms).has_value());
}

// A large frame's share stays with its event until the consumer has handled it, whatever the kind:
// a block in the consensus lane, an answer in the other. While the event waits in its lane, and
// while the consumer holds it, another host's large frame waits for the budget; once the consumer
// lets go, that frame is read.
TEST(ReceiveBudget, ALargeEventKeepsItsShareUntilItIsHandled) {
  auto big_block = [](std::uint64_t n) {
    std::vector<Transaction> txs{coinbase_shaped(n), transfer(n, 1'500'000)};
    BlockHeader header;
    header.height = n;
    header.tx_merkle_root = tx_merkle_root(txs);
    return NetworkMessage(M::GossipBlock{std::make_shared<const Block>(*Block::create(header, std::move(txs)))});
  };
  auto big_answer = [](std::uint64_t n) {
    return NetworkMessage(M::StateSnapshotResponse{n, hash512(std::string_view("root")), Bytes(1'500'000, 1)});
  };
  struct Row {
    const char* name;
    std::function<NetworkMessage(std::uint64_t)> make;
    EventLane lane;
  };
  const Row rows[] = {{"a block", big_block, EventLane::kConsensus},
                      {"a snapshot answer", big_answer, EventLane::kOther}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Runtime rt(small());
    const auto scale = TimeScale::divided_by(kScale);
    TestNode node(rt, budgeted());
    const ByteBudget& budget = *node.shared->receive_budget;
    ScriptPeer first = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
    ScriptPeer second = dial(rt, node, scale, 0, std::nullopt, "127.0.0.3");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

    send(rt, first, row.make(1));
    ASSERT_TRUE(eventually([&] { return node.event_lane(row.lane).size() == 1; }));
    EXPECT_LT(budget.available(), kTestBudget / 2) << "the waiting event keeps its share";
    send(rt, second, row.make(2));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    auto handling = node.next_held(1s);
    ASSERT_TRUE(handling.has_value());
    const std::size_t kind = handling->event.index();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(budget.waiting(), 1u) << "the event being handled keeps its share";
    EXPECT_EQ(node.event_lane(row.lane).size(), 0u);

    handling.reset();  // handled
    auto next = node.next_held(5s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->event.index(), kind);
    EXPECT_EQ(budget.waiting(), 0u);
    next.reset();
    EXPECT_TRUE(eventually([&] { return budget.available() == kTestBudget; }));
  }
}

// At most one pending large frame per remote IP address: a second connection from the same host waits
// for the first one's frame although the budget has room for both, while another host's frame goes
// through at once.
TEST(ReceiveBudget, OnePendingLargeFramePerAddress) {
  Runtime rt(small());
  const auto scale = TimeScale::divided_by(kScale);
  SessionSettings settings = budgeted();
  settings.receive_budget_bytes = 8 * 1024 * 1024;  // room for several lists
  TestNode node(rt, settings);
  const ByteBudget& budget = *node.shared->receive_budget;
  ScriptPeer a1 = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
  ScriptPeer a2 = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
  ScriptPeer b = dial(rt, node, scale, 0, std::nullopt, "127.0.0.3");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());

  send(rt, a1, large_list(1));
  auto held = node.next_held_of<NetworkEvent::CrList>(5s);  // 127.0.0.2's frame, kept by its event
  ASSERT_TRUE(held.has_value());
  send(rt, a2, large_list(2));
  const HostKey host = host_key(a2.local());
  ASSERT_TRUE(eventually([&] { return node.shared->large_frames->waiting(host) == 1; }));
  EXPECT_EQ(budget.waiting(), 0u);  // not the budget: the address's turn
  send(rt, b, large_list(3));
  auto other = node.next_held_of<NetworkEvent::CrList>(5s);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->sender, b.local());
  other.reset();

  held.reset();
  auto second = node.next_held_of<NetworkEvent::CrList>(5s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->sender, a2.local());
  EXPECT_TRUE(node.ended().empty());
}

// A committee session draws on a budget of its own for every large frame: while anonymous peers
// hold the node's receive budget, a configured validator's large answer and its large commit-reveal
// list go through at once.
TEST(ReceiveBudget, CommitteeSessionsHaveABudgetOfTheirOwn) {
  Runtime rt(small());
  const auto scale = TimeScale::divided_by(kScale);
  SessionSettings settings = budgeted();
  settings.trusted_endpoints = {"127.0.0.9:4999"};
  TestNode node(rt, settings);
  const ByteBudget& budget = *node.shared->receive_budget;
  ScriptPeer anon = dial(rt, node, scale, 0, std::nullopt, "127.0.0.2");
  ScriptPeer anon_waiting = dial(rt, node, scale, 0, std::nullopt, "127.0.0.3");
  ScriptPeer validator = dial(rt, node, scale, 0, std::nullopt, "127.0.0.9", 4999);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  ASSERT_TRUE(node.record(validator.local())->is_committee());
  ASSERT_FALSE(node.record(anon.local())->is_committee());

  send(rt, anon, large_list(1));
  auto held = node.next_held_of<NetworkEvent::CrList>(5s);
  ASSERT_TRUE(held.has_value());
  send(rt, anon_waiting, large_list(2));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  const NetworkMessage answer =
      M::BlockTxsResponse{hash512(std::string_view("block")), {{0, std::make_shared<const Transaction>(transfer(3, 1'500'000))}}};
  send(rt, validator, answer);
  auto theirs = node.next_event_of<NetworkEvent::BlockTxsResponse>(5s);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->sender, validator.local());
  EXPECT_EQ(budget.waiting(), 1u);

  send(rt, validator, large_list(4));
  auto list = node.next_event_of<NetworkEvent::CrList>(5s);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->sender, validator.local());
  EXPECT_EQ(budget.waiting(), 1u);
}

// The catch-up code must never ask a writer for a frame over the budget; when something does, the
// session ends with FrameTooLarge and the observer hook says so.
TEST(FrameBudget, AnOversizedMessageEndsTheSessionWithFrameTooLarge) {
  Runtime rt(small());
  TestNode node(rt, scaled());
  ScriptPeer p = dial(rt, node, TimeScale::divided_by(kScale));
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  M::StateSnapshotResponse big;
  big.snapshot = Bytes(kMaxFramePayload, 0);
  node.command(NetworkCommand::SendTo{p.local(), std::move(big)});
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerDisconnected>(5s).has_value());
  const auto ended = ended_within(node, 5s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].second.kind(), NetworkError::Kind::kFrameTooLarge);
  EXPECT_FALSE(next(rt, p).has_value());
}

}  // namespace
}  // namespace veko
