// The bound on the console lines a peer causes: per source (an IPv4 address, an IPv6 /64, a committee
// member's key), per minute, with the count of what was held back, and a table of sources that stays
// bounded.

#include "node/cluster/events/peer_lines.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veko {
namespace {

using Clock = std::chrono::steady_clock;

struct Console {
  std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  PeerLines make() {
    return PeerLines([t = now] { return *t; },
                     [l = lines](PeerLines::Stream, std::string_view line) { l->emplace_back(line); });
  }
};

PeerAddr v6(std::initializer_list<std::uint8_t> head, std::uint8_t last, std::uint16_t port) {
  std::array<std::uint8_t, 16> ip{};
  std::copy(head.begin(), head.end(), ip.begin());
  ip[15] = last;
  return PeerAddr::v6(ip, port);
}

TEST(PeerLines, FivePerSourceAMinuteThenTheCount) {
  Console console;
  PeerLines lines = console.make();
  const PeerAddr a1 = PeerAddr::v4({203, 0, 113, 5}, 1000);
  // The same host, another port, arriving IPv4-mapped on an IPv6 socket.
  const PeerAddr a2 = PeerAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 5}, 2000);
  const PeerAddr b = PeerAddr::v4({203, 0, 113, 6}, 1000);
  // The same /64: one source however many addresses; another /64 is another source.
  const PeerAddr c1 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}, 1, 9001);
  const PeerAddr c2 = v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2}, 0x77, 9001);
  const PeerAddr d = v6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 3}, 1, 9001);
  for (int i = 0; i < 9; ++i) {
    lines.out(i % 2 == 0 ? a1 : a2, "a {}", i);
    lines.out(i % 2 == 0 ? c1 : c2, "c {}", i);
  }
  lines.out(b, "b");
  lines.err(d, "d");
  EXPECT_EQ(*console.lines, (std::vector<std::string>{"a 0", "c 0", "a 1", "c 1", "a 2", "c 2", "a 3", "c 3", "a 4",
                                                      "c 4", "b", "d"}));
  console.lines->clear();
  *console.now += std::chrono::seconds(59);
  lines.out(a1, "still the same minute");
  EXPECT_TRUE(console.lines->empty());
  *console.now += std::chrono::seconds(1);
  lines.out(b, "b again");
  EXPECT_EQ(*console.lines,
            (std::vector<std::string>{"  [P2P] 5 línea(s) más de 203.0.113.5 omitidas en el último minuto",
                                      "  [P2P] 4 línea(s) más de 2001:db8:1:2::/64 omitidas en el último minuto",
                                      "b again"}));
}

// At most kMaxSources sources are followed: a new one ends the oldest minute early, with its count.
TEST(PeerLines, TheTableOfSourcesStaysBounded) {
  Console console;
  PeerLines lines = console.make();
  auto host = [](std::size_t i) {
    return PeerAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i)},
                        9001);
  };
  for (std::size_t n = 0; n < PeerLines::kLinesPerWindow + 2; ++n) lines.out(host(0), "first");
  for (std::size_t i = 1; i < PeerLines::kMaxSources; ++i) lines.out(host(i), "x");
  console.lines->clear();
  lines.out(host(PeerLines::kMaxSources), "one more");
  EXPECT_EQ(*console.lines, (std::vector<std::string>{"  [P2P] 2 línea(s) más de 10.0.0.0 omitidas en el último minuto",
                                                      "one more"}));
  // host(0)'s minute is over: its lines print again.
  console.lines->clear();
  lines.out(host(0), "first again");
  EXPECT_EQ(*console.lines, (std::vector<std::string>{"first again"}));
}

// A session that proved a member's key: the lines of its ordinary work are not bounded; its capped
// ones are its member's, kMemberLinesPerWindow a minute whatever session and address the member
// uses, apart from its host's, and the count line names the member. Once forgotten it is its host's
// again.
TEST(PeerLines, AMembersCappedLinesAreBoundedByItsKey) {
  Console console;
  PeerLines lines = console.make();
  const PeerAddr a = PeerAddr::v4({203, 0, 113, 5}, 1000);
  const PeerAddr b = PeerAddr::v4({198, 51, 100, 7}, 2000);
  const PeerAddr mate = PeerAddr::v4({203, 0, 113, 5}, 3000);  // a's host, no member
  const Hash512 member = hash512(std::string_view("member"));
  lines.exempt(a, member);
  lines.exempt(b, member);
  for (int i = 0; i < 40; ++i) lines.out(a, "work");
  EXPECT_EQ(console.lines->size(), 40u);
  console.lines->clear();
  for (std::size_t i = 0; i < PeerLines::kMemberLinesPerWindow + 10; ++i) lines.capped_out(i % 2 == 0 ? a : b, "fault");
  EXPECT_EQ(console.lines->size(), PeerLines::kMemberLinesPerWindow);
  console.lines->clear();
  lines.capped_err(mate, "the host's own minute");
  lines.forget(a);
  lines.capped_out(a, "a's host's again");
  EXPECT_EQ(*console.lines, (std::vector<std::string>{"the host's own minute", "a's host's again"}));
  console.lines->clear();
  *console.now += PeerLines::kWindow;
  lines.out(mate, "next minute");
  EXPECT_EQ(*console.lines,
            (std::vector<std::string>{fmt::format("  [P2P] 10 línea(s) más de validador {} omitidas en el último minuto", member),
                                      "next minute"}));
}

}  // namespace
}  // namespace veko
