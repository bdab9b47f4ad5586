// The request limits: the buckets' pace and burst on an injected clock, which requests and answers
// draw on which bucket, committee sessions, when a peer that keeps asking is cut off, and the table
// that keeps a host's buckets across its sessions (its bound, its expiry, IPv6 /64 grouping).

#include "network/peer/request_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using V = RequestVerdict;

const Clock::time_point t0 = Clock::time_point() + 1000s;

// Takes tokens at the given offsets from t0; the trace has '+' for a token, '-' for none.
std::string takes(TokenBucket& b, const std::vector<Clock::duration>& at) {
  std::string t;
  for (auto d : at) t += b.try_take(t0 + d) ? '+' : '-';
  return t;
}

TEST(TokenBucket, PaceAndBurstTable) {
  struct Case {
    const char* name;
    std::uint32_t burst;
    Clock::duration interval;
    std::vector<Clock::duration> at;
    std::string want;
  };
  const Case cases[] = {
      {"burst of 8 at once, then empty", 8, 250ms, std::vector<Clock::duration>(9, 0ms), "++++++++-"},
      {"one token back per interval, not before", 8, 250ms,
       {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 249ms, 250ms, 251ms, 499ms, 500ms}, "++++++++-+--+"},
      {"a long pause refills to the burst only", 2, 250ms, {0ms, 0ms, 10s, 10s, 10s}, "+++" "+-"},
      {"a full bucket earns nothing while full", 1, 30s, {0ms, 29s, 30s, 59s, 60s}, "+-+-+"},
      {"never refills", 1, Clock::duration::max(), {0ms, 1s, 1000000s}, "+--"},
      {"partial time carries over while not full", 2, 100ms, {0ms, 0ms, 150ms, 199ms, 200ms}, "+++-+"},
      {"time spent full earns nothing", 1, 100ms, {0ms, 150ms, 200ms, 250ms}, "++-+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket b(c.burst, c.interval, t0);
    EXPECT_EQ(takes(b, c.at), c.want);
  }
}

// Which requests draw on which bucket, and that a committee session skips only the request bucket.
TEST(RequestBuckets, RequestsDrawOnTheirBuckets) {
  struct Case {
    const char* name;
    PeerRequest request;
    bool committee;  // a committee session's own buckets, else a host's
    int accepted_at_once;  // of 20 asked at one instant
  };
  const Case cases[] = {
      {"GetBlocks: burst of 8", PeerRequest::kGetBlocks, false, 8},
      {"GetBlockTxs: burst of 8", PeerRequest::kGetBlockTxs, false, 8},
      {"GetPeers: burst of 8", PeerRequest::kGetPeers, false, 8},
      {"GetStateSnapshot: one", PeerRequest::kGetStateSnapshot, false, 1},
      {"HandshakeChallenge: four per host", PeerRequest::kHandshakeChallenge, false, 4},
      {"committee GetBlocks: unlimited", PeerRequest::kGetBlocks, true, 20},
      {"committee GetBlockTxs: unlimited", PeerRequest::kGetBlockTxs, true, 20},
      {"committee GetStateSnapshot: still one", PeerRequest::kGetStateSnapshot, true, 1},
      {"committee HandshakeChallenge: one per session", PeerRequest::kHandshakeChallenge, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBuckets b = c.committee ? RequestBuckets::for_session({}, t0) : RequestBuckets::for_host({}, t0);
    int accepted = 0;
    for (int i = 0; i < 20; ++i) accepted += b.on_request(c.request, c.committee, t0) == V::kAccept ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted_at_once);
  }

  // GetBlocks, GetBlockTxs and GetPeers share one bucket; snapshots have their own.
  RequestBuckets b = RequestBuckets::for_host({}, t0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.on_request(PeerRequest::kGetBlocks, false, t0), V::kAccept);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.on_request(PeerRequest::kGetPeers, false, t0), V::kAccept);
  EXPECT_EQ(b.on_request(PeerRequest::kGetBlockTxs, false, t0), V::kDrop);
  EXPECT_EQ(b.on_request(PeerRequest::kGetStateSnapshot, false, t0), V::kAccept);
  // Four a second keep coming; the snapshot comes back after 30 s; a host's challenges one a minute,
  // a committee session's never.
  EXPECT_EQ(b.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kAccept);
  EXPECT_EQ(b.on_request(PeerRequest::kGetStateSnapshot, false, t0 + 29s), V::kDrop);
  EXPECT_EQ(b.on_request(PeerRequest::kGetStateSnapshot, false, t0 + 30s), V::kAccept);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.on_request(PeerRequest::kHandshakeChallenge, false, t0), V::kAccept);
  EXPECT_EQ(b.on_request(PeerRequest::kHandshakeChallenge, false, t0 + 59s), V::kDrop);
  EXPECT_EQ(b.on_request(PeerRequest::kHandshakeChallenge, false, t0 + 60s), V::kAccept);
  RequestBuckets session = RequestBuckets::for_session({}, t0);
  EXPECT_EQ(session.on_request(PeerRequest::kHandshakeChallenge, true, t0), V::kAccept);
  EXPECT_EQ(session.on_request(PeerRequest::kHandshakeChallenge, true, t0 + 3600s), V::kDrop);
}

