// Shares of one host at the server: places, and what a host may hold of a budget all hosts share.

#include "rpc/server_shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;

RateLimitKey host(std::uint8_t last) { return RateLimitKey::v4_address({10, 0, 0, last}); }

TEST(RpcPlaces, AtMostCapacityAndPerHostAndFreedOnRelease) {
  auto places = RpcPlaces::create(3, 2);
  std::vector<std::optional<RpcPlaces::Place>> held;
  held.push_back(places->try_take(host(1)));
  held.push_back(places->try_take(host(1)));
  EXPECT_FALSE(places->try_take(host(1)).has_value());
  held.push_back(places->try_take(host(2)));
  EXPECT_FALSE(places->try_take(host(3)).has_value());
  EXPECT_EQ(places->held(), 3u);
  held[0].reset();
  EXPECT_EQ(places->held_by(host(1)), 1u);
  EXPECT_TRUE(places->try_take(host(3)).has_value());  // released at once
  held.clear();
  EXPECT_EQ(places->held(), 0u);
}

// With every place held, a newcomer takes the oldest place still waiting for its request among hosts
// holding at least two more than its own; kept places and even hosts give none up.
TEST(RpcPlaces, NewcomerTakesTheLongestWaitingPlaceOfAHostHoldingMore) {
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> holders;  // the host of each place, oldest first
    std::vector<std::size_t> kept;      // places whose request is in
    std::uint8_t newcomer;
    int taken;  // index of the place taken, or -1
  };
  const std::vector<Case> cases = {
      {"fresh host, oldest of a host with two", {1, 2, 1}, {}, 9, 0},
      {"kept places are skipped", {1, 2, 1, 1}, {0}, 9, 2},
      {"only hosts two ahead of the newcomer", {1, 2, 2, 2}, {}, 1, 1},
      {"one place each: none", {1, 2, 3}, {}, 9, -1},
      {"newcomer one behind: none", {1, 1, 2}, {}, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto places = RpcPlaces::create(c.holders.size(), 3);
    std::vector<std::optional<RpcPlaces::Place>> held;
    for (std::uint8_t h : c.holders) held.push_back(places->try_take(host(h)));
    for (std::size_t i : c.kept) ASSERT_TRUE(held[i]->keep());
    EXPECT_FALSE(places->try_take(host(c.newcomer)).has_value());
    EXPECT_EQ(places->can_take_over(host(c.newcomer)), c.taken >= 0);
    const std::uint32_t before = c.taken >= 0 ? places->held_by(host(c.holders[c.taken])) : 0;
    auto place = places->take_over(host(c.newcomer));
    ASSERT_EQ(place.has_value(), c.taken >= 0);
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (std::find(c.kept.begin(), c.kept.end(), i) == c.kept.end()) {
        EXPECT_EQ(held[i]->keep(), int(i) != c.taken) << i;
      }
    }
    if (c.taken < 0) continue;
    EXPECT_EQ(places->held(), c.holders.size());
    EXPECT_EQ(places->held_by(host(c.holders[c.taken])), before - 1);
    // The place taken gives nothing back when its connection ends; the newcomer's does.
    held[c.taken].reset();
    EXPECT_EQ(places->held(), c.holders.size());
    place.reset();
    EXPECT_EQ(places->held(), c.holders.size() - 1);
  }
}

TEST(RpcPlaces, HolderOfATakenPlaceIsTold) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto places = RpcPlaces::create(2, 2);
  auto got = rt.block_on([](std::shared_ptr<RpcPlaces> places) -> Task<std::string> {
    auto first = *places->try_take(host(1));
    auto second = *places->try_take(host(1));
    std::string t = co_await with_deadline(second.wait_taken(), 20ms) ? "told early; " : "waiting; ";
    auto newcomer = places->take_over(host(2));
    t += co_await with_deadline(first.wait_taken(), 5s) ? "first told" : "first not told";
    co_return t;
  }(places));
  EXPECT_EQ(got, "waiting; first told");
}

// A host's requests beyond its share wait for its own earlier ones; another host's go through.
TEST(HostShares, OneHostWaitsForItsOwnShareOnly) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  HostShares shares(2, 1);
  auto got = rt.block_on([](HostShares& shares) -> Task<std::string> {
    BudgetHold a1 = co_await shares.acquire(host(1), 1);
    BudgetHold a2 = co_await shares.acquire(host(1), 1);
    std::string t = co_await with_deadline(shares.acquire(host(1), 1), 50ms) ? "third passed; " : "third waits; ";
    auto b = co_await with_deadline(shares.acquire(host(2), 1), 5s);
    t += b ? "other host passes; " : "other host waits; ";
    a1.release();
    t += co_await with_deadline(shares.acquire(host(1), 1), 5s) ? "third after release; " : "third stuck; ";
    auto whole = co_await shares.acquire(host(3), 100);
    t += std::to_string(whole.bytes()) + " of 100";
    co_return t;
  }(shares));
  EXPECT_EQ(got, "third waits; other host passes; third after release; 2 of 100");
  // Nobody holds anything now: the next look-up drops the idle entries.
  auto last = rt.block_on([](HostShares& shares) -> Task<std::size_t> {
    BudgetHold h = co_await shares.acquire(host(4), 1);
    co_return shares.hosts();
  }(shares));
  EXPECT_EQ(last, 1u);
}

}  // namespace
}  // namespace veko
