// Connection slots and pairs: the room rules on an injected clock, the per-address bound at accept,
// a configured address's standing until its deadline, eviction for a validator, one session per pair
// of nodes (both ends agree), a node dialling itself, and committee membership by configured
// endpoint or by a proved validator key.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "crypto-pqc/pqc_keys.hpp"
#include "network/service/peer_auth.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/service_test_support.hpp"

namespace veko {
namespace {

using namespace test_support;

constexpr std::uint32_t kScale = 10;

SessionSettings scaled(std::size_t max_peers = 8) {
  return SessionSettings{.genesis_hash = genesis_a(), .max_peers = max_peers, .ping_interval_secs = 15,
                         .time_scale = TimeScale::divided_by(kScale)};
}
RuntimeOptions small() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

// --- the room rules, pure ---------------------------------------------------------------------------

HostKey v4host(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return host_key(PeerAddr::v4({a, b, c, d}, 9001));
}

TEST(Room, WhoFitsWhoIsEvictedWhoIsRefused) {
  const auto t0 = Clock::time_point() + 10'000s;
  const auto memory = 600s;
  using K = RoomVerdict::Kind;
  const HostKey h1 = v4host(10, 1, 0, 1), h2 = v4host(10, 2, 0, 1), h3 = v4host(10, 3, 0, 1);
  // Anonymous, from `host`, registered `order`-th, useful `ago` before t0 (none: never).
  auto anon = [&](HostKey host, std::uint64_t order, std::optional<Clock::duration> ago = std::nullopt) {
    std::optional<Clock::time_point> useful;
    if (ago) useful = t0 - *ago;
    return SessionStanding{false, host, useful, t0 - 1h + std::chrono::seconds(order), order};
  };
  auto member = [&](std::uint64_t order) { return SessionStanding{true, h1, std::nullopt, t0 - 1h, order}; };
  // Four long-standing sessions of other groups: protected, and outnumbered by nobody.
  auto with_elders = [&](std::vector<SessionStanding> rest) {
    std::vector<SessionStanding> v;
    for (std::uint8_t i = 0; i < 4; ++i) v.push_back(anon(v4host(172, static_cast<std::uint8_t>(16 + i), 0, 1), i));
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<SessionStanding> sessions;
    bool newcomer_committee;
    std::optional<HostKey> newcomer;
    std::size_t max_peers, reserve;
    K want;
    std::size_t victim;
  };
  const Case cases[] = {
      {"room for anyone", {anon(h1, 1)}, false, h2, 4, 1, K::kFits, 0},
      {"anonymous share full: a validator still fits", {anon(h1, 1), anon(h1, 2), anon(h1, 3)}, true, {}, 4, 1,
       K::kFits, 0},
      {"anonymous share full, all protected: anonymous refused", {anon(h1, 1), anon(h1, 2), anon(h1, 3)}, false, h2,
       4, 1, K::kRefuse, 0},
      {"all protected: a validator takes the crowded host's newest",
       {anon(h1, 1), anon(h2, 2), member(3), anon(h2, 4)}, true, {}, 4, 1, K::kEvict, 3},
      {"full of validators: refused", {member(1), member(2)}, true, {}, 2, 1, K::kRefuse, 0},
      {"validators are never evicted for anyone", {member(1), member(2), anon(h1, 3)}, false, h2, 3, 1, K::kRefuse,
       0},
      {"the group holding most places loses its newest",
       with_elders({anon(h1, 10), anon(v4host(10, 2, 9, 9), 11), anon(h2, 12), anon(h3, 13)}), false,
       v4host(10, 9, 0, 1), 8, 0, K::kEvict, 6},
      {"within a group, the host holding most places",
       with_elders({anon(v4host(10, 1, 0, 2), 10), anon(h1, 11), anon(h1, 12), anon(v4host(10, 1, 0, 3), 13)}),
       false, h2, 8, 0, K::kEvict, 6},
      {"the newcomer counts in its own host: a returning host pushes out its own",
       with_elders({anon(h1, 10), anon(h1, 11), anon(h2, 12), anon(h2, 13)}), false, h1, 8, 0, K::kEvict, 5},
      {"ties between groups go to the one with the newest session",
       with_elders({anon(h1, 10), anon(h2, 12), anon(h3, 11)}), false, v4host(10, 9, 0, 1), 7, 0, K::kEvict, 5},
      {"recently useful are protected, however crowded their host",
       with_elders({anon(h1, 10, 1s), anon(h1, 11, 2s), anon(h1, 12, 3s), anon(h1, 13, 4s), anon(h2, 14)}), false,
       h3, 9, 0, K::kEvict, 8},
      {"useful long ago protects nothing",
       with_elders({anon(h1, 10, memory), anon(h1, 11, 2h), anon(h2, 12)}), false, h3, 7, 0, K::kEvict, 5},
      {"IPv6 /32 is one group",
       with_elders({anon(host_key(PeerAddr::v6({0x20, 0x01, 0x0d, 0xb8, 1}, 1)), 10),
                    anon(host_key(PeerAddr::v6({0x20, 0x01, 0x0d, 0xb8, 2}, 1)), 11), anon(h1, 12)}),
       false, h2, 7, 0, K::kEvict, 5},
      {"a validator spares the recently useful before the long-standing",
       {anon(h1, 1, 1s), anon(h2, 2), member(3)}, true, {}, 3, 1, K::kEvict, 1},
      {"max_peers 0 refuses all", {}, true, {}, 0, 0, K::kRefuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoomVerdict v =
        room_for_newcomer(c.sessions, c.newcomer_committee, c.newcomer, c.max_peers, c.reserve, t0, memory);
    EXPECT_EQ(v.kind, c.want);
    if (c.want == K::kEvict) {
      EXPECT_EQ(v.victim, c.victim);
    }
  }
  EXPECT_EQ(committee_reserve(50, 4), 4u);
  EXPECT_EQ(committee_reserve(50, 100), 25u);
  EXPECT_EQ(committee_reserve(1, 4), 0u);
}

// --- sessions on loopback -------------------------------------------------------------------------

ScriptPeer dial_from(Runtime& rt, const TestNode& node, const char* source, std::uint16_t listen = 0) {
  auto p = rt.block_on(ScriptPeer::dial(node.port, genesis_a(), TimeScale::divided_by(kScale), listen, 0,
                                        std::nullopt, source));
  if (!p) ADD_FAILURE() << p.error().message();
  return std::move(*p);
}

// Whether the node closed the connection without a byte at once (a refusal at accept), well before
// an admitted connection's 10 s wait for the key exchange (1 s on the test's scale) would end it.
bool closed_without_a_byte(Runtime& rt, std::uint16_t port, const char* source) {
  return rt.block_on([](std::uint16_t port, const char* source) -> Task<bool> {
    TcpSocket s = co_await connect_loopback(port, std::nullopt, source);
    std::uint8_t b = 0;
    auto r = co_await with_deadline(s.async_read_some(asio::buffer(&b, 1), asio::experimental::as_tuple(
                                                                               asio::use_awaitable_t<AsyncExecutor>{})),
                                    TimeScale::divided_by(kScale).seconds(5));
    co_return r && std::get<0>(*r);  // ended (eof or reset) within the limit, nothing read
  }(port, source));
}

// Whether the node closes the peer's connection (after what was left in its queue) within 5 s.
bool closes(Runtime& rt, ScriptPeer& p) {
  for (;;) {
    auto m = rt.block_on(p.recv_within(5s));
    if (!m) return m.error() != NetworkError::timeout();
  }
}

// At most four anonymous connections per IP address, handshaking or in session; the fifth is closed
// at accept without a byte, while another address is still taken. A connection that has ended gives
// its place back.
TEST(Slots, FourAnonymousConnectionsPerAddress) {
  Runtime rt(small());
  TestNode node(rt, scaled(16));
  std::vector<ScriptPeer> in_session;
  for (int i = 0; i < 3; ++i) in_session.push_back(dial_from(rt, node, "127.0.0.2"));
  // The fourth only handshakes: it connects and says nothing yet.
  TcpSocket handshaking = rt.block_on(connect_loopback(node.port, std::nullopt, "127.0.0.2"));
  const PeerAddr any_from_2 = SocketAddr::v4({127, 0, 0, 2}, 1);
  ASSERT_TRUE(eventually([&] { return node.shared->address_slots->count(any_from_2) == 4; }));
  EXPECT_TRUE(closed_without_a_byte(rt, node.port, "127.0.0.2"));
  ScriptPeer other = dial_from(rt, node, "127.0.0.3");
  EXPECT_TRUE(eventually([&] { return node.connected() == 4u; }));

  in_session.front().conn.socket().close();
  ASSERT_TRUE(eventually([&] { return node.shared->address_slots->count(any_from_2) == 3; }));
  ScriptPeer again = dial_from(rt, node, "127.0.0.2");
  EXPECT_TRUE(eventually([&] { return node.connected() == 4u; }));
}

// The per-host bound counts an IPv6 /64 as one host (a host picks any address of its /64 at no
// cost), and an IPv4 address as the same host whether it arrives as IPv4 or IPv4-mapped.
TEST(Slots, AnIPv6Slash64IsOneHost) {
  auto slots = AddressSlots::create();
  auto in64 = [](std::uint8_t net, std::uint8_t host) {
    return SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, net, 0, 0, 0, 0, 0, 0, 0, host}, 9000);
  };
  std::vector<AddressSlots::Slot> taken;
  for (std::uint8_t h = 1; h <= 4; ++h) {
    auto s = slots->try_take(in64(1, h));
    ASSERT_TRUE(s.has_value());
    taken.push_back(std::move(*s));
  }
  EXPECT_FALSE(slots->try_take(in64(1, 200)).has_value());
  EXPECT_TRUE(slots->try_take(in64(2, 1)).has_value());