// A peer that keeps asking past its bucket is cut off on the 16th drop in a row; an accepted request
// between starts the count again.
TEST(RequestBuckets, SixteenDropsInARowDisconnect) {
  RequestBuckets l = RequestBuckets::for_host({}, t0);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kAccept);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kDrop) << i;
  // A token came back: accepted, and the count starts again.
  ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kAccept);
  EXPECT_EQ(l.strikes(), 0u);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kDrop) << i;
  EXPECT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kDisconnect);
  // Snapshots and challenges past their allowance count the same way.
  RequestBuckets s = RequestBuckets::for_session({}, t0);
  (void)s.on_request(PeerRequest::kHandshakeChallenge, false, t0);
  V last = V::kAccept;
  for (int i = 0; i < 16; ++i) last = s.on_request(PeerRequest::kHandshakeChallenge, false, t0 + 1s * i);
  EXPECT_EQ(last, V::kDisconnect);
}

// An answer this node asked for uses up one request of its kind and costs nothing; one nobody asked
// for pays a request token (dropped when none is left); a PeersList nobody asked for is dropped and
// not held against the peer.
TEST(RequestBuckets, AnswersNobodyAskedForPayLikeRequests) {
  AskedRequests asked(RequestLimits{}.max_outstanding);
  RequestBuckets l = RequestBuckets::for_host({}, t0);
  asked.note_sent(PeerRequest::kGetBlocks);
  asked.note_sent(PeerRequest::kGetPeers);
  EXPECT_EQ(asked.outstanding(PeerAnswer::kBlocksResponse), 1u);
  EXPECT_TRUE(asked.take(PeerAnswer::kBlocksResponse));
  EXPECT_FALSE(asked.take(PeerAnswer::kBlocksResponse));
  EXPECT_TRUE(asked.take(PeerAnswer::kPeersList));
  EXPECT_FALSE(asked.take(PeerAnswer::kPeersList));
  EXPECT_EQ(l.on_unasked_answer(PeerAnswer::kPeersList, false, t0), V::kDrop);
  EXPECT_EQ(l.strikes(), 0u);

  // Unasked sync answers: eight pass on the request bucket's burst, then they are dropped; and they
  // leave no token for requests.
  int passed = 0;
  for (int i = 0; i < 10; ++i) {
    const PeerAnswer kind = i % 3 == 0   ? PeerAnswer::kBlocksResponse
                            : i % 3 == 1 ? PeerAnswer::kBlockTxsResponse
                                         : PeerAnswer::kStateSnapshotResponse;
    passed += l.on_unasked_answer(kind, false, t0) == V::kAccept ? 1 : 0;
  }
  EXPECT_EQ(passed, 8);
  EXPECT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kDrop);
  // A committee session's unasked answer passes without a token.
  EXPECT_EQ(l.on_unasked_answer(PeerAnswer::kBlockTxsResponse, true, t0), V::kAccept);

  // Outstanding requests are capped: a peer that never answers cannot make them grow.
  AskedRequests capped(RequestLimits{}.max_outstanding);
  for (int i = 0; i < 20; ++i) capped.note_sent(PeerRequest::kGetBlockTxs);
  EXPECT_EQ(capped.outstanding(PeerAnswer::kBlockTxsResponse), 8u);
  capped.note_sent(PeerRequest::kHandshakeChallenge);  // answered by nonce, not counted here
  EXPECT_EQ(capped.outstanding(PeerAnswer::kStateSnapshotResponse), 0u);
}

