// What a peer may ask of the node, over real sessions: requests past a peer's bucket are dropped
// before they become events and a peer that keeps going is cut off; answers nobody asked for pay like
// requests; consensus events never wait behind a full lane of requests.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "network/service/service_test_support.hpp"

namespace veko {
namespace {

using namespace test_support;

constexpr std::uint32_t kScale = 10;

// The request buckets' clock, moved by the test alone.
struct HandClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  void advance(Clock::duration d) { ticks->fetch_add(d.count()); }
  std::function<Clock::time_point()> fn() const {
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
};

SessionSettings scaled(const HandClock& clock) {
  SessionSettings s{.genesis_hash = genesis_a(), .max_peers = 8, .ping_interval_secs = 15,
                    .time_scale = TimeScale::divided_by(kScale)};
  s.clock = clock.fn();
  return s;
}
RuntimeOptions small() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

ScriptPeer dial_from(Runtime& rt, const TestNode& node, const char* source, std::uint16_t listen = 0) {
  auto p = rt.block_on(ScriptPeer::dial(node.port, genesis_a(), TimeScale::divided_by(kScale), listen, 0,
                                        std::nullopt, source));
  if (!p) ADD_FAILURE() << p.error().message();
  return std::move(*p);
}

// Events of kind T waiting now (the channel drained).
template <typename T>
std::size_t drain_count(TestNode& node) {
  std::size_t n = 0;
  while (auto e = node.next_event(100ms)) n += e->is<T>() ? 1 : 0;
  return n;
}

// An anonymous peer's GetBlocks and GetBlockTxs share a bucket of 8; its snapshots one per 30 s; its
// host's challenges four. A configured validator's block requests are not limited, its snapshots
// are, and its session has one challenge answered. Every challenge is bound to the peer's session.
TEST(Requests, PastTheBucketTheyAreDroppedBeforeTheyBecomeEvents) {
  struct Case {
    const char* name;
    bool committee;
    std::vector<NetworkMessage> sent;
    std::size_t want_events;
  };
  std::vector<NetworkMessage> blocks(6, M::GetBlocks{1, 50});
  std::vector<NetworkMessage> mixed = blocks;
  for (int i = 0; i < 6; ++i) mixed.push_back(M::GetBlockTxs{hash512(std::string_view("b")), {0}});
  const std::vector<NetworkMessage> snapshots(3, M::GetStateSnapshot{});
  // Stands for six challenges bound to the peer's session (made once it is connected).
  const std::vector<NetworkMessage> challenges(6, M::HandshakeChallenge{});
  const Case cases[] = {
      {"six GetBlocks", false, blocks, 6},
      {"twelve GetBlocks and GetBlockTxs", false, mixed, 8},
      {"three snapshots", false, snapshots, 1},
      {"six challenges", false, challenges, 4},
      {"a validator's twelve block requests", true, mixed, 12},
      {"a validator's three snapshots", true, snapshots, 1},
      {"a validator's six challenges", true, challenges, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(small());
    HandClock clock;
    SessionSettings settings = scaled(clock);
    settings.trusted_endpoints = {"127.0.0.9:4000"};
    TestNode node(rt, settings);
    ScriptPeer p = dial_from(rt, node, c.committee ? "127.0.0.9" : "127.0.0.2", c.committee ? 4000 : 0);
    for (const auto& m : c.sent) send(rt, p, m.is<M::HandshakeChallenge>() ? p.bound_challenge() : m);
    settle(rt, p, 1);
    std::size_t requests = 0;
    while (auto e = node.next_event(100ms)) requests += e->is<NetworkEvent::PeerConnected>() ? 0 : 1;
    EXPECT_EQ(requests, c.want_events);
    EXPECT_EQ(node.connected(), 1u);
  }
}

// A peer that keeps asking past its bucket is cut off on the sixteenth drop in a row: nothing more of
// it is read, an answer it was granted still goes out, and it is disconnected 5 s (scaled) later;
// time earns tokens back (four a second).
TEST(Requests, APeerThatKeepsAskingIsCutOff) {
  Runtime rt(small());
  HandClock clock;
  TestNode node(rt, scaled(clock));
  ScriptPeer p = dial_from(rt, node, "127.0.0.2");
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  for (int i = 0; i < 8 + 15; ++i) send(rt, p, M::GetBlocks{1, 50});
  settle(rt, p, 1);
  EXPECT_EQ(drain_count<NetworkEvent::GetBlocks>(node), 8u);
  // A quarter of a second (scaled) earns one token back: accepted, and the count of drops restarts.
  clock.advance(TimeScale::divided_by(kScale).apply(250ms));
  send(rt, p, M::GetBlocks{1, 50});
  settle(rt, p, 2);
  EXPECT_EQ(drain_count<NetworkEvent::GetBlocks>(node), 1u);
  for (int i = 0; i < 15; ++i) send(rt, p, M::GetBlocks{1, 50});
  settle(rt, p, 3);
  EXPECT_EQ(node.connected(), 1u);
  send(rt, p, M::GetBlocks{1, 50});  // the sixteenth drop in a row
  auto record = node.record(p.local());
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(eventually([&] { return record->cut_off.load(); }));
  const auto cut_at = Clock::now();
  node.command(NetworkCommand::SendTo{p.local(), M::BlocksResponse{}});
  auto answer = rt.block_on(p.recv_skip_pings());
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(answer->is<M::BlocksResponse>());
  auto gone = node.next_event_of<NetworkEvent::PeerDisconnected>(5s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->peer, p.local());
  EXPECT_GE(Clock::now() - cut_at, TimeScale::divided_by(kScale).seconds(kCutOffDrainSecs) - 50ms);
  std::lock_guard lock(node.shared->book.mu);
  EXPECT_EQ(node.shared->book.book.find(p.local())->state, PeerState::kDisconnected);
}

// Answers nobody asked for pay a request token each and are dropped when none is left; an answer to
// a request the node sent is taken even then, once per request, and counts as useful work.
TEST(Requests, AnswersNobodyAskedForCostTokens) {
  Runtime rt(small());
  HandClock clock;
  TestNode node(rt, scaled(clock));
  ScriptPeer p = dial_from(rt, node, "127.0.0.2");
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  const Hash512 h = hash512(std::string_view("block"));
  for (int i = 0; i < 5; ++i) send(rt, p, M::BlockTxsResponse{h, {}});
  for (int i = 0; i < 5; ++i) send(rt, p, M::BlocksResponse{});
  settle(rt, p, 1);
  std::size_t answers = 0;
  while (auto e = node.next_event(100ms)) {
    answers += e->is<NetworkEvent::BlockTxsResponse>() || e->is<NetworkEvent::BlocksResponse>() ? 1 : 0;
  }
  EXPECT_EQ(answers, 8u);
  // The bucket is empty: a request is dropped, and so is another unasked answer...
  send(rt, p, M::GetBlocks{1, 1});
  send(rt, p, M::BlocksResponse{});
  settle(rt, p, 2);
  EXPECT_FALSE(node.next_event(100ms).has_value());
  EXPECT_EQ(node.record(p.local())->useful(), 0u);
  // ...but the answer to the node's own GetBlocks is taken, once.
  node.command(NetworkCommand::SendTo{p.local(), M::GetBlocks{5, 50}});
  ASSERT_TRUE(rt.block_on(p.recv_skip_pings()).value().is<M::GetBlocks>());
  send(rt, p, M::BlocksResponse{});
  send(rt, p, M::BlocksResponse{});
  settle(rt, p, 3);
  EXPECT_EQ(drain_count<NetworkEvent::BlocksResponse>(node), 1u);
  EXPECT_EQ(node.record(p.local())->useful(), 1u);
}

// A host's buckets are the same for all its sessions and outlive them: a second connection from the
// same host (an IPv6 /64 here: the node is told each connection's address) shares them, one that
// comes back after the others ended finds them as they were left, and only another /64 starts full.
// Time, not reconnecting, brings tokens back.
TEST(Requests, BucketsBelongToTheHostNotTheSession) {
  Runtime rt(small());
  HandClock clock;
  TestNode node(rt, scaled(clock));
  auto v6 = [](std::uint16_t net, std::uint8_t host) {
    return SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, static_cast<std::uint8_t>(net >> 8),
                           static_cast<std::uint8_t>(net & 0xFF), 0, 0, 0, 0, 0, 0, 0, host},
                          40000 + host);
  };
  struct Step {
    const char* name;
    std::uint16_t net;  // the /64
    std::uint8_t host;
    int get_blocks;          // sent
    bool snapshot;           // a GetStateSnapshot too
    std::size_t want;        // requests that became events
    bool close_after;        // the connection ends before the next step
  };
  const Step steps[] = {
      {"first session of the /64: six of its eight", 1, 1, 6, true, 7, false},
      {"second session, same /64, another address: the two left", 1, 2, 6, true, 2, true},
      {"after a session ended, a third address of the /64: nothing left", 1, 3, 4, true, 0, true},
      {"another /64: its own eight and snapshot", 2, 1, 10, true, 9, false},
  };
  std::vector<ScriptPeer> open;
  std::uint64_t seq = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    node.accept_next_as(v6(st.net, st.host));
    open.push_back(dial_from(rt, node, "127.0.0.2"));
    ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
    ScriptPeer& p = open.back();
    for (int i = 0; i < st.get_blocks; ++i) send(rt, p, M::GetBlocks{1, 50});
    if (st.snapshot) send(rt, p, M::GetStateSnapshot{});
    settle(rt, p, ++seq);
    std::size_t requests = 0;
    while (auto e = node.next_event(100ms)) {
      requests += e->is<NetworkEvent::GetBlocks>() || e->is<NetworkEvent::GetStateSnapshot>() ? 1 : 0;
    }
    EXPECT_EQ(requests, st.want);
    if (st.close_after) {
      p.conn.socket().close();
      ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerDisconnected>(5s).has_value());
    }
  }
  // A second's worth of time (scaled) brings four back to the first /64, for whichever session asks.
  clock.advance(TimeScale::divided_by(kScale).apply(1s));
  ScriptPeer& first = open.front();
  for (int i = 0; i < 6; ++i) send(rt, first, M::GetBlocks{1, 50});
  settle(rt, first, ++seq);
  EXPECT_EQ(drain_count<NetworkEvent::GetBlocks>(node), 4u);
}