  const SocketAddr mapped = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7}, 1);
  for (int i = 0; i < 4; ++i) taken.push_back(*slots->try_take(SocketAddr::v4({192, 0, 2, 7}, 1)));
  EXPECT_FALSE(slots->try_take(mapped).has_value());
  taken.clear();
  EXPECT_EQ(slots->count(in64(1, 9)), 0u);
}

// A configured endpoint stands on its address alone, and only until the deadline. Validators that
// share a host, each announcing its own configured port, are not held to the address's four places
// at first; a connection from that host that announces another port is an anonymous host's at once.
// At the deadline those that proved no committee key become anonymous: they take the address's
// places that are left, and the rest are disconnected; one that proved a key stays a member's.
TEST(Slots, AConfiguredAddressStandsUntilTheDeadlineUnlessItsPeerProvesAKey) {
  Runtime rt(small());
  constexpr auto kDeadlineScale = TimeScale::divided_by(4);  // 15 s -> 3.75 s
  SessionSettings settings = scaled(16);
  settings.time_scale = kDeadlineScale;
  for (int i = 0; i < 6; ++i) settings.trusted_endpoints.push_back(fmt::format("127.0.0.6:{}", 5000 + i));
  auto key = MlDsa87KeyPair::from_seed(as_bytes(std::string_view("validator seed")));
  ASSERT_TRUE(key.has_value());
  TestNode node(rt, settings);
  node.command(NetworkCommand::SetCommittee{{hash512(key->public_key().bytes())}});
  const auto registered = Clock::now();
  std::vector<ScriptPeer> configured;
  for (int i = 0; i < 6; ++i) {
    auto p = rt.block_on(ScriptPeer::dial(node.port, genesis_a(), kDeadlineScale, static_cast<std::uint16_t>(5000 + i),
                                          0, std::nullopt, "127.0.0.6"));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    configured.push_back(std::move(*p));
  }
  ScriptPeer stranger = dial_from(rt, node, "127.0.0.6", 6000);
  const PeerAddr host = SocketAddr::v4({127, 0, 0, 6}, 1);
  ASSERT_TRUE(eventually([&] { return node.connected() == 7u; }));
  EXPECT_EQ(node.shared->address_slots->count(host), 1u);  // the stranger's
  EXPECT_FALSE(node.record(stranger.local())->is_committee());

  // The first proves the committee's key before the deadline, answering the session's challenge.
  configured[0].see_challenges = true;
  auto challenge = rt.block_on(configured[0].recv_skip_pings());
  ASSERT_TRUE(challenge && challenge->is<M::HandshakeChallenge>());
  auto answer = sign_peer_auth(*key, challenge->get_if<M::HandshakeChallenge>()->nonce);
  ASSERT_TRUE(rt.block_on(configured[0].send(*answer)));
  auto proved = node.record(configured[0].local());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(node.shared->peers.mu);
    return proved->validator_id.has_value();
  }));
  ASSERT_LT(Clock::now() - registered, kDeadlineScale.seconds(kAddressStandingSecs)) << "too slow to tell";
  for (auto& p : configured) EXPECT_TRUE(node.record(p.local())->is_committee());

  // After it: three of the other five find the address's places left, two are disconnected.
  ASSERT_TRUE(eventually([&] { return node.connected() == 5u; }, 10s));
  EXPECT_EQ(node.shared->address_slots->count(host), 4u);
  std::size_t members = 0;
  for (auto& p : configured) {
    if (auto r = node.record(p.local())) members += r->is_committee() ? 1 : 0;
  }
  EXPECT_EQ(members, 1u);
  EXPECT_TRUE(node.record(configured[0].local())->is_committee());
}

