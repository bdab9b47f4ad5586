// The relay ledger: what the pool holds goes again, bounded per round, to every peer but its source,
// first after a gap and then after twice each gap; a relay the network had no room for goes at the
// next round; what the pool no longer holds is forgotten, and the table never passes its bound.

#include "rpc/relay_ledger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "testing/mempool_fixtures.hpp"

namespace veko {
namespace {

using std::chrono::seconds;
using testing::MempoolTestAccess;
using Clock = RelayLedger::Clock;

const SocketAddr kPeer = SocketAddr::v4({127, 0, 0, 3}, 9001);
const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(1);

// `n` transactions of 1,000 bytes in `pool`, recorded as admitted at kT0 (the first a local one).
std::vector<Hash512> fill(Mempool& pool, RelayLedger& ledger, std::uint64_t n, std::uint64_t first = 0) {
  std::vector<Hash512> ids;
  for (std::uint64_t i = first; i < first + n; ++i) {
    Transaction tx = testing::sized_tx({testing::spend_input(testing::fake_outpoint(i))}, 1000, i);
    const Hash512 id = MempoolTestAccess::admit_with_fee(pool, std::move(tx), 10'000, 0).value();
    ledger.admitted(id, i == 0 ? std::nullopt : std::optional<SocketAddr>(kPeer), pool, kT0);
    ids.push_back(id);
  }
  return ids;
}

TEST(RelayLedger, RelaysAgainWithinItsBoundsAndBacksOff) {
  Mempool pool(MempoolConfig{});
  RelayLedger ledger({.most = 100, .per_round = 3, .bytes_per_round = 100'000, .first_gap = seconds(10),
                      .longest_gap = seconds(40)});
  const std::vector<Hash512> ids = fill(pool, ledger, 5);
  EXPECT_TRUE(ledger.take_due(pool, kT0 + seconds(9)).empty());
  // Five due: three, then two, then none, each once, with its source (none for the local one).
  std::vector<Hash512> taken;
  for (std::size_t want : {3u, 2u, 0u}) {
    const auto round = ledger.take_due(pool, kT0 + seconds(10));
    ASSERT_EQ(round.size(), want);
    for (const auto& d : round) {
      taken.push_back(d.id);
      EXPECT_EQ(d.source.has_value(), d.id != ids[0]);
      EXPECT_EQ(d.id, tx_id(*d.tx));
    }
  }
  std::sort(taken.begin(), taken.end());
  std::vector<Hash512> all = ids;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(taken, all);
  // The gap doubles from each relay (10 s, then 20 s), up to the longest (40 s).
  const Clock::time_point second = kT0 + seconds(10);
  EXPECT_TRUE(ledger.take_due(pool, second + seconds(19)).empty());
  EXPECT_EQ(ledger.take_due(pool, second + seconds(20)).size() + ledger.take_due(pool, second + seconds(20)).size(),
            5u);
  const Clock::time_point third = second + seconds(20);
  EXPECT_TRUE(ledger.take_due(pool, third + seconds(39)).empty());
  EXPECT_EQ(ledger.take_due(pool, third + seconds(40)).size(), 3u);

  // A round's bytes: 2,500 bytes take two of 1,000.
  Mempool other(MempoolConfig{});
  RelayLedger narrow({.most = 100, .per_round = 10, .bytes_per_round = 2'500, .first_gap = seconds(1)});
  fill(other, narrow, 4);
  EXPECT_EQ(narrow.take_due(other, kT0 + seconds(1)).size(), 2u);
  // One larger than a whole round still goes, alone.
  Mempool large(MempoolConfig{});
  RelayLedger tiny({.most = 100, .per_round = 10, .bytes_per_round = 500, .first_gap = seconds(1)});
  fill(large, tiny, 3);
  EXPECT_EQ(tiny.take_due(large, kT0 + seconds(1)).size(), 1u);
  EXPECT_EQ(tiny.take_due(large, kT0 + seconds(1)).size(), 1u);
}

TEST(RelayLedger, AMissedRelayGoesNextRoundAndTheTableStaysBounded) {
  Mempool pool(MempoolConfig{});
  RelayLedger ledger({.most = 4, .per_round = 10, .bytes_per_round = 100'000, .first_gap = seconds(10)});
  const std::vector<Hash512> ids = fill(pool, ledger, 6);
  EXPECT_EQ(ledger.size(), 4u);  // two found no room: never relayed again
  ledger.missed(ids[1]);
  const auto round = ledger.take_due(pool, kT0);
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(round[0].id, ids[1]);
  // What the pool no longer holds is forgotten, and makes room for what it takes next.
  ASSERT_TRUE(pool.remove(ids[0]).has_value());
  ASSERT_TRUE(pool.remove(ids[2]).has_value());
  fill(pool, ledger, 1, 100);
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger.take_due(pool, kT0 + seconds(10)).size(), 2u);  // ids[3] and the new one
}

}  // namespace
}  // namespace veko