// Consensus events have a lane of their own, taken first: with the other lane full of one peer's
// requests (and that peer's session waiting for room), another peer's vote and certificate go
// through at once and come out ahead of the requests.
TEST(EventLanes, AFullRequestLaneNeverMakesAVoteWait) {
  Runtime rt(small());
  HandClock clock;
  SessionSettings settings = scaled(clock);
  settings.trusted_endpoints = {"127.0.0.9:4000"};  // not limited on block requests
  TestNode node(rt, settings, 0, /*capacity=*/4);
  ScriptPeer asker = dial_from(rt, node, "127.0.0.9", 4000);
  ScriptPeer voter = dial_from(rt, node, "127.0.0.3");
  // PeerConnected twice and two requests fill the other lane; the asker's session waits with more.
  for (int i = 0; i < 6; ++i) send(rt, asker, M::GetBlocks{1, 50});
  ASSERT_TRUE(eventually([&] {
    const auto& lane = node.event_lane(EventLane::kOther);
    return lane.size() == 4 && lane.waiting_senders() == 1;
  }));
  send(rt, voter, M::GossipVote{vote(7)});
  QuorumCertificate qc;
  qc.block_hash = hash512(std::string_view("b"));
  qc.view = 7;
  qc.height = 7;
  qc.signatures = {{hash512(std::string_view("v")), Bytes(64, 3)}};
  send(rt, voter, M::GossipQc{qc});
  ASSERT_TRUE(eventually([&] { return node.event_lane(EventLane::kConsensus).size() == 2; }));
  auto first = node.next_event(1s);
  ASSERT_TRUE(first && first->is<NetworkEvent::Vote>());
  auto second = node.next_event(1s);
  ASSERT_TRUE(second && second->is<NetworkEvent::Qc>());
  // Then the other lane, in its own order: the peers, then the requests.
  auto third = node.next_event(1s);
  ASSERT_TRUE(third && third->is<NetworkEvent::PeerConnected>());
}

}  // namespace
}  // namespace veko
