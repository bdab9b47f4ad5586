// The event lanes' turns: a stream of consensus events leaves the other lane a turn in every
// kConsensusRun + 1, and a PeerDisconnected taken on that turn still comes after every consensus
// event queued before it; gossip of a session cut for junk after it was queued is dropped there.

#include "network/service/event_lanes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veko {
namespace {

PeerAddr peer(std::uint8_t n) { return PeerAddr::v4({10, 0, 0, n}, 9000); }

NetworkEvent vote_of(std::uint8_t n, std::uint64_t view) {
  Vote v;
  v.view = view;
  return NetworkEvent::Vote{peer(n), v};
}

// "vN" for a vote of view N, "cN" and "dN" for peer N connecting and disconnecting.
std::string name(const NetworkEvent& e) {
  if (const auto* v = e.get_if<NetworkEvent::Vote>()) return "v" + std::to_string(v->vote.view);
  if (const auto* d = e.get_if<NetworkEvent::PeerDisconnected>()) return "d" + std::to_string(d->peer.v4_octets()[3]);
  if (const auto* c = e.get_if<NetworkEvent::PeerConnected>()) return "c" + std::to_string(c->peer.v4_octets()[3]);
  return "?";
}

std::vector<std::string> drain(NetworkEventReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(name(e->event));
  return out;
}

TEST(EventLanes, AStreamOfVotesLeavesTheOtherLaneItsTurn) {
  auto [tx, rx] = make_network_events(1024);
  for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(tx.try_send(vote_of(1, i)).has_value());
  for (std::uint8_t p = 2; p <= 4; ++p) ASSERT_TRUE(tx.try_send(NetworkEvent::PeerConnected{peer(p), 0}).has_value());
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 43u);
  // Eight votes, one of the other lane's, and so on; the votes in their order throughout.
  const std::vector<std::string> head{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "c2",
                                      "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "c3"};
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 18), head);
  EXPECT_EQ(got[26], "c4");
  EXPECT_EQ(got.back(), "v39");
}

// Peer 2's votes were queued before its PeerDisconnected; the other lane's turn comes while they are
// still queued: the disconnect waits for them, and peer 3's PeerConnected waits behind it.
TEST(EventLanes, ADisconnectTakenOnItsTurnStillComesAfterThePeersVotes) {
  auto [tx, rx] = make_network_events(1024);
  ASSERT_TRUE(tx.try_send(NetworkEvent::PeerConnected{peer(5), 0}).has_value());
  for (std::uint64_t i = 0; i < 16; ++i) ASSERT_TRUE(tx.try_send(vote_of(1, i)).has_value());
  for (std::uint64_t i = 100; i < 104; ++i) ASSERT_TRUE(tx.try_send(vote_of(2, i)).has_value());
  ASSERT_TRUE(tx.try_send(NetworkEvent::PeerDisconnected{peer(2)}).has_value());
  ASSERT_TRUE(tx.try_send(NetworkEvent::PeerConnected{peer(3), 0}).has_value());

  const std::vector<std::string> want{"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "c5",
                                      "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15",
                                      "v100", "v101", "v102", "v103", "d2", "c3"};
  EXPECT_EQ(drain(rx), want);
}

// Peer 1 is cut for junk while 20 of its votes wait: they are dropped unhandled, those of peer 2
// queued among them are not, and peer 1's PeerDisconnected, taken on the other lane's turn, still
// comes after everything queued before it.
TEST(EventLanes, GossipOfASessionCutForJunkIsDroppedUnhandled) {
  auto [tx, rx] = make_network_events(1024);
  auto cut = std::make_shared<std::atomic<bool>>(false);
  for (std::uint64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(tx.try_send(vote_of(1, i), {}, cut).has_value());
    if (i % 5 == 0) {
      ASSERT_TRUE(tx.try_send(vote_of(2, 100 + i)).has_value());
    }
  }
  ASSERT_TRUE(tx.try_send(NetworkEvent::PeerDisconnected{peer(1)}).has_value());
  ASSERT_TRUE(tx.try_send(NetworkEvent::PeerConnected{peer(3), 0}).has_value());
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(name(first->event), "v0");
  cut->store(true);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"v100", "v105", "v110", "v115", "d1", "c3"}));
}

}  // namespace
}  // namespace veko
