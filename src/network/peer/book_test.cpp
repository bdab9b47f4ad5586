// Peer book and gossip seen-cache.

#include "network/peer/book.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "network/peer/seen_cache.hpp"

namespace veko {
namespace {

// A text containing a colon is taken as IPv6 and bracketed before parsing; the result is
// dereferenced unchecked, so every address a test passes must parse.
PeerAddr addr(std::string_view ip, std::uint16_t port) {
  const bool v6 = ip.find(':') != std::string_view::npos;
  return *parse_socket_addr(v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port));
}

TEST(PeerBookKnownEndpoints, TrimsBoundsAndKeepsFirstPlace) {
  PeerBook book;
  // Stored trimmed, so the next line is a repeat and is ignored.
  book.add_known_endpoint("  10.1.2.3:9001  ");
  book.add_known_endpoint("10.1.2.3:9001");
  book.add_known_endpoint("\xC2\xA0\t");
  // 256 bytes is refused and 255 is kept, which with the trimmed text makes the two entries
  // checked below.
  book.add_known_endpoint(std::string(256, 'a'));
  book.add_known_endpoint(std::string(255, 'b'));
  ASSERT_EQ(book.known_endpoints().size(), 2u);
  EXPECT_EQ(book.known_endpoints()[0], "10.1.2.3:9001");
  EXPECT_EQ(book.known_endpoints()[1], std::string(255, 'b'));

  // 257 distinct texts: the first one stored goes; re-adding a present one does not move it.
  PeerBook full;
  // Texts e0 to e256: the 257th pushes out e0, and re-adding e5 leaves the order alone, so the
  // front is e1 and the back e256.
  for (int i = 0; i < 257; ++i) full.add_known_endpoint(fmt::format("e{}", i));
  full.add_known_endpoint("e5");
  ASSERT_EQ(full.known_endpoints().size(), kMaxKnownEndpoints);
  EXPECT_EQ(full.known_endpoints().front(), "e1");
  EXPECT_EQ(full.known_endpoints().back(), "e256");
}

TEST(PeerBookListEndpoints, KnownFirstThenConnectedNonLoopbackPeers) {
  PeerBook forty;
  for (int i = 0; i < 40; ++i) forty.add_known_endpoint(fmt::format("k{}", i));
  forty.mark_connected(addr("10.0.0.5", 50000), 9001, 1);
  // Forty known texts fill all 32 places before any Connected peer is reached.
  auto list = forty.list_endpoints(32);
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front(), "k0");
  EXPECT_EQ(list.back(), "k31");

  PeerBook book;
  book.mark_connected(addr("10.0.0.5", 50000), 9001, 1);
  book.mark_connected(addr("10.0.0.6", 50001), 9001, 1);
  book.mark_connected(addr("10.0.0.6", 50002), 9001, 1);  // same IP and port: one text
  book.mark_connected(addr("127.0.0.1", 50003), 9001, 1);
  book.mark_connected(addr("::1", 50004), 9001, 1);
  book.mark_connected(addr("2001:db8::7", 40000), 9002, 1);
  book.mark_connected(addr("10.0.0.9", 50005), 9003, 1);
  book.mark_disconnected(addr("10.0.0.9", 50005));
  book.ban(addr("10.0.0.10", 1), "r");
  book.add_known_endpoint("seed:1");
  list = book.list_endpoints(32);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "seed:1");
  std::vector<std::string> rest(list.begin() + 1, list.end());
  // The Connected texts follow the hash map's order, so only their set is compared.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"10.0.0.5:9001", "10.0.0.6:9001", "2001:db8::7:9002"}));
  EXPECT_EQ(book.list_endpoints(2).size(), 2u);
}

TEST(PeerBookEntries, StateRules) {
  PeerBook book;
  const PeerAddr a = addr("10.0.0.1", 7000);
  book.mark_connected(a, 9001, 100);
  book.mark_connected(a, 9002, 101);
  // Reconnecting at the same socket address updates its one entry: port 9002 and last seen 101
  // replace 9001 and 100.
  EXPECT_EQ(book.find(a)->listen_port, 9002);  // a new session replaces
  EXPECT_EQ(book.find(a)->last_seen, 101u);

  // Banned is final.
  const PeerAddr b = addr("10.0.0.3", 7000);
  book.ban(b, "first");
  ASSERT_NE(book.find(b), nullptr);
  EXPECT_FALSE(book.find(b)->listen_port.has_value());
  // Neither a new session nor a disconnect lifts the ban; a second ban only replaces the reason.
  book.mark_connected(b, 9001, 5);
  book.mark_disconnected(b);
  book.ban(b, "second");
  EXPECT_TRUE(book.is_banned(b));
  EXPECT_EQ(book.find(b)->state, PeerState::kBanned);
  EXPECT_EQ(book.find(b)->ban_reason, "second");
  EXPECT_FALSE(book.is_banned(addr("10.0.0.3", 7001)));  // bans are per socket address
}

