#include "ledger/leaf_hash_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace veko {
namespace {

OutPoint outpoint(std::uint32_t n) {
  // Few distinct identifiers and several indexes each, so that both parts of the order matter.
  return {hash512(fmt::format("tx {}", n % 97)), n / 97};
}

std::vector<std::pair<OutPoint, Hash512>> entries(const LeafHashIndex& index) {
  std::vector<std::pair<OutPoint, Hash512>> out;
  index.for_each([&](const OutPoint& o, const Hash512& h) { out.emplace_back(o, h); });
  return out;
}

// Random inserts, overwrites and erases (of present and absent outpoints), against std::map: enough
// of them to split runs, empty them and join them, then everything erased.
TEST(LeafHashIndex, FollowsAnOrderedMap) {
  std::mt19937 rng(7);
  LeafHashIndex index;
  std::map<OutPoint, Hash512> model;
  auto check = [&] {
    ASSERT_EQ(index.size(), model.size());
    const std::vector<std::pair<OutPoint, Hash512>> expected(model.begin(), model.end());
    ASSERT_EQ(entries(index), expected);
  };
  for (int step = 0; step < 40'000; ++step) {
    const OutPoint o = outpoint(rng() % 3'000);
    // Grow for the first half, shrink in the second.
    if (rng() % 4 < (step < 20'000 ? 3u : 1u)) {
      const Hash512 h = hash512(fmt::format("leaf {}", step));
      index.insert_or_assign(o, h);
      model.insert_or_assign(o, h);
    } else {
      ASSERT_EQ(index.erase(o), model.erase(o) == 1);
    }
    const Hash512* found = index.find(o);
    const auto it = model.find(o);
    ASSERT_EQ(found != nullptr, it != model.end());
    if (found != nullptr) {
      ASSERT_EQ(*found, it->second);
    }
    if (step % 1'000 == 0) check();
  }
  check();
  for (const auto& [o, h] : std::map<OutPoint, Hash512>(model)) {
    ASSERT_TRUE(index.erase(o));
    model.erase(o);
  }
  check();
  EXPECT_TRUE(index.empty());
  EXPECT_FALSE(index.erase(outpoint(1)));
  EXPECT_EQ(index.find(outpoint(1)), nullptr);
}

// Equality is of the entries: the same set built in opposite orders (so split differently) is
// equal, and one changed leaf is not.
TEST(LeafHashIndex, EqualityIgnoresHowRunsAreSplit) {
  LeafHashIndex forward, backward;
  for (std::uint32_t n = 0; n < 1'000; ++n) forward.insert_or_assign(outpoint(n), hash512(fmt::format("{}", n)));
  for (std::uint32_t n = 1'000; n-- > 0;) backward.insert_or_assign(outpoint(n), hash512(fmt::format("{}", n)));
  EXPECT_EQ(forward, backward);
  backward.insert_or_assign(outpoint(500), Hash512::zero());
  EXPECT_FALSE(forward == backward);
}

}  // namespace
}  // namespace veko