SocketAddr v6(std::initializer_list<std::uint8_t> head, std::uint16_t port = 9001) {
  std::array<std::uint8_t, 16> ip{};
  std::copy(head.begin(), head.end(), ip.begin());
  return SocketAddr::v6(ip, port);
}

// What counts as one host: an IPv4 address whatever its port or however it arrives, an IPv6 /64.
TEST(HostKey, IPv4AddressOrIPv6Slash64) {
  struct Case {
    const char* name;
    SocketAddr a, b;
    bool same;
  };
  const SocketAddr mapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, 5);
  const Case cases[] = {
      {"IPv4, another port", SocketAddr::v4({10, 0, 0, 1}, 1), SocketAddr::v4({10, 0, 0, 1}, 2), true},
      {"IPv4, next address", SocketAddr::v4({10, 0, 0, 1}, 1), SocketAddr::v4({10, 0, 0, 2}, 1), false},
      {"IPv4 and the same IPv4-mapped", SocketAddr::v4({10, 0, 0, 1}, 1), mapped, true},
      {"IPv6, same /64, other interface id", v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xAA}),
       v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xBB, 1, 2, 3, 4, 5, 6, 7}), true},
      {"IPv6, next /64", v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}), v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3}), false},
      {"IPv6 ::a00:1 is not IPv4 10.0.0.1", SocketAddr::v4({10, 0, 0, 1}, 1),
       v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_key(c.a) == host_key(c.b), c.same);
  }
}

HostKey host(std::uint8_t n) { return host_key(SocketAddr::v4({10, 0, 0, n}, 9001)); }

// A host's buckets outlive its sessions: a second session shares them, a new one after the first
// ended finds them as they were, and the entry is forgotten only once no session holds it and it has
// been quiet for the keep time (when its buckets are full again anyway).
TEST(AddressBudgets, BucketsOutliveSessionsForTheKeepTime) {
  auto table = AddressBudgets::create({}, 16, kAddressBudgetKeep);
  auto drain = [](AddressBudgets::Lease& l, Clock::time_point at) {
    int n = 0;
    while (l.on_request(PeerRequest::kGetBlocks, at) == V::kAccept) ++n;
    return n;
  };
  {
    auto first = table->lease(host(1), t0);
    auto second = table->lease(host(1), t0);
    EXPECT_EQ(first.on_request(PeerRequest::kGetBlocks, t0), V::kAccept);
    EXPECT_EQ(drain(second, t0), 7);  // one bucket for both
    EXPECT_EQ(first.on_request(PeerRequest::kGetStateSnapshot, t0), V::kAccept);
    EXPECT_EQ(second.on_request(PeerRequest::kGetStateSnapshot, t0), V::kDrop);
  }
  EXPECT_EQ(table->size(), 1u);
  // Reconnecting at once: still empty; the strikes carried over too.
  auto again = table->lease(host(1), t0 + 1ms);
  EXPECT_EQ(again.on_request(PeerRequest::kGetBlocks, t0 + 1ms), V::kDrop);
  EXPECT_GE(again.strikes(), 2u);
  // Time, not reconnecting, brings tokens back.
  EXPECT_EQ(drain(again, t0 + 1s), 4);
  again = table->lease(host(2), t0 + 1s);  // host 1's entry is quiet from t0 + 1 s on
  const auto quiet_since = t0 + 1s;

  // The table is full of other hosts that still hold sessions; a 17th host waits for room in the
  // overflow entry until host 1's entry may be forgotten.
  std::vector<AddressBudgets::Lease> others;
  for (std::uint8_t n = 3; n <= 17; ++n) others.push_back(table->lease(host(n), quiet_since));
  EXPECT_EQ(table->size(), 16u);
  EXPECT_TRUE(others.back().overflow());
  auto late = table->lease(host(18), quiet_since + kAddressBudgetKeep - 1ms);
  EXPECT_TRUE(late.overflow());
  auto back = table->lease(host(1), quiet_since + kAddressBudgetKeep - 1ms);  // its own entry, as it left it
  EXPECT_FALSE(back.overflow());
  EXPECT_EQ(back.strikes(), 1u);  // the drop that ended the drain
  back = table->lease(host(19), quiet_since + kAddressBudgetKeep);   // host 1 quiet again from keep - 1 ms on
  EXPECT_TRUE(back.overflow());
  auto forgotten = table->lease(host(20), quiet_since + 2 * kAddressBudgetKeep);
  EXPECT_FALSE(forgotten.overflow());  // host 1 is forgotten: the newcomer has its place
  EXPECT_EQ(table->size(), 16u);
  auto fresh = table->lease(host(1), quiet_since + 2 * kAddressBudgetKeep);
  EXPECT_TRUE(fresh.overflow());  // no place for host 1 now, and no fresh buckets either
}

