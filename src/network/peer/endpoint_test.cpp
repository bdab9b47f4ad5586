/*
 * Table-driven checks of parse_peer_endpoint: one table of accepted texts with the host, port and
 * onion flag each must give, and one of refused texts with the exact message, each case named
 * through SCOPED_TRACE.
 */
#include "network/peer/endpoint.hpp"

#include <gtest/gtest.h>

namespace veko {
namespace {

// The accepted cases pin the less obvious rules: a tcp prefix after p2p stays in the host, port 0
// and leading zeros pass, a bare IPv6 text splits at its last colon, and an onion host keeps its
// case while the flag ignores it.
TEST(ParsePeerEndpoint, SplitsHostAndPort) {
  struct Case {
    std::string_view name, input, host;
    std::uint16_t port;
    bool onion;
  };
  constexpr Case kCases[] = {
      {"tcp prefix and trailing slash", "tcp://10.0.0.5:9001/", "10.0.0.5", 9001, false},
      {"p2p prefix and two slashes", "p2p://10.0.0.5:9001//", "10.0.0.5", 9001, false},
      {"blank around", " 10.0.0.5:9001 ", "10.0.0.5", 9001, false},
      {"unicode blanks around", "\xC2\xA0" "10.0.0.5:9001\u3000", "10.0.0.5", 9001, false},
      {"doubled tcp prefix", "tcp://tcp://peerhost:7000", "peerhost", 7000, false},
      {"tcp then p2p", "tcp://p2p://peerhost:7000", "peerhost", 7000, false},
      {"p2p then tcp keeps tcp in the host", "p2p://tcp://h:1", "tcp://h", 1, false},
      {"no port", "peerhost", "peerhost", 9001, false},
      {"plus sign", "peerhost:+80", "peerhost", 80, false},
      {"port 0", "peerhost:0", "peerhost", 0, false},
      {"leading zeros", "peerhost:000080", "peerhost", 80, false},
      {"largest port", "peerhost:65535", "peerhost", 65535, false},
      {"bracketed without port", "[::1]", "[::1]", 9001, false},
      {"bracketed with port", "[::1]:7000", "[::1]", 7000, false},
      {"bare v6 splits at the last colon", "::1:7000", "::1", 7000, false},
      {"onion keeps its case", "Peer.ONION:7000", "Peer.ONION", 7000, true},
      {"onion without port", "abc.onion", "abc.onion", 9001, true},
      {"onion only as a suffix", "peer.onion.example:1", "peer.onion.example", 1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse_peer_endpoint(c.input);
    // Streaming the message shows why a case that should pass was refused.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, (PeerEndpoint{std::string(c.host), c.port, c.onion}));
  }
}

TEST(ParsePeerEndpoint, RefusesWithTheFaultItMetFirst) {
  struct Case {
    std::string_view name, input, want;
  };
  // Where a text has two faults, the expected message is the first one met: ":" fails on its empty
  // port before its empty host, "99999x" on overflow before the bad digit, and a text that is
  // blank or only prefixes and slashes reports an empty host.
  constexpr Case kCases[] = {
      {"colon and nothing", "peerhost:", "Puerto inválido '': cannot parse integer from empty string"},
      {"empty port before empty host", ":", "Puerto inválido '': cannot parse integer from empty string"},
      {"empty host", ":9001", "Host de peer vacío"},
      {"empty text", "", "Host de peer vacío"},
      {"blank text", "  \t", "Host de peer vacío"},
      {"prefix only", "tcp://", "Host de peer vacío"},
      {"slashes only", "///", "Host de peer vacío"},
      {"minus sign", "peerhost:-80", "Puerto inválido '-80': invalid digit found in string"},
      {"lone plus", "peerhost:+", "Puerto inválido '+': invalid digit found in string"},
      {"too large", "peerhost:65536", "Puerto inválido '65536': number too large to fit in target type"},
      {"overflow before a bad digit", "peerhost:99999x", "Puerto inválido '99999x': number too large to fit in target type"},
      {"text after the bracket", "[::1]7000", "Endpoint IPv6 inválido '[::1]7000'"},
      {"unclosed bracket", "[::1", "Corchete IPv6 sin cerrar '[::1'"},
      {"bad port after bracket", "[::1]:x", "Puerto inválido 'x': invalid digit found in string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse_peer_endpoint(c.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), NetworkError::Kind::kInvalidEndpoint);
    EXPECT_EQ(got.error().text(), c.want);
    // Formatting the error puts "Dirección o endpoint de peer inválido: " before the text, so the
    // kind, the text and the full message are all pinned.
    EXPECT_EQ(fmt::format("{}", got.error()), fmt::format("Dirección o endpoint de peer inválido: {}", c.want));
  }
}

}  // namespace
}  // namespace veko
