#include "common/async/endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veko {
namespace {

// Each text is parsed by the node's parser, converted to an Asio endpoint and back; Asio's own
// reading of the address must agree, and nothing may be lost on the way.
TEST(Endpoint, ConversionsAreExactBothWays) {
  struct Case {
    const char* text;
    const char* asio_address;
  };
  const Case cases[] = {
      {"203.0.113.5:9001", "203.0.113.5"},
      {"127.128.4.2:9001", "127.128.4.2"},
      {"0.0.0.0:0", "0.0.0.0"},
      {"[2001:db8::1]:65535", "2001:db8::1"},
      {"[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1"},
      {"[fe80::1%3]:9001", "fe80::1%3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = parse_socket_addr(c.text);
    ASSERT_TRUE(addr.has_value());
    auto ep = to_endpoint(*addr);
    EXPECT_EQ(ep.address(), asio::ip::make_address(c.asio_address));
    EXPECT_EQ(ep.port(), addr->port());
    EXPECT_EQ(to_socket_addr(ep), *addr);
    EXPECT_EQ(to_socket_addr(ep).to_string(), c.text);
  }
}

}  // namespace
}  // namespace veko
