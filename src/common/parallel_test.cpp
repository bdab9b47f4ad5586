/*
 * Tests check_all's promises. The lowest-index failure must win despite timing jitter, and a
 * throwing check must report an empty error. Counts of three or fewer must stay on the calling
 * thread. The pool must bound concurrency and wait for started items, and nested and concurrent
 * calls must finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/parallel.hpp"

namespace veko {
namespace {

using Result = std::expected<void, std::string>;

// Sleeps a little on some items so that later items tend to finish before earlier ones.
void jitter(std::size_t i) {
  // Items divisible by 3 sleep 200 times (i mod 7) microseconds: item 3 sleeps 600, item 6 sleeps
  // 1200, and item 21 sleeps 0.
  if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
}

TEST(CheckAll, FirstFailureInListOrderDecides) {
  struct Case {
    std::string name;
    std::size_t n;
    std::set<std::size_t> bad;
    std::set<std::size_t> throws;
    std::optional<std::size_t> want_index;  // none: success
    bool want_aborted;
  };
  // Counts of 3 or fewer take the sequential path, and 4 or more go to the pool. Throwing items
  // and bad items compete only by index, so item 1 throwing beats bad item 3 and is reported as
  // aborted.
  const Case cases[] = {
      {"no items", 0, {}, {}, std::nullopt, false},
      {"three good in turn", 3, {}, {}, std::nullopt, false},
      {"three, last bad", 3, {2}, {}, 2, false},
      {"four good", 4, {}, {}, std::nullopt, false},
      {"items 1 and 3 bad of 4", 4, {1, 3}, {}, 1, false},
      {"many, late failures only", 200, {150, 199}, {}, 150, false},
      {"many, first and last bad", 200, {0, 199}, {}, 0, false},
      {"item 1 throws, item 3 bad", 8, {3}, {1}, 1, true},
      {"item 2 bad, item 5 throws", 8, {2}, {5}, 2, false},
      {"throw on the calling-thread path", 2, {}, {0}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty rounds give the pool different interleavings, so a result that depends on finishing
    // order would show up.
    for (int round = 0; round < 20; ++round) {
      auto got = check_all<std::string>(c.n, [&](std::size_t i) -> Result {
        jitter(i);
        if (c.throws.contains(i)) throw std::runtime_error("boom");
        if (c.bad.contains(i)) return std::unexpected("item " + std::to_string(i));
        return {};
      });
      if (!c.want_index) {
        ASSERT_TRUE(got.has_value());
        continue;
      }
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().index, *c.want_index);
      // An aborted item carries no error, so having an error must be the opposite of want_aborted.
      EXPECT_EQ(!got.error().error.has_value(), c.want_aborted);
      if (got.error().error) {
        EXPECT_EQ(*got.error().error, "item " + std::to_string(*c.want_index));
      }
    }
  }
}

TEST(CheckAll, ThreeOrFewerStayOnTheCallingThreadAndStopAtTheFirstFailure) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> seen;
  auto got = check_all<std::string>(3, [&](std::size_t i) -> Result {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    seen.push_back(i);
    if (i == 1) return std::unexpected("bad");
    return {};
  });
  ASSERT_FALSE(got.has_value());
  // Item 2 is never called, because the sequential path stops at item 1's failure.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

TEST(CheckAll, NeverRunsMoreThreadsThanThePoolWidthAndWaitsForStartedItems) {
  // A hostile item count must not translate into threads; and the call returns only after every
  // started check has finished, even when an early item already decided the outcome.
  const std::size_t n = 2000;
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::atomic<int> started{0};
  auto got = check_all<std::string>(n, [&](std::size_t i) -> Result {
    started.fetch_add(1);
    int now = running.fetch_add(1) + 1;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    if (i == 1) {
      running.fetch_sub(1);
      finished.fetch_add(1);
      return std::unexpected("first");
    }
    // The first twenty items sleep long, so pool threads are still busy when item 1 fails, leaving
    // started checks that the call must wait for.
    std::this_thread::sleep_for(std::chrono::microseconds(i < 20 ? 2000 : 10));
    running.fetch_sub(1);
    finished.fetch_add(1);
    return {};
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().index, 1u);
  // peak is the most checks running at once across all threads, and it must not exceed the width,
  // which counts the caller.
  EXPECT_LE(static_cast<std::size_t>(peak.load()), parallel_check_width());
  // Equal counts show the call returned only after every started check had ended.
  EXPECT_EQ(finished.load(), started.load());
  EXPECT_EQ(running.load(), 0);
  // Once item 1 failed, no claimant goes far past it.
  EXPECT_LT(static_cast<std::size_t>(started.load()), n);
}

TEST(CheckAll, NestedAndConcurrentCallsComplete) {
  // A check that runs its own parallel check (and several callers at once) must not deadlock: every
  // caller works on its own job.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      auto got = check_all<std::string>(16, [&](std::size_t i) -> Result {
        auto inner = check_all<std::string>(8, [&](std::size_t j) -> Result {
          // Only caller 2's outer item 5 fails, through its inner item 6, so only that caller
          // expects index 5 with "outer 5".
          if (t == 2 && i == 5 && j == 6) return std::unexpected("inner");
          return {};
        });
        if (!inner) return std::unexpected("outer " + std::to_string(i));
        return {};
      });
      if (t == 2) {
        if (got.has_value() || got.error().index != 5 || *got.error().error != "outer 5") failures.fetch_add(1);
      } else if (!got.has_value()) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(CheckAll, WidthIsAtLeastOne) { EXPECT_GE(parallel_check_width(), 1u); }

}  // namespace
}  // namespace veko
