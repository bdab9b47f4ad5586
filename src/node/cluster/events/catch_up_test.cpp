// The catch-up plan: whom a node asks for blocks, when, and from where, on a clock the test moves.
#include "node/cluster/events/catch_up.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace veko {
namespace {

using Clock = CatchUp::Clock;
using std::chrono::seconds;

const PeerAddr kA = PeerAddr::v4({127, 0, 0, 1}, 9001);
const PeerAddr kB = PeerAddr::v4({127, 0, 0, 1}, 9002);
const PeerAddr kC = PeerAddr::v4({127, 0, 0, 1}, 9003);
const PeerAddr kStranger = PeerAddr::v4({127, 0, 0, 2}, 7000);  // no session record

std::string show(const std::optional<CatchUp::Request>& r) {
  if (!r) return "-";
  return fmt::format("{} GetBlocks({},{})", r->peer.port(), r->from, r->count);
}

// One step of a plan: at `at` seconds, an event of the handler, and the request it makes ("-": none).
struct Step {
  std::string name;
  int at = 0;
  std::function<std::optional<CatchUp::Request>(CatchUp&, Clock::time_point)> event;
  std::string want;
};

void run(CatchUp& plan, const std::vector<Step>& steps) {
  const Clock::time_point start{};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(show(s.event(plan, start + seconds(s.at))), s.want);
  }
}

// Proposals, votes and certificates this node lacks the blocks for ask their sender: once per two
// seconds for each peer, sooner when the committed height has moved since; a sender without a
// session record shares one spare record.
TEST(CatchUpPlan, WhatTheNodeLacksIsAskedOfItsSenderSpacedPerPeer) {
  CatchUp plan;
  auto connected = [](const PeerAddr& p, std::uint64_t h, std::uint64_t committed) {
    return [=](CatchUp& c, Clock::time_point now) { return c.connected(p, h, committed, now); };
  };
  auto lacking = [](const PeerAddr& p, std::uint64_t needed, std::uint64_t committed) {
    return [=](CatchUp& c, Clock::time_point now) { return c.lacking(p, needed, committed, now); };
  };
  run(plan, {
                // A whole batch: past what it has committed, the peer holds certified blocks.
                {"a peer ahead at its connection", 0, connected(kA, 10, 0), "9001 GetBlocks(1,50)"},
                {"a peer not ahead", 0, connected(kB, 0, 0), "-"},
                {"the peer just asked", 1, lacking(kA, 12, 0), "-"},
                {"another peer", 1, lacking(kB, 12, 0), "9002 GetBlocks(1,12)"},
                {"nothing above the committed height", 3, lacking(kA, 3, 3), "-"},
                {"the committed height moved", 3, lacking(kB, 12, 3), "9002 GetBlocks(4,9)"},
                {"within two seconds", 4, lacking(kB, 12, 3), "-"},
                {"two seconds on", 5, lacking(kB, 12, 3), "9002 GetBlocks(4,9)"},
                {"a batch at most", 6, lacking(kA, 500, 3), "9001 GetBlocks(4,50)"},
                {"a stranger", 6, lacking(kStranger, 12, 3), "7000 GetBlocks(4,9)"},
                {"another stranger shares its record", 7, lacking(kC, 12, 3), "-"},
                {"a reconnected peer starts afresh", 7,
                 [](CatchUp& c, Clock::time_point now) {
                   c.disconnected(kA);
                   return c.connected(kA, 2, 3, now);
                 },
                 "-"},
                {"and is asked at once", 7, lacking(kA, 12, 3), "9001 GetBlocks(4,9)"},
            });
  EXPECT_EQ(plan.size(), 2u);
  plan.disconnected(kA);
  plan.disconnected(kB);
  EXPECT_EQ(plan.size(), 0u);
}

