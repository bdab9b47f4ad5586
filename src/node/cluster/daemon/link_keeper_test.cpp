// The redial schedule: when lost links are dialled again, which sessions count as a link, and the
// bounds (places below max_peers, the size of the table).

#include "node/cluster/daemon/link_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/transport/connector.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

SocketAddr addr(std::string_view text) { return parse_socket_addr(text).value(); }

NetworkEvent::PeerConnected inbound(std::string_view from, std::uint16_t listen_port) {
  return {addr(from), 0, listen_port, false};
}
NetworkEvent::PeerConnected outbound(std::string_view to, std::optional<std::string> endpoint = std::nullopt) {
  const SocketAddr peer = addr(to);
  return {peer, 0, peer.port(), true, std::move(endpoint)};
}

class LinkKeeperTest : public ::testing::Test {
 protected:
  LinkKeeper make(std::size_t max_peers = 50, std::optional<PeerAddr> own = std::nullopt) {
    return LinkKeeper(
        max_peers, [this] { return now; }, [this] { return random(); }, own);
  }
  // Steps the clock by `step` until `until` (from the start), dialling what falls due; the times
  // of the dials of `endpoint`, in milliseconds from the start.
  std::vector<std::int64_t> dial_times(LinkKeeper& k, std::string_view endpoint, Ms until, Ms step = 10ms) {
    std::vector<std::int64_t> times;
    while (now - start < until) {
      now += step;
      for (const std::string& e : k.take_due()) {
        if (e == endpoint) times.push_back(std::chrono::duration_cast<Ms>(now - start).count());
      }
    }
    return times;
  }
  Ms elapsed() const { return std::chrono::duration_cast<Ms>(now - start); }

  Steady::time_point start = Steady::time_point() + 1000h;
  Steady::time_point now = start;
  std::function<std::uint64_t()> random = [] { return std::uint64_t{0}; };  // no jitter
};

