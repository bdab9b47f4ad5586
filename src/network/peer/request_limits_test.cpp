// The per-session request limits: the buckets' pace and burst on an injected clock, which requests
// and answers draw on which bucket, committee sessions, and when a peer that keeps asking is cut off.

#include "network/peer/request_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using V = RequestLimiter::Verdict;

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
TEST(RequestLimiter, RequestsDrawOnTheirBuckets) {
  struct Case {
    const char* name;
    PeerRequest request;
    bool committee;
    int accepted_at_once;  // of 20 asked at one instant
  };
  const Case cases[] = {
      {"GetBlocks: burst of 8", PeerRequest::kGetBlocks, false, 8},
      {"GetBlockTxs: burst of 8", PeerRequest::kGetBlockTxs, false, 8},
      {"GetPeers: burst of 8", PeerRequest::kGetPeers, false, 8},
      {"GetStateSnapshot: one", PeerRequest::kGetStateSnapshot, false, 1},
      {"HandshakeChallenge: one", PeerRequest::kHandshakeChallenge, false, 1},
      {"committee GetBlocks: unlimited", PeerRequest::kGetBlocks, true, 20},
      {"committee GetBlockTxs: unlimited", PeerRequest::kGetBlockTxs, true, 20},
      {"committee GetStateSnapshot: still one", PeerRequest::kGetStateSnapshot, true, 1},
      {"committee HandshakeChallenge: still one", PeerRequest::kHandshakeChallenge, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLimiter l({}, t0);
    int accepted = 0;
    for (int i = 0; i < 20; ++i) accepted += l.on_request(c.request, c.committee, t0) == V::kAccept ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted_at_once);
  }

  // GetBlocks, GetBlockTxs and GetPeers share one bucket; snapshots have their own.
  RequestLimiter l({}, t0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kAccept);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l.on_request(PeerRequest::kGetPeers, false, t0), V::kAccept);
  EXPECT_EQ(l.on_request(PeerRequest::kGetBlockTxs, false, t0), V::kDrop);
  EXPECT_EQ(l.on_request(PeerRequest::kGetStateSnapshot, false, t0), V::kAccept);
  // Four a second keep coming; the snapshot comes back after 30 s.
  EXPECT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kAccept);
  EXPECT_EQ(l.on_request(PeerRequest::kGetStateSnapshot, false, t0 + 29s), V::kDrop);
  EXPECT_EQ(l.on_request(PeerRequest::kGetStateSnapshot, false, t0 + 30s), V::kAccept);
}

// A peer that keeps asking past its bucket is cut off on the 16th drop in a row; an accepted request
// between starts the count again.
TEST(RequestLimiter, SixteenDropsInARowDisconnect) {
  RequestLimiter l({}, t0);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kAccept);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kDrop) << i;
  // A token came back: accepted, and the count starts again.
  ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kAccept);
  EXPECT_EQ(l.strikes(), 0u);
  for (int i = 0; i < 15; ++i) ASSERT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kDrop) << i;
  EXPECT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0 + 250ms), V::kDisconnect);
  // Snapshots and challenges past their one count the same way.
  RequestLimiter s({}, t0);
  (void)s.on_request(PeerRequest::kHandshakeChallenge, false, t0);
  V last = V::kAccept;
  for (int i = 0; i < 16; ++i) last = s.on_request(PeerRequest::kHandshakeChallenge, false, t0 + 1s * i);
  EXPECT_EQ(last, V::kDisconnect);
}

// An answer this node asked for uses up one request of its kind and costs nothing; one nobody asked
// for pays a request token (dropped when none is left); a PeersList nobody asked for is dropped and
// not held against the peer.
TEST(RequestLimiter, AnswersNobodyAskedForPayLikeRequests) {
  RequestLimiter l({}, t0);
  l.note_sent(PeerRequest::kGetBlocks);
  l.note_sent(PeerRequest::kGetPeers);
  EXPECT_EQ(l.outstanding(PeerAnswer::kBlocksResponse), 1u);
  auto a = l.on_answer(PeerAnswer::kBlocksResponse, false, t0);
  EXPECT_EQ(a.verdict, V::kAccept);
  EXPECT_TRUE(a.solicited);
  a = l.on_answer(PeerAnswer::kPeersList, false, t0);
  EXPECT_TRUE(a.solicited);
  a = l.on_answer(PeerAnswer::kPeersList, false, t0);
  EXPECT_EQ(a.verdict, V::kDrop);
  EXPECT_FALSE(a.solicited);
  EXPECT_EQ(l.strikes(), 0u);

  // Unasked sync answers: eight pass on the request bucket's burst, then they are dropped; and they
  // leave no token for requests.
  int passed = 0;
  for (int i = 0; i < 10; ++i) {
    const PeerAnswer kind = i % 3 == 0   ? PeerAnswer::kBlocksResponse
                            : i % 3 == 1 ? PeerAnswer::kBlockTxsResponse
                                         : PeerAnswer::kStateSnapshotResponse;
    a = l.on_answer(kind, false, t0);
    EXPECT_FALSE(a.solicited);
    passed += a.verdict == V::kAccept ? 1 : 0;
  }
  EXPECT_EQ(passed, 8);
  EXPECT_EQ(l.on_request(PeerRequest::kGetBlocks, false, t0), V::kDrop);
  // A committee session's unasked answer passes without a token.
  EXPECT_EQ(l.on_answer(PeerAnswer::kBlockTxsResponse, true, t0).verdict, V::kAccept);

  // Outstanding requests are capped: a peer that never answers cannot make them grow.
  RequestLimiter capped({}, t0);
  for (int i = 0; i < 20; ++i) capped.note_sent(PeerRequest::kGetBlockTxs);
  EXPECT_EQ(capped.outstanding(PeerAnswer::kBlockTxsResponse), 8u);
  capped.note_sent(PeerRequest::kHandshakeChallenge);  // answered by nonce, not counted here
  EXPECT_EQ(capped.outstanding(PeerAnswer::kStateSnapshotResponse), 0u);
}

}  // namespace
}  // namespace veko