// A batch that moved the node is followed by the next, from the committed height + 1, while the
// peer holds more than the node has committed (what it announced, or the highest block it sent) or
// the batch was full; one that moved nothing, or held a block refused outright, ends the run.
TEST(CatchUpPlan, AnAnswerThatMovedTheNodeIsFollowedWhileThePeerHoldsMore) {
  struct Row {
    std::string name;
    PeerAddr from;
    CatchUp::Answer answer;
    std::uint64_t committed;
    std::string want;
  };
  const Row rows[] = {
      {"a full batch", kA, {.highest = 50, .looked_at = 50, .moved = true}, 48, "9001 GetBlocks(49,50)"},
      {"short of what the peer announced", kA, {.highest = 60, .looked_at = 10, .moved = true}, 58,
       "9001 GetBlocks(59,50)"},
      {"up to its height, the last blocks unproven", kA, {.highest = 120, .looked_at = 62, .moved = true}, 118,
       "9001 GetBlocks(119,50)"},
      {"nothing moved", kA, {.highest = 120, .looked_at = 2, .moved = false}, 118, "-"},
      {"a block refused", kA, {.highest = 120, .looked_at = 2, .moved = true, .refused = true}, 119, "-"},
      {"certified blocks past its announced height", kA, {.highest = 123, .looked_at = 5, .moved = true}, 121,
       "9001 GetBlocks(122,50)"},
      {"all committed", kA, {.highest = 123, .looked_at = 2, .moved = true}, 123, "-"},
      {"a stranger's short batch", kStranger, {.highest = 30, .looked_at = 30, .moved = true}, 28, "-"},
      {"a stranger's full batch", kStranger, {.highest = 178, .looked_at = 50, .moved = true}, 176,
       "7000 GetBlocks(177,50)"},
  };
  CatchUp plan;
  ASSERT_EQ(show(plan.connected(kA, 120, 0, Clock::time_point{})), "9001 GetBlocks(1,50)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(show(plan.answered(row.from, row.answer, row.committed, Clock::time_point{})), row.want);
  }
  EXPECT_EQ(plan.height_of(kA), 123u);
  EXPECT_EQ(plan.height_of(kStranger), 0u);
}

// A node whose committed height stays below what a peer announced asks again after five seconds
// without a request or progress, the peer ahead asked least recently first; the wait doubles up to
// a minute while nothing moves, and starts again once the committed height moves.
TEST(CatchUpPlan, ANodeLeftBelowItsPeersAsksAgainBackingOff) {
  CatchUp plan;
  auto due = [](std::uint64_t committed) {
    return [=](CatchUp& c, Clock::time_point now) { return c.due(committed, now); };
  };
  auto connected = [](const PeerAddr& p, std::uint64_t h, std::uint64_t committed) {
    return [=](CatchUp& c, Clock::time_point now) { return c.connected(p, h, committed, now); };
  };
  run(plan, {
                {"no peer yet", 0, due(10), "-"},
                {"A ahead", 0, connected(kA, 100, 10), "9001 GetBlocks(11,50)"},
                {"B ahead", 1, connected(kB, 100, 10), "9002 GetBlocks(11,50)"},
                {"C behind", 1, connected(kC, 5, 10), "-"},
                {"under five seconds since B was asked", 5, due(10), "-"},
                {"five seconds", 6, due(10), "9001 GetBlocks(11,50)"},
                {"the wait doubled", 15, due(10), "-"},
                {"ten seconds", 16, due(10), "9002 GetBlocks(11,50)"},
                {"twenty seconds", 36, due(10), "9001 GetBlocks(11,50)"},
                {"forty", 76, due(10), "9002 GetBlocks(11,50)"},
                {"a minute at most", 136, due(10), "9001 GetBlocks(11,50)"},
                {"and again a minute", 196, due(10), "9002 GetBlocks(11,50)"},
                {"the committed height moved", 197, due(12), "-"},
                {"five seconds again", 202, due(12), "9001 GetBlocks(13,50)"},
                {"a request for what a message lacks counts as one", 205,
                 [](CatchUp& c, Clock::time_point now) { return c.lacking(kB, 30, 12, now); }, "9002 GetBlocks(13,18)"},
                {"so the retry waits from there", 213, due(12), "-"},
                {"caught up with both", 300, due(100), "-"},
            });
  EXPECT_FALSE(plan.may_be_due(Clock::time_point{} + seconds(400)));
  // A new peer ahead: asked at its connection, and again five seconds on if nothing moves.
  ASSERT_EQ(show(plan.connected(kC, 1'000'000, 100, Clock::time_point{} + seconds(400))), "9003 GetBlocks(101,50)");
  EXPECT_FALSE(plan.may_be_due(Clock::time_point{} + seconds(404)));
  EXPECT_TRUE(plan.may_be_due(Clock::time_point{} + seconds(405)));
}

}  // namespace
}  // namespace veko