// With every slot taken, a configured validator evicts the anonymous session that has done least for
// the node (the recently useful one is spared), which ends as DisconnectPeer ends it; an anonymous
// newcomer is refused, since every anonymous session is protected; a validator is never evicted.
TEST(Slots, AValidatorEvictsTheLeastUsefulAnonymousSession) {
  Runtime rt(small());
  SessionSettings settings = scaled(3);
  settings.trusted_endpoints = {"127.0.0.8:4001", "127.0.0.9:4002"};  // reserve: min(3 / 2, 2) = 1
  TestNode node(rt, settings);
  ScriptPeer useful = dial_from(rt, node, "127.0.0.2");
  ScriptPeer idle = dial_from(rt, node, "127.0.0.3");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  // The useful one delivers a vote, which counts once the node has checked it.
  ASSERT_TRUE(rt.block_on(useful.send(M::GossipVote{vote(3)})));
  ASSERT_TRUE(node.next_event_of<NetworkEvent::Vote>(5s).has_value());
  ASSERT_NE(node.record(useful.local()), nullptr);
  EXPECT_EQ(node.record(useful.local())->useful(), 0u);
  node.command(NetworkCommand::GossipChecked{useful.local(), true, std::nullopt});
  EXPECT_TRUE(eventually([&] { return node.record(useful.local())->useful() == 1u; }));

  // The anonymous share (3 - 1) is full, and both its sessions are protected (the useful one, and
  // the longest-standing): another anonymous peer is refused at registration, and leaves no entry
  // in the host table behind.
  ScriptPeer late = dial_from(rt, node, "127.0.0.4");
  ASSERT_TRUE(eventually([&] { return !node.ended().empty(); }));
  EXPECT_EQ(node.ended().back().first, late.local());
  EXPECT_EQ(node.ended().back().second, NetworkError::max_peers_reached());
  EXPECT_EQ(node.shared->address_budgets->size(), 2u);

  // The first validator takes the reserved slot; the second evicts the idle anonymous session.
  ScriptPeer v1 = dial_from(rt, node, "127.0.0.8", 4001);
  auto c = node.next_event_of<NetworkEvent::PeerConnected>(5s);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->peer, v1.local());
  ScriptPeer v2 = dial_from(rt, node, "127.0.0.9", 4002);
  std::vector<NetworkEvent> seen;
  for (int i = 0; i < 2; ++i) {
    auto e = node.next_event(5s);
    ASSERT_TRUE(e.has_value());
    seen.push_back(std::move(*e));
  }
  auto gone = std::find_if(seen.begin(), seen.end(),
                           [](const auto& e) { return e.template is<NetworkEvent::PeerDisconnected>(); });
  ASSERT_NE(gone, seen.end());
  EXPECT_EQ(gone->get_if<NetworkEvent::PeerDisconnected>()->peer, idle.local());
  EXPECT_TRUE(closes(rt, idle));
  EXPECT_NE(node.record(useful.local()), nullptr);
  for (ScriptPeer* v : {&v1, &v2}) {
    auto r = node.record(v->local());
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->is_committee());
  }
  {
    std::lock_guard lock(node.shared->book.mu);
    EXPECT_EQ(node.shared->book.book.find(idle.local())->state, PeerState::kDisconnected);
  }

}

