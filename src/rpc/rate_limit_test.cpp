#include "rpc/rate_limit.hpp"

#include <gtest/gtest.h>

namespace veko {
namespace {

RateLimitKey v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return RateLimitKey::v4_address({a, b, c, d});
}

struct FakeClock {
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(0);
  RateLimitTable::Clock clock() const {
    return [now = now] { return *now; };
  }
};

TEST(RateLimit, OneHundredTwentyPerAddressPerCalendarMinute) {
  FakeClock t;
  *t.now = 60 * 1000 + 59;  // last second of a minute
  RateLimitTable table(t.clock());
  const auto a = v4(127, 0, 0, 1);
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(rate_limit_check(table, a)) << i;
  EXPECT_FALSE(rate_limit_check(table, a));
  EXPECT_FALSE(rate_limit_check(table, a));  // refusals are not counted, nor do they reset
  EXPECT_TRUE(rate_limit_check(table, v4(127, 0, 0, 2)));

  // A calendar window, not a sliding one: one second later is a new minute.
  *t.now += 1;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(rate_limit_check(table, a)) << i;
  EXPECT_FALSE(rate_limit_check(table, a));

  // A clock stepped back starts the count again too.
  *t.now -= 3600;
  EXPECT_TRUE(rate_limit_check(table, a));
}

TEST(RateLimit, KeysAreHostsAsTheNetworkCountsThem) {
  FakeClock t;
  RateLimitTable table(t.clock());
  std::array<std::uint8_t, 16> loopback6{};
  loopback6[15] = 1;
  std::array<std::uint8_t, 16> mapped{};  // ::ffff:127.0.0.1, the IPv4 host
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 127;
  mapped[15] = 1;
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(rate_limit_check(table, v4(127, 0, 0, 1)));
  EXPECT_FALSE(rate_limit_check(table, v4(127, 0, 0, 1)));
  EXPECT_FALSE(rate_limit_check(table, RateLimitKey::v6_address(mapped)));
  // Every address of one /64 is one host; the next /64 is another.
  std::array<std::uint8_t, 16> site{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  for (int i = 0; i < 120; ++i) {
    site[15] = static_cast<std::uint8_t>(i);
    site[9] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(rate_limit_check(table, RateLimitKey::v6_address(site))) << i;
  }
  site[15] = 200;
  EXPECT_FALSE(rate_limit_check(table, RateLimitKey::v6_address(site)));
  site[7] = 2;
  EXPECT_TRUE(rate_limit_check(table, RateLimitKey::v6_address(site)));
  EXPECT_TRUE(rate_limit_check(table, RateLimitKey::v6_address(loopback6)));
  EXPECT_EQ(table.size(), 4u);
}

TEST(RateLimit, DropsEarlierMinutesOnlyAboveTenThousandEntries) {
  FakeClock t;
  RateLimitTable table(t.clock());
  auto key = [](std::uint32_t i) { return v4(10, i >> 16, i >> 8, i); };
  for (std::uint32_t i = 0; i < 10'000; ++i) ASSERT_TRUE(rate_limit_check(table, key(i)));
  *t.now = 60;
  // 10,000 entries: not above the bound, nothing dropped.
  ASSERT_TRUE(rate_limit_check(table, key(10'000)));
  EXPECT_EQ(table.size(), 10'001u);
  // 10,001: the old minute goes, the current one stays.
  ASSERT_TRUE(rate_limit_check(table, key(10'001)));
  EXPECT_EQ(table.size(), 2u);

  EXPECT_EQ(table.prune_passes(), 1u);

  // Within one minute the table grows past the bound, and with nothing of an earlier minute in it,
  // a connection does not walk it.
  for (std::uint32_t i = 0; i < 10'100; ++i) ASSERT_TRUE(rate_limit_check(table, key(20'000 + i)));
  EXPECT_EQ(table.size(), 10'102u);
  EXPECT_EQ(table.prune_passes(), 1u);

  // A clock stepped back one minute: an entry of minute 0 joins, and the next check drops it.
  *t.now = 0;
  ASSERT_TRUE(rate_limit_check(table, key(40'000)));
  *t.now = 60;
  ASSERT_TRUE(rate_limit_check(table, key(40'001)));
  EXPECT_EQ(table.size(), 10'103u);
  EXPECT_EQ(table.prune_passes(), 2u);
}

}  // namespace
}  // namespace veko