// A full table hands no host fresh buckets: hosts that found no room draw on the overflow entries,
// so a flood of new addresses (here 1,000 /64s of one IPv6 /48) gets at most one burst per overflow
// entry between them. The entries are picked by a keyed hash, so the few hosts an attacker drains
// leave the entries of honest newcomers as they were.
TEST(AddressBudgets, AFullTableSpreadsNewHostsOverKeyedOverflowEntries) {
  auto v6host = [](std::uint16_t i, std::uint8_t site) {
    const auto hi = static_cast<std::uint8_t>(i >> 8), lo = static_cast<std::uint8_t>(i & 0xFF);
    return host_key(v6({0x20, 0x01, 0x0d, 0xb8, site, 7, hi, lo, 0, 0, 0, 0, 0, 0, 0, 1}));
  };
  {
    auto table = AddressBudgets::create({}, 4, kAddressBudgetKeep, 16);
    std::vector<AddressBudgets::Lease> held;
    for (std::uint8_t n = 1; n <= 4; ++n) held.push_back(table->lease(host(n), t0));
    int accepted = 0;
    for (std::uint16_t i = 0; i < 1000; ++i) {
      auto l = table->lease(v6host(i, 0), t0);
      EXPECT_TRUE(l.overflow());
      while (l.on_request(PeerRequest::kGetBlocks, t0) == V::kAccept) ++accepted;
    }
    EXPECT_EQ(accepted, 16 * 8);
    EXPECT_EQ(table->size(), 4u);
  }
  auto table = AddressBudgets::create({}, 4, kAddressBudgetKeep);
  std::vector<AddressBudgets::Lease> held;
  for (std::uint8_t n = 1; n <= 4; ++n) held.push_back(table->lease(host(n), t0));
  for (std::uint16_t i = 0; i < 4; ++i) {  // four flooding hosts drain their entries
    auto l = table->lease(v6host(i, 0), t0);
    while (l.on_request(PeerRequest::kGetBlocks, t0) == V::kAccept) {
    }
  }
  int answered = 0;
  for (std::uint16_t i = 0; i < 200; ++i) {
    auto l = table->lease(v6host(i, 1), t0);
    answered += l.on_request(PeerRequest::kGetBlocks, t0) == V::kAccept ? 1 : 0;
  }
  EXPECT_GE(answered, 190);  // 4 of 1,024 entries drained: a newcomer rarely shares one
}

// A refused registration withdraws its lease: an entry it made is forgotten, so refused connections
// never fill the table, and one it found keeps its last use (a refused host does not keep its entry
// from expiring).
TEST(AddressBudgets, AWithdrawnLeaseLeavesTheTableAsItWas) {
  auto table = AddressBudgets::create({}, 2, kAddressBudgetKeep);
  for (std::uint8_t n = 1; n <= 50; ++n) table->lease(host(n), t0).withdraw();
  EXPECT_EQ(table->size(), 0u);
  { auto l = table->lease(host(1), t0); }  // a session that came and went
  for (int i = 1; i <= 10; ++i) table->lease(host(1), t0 + i * 1min).withdraw();
  // Forgotten at its keep time from t0: a newcomer takes its place then.
  { auto l = table->lease(host(2), t0 + 1min); }
  auto at_keep = table->lease(host(3), t0 + kAddressBudgetKeep);
  EXPECT_FALSE(at_keep.overflow());
  EXPECT_EQ(table->size(), 2u);
  // A withdrawal leaves the others' use of a shared entry alone.
  auto kept = table->lease(host(3), t0 + kAddressBudgetKeep);
  table->lease(host(3), t0 + kAddressBudgetKeep).withdraw();
  EXPECT_EQ(kept.on_request(PeerRequest::kGetBlocks, t0 + kAddressBudgetKeep), V::kAccept);
  EXPECT_EQ(table->size(), 2u);
}

}  // namespace
}  // namespace veko