// The one registered session of a node with a single peer.
std::shared_ptr<SessionRecord> only_record(TestNode& n) {
  std::lock_guard lock(n.shared->peers.mu);
  return n.shared->peers.map.size() == 1 ? n.shared->peers.map.begin()->second : nullptr;
}

// Two nodes that dial each other keep one session, the same connection at both ends: the one opened
// by the node whose (address, listen port) is smaller, whichever dial came first; the other dial's
// task ends. Also when both dial at the same moment.
TEST(Pairs, BothEndsKeepTheSameSession) {
  enum class Order { kSmallerFirst, kLargerFirst, kAtOnce };
  // Room for a loaded machine: the waits end as soon as the state is there.
  constexpr auto kSettle = 30s;
  for (Order order : {Order::kSmallerFirst, Order::kLargerFirst, Order::kAtOnce, Order::kAtOnce, Order::kAtOnce}) {
    SCOPED_TRACE(static_cast<int>(order));
    Runtime rt(small());  // a node stops its runtime when it goes
    TestNode p(rt, scaled());
    TestNode q(rt, scaled());
    TestNode& small_node = p.port < q.port ? p : q;
    TestNode& large_node = p.port < q.port ? q : p;
    TaskHandle from_small, from_large;
    if (order == Order::kSmallerFirst) {
      from_small = small_node.dial(large_node.port);
      ASSERT_TRUE(eventually([&] { return small_node.connected() == 1 && large_node.connected() == 1; }, kSettle));
      from_large = large_node.dial(small_node.port);
    } else if (order == Order::kLargerFirst) {
      from_large = large_node.dial(small_node.port);
      ASSERT_TRUE(eventually([&] { return small_node.connected() == 1 && large_node.connected() == 1; }, kSettle));
      from_small = small_node.dial(large_node.port);
    } else {
      from_small = small_node.dial(large_node.port);
      from_large = large_node.dial(small_node.port);
    }
    // The larger node's dial loses: its task ends (refused, or taken out and closed).
    ASSERT_TRUE(eventually([&] { return from_large.is_finished(); }, kSettle));
    // Until the smaller node's own dial is registered, its one record can still be the larger
    // node's losing connection, on its way out: the test waits for the pair to settle on the
    // smaller node's connection at both ends, which a wrong choice never reaches.
    std::shared_ptr<SessionRecord> at_small, at_large;
    ASSERT_TRUE(eventually(
        [&] {
          at_small = only_record(small_node);
          at_large = only_record(large_node);
          return at_small && at_large && at_small->outbound && !at_large->outbound;
        },
        kSettle))
        << "smaller node: " << (at_small ? (at_small->outbound ? "outbound" : "inbound") : "not one record")
        << ", larger node: " << (at_large ? (at_large->outbound ? "outbound" : "inbound") : "not one record");
    EXPECT_EQ(at_small->addr.port(), large_node.port);  // dialled there
    EXPECT_EQ(at_large->listen_port, small_node.port);  // announced
    EXPECT_FALSE(from_small.is_finished());
  }
}

