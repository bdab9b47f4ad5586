// The junk budget drains: what an honest peer sends for ever at its pace stands, a flood of junk or
// of ignored gossip at a connection's pace is cut within a second or two, and a session that was
// close to its budget gets its room back with time.

#include "network/peer/junk_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "common/bytes.hpp"

namespace veko {
namespace {

using Clock = JunkBudget::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Items sent at a steady pace for a while: how long until the budget cut the session (nothing: it
// stood to the end).
struct Stream {
  std::string_view name;
  Clock::duration every;  // one item per this
  bool junk;           // else ignored
  seconds length;
  std::optional<milliseconds> cut_within;  // nothing: never cut
};

TEST(JunkBudget, HonestPaceStandsForEverAndAFloodIsCutSoon) {
  const Stream kStreams[] = {
      {"a forged item every 5 s for an hour", milliseconds(5000), true, seconds(3600), std::nullopt},
      {"100 ignored items a second for an hour", milliseconds(10), false, seconds(3600), std::nullopt},
      {"a forged item every 3 s", milliseconds(3000), true, seconds(3600), milliseconds(3600 * 1000)},
      {"forged items at 1,000 a second", milliseconds(1), true, seconds(60), milliseconds(20)},
      {"stale votes at 10,000 a second", std::chrono::microseconds(100), false, seconds(60), milliseconds(1000)},
      {"stale votes at 1,000 a second", milliseconds(1), false, seconds(60), milliseconds(12'000)},
  };
  for (const Stream& s : kStreams) {
    SCOPED_TRACE(s.name);
    const Clock::time_point start{};
    JunkBudget budget(start, kJunkDrainPeriod);
    const auto step = s.every;
    std::optional<Clock::duration> cut;
    for (Clock::time_point t = start; t < start + s.length; t += step) {
      const bool over = s.junk ? budget.add_junk(t) : budget.add_ignored(t);
      if (over) {
        cut = t - start;
        break;
      }
    }
    if (!s.cut_within) {
      EXPECT_FALSE(cut.has_value()) << std::chrono::duration_cast<milliseconds>(*cut).count() << " ms";
    } else {
      ASSERT_TRUE(cut.has_value());
      EXPECT_LE(*cut, *s.cut_within);
    }
  }
}

// A burst takes the budget whole and no more; the drain gives back one junk item per period, and
// ignored items count kIgnoredPerJunk to one.
TEST(JunkBudget, ABurstTakesTheBudgetAndTheDrainGivesItBack) {
  const Clock::time_point t0{};
  JunkBudget budget(t0, kJunkDrainPeriod);
  for (std::uint64_t i = 0; i < kGossipJunkBudget; ++i) ASSERT_FALSE(budget.add_junk(t0)) << i;
  EXPECT_EQ(budget.level(), kGossipJunkBudget);
  EXPECT_TRUE(JunkBudget(budget).add_junk(t0)) << "one more at once goes past it";
  EXPECT_TRUE(JunkBudget(budget).add_ignored(t0)) << "so does an ignored one";

  // One period later there is room for one more junk item, or kIgnoredPerJunk ignored ones.
  const auto t1 = t0 + kJunkDrainPeriod;
  JunkBudget ignored = budget;
  EXPECT_FALSE(budget.add_junk(t1));
  EXPECT_TRUE(budget.add_junk(t1));
  for (std::uint64_t i = 0; i < kIgnoredPerJunk; ++i) ASSERT_FALSE(ignored.add_ignored(t1)) << i;
  EXPECT_TRUE(ignored.add_ignored(t1));

  // Long quiet drains it all, never below nothing: the whole budget is there again, no more.
  JunkBudget rested(t0, kJunkDrainPeriod);
  for (std::uint64_t i = 0; i < kGossipJunkBudget; ++i) (void)rested.add_junk(t0);
  const auto later = t0 + std::chrono::hours(10);
  EXPECT_EQ(JunkBudget(rested).level(), kGossipJunkBudget);
  for (std::uint64_t i = 0; i < kGossipJunkBudget; ++i) ASSERT_FALSE(rested.add_junk(later)) << i;
  EXPECT_TRUE(rested.add_junk(later));
}

// A member's level is kept while it stays in the committee, whatever its sessions do; a committee
// change drops the levels of those who left (the table holds the committee and no one else) and
// gives a newcomer an empty one.
TEST(MemberJunkLevels, OneLevelPerMemberOfTheCommitteeLastSet) {
  const Clock::time_point t0{};
  const Hash512 a = hash512(as_bytes("a"));
  const Hash512 b = hash512(as_bytes("b"));
  const Hash512 c = hash512(as_bytes("c"));
  MemberJunkLevels levels(kJunkDrainPeriod);
  EXPECT_EQ(levels.add(a, kIgnoredPerJunk, t0), std::nullopt) << "no committee yet";
  const Hash512 first[] = {a, b};
  levels.set_members(first, t0);
  for (std::uint64_t i = 0; i < kGossipJunkBudget; ++i) ASSERT_EQ(levels.add(a, kIgnoredPerJunk, t0), false) << i;
  EXPECT_EQ(levels.add(a, 0, t0), false) << "at the budget, not past it";
  EXPECT_EQ(levels.add(a, 1, t0), true);
  EXPECT_EQ(levels.add(a, 0, t0), true) << "past it until the drain brings it back";
  EXPECT_EQ(levels.add(a, 0, t0 + kJunkDrainPeriod), false);
  EXPECT_EQ(levels.level(b), 0u);
  EXPECT_EQ(levels.add(c, kIgnoredPerJunk, t0), std::nullopt) << "no member";

  const Hash512 second[] = {a, c};
  levels.set_members(second, t0 + kJunkDrainPeriod);
  EXPECT_EQ(levels.level(a), kGossipJunkBudget - 1) << "a member that stays keeps its level";
  EXPECT_EQ(levels.level(b), std::nullopt);
  EXPECT_EQ(levels.level(c), 0u);
}

}  // namespace
}  // namespace veko
