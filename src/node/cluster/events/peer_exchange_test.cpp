// Which endpoints of a peer list the node may dial: never itself or an address with nothing to
// dial, its own machine and network only when its configured peers are there; and the node-wide
// budget of dials a minute.

#include "node/cluster/events/peer_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/cluster/events/peer_address.hpp"

namespace veko {
namespace {

SocketAddr addr(std::string_view text) { return parse_socket_addr(text).value(); }

TEST(PeerExchange, WhichEndpointsMayBeDialled) {
  // A public node listening on every address of a machine with one public and one private address.
  const PeerExchange public_node(peer_exchange_settings(addr("0.0.0.0:9001"), {addr("203.0.113.7:0"), addr("10.1.2.3:0")},
                                                        std::vector<std::string>{"198.51.100.1:9001", "seed.example:9001"}));
  // A test cluster: every validator on 127.0.0.1, the node listening on one port of it.
  const PeerExchange loopback_cluster(
      peer_exchange_settings(addr("127.0.0.1:9001"), {}, std::vector<std::string>{"127.0.0.1:9002", "127.0.0.1:9003"}));
  // Validators on a private network.
  const PeerExchange private_net(
      peer_exchange_settings(addr("[::]:9001"), {addr("[fd00::5]:0")}, std::vector<std::string>{"[fd00::6]:9001"}));
  PeerExchangeSettings with_onion;
  with_onion.own_endpoints = {"ownservice.onion:9001"};
  const PeerExchange onion_node(with_onion);

  struct Row {
    const char* endpoint;
    bool public_node, loopback_cluster, private_net;
  };
  const Row rows[] = {
      {"198.51.100.9:9001", true, true, true},
      {"seed.example:9001", true, true, true},
      {"abcdef.onion:9001", true, true, true},
      {"[2001:db8::1]:9001", true, true, true},
      // itself: its listen endpoint, its own addresses with its port, loopback when it listens on all
      {"203.0.113.7:9001", false, true, true},
      {"127.0.0.1:9001", false, false, false},
      {"127.0.0.9:9001", false, true, false},
      {"10.1.2.3:9001", false, false, true},
      {"[fd00::5]:9001", false, false, false},
      {"[::1]:9001", false, true, false},  // 127.0.0.1:9001 is not [::1]:9001
      // nothing to dial
      {"0.0.0.0:9002", false, false, false},
      {"[::]:9002", false, false, false},
      {"198.51.100.9:0", false, false, false},
      {"224.0.0.1:9001", false, false, false},
      {"255.255.255.255:9001", false, false, false},
      {"[ff02::1]:9001", false, false, false},
      {"not an endpoint:", false, false, false},
      // the machine and its network: only where the configured peers are
      {"127.0.0.1:9002", false, true, false},
      {"[::1]:9002", false, true, false},
      {"localhost:9002", false, true, false},
      {"LocalHost.:9002", false, true, false},
      {"a.localhost:9002", false, true, false},
      {"[::ffff:127.0.0.1]:9002", false, true, false},
      {"10.0.0.1:9001", false, false, true},
      {"172.16.0.1:9001", false, false, true},
      {"172.32.0.1:9001", true, true, true},
      {"192.168.1.1:9001", false, false, true},
      {"100.64.0.1:9001", false, false, true},
      {"169.254.1.1:9001", false, false, true},
      {"[fd00::7]:9001", false, false, true},
      {"[fe80::1]:9001", false, false, true},
      {"[::ffff:10.0.0.1]:9001", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    EXPECT_EQ(public_node.dialable(row.endpoint), row.public_node);
    EXPECT_EQ(loopback_cluster.dialable(row.endpoint), row.loopback_cluster);
    EXPECT_EQ(private_net.dialable(row.endpoint), row.private_net);
  }
  EXPECT_FALSE(onion_node.dialable("OwnService.onion:9001"));
  EXPECT_TRUE(onion_node.dialable("other.onion:9001"));
}

TEST(PeerExchange, SixteenDialsInAnyMinute) {
  using namespace std::chrono_literals;
  PeerExchange exchange;
  const auto t0 = std::chrono::steady_clock::time_point() + 1000h;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(exchange.take_dial(t0)) << i;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(exchange.take_dial(t0 + 30s)) << i;
  EXPECT_FALSE(exchange.take_dial(t0 + 59s));
  // The first ten leave the window a minute after they were taken, the last six half a minute later.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(exchange.take_dial(t0 + 60s)) << i;
  EXPECT_FALSE(exchange.take_dial(t0 + 89s));
  EXPECT_TRUE(exchange.take_dial(t0 + 90s));
}

TEST(PeerAddress, HostsAreAddressesAndIpv6Slash64s) {
  EXPECT_EQ(host_key(addr("10.0.0.1:1")), host_key(addr("10.0.0.1:2")));
  EXPECT_NE(host_key(addr("10.0.0.1:1")), host_key(addr("10.0.0.2:1")));
  EXPECT_EQ(host_key(addr("[::ffff:10.0.0.1]:3")), host_key(addr("10.0.0.1:1")));
  EXPECT_EQ(host_key(addr("[2001:db8:0:5::1]:1")), host_key(addr("[2001:db8:0:5:ffff:1:2:3]:2")));
  EXPECT_NE(host_key(addr("[2001:db8:0:5::1]:1")), host_key(addr("[2001:db8:0:6::1]:1")));
  EXPECT_NE(host_key(addr("[::a00:1]:1")), host_key(addr("10.0.0.1:1")));  // IPv4-compatible is not mapped
}

}  // namespace
}  // namespace veko