TEST(PeerBookGrowth, ManyShortSessionsStayBoundedAndBansHold) {
  PeerBook book;
  const PeerAddr banned = addr("10.9.9.9", 4444);
  book.ban(banned, "early ban");
  // A few peers stay connected the whole time.
  for (std::uint16_t i = 0; i < 5; ++i) book.mark_connected(addr("10.8.0.1", 100 + i), 9001, 0);

  // Each pass is one short session at a socket address never used before (IP chosen by the parity
  // of i, port 1024 + i/2), with last seen rising by one per pass.
  for (std::uint32_t i = 0; i < 20'000; ++i) {
    const PeerAddr p = addr(i % 2 == 0 ? "127.0.0.1" : "::1", static_cast<std::uint16_t>(1024 + i / 2));
    book.mark_connected(p, 9001, 1000 + i);
    book.mark_disconnected(p);
    // The per-step bound allows the five Connected entries and the one Banned entry on top of the
    // cap; the check after the loop is the cap itself.
    ASSERT_LE(book.size(), kPeerBookMaxEntries + 5 + 1);
  }
  EXPECT_LE(book.size(), kPeerBookMaxEntries);
  EXPECT_TRUE(book.is_banned(banned));
  EXPECT_EQ(book.count(PeerState::kConnected), 5u);
  // The oldest were dropped: the last peer is there, the first is gone.
  EXPECT_NE(book.find(addr("::1", 1024 + 19'999 / 2)), nullptr);
  EXPECT_EQ(book.find(addr("127.0.0.1", 1024)), nullptr);
}

TEST(PeerBookGrowth, EvictsOldestLastSeenFirst) {
  PeerBook book;
  // Entry x was disconnected first but seen most recently: it outlives the others.
  const PeerAddr x = addr("10.1.0.1", 1);
  book.mark_connected(x, 1, 10);
  book.mark_disconnected(x);
  for (std::uint16_t i = 0; i < kPeerBookMaxEntries - 1; ++i) {
    const PeerAddr p = addr("10.2.0.1", static_cast<std::uint16_t>(100 + i));
    book.mark_connected(p, 1, 5);
    book.mark_disconnected(p);
  }
  book.set_last_seen(x, 20);
  const PeerAddr newest = addr("10.3.0.1", 1);
  book.mark_connected(newest, 1, 30);
  EXPECT_EQ(book.size(), kPeerBookMaxEntries);
  EXPECT_NE(book.find(x), nullptr);
  EXPECT_NE(book.find(newest), nullptr);
  EXPECT_EQ(book.find(addr("10.2.0.1", 100)), nullptr);  // oldest last_seen, first disconnected
}

// Puts i's four low bytes, least significant first, into the first four bytes of a default
// Hash512, so distinct i give distinct identifiers.
Hash512 id(std::uint32_t i) {
  Hash512 h;
  for (int b = 0; b < 4; ++b) h.bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return h;
}

TEST(SeenCache, FirstInFirstOutAndRepeatsDoNotRejuvenate) {
  SeenCache cache(3);
  EXPECT_TRUE(cache.insert(id(1)));
  EXPECT_TRUE(cache.insert(id(2)));
  EXPECT_FALSE(cache.insert(id(1)));  // repeat: no change, no younger
  EXPECT_TRUE(cache.insert(id(3)));
  EXPECT_TRUE(cache.insert(id(4)));  // pushes out 1, its first insertion's turn
  EXPECT_FALSE(cache.contains(id(1)));
  EXPECT_TRUE(cache.contains(id(2)));
  // id 1 is new again and, with the cache holding 2, 3 and 4, pushes out 2; the size stays at the
  // capacity.
  EXPECT_TRUE(cache.insert(id(1)));  // new again
  EXPECT_EQ(cache.size(), 3u);

  SeenCache big;
  for (std::uint32_t i = 0; i < kSeenCacheCapacity; ++i) ASSERT_TRUE(big.insert(id(i)));
  EXPECT_TRUE(big.insert(id(kSeenCacheCapacity)));
  EXPECT_FALSE(big.contains(id(0)));
  EXPECT_TRUE(big.contains(id(1)));
  EXPECT_EQ(big.size(), kSeenCacheCapacity);
}

// The index is open addressing with removals: against a plain first-in first-out model, over
// small capacities whose probe runs wrap around the table and over repeats and re-inserts.
TEST(SeenCache, AgreesWithAFirstInFirstOutModelUnderChurn) {
  for (std::size_t capacity : {1u, 2u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(capacity);
    SeenCache cache(capacity);
    std::deque<std::uint32_t> order;
    std::set<std::uint32_t> held;
    std::mt19937 rng(static_cast<std::uint32_t>(capacity));
    // Draws from 0 to 3 × capacity make repeats and evictions both frequent; seeding with the
    // capacity makes each run repeatable.
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(3 * capacity));
    for (int step = 0; step < 20'000; ++step) {
      const std::uint32_t i = pick(rng);
      const bool fresh = !held.contains(i);
      ASSERT_EQ(cache.insert(id(i)), fresh) << step;
      if (fresh) {
        // When a fresh identifier arrives at capacity, the model drops its oldest first insertion,
        // as the cache is expected to.
        if (order.size() == capacity) {
          held.erase(order.front());
          order.pop_front();
        }
        order.push_back(i);
        held.insert(i);
      }
      ASSERT_EQ(cache.size(), order.size());
      const std::uint32_t probe = pick(rng);
      ASSERT_EQ(cache.contains(id(probe)), held.contains(probe)) << step;
    }
  }
}

TEST(SeenCache, OnlyGossipKindsAreRecorded) {
  SeenCache cache(10);
  const NetworkMessage ping = NetworkMessage::Ping{7};
  // A ping is not a gossip kind: it reads as new each time and is never stored.
  EXPECT_TRUE(is_new_gossip(cache, ping));
  EXPECT_TRUE(is_new_gossip(cache, ping));
  EXPECT_EQ(cache.size(), 0u);

  Vote v;
  v.block_hash.bytes[0] = 1;
  v.height = 3;
  v.signature = Bytes(64, 9);
  const NetworkMessage vote = NetworkMessage::GossipVote{v};
  // Marking the same vote twice stores it once; is_new_gossip then reports it as seen.
  mark_gossip_seen(cache, vote);
  mark_gossip_seen(cache, vote);  // a broadcast of a known item leaves the cache as it was
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(is_new_gossip(cache, vote));
}

}  // namespace
}  // namespace veko