TEST_F(LinkKeeperTest, LostLinkIsDialledAtDoublingGapsUpToAMinute) {
  LinkKeeper k = make();
  ASSERT_TRUE(k.want("127.0.0.1:9002"));
  // Start-up dialled it at 0; nothing came back. Gaps 1, 2, 4, ... 32 s, then 60 s for good.
  EXPECT_EQ(dial_times(k, "127.0.0.1:9002", 250s),
            (std::vector<std::int64_t>{1'000, 3'000, 7'000, 15'000, 31'000, 63'000, 123'000, 183'000, 243'000}));
}

TEST_F(LinkKeeperTest, JitterShortensEachGapByAtMostAQuarter) {
  // The extremes of the random source: nothing off, and (all but) a quarter off.
  random = [] { return std::numeric_limits<std::uint64_t>::max(); };
  LinkKeeper most = make();
  ASSERT_TRUE(most.want("127.0.0.1:9002"));
  EXPECT_EQ(dial_times(most, "127.0.0.1:9002", 20s, 1ms),
            (std::vector<std::int64_t>{751, 2'252, 5'253, 11'254}));  // 3/4 of 1, 2, 4, 8 s, rounded up to the step

  // A real source: every gap within [3/4, 1] of its step, and not all of them equal.
  std::mt19937_64 rng(7);
  random = [&rng] { return rng(); };
  now = start;
  LinkKeeper k = make();
  std::vector<std::string> endpoints;
  for (int i = 0; i < 40; ++i) {
    endpoints.push_back(fmt::format("127.0.0.1:{}", 9100 + i));
    ASSERT_TRUE(k.want(endpoints.back()));
  }
  std::map<std::string, std::vector<std::int64_t>> times;
  while (elapsed() < 130s) {
    now += 1ms;
    for (const std::string& e : k.take_due()) times[e].push_back(elapsed().count());
  }
  std::set<std::int64_t> first_gaps;
  for (const std::string& e : endpoints) {
    const std::vector<std::int64_t>& t = times[e];
    ASSERT_EQ(t.size(), 7u) << e;  // 1, 3, 7, 15, 31, 63 and 123 s, each a little earlier
    std::int64_t previous = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::int64_t full = std::min<std::int64_t>(1'000 << i, 60'000);
      EXPECT_GE(t[i] - previous, full * 3 / 4) << e << " dial " << i;
      EXPECT_LE(t[i] - previous, full + 1) << e << " dial " << i;
      previous = t[i];
    }
    first_gaps.insert(t[0]);
  }
  EXPECT_GT(first_gaps.size(), 20u);  // the nodes that lost one peer at once do not dial in step
}

TEST_F(LinkKeeperTest, OnlyASessionThatLastedAMinuteResetsTheGap) {
  struct Case {
    const char* name;
    Ms session;
    std::int64_t next_gap_ms;
  };
  // Four dials without a session (1, 3, 7, 15 s): the next gap is 16 s.
  for (const Case& c : {Case{"flapping: 59 s", 59s, 16'000}, Case{"lasting: 60 s", 60s, 1'000}}) {
    SCOPED_TRACE(c.name);
    now = start;
    LinkKeeper k = make();
    ASSERT_TRUE(k.want("127.0.0.1:9002"));
    ASSERT_EQ(dial_times(k, "127.0.0.1:9002", 20s).size(), 4u);
    k.session_up(outbound("127.0.0.1:9002"));
    now += c.session;
    EXPECT_TRUE(k.take_due().empty());
    EXPECT_FALSE(k.next_due().has_value());
    k.session_down(addr("127.0.0.1:9002"));
    const Steady::time_point lost = now;
    EXPECT_EQ(k.next_due(), lost + Ms(c.next_gap_ms));
    now = lost + Ms(c.next_gap_ms) - 1ms;
    EXPECT_TRUE(k.take_due().empty());
    now += 1ms;
    EXPECT_EQ(k.take_due(), std::vector<std::string>{"127.0.0.1:9002"});
  }
}

TEST_F(LinkKeeperTest, NoDialBeyondThePlacesLeftBelowMaxPeers) {
  LinkKeeper k = make(/*max_peers=*/2);
  for (const char* e : {"127.0.0.1:9002", "127.0.0.1:9003", "127.0.0.1:9004"}) ASSERT_TRUE(k.want(e));
  // Two sessions with peers that are none of them: no place left.
  k.session_up(inbound("127.0.0.3:40000", 9100));
  k.session_up(inbound("127.0.0.4:40000", 9100));
  now += 10s;
  EXPECT_TRUE(k.take_due().empty());
  EXPECT_FALSE(k.next_due().has_value());
  // One place: one dial, the longest-waiting link first; the others stay due.
  k.session_down(addr("127.0.0.3:40000"));
  EXPECT_EQ(k.next_due(), start + 1s);
  EXPECT_EQ(k.take_due(), std::vector<std::string>{"127.0.0.1:9002"});
  k.session_down(addr("127.0.0.4:40000"));
  EXPECT_EQ(k.take_due(), (std::vector<std::string>{"127.0.0.1:9003", "127.0.0.1:9004"}));
  // Should the sessions ever outnumber max_peers (a limit lowered under them), still none.
  k.session_up(inbound("127.0.0.3:40000", 9100));
  k.session_up(inbound("127.0.0.4:40000", 9100));
  k.session_up(inbound("127.0.0.5:40000", 9100));
  now += 100s;
  EXPECT_TRUE(k.take_due().empty());
  // max_peers 0 never dials.
  LinkKeeper none = make(0);
  ASSERT_TRUE(none.want("127.0.0.1:9002"));
  now += 10s;
  EXPECT_TRUE(none.take_due().empty());
}

TEST_F(LinkKeeperTest, WhichSessionsSatisfyAWantedEndpoint) {
  const PeerAddr onion = onion_synthetic_addr("Peer.onion", 9001);
  struct Case {
    const char* name;
    const char* endpoint;
    NetworkEvent::PeerConnected session;
    bool satisfies;
  };
  const Case cases[] = {
      {"inbound, its IP and announced listen port", "127.0.0.1:9002", inbound("127.0.0.1:51000", 9002), true},
      {"inbound, another listen port", "127.0.0.1:9002", inbound("127.0.0.1:51000", 9003), false},
      {"inbound, another IP", "127.0.0.1:9002", inbound("127.0.0.2:51000", 9002), false},
      {"inbound whose source port is the endpoint's", "127.0.0.1:9002", inbound("127.0.0.1:9002", 9100), false},
      {"inbound, no listen port announced", "127.0.0.1:9002", inbound("127.0.0.1:51000", 0), false},
      {"inbound IPv6", "[::1]:9002", inbound("[::1]:51000", 9002), true},
      {"dialled, without its endpoint text", "127.0.0.1:9002", outbound("127.0.0.1:9002"), true},
      {"dialled from another text of the same address", "tcp://127.0.0.1:9002/",
       outbound("127.0.0.1:9002", "127.0.0.1:9002"), true},
      {"default port", "127.0.0.1", outbound("127.0.0.1:9001"), true},
      {"host name, dialled with its text", "node-b.example:9002", outbound("10.0.0.2:9002", "node-b.example:9002"),
       true},
      {"host name, dialled with another text", "node-b.example:9002", outbound("10.0.0.2:9002", "10.0.0.2:9002"),
       false},
      {"host name, inbound", "node-b.example:9002", inbound("10.0.0.2:51000", 9002), false},
      {"onion, dialled", "Peer.onion:9001", NetworkEvent::PeerConnected{onion, 0, 9001, true}, true},
      {"onion, inbound through the local Tor client", "Peer.onion:9001", inbound("127.0.0.1:51000", 9001), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = start;
    LinkKeeper k = make();
    ASSERT_TRUE(k.want(c.endpoint));
    k.session_up(c.session);
    EXPECT_EQ(k.has_session(c.endpoint), c.satisfies);
    now += 2s;
    EXPECT_EQ(k.take_due().empty(), c.satisfies);  // never dialled while it has a session
    // Its end makes the link due again.
    k.session_down(c.session.peer);
    EXPECT_FALSE(k.has_session(c.endpoint));
    now += 10s;
    const std::vector<std::string> due = k.take_due();
    EXPECT_NE(std::find(due.begin(), due.end(), c.endpoint), due.end());
  }
}

TEST_F(LinkKeeperTest, ALinkWithTwoSessionsIsLostWithTheLastOne) {
  LinkKeeper k = make();
  ASSERT_TRUE(k.want("127.0.0.1:9002"));
  k.session_up(outbound("127.0.0.1:9002"));        // we dialled it
  k.session_up(inbound("127.0.0.1:51000", 9002));  // and it dialled us
  k.session_down(addr("127.0.0.1:9002"));
  now += 10s;
  EXPECT_TRUE(k.take_due().empty());
  k.session_down(addr("127.0.0.1:51000"));
  now += 10s;
  EXPECT_EQ(k.take_due(), std::vector<std::string>{"127.0.0.1:9002"});
}

TEST_F(LinkKeeperTest, ASessionReplacedUnderTheSameAddressKeepsOnlyWhatTheNewOneSatisfies) {
  // The network replaces a session by a newer one from the same address without reporting the
  // first one's end.
  LinkKeeper k = make();
  ASSERT_TRUE(k.want("127.0.0.1:9002"));
  ASSERT_TRUE(k.want("127.0.0.1:9003"));
  k.session_up(inbound("127.0.0.1:51000", 9002));
  k.session_up(inbound("127.0.0.1:51000", 9003));
  EXPECT_FALSE(k.has_session("127.0.0.1:9002"));
  EXPECT_TRUE(k.has_session("127.0.0.1:9003"));
  EXPECT_EQ(k.sessions(), 1u);
  now += 10s;
  EXPECT_EQ(k.take_due(), std::vector<std::string>{"127.0.0.1:9002"});
}

// A session that merely came up earns nothing, whoever dialled it and whatever answered; a session
// whose peer proved a committee key keeps the endpoint where that validator takes connections: the
// text dialled, or its IP with the listen port it announced. At most four per validator.
TEST_F(LinkKeeperTest, OnlyConfiguredAndAuthenticatedEndpointsAreKept) {
  const Hash512 v1 = hash512(std::string_view("validator 1"));
  const Hash512 v2 = hash512(std::string_view("validator 2"));
  LinkKeeper k = make();
  ASSERT_TRUE(k.want("127.0.0.1:9020"));  // configured
  k.session_up(inbound("127.0.0.1:51000", 9002));
  k.session_up(inbound("127.0.0.1:51001", 0));  // announced no listen port
  k.session_up(outbound("127.0.0.1:9003", "127.0.0.1:9003"));
  k.session_up(outbound("127.0.0.1:9004"));  // a dial whose text the network did not report
  k.session_up(outbound("127.0.0.1:9005", "tcp://127.0.0.1:9005"));
  k.session_up(outbound("127.0.0.1:9020", "127.0.0.1:9020"));
  EXPECT_EQ(k.links(), 1u);

  struct Row {
    const char* name;
    const char* peer;
    const Hash512* validator;
    bool kept;
  };
  const Row rows[] = {
      {"a dialled session: the text dialled", "127.0.0.1:9003", &v1, true},
      {"the same session again", "127.0.0.1:9003", &v1, false},
      {"an inbound session: its IP and listen port", "127.0.0.1:51000", &v2, true},
      {"an inbound session without a listen port", "127.0.0.1:51001", &v2, false},
      {"a dial without its text: the peer's address", "127.0.0.1:9004", &v2, true},
      {"a configured peer's session: already a link", "127.0.0.1:9020", &v1, false},
      {"a session the keeper never saw", "127.0.0.1:9999", &v1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(k.authenticated(addr(row.peer), *row.validator), row.kept);
  }
  EXPECT_TRUE(k.wants("127.0.0.1:9003"));
  EXPECT_TRUE(k.wants("127.0.0.1:9002"));
  EXPECT_TRUE(k.wants("127.0.0.1:9004"));
  EXPECT_FALSE(k.wants("tcp://127.0.0.1:9005"));
  // One validator's endpoints: four at most, however many sessions prove its key.
  for (std::uint16_t port = 9010; port < 9014; ++port) {
    k.session_up(outbound(fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.1:{}", port)));
    EXPECT_EQ(k.authenticated(addr(fmt::format("127.0.0.1:{}", port)), v1), port < 9013) << port;
  }
  EXPECT_EQ(k.links(), 1u + 3u + 3u);

  for (const char* peer : {"127.0.0.1:51000", "127.0.0.1:51001", "127.0.0.1:9003", "127.0.0.1:9004", "127.0.0.1:9005",
                           "127.0.0.1:9010", "127.0.0.1:9011", "127.0.0.1:9012", "127.0.0.1:9013", "127.0.0.1:9020"}) {
    k.session_down(addr(peer));
  }
  now += 10s;
  std::vector<std::string> due = k.take_due();
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"127.0.0.1:9002", "127.0.0.1:9003", "127.0.0.1:9004", "127.0.0.1:9010",
                                           "127.0.0.1:9011", "127.0.0.1:9012", "127.0.0.1:9020"}));
}

TEST_F(LinkKeeperTest, TheTableIsBoundedAndHoldsOnlyEndpoints) {
  LinkKeeper k = make();
  for (const char* bad : {"", "host:", "host:65536", "[::1", ":9001"}) EXPECT_FALSE(k.want(bad)) << bad;
  EXPECT_TRUE(k.want("127.0.0.1:9002"));
  EXPECT_FALSE(k.want("127.0.0.1:9002"));
  for (std::size_t i = 1; i < LinkKeeper::kMaxLinks; ++i) {
    ASSERT_TRUE(k.want(fmt::format("10.0.{}.{}:9001", i / 250, 1 + i % 250)));
  }
  EXPECT_FALSE(k.want("127.0.0.1:9003"));
  k.session_up(outbound("127.0.0.1:9004", "127.0.0.1:9004"));  // nor kept for a proved key
  EXPECT_FALSE(k.authenticated(addr("127.0.0.1:9004"), hash512(std::string_view("validator"))));
  EXPECT_EQ(k.links(), LinkKeeper::kMaxLinks);
  EXPECT_FALSE(k.wants("127.0.0.1:9004"));
}

TEST_F(LinkKeeperTest, TheNodesOwnAddressIsNeverALink) {
  struct Case {
    const char* own;
    const char* endpoint;
    bool own_address;
  };
  for (const Case& c : {Case{"127.0.0.1:9001", "127.0.0.1:9001", true}, Case{"127.0.0.1:9001", "127.0.0.1:9002", false},
                        Case{"127.0.0.1:9001", "127.0.0.2:9001", false}, Case{"0.0.0.0:9001", "127.0.0.2:9001", true},
                        Case{"0.0.0.0:9001", "10.0.0.1:9001", false}, Case{"[::]:9001", "[::1]:9001", true},
                        Case{"[::]:9001", "[::2]:9001", false}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.own, c.endpoint));
    LinkKeeper k = make(50, addr(c.own));
    EXPECT_EQ(k.want(c.endpoint), !c.own_address);
    // Nor kept when a session with itself proves its own key.
    LinkKeeper learning = make(50, addr(c.own));
    learning.session_up(outbound(c.endpoint, std::string(c.endpoint)));
    EXPECT_EQ(learning.authenticated(addr(c.endpoint), hash512(std::string_view("self"))), !c.own_address);
    EXPECT_EQ(learning.wants(c.endpoint), !c.own_address);
  }
}

}  // namespace
}  // namespace veko