// A node that dials its own listening port closes that connection at both of its ends: no session,
// no event.
TEST(Pairs, ANodeDiallingItselfClosesTheConnection) {
  Runtime rt(small());
  TestNode node(rt, scaled());
  TaskHandle dial = node.dial(node.port);
  ASSERT_TRUE(eventually([&] { return dial.is_finished(); }));
  EXPECT_EQ(node.connected(), 0u);
  EXPECT_FALSE(node.next_event(300ms).has_value());
  for (const auto& [addr, why] : node.ended()) EXPECT_EQ(why, NetworkError::connection_closed());
}

// Committee membership: a session dialled to a configured endpoint is a member's from the start, and
// PeerConnected says how it came about; an anonymous session becomes a member's once its peer proves
// a key of the committee (and stops being one when the committee changes).
TEST(Committee, ConfiguredEndpointOrProvedKey) {
  Runtime rt(small());
  TestNode b(rt, scaled());
  SessionSettings settings = scaled();
  const std::string b_endpoint = fmt::format("127.0.0.1:{}", b.port);
  settings.trusted_endpoints = {b_endpoint};
  TestNode a(rt, settings);
  (void)a.dial(b.port, b_endpoint);
  auto c = a.next_event_of<NetworkEvent::PeerConnected>(5s);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->outbound);
  EXPECT_EQ(c->endpoint, b_endpoint);
  EXPECT_EQ(c->listen_port, b.port);
  EXPECT_TRUE(a.record(c->peer)->is_committee());
  auto at_b = b.next_event_of<NetworkEvent::PeerConnected>(5s);
  ASSERT_TRUE(at_b.has_value());
  EXPECT_FALSE(at_b->outbound);
  EXPECT_EQ(at_b->listen_port, a.port);
  EXPECT_FALSE(b.record(at_b->peer)->is_committee());  // b configured nobody

  // At b: a's session proves a validator key.
  auto key = MlDsa87KeyPair::from_seed(as_bytes(std::string_view("validator seed")));
  ASSERT_TRUE(key.has_value());
  const Hash512 id = hash512(key->public_key().bytes());
  b.command(NetworkCommand::SetCommittee{{id}});
  ScriptPeer p = dial_from(rt, b, "127.0.0.5");
  ASSERT_TRUE(b.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  auto record = b.record(p.local());
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->is_committee());
  EXPECT_EQ(b.shared->address_slots->count(p.local()), 1u);
  p.see_challenges = true;
  auto challenge = rt.block_on(p.recv_skip_pings());
  ASSERT_TRUE(challenge && challenge->is<M::HandshakeChallenge>());
  auto answer = sign_peer_auth(*key, challenge->get_if<M::HandshakeChallenge>()->nonce);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(rt.block_on(p.send(*answer)));
  ASSERT_TRUE(eventually([&] { return record->is_committee(); }));
  EXPECT_EQ(b.shared->address_slots->count(p.local()), 0u);  // a member's session gives its place back
  b.command(NetworkCommand::SetCommittee{{}});
  EXPECT_TRUE(eventually([&] { return !record->is_committee(); }));
}

}  // namespace
}  // namespace veko
