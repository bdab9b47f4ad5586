// Socket-address text and the unsigned-decimal reader with its reasons.
#include "common/socket_addr.hpp"

#include <gtest/gtest.h>

#include "common/int_parse.hpp"

namespace veko {
namespace {

// Each case gives either the value or the error kind; the last cases show the kind reported is the
// first fault met left to right: "99999x" passes 65535 before reaching x and gives kTooLarge,
// while "x99999" fails on its first byte.
TEST(ParseUnsigned, ValuesAndTheFirstFaultMet) {
  struct Case {
    std::string_view name, input;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
    IntParseError::Kind fault;
  };
  using K = IntParseError::Kind;
  // A single leading plus and leading zeros are accepted; a lone plus, a minus or a second plus is
  // an invalid digit; the bound is inclusive, so max parses and max + 1 is too large.
  const Case kCases[] = {
      {"plain", "42", UINT64_MAX, 42, {}},
      {"plus", "+7", UINT64_MAX, 7, {}},
      {"leading zeros", "0007", UINT64_MAX, 7, {}},
      {"u64 max", "18446744073709551615", UINT64_MAX, UINT64_MAX, {}},
      {"u16 max", "65535", 65535, 65535, {}},
      {"empty", "", UINT64_MAX, std::nullopt, K::kEmpty},
      {"lone plus", "+", UINT64_MAX, std::nullopt, K::kInvalidDigit},
      {"minus", "-1", UINT64_MAX, std::nullopt, K::kInvalidDigit},
      {"two plus signs", "++1", UINT64_MAX, std::nullopt, K::kInvalidDigit},
      {"blank inside", "1 2", UINT64_MAX, std::nullopt, K::kInvalidDigit},
      {"u64 max + 1", "18446744073709551616", UINT64_MAX, std::nullopt, K::kTooLarge},
      {"u16 max + 1", "65536", 65535, std::nullopt, K::kTooLarge},
      {"overflow before a bad digit", "99999x", 65535, std::nullopt, K::kTooLarge},
      {"bad digit before overflow", "x99999", 65535, std::nullopt, K::kInvalidDigit},
      {"max below one digit", "5", 3, std::nullopt, K::kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse_unsigned(c.input, c.max);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.fault);
    }
  }
  // The three error kinds format through fmt to fixed messages.
  EXPECT_EQ(fmt::format("{}", IntParseError(K::kEmpty)), "cannot parse integer from empty string");
  EXPECT_EQ(fmt::format("{}", IntParseError(K::kInvalidDigit)), "invalid digit found in string");
  EXPECT_EQ(fmt::format("{}", IntParseError(K::kTooLarge)), "number too large to fit in target type");
}

// Each input must parse, print canonically both by to_string and through fmt, and parse back to an
// equal address, so parsing and printing round-trip.
TEST(SocketAddr, ParsesAndPrintsCanonically) {
  struct Case {
    std::string_view input, printed;
  };
  constexpr Case kCases[] = {
      {"0.0.0.0:9001", "0.0.0.0:9001"},
      {"127.0.0.1:8545", "127.0.0.1:8545"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"1.2.3.4:00080", "1.2.3.4:80"},
      {"[::1]:8545", "[::1]:8545"},
      {"[::]:0", "[::]:0"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]:1"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
      {"[0001:0002::]:1", "[1:2::]:1"},
      {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9"},
      {"[::ffff:a00:1]:9", "[::ffff:10.0.0.1]:9"},
      {"[::1.2.3.4]:9", "[::102:304]:9"},
      {"[64:ff9b::192.0.2.33]:9", "[64:ff9b::c000:221]:9"},
      {"[1:2:3:4:5:6:1.2.3.4]:9", "[1:2:3:4:5:6:102:304]:9"},
      {"[fe80::1%3]:9", "[fe80::1%3]:9"},
      {"[fe80::1%0]:9", "[fe80::1]:9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto got = parse_socket_addr(c.input);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->to_string(), c.printed);
    EXPECT_EQ(fmt::format("{}", *got), c.printed);
    // The defaulted equality compares family, octets, port and scope, so all four must survive the
    // round trip.
    auto again = parse_socket_addr(got->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *got);
  }
}

TEST(SocketAddr, RefusesEverythingElse) {
  constexpr std::string_view kBad[] = {
      "localhost:9001",          // names are never resolved
      "127.0.0.1",               // no port
      "127.0.0.1:",              // empty port
      "127.0.0.1:65536",         // port too large
      "127.0.0.1:+80",           // no sign
      " 127.0.0.1:80",           // no white space
      "127.0.0.1:80 ",           //
      "127.0.0.01:80",           // leading zero in an octet
      "127.0.0.256:80",          // octet too large
      "127.0.0:80",              // three octets
      "127.0.0.1.1:80",          // five octets
      "::1:8545",                // IPv6 needs brackets
      "[::1]",                   // no port
      "[::1]8545",               // no colon
      "[1:2:3:4:5:6:7:8:9]:1",   // nine groups
      "[1:2:3:4:5:6:7:8::]:1",   // "::" with no group left
      "[1::2::3]:1",             // two "::"
      "[12345::]:1",             // five hex digits
      "[1.2.3.4::]:1",           // IPv4 before "::"
      "[::g]:1",                 // not hex
      "[fe80::1%eth0]:1",        // scope names are not read
      "[::1]:1:2",               // trailing text
      "",
  };
  for (std::string_view s : kBad) {
    SCOPED_TRACE(s);
    auto got = parse_socket_addr(s);
    // The streamed message is evaluated only when the assertion fails, which is exactly when got
    // holds a value.
    ASSERT_FALSE(got.has_value()) << got->to_string();
    EXPECT_EQ(fmt::format("{}", got.error()), "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace veko
