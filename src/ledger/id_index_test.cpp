#include "ledger/id_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>

#include "crypto-hash/hash512.hpp"
#include "tx/transaction.hpp"

namespace veko {
namespace {

using detail::IdHashTable;
using detail::IdPool;
using detail::kNoId;
using detail::OrderedIds;

OutPoint outpoint(std::uint32_t n) {
  // Few distinct identifiers and several indexes each, so that both parts of the order matter.
  return {hash512(fmt::format("tx {}", n % 97)), n / 97};
}

// Records under pool ids, as the UTXO set keeps them: the indexes below name these ids.
struct Records {
  IdPool<OutPoint> pool;
  std::map<OutPoint, std::uint32_t> model;  // the keys stored, with their ids
  auto key_of() const {
    return [this](std::uint32_t id) -> const OutPoint& { return pool[id]; };
  }
};

std::vector<std::uint32_t> walk(const OrderedIds<OutPoint>& ids) { return {ids.begin(), ids.end()}; }

std::vector<std::uint32_t> in_order(const Records& r) {
  std::vector<std::uint32_t> out;
  for (const auto& [key, id] : r.model) out.push_back(id);
  return out;
}

// Random inserts and erases (of present and absent keys) against std::map: enough of them to split
// runs, empty them and join them, then everything erased. Look-ups from keys present, absent, below
// and above all.
TEST(OrderedIds, FollowsAnOrderedMap) {
  std::mt19937 rng(7);
  Records r;
  OrderedIds<OutPoint> ids;
  auto check = [&] {
    ASSERT_EQ(ids.size(), r.model.size());
    ASSERT_EQ(walk(ids), in_order(r));
    for (int probe = 0; probe < 50; ++probe) {
      const OutPoint o = outpoint(rng() % 3'100);
      const auto want = r.model.lower_bound(o);
      const auto got = ids.lower_bound(o, r.key_of());
      if (want == r.model.end()) {
        ASSERT_TRUE(got == ids.end());
      } else {
        ASSERT_FALSE(got == ids.end());
        ASSERT_EQ(*got, want->second);
      }
    }
  };
  for (int step = 0; step < 40'000; ++step) {
    const OutPoint o = outpoint(rng() % 3'000);
    // Grow for the first half, shrink in the second.
    if (rng() % 4 < (step < 20'000 ? 3u : 1u)) {
      if (r.model.contains(o)) continue;
      const std::uint32_t id = r.pool.allocate();
      r.pool[id] = o;
      ids.insert(id, o, r.key_of());
      r.model.emplace(o, id);
    } else {
      const auto it = r.model.find(o);
      const std::uint32_t erased = ids.erase(o, r.key_of());
      ASSERT_EQ(erased, it == r.model.end() ? kNoId : it->second);
      if (it != r.model.end()) {
        r.pool.release(it->second);
        r.model.erase(it);
      }
    }
    if (step % 1'000 == 0) check();
  }
  check();
  const OrderedIds<OutPoint> copy = ids;
  for (const auto& [o, id] : std::map<OutPoint, std::uint32_t>(r.model)) {
    ASSERT_EQ(ids.erase(o, r.key_of()), id);
    r.model.erase(o);
  }
  check();
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(ids.erase(outpoint(1), r.key_of()), kNoId);
  EXPECT_TRUE(ids.begin() == ids.end());
  // The copy is its own: emptying the original left it whole.
  EXPECT_EQ(copy.size(), walk(copy).size());
  EXPECT_FALSE(copy.empty());
}

// Keys added in ascending and in descending order (so split differently) walk the same.
TEST(OrderedIds, WalkIgnoresHowRunsAreSplit) {
  Records r;
  for (std::uint32_t n = 0; n < 3'000; ++n) {
    const std::uint32_t id = r.pool.allocate();
    r.pool[id] = outpoint(n);
    r.model.emplace(outpoint(n), id);
  }
  OrderedIds<OutPoint> ascending, descending;
  for (const auto& [o, id] : r.model) ascending.insert(id, o, r.key_of());
  for (auto it = r.model.rbegin(); it != r.model.rend(); ++it) descending.insert(it->second, it->first, r.key_of());
  EXPECT_EQ(walk(ascending), in_order(r));
  EXPECT_EQ(walk(descending), in_order(r));
}

// Inserts and erases in waves against std::unordered_map, so that removed slots pile up and the
// table rebuilds both larger and at the same size; once with the keyed hash, once with a hash whose
// every key lands in a few slots with one tag (every probe then reads the records).
TEST(IdHashTable, FollowsAHashMap) {
  struct Case {
    const char* name;
    std::uint64_t (*hash)(std::uint64_t key);
  };
  const Case cases[] = {
      {"spread",
       [](std::uint64_t key) {  // splitmix64's finalizer
         key = (key ^ (key >> 30)) * 0xBF58476D1CE4E5B9ull;
         key = (key ^ (key >> 27)) * 0x94D049BB133111EBull;
         return key ^ (key >> 31);
       }},
      {"colliding", [](std::uint64_t key) { return key % 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdPool<std::uint64_t> pool;
    IdHashTable table;
    std::unordered_map<std::uint64_t, std::uint32_t> model;
    const auto hash_of = [&](std::uint32_t id) { return c.hash(pool[id]); };
    const auto eq = [&](std::uint64_t key) { return [&pool, key](std::uint32_t id) { return pool[id] == key; }; };
    std::mt19937 rng(11);
    const std::uint64_t range = std::string_view(c.name) == "colliding" ? 300 : 5'000;
    for (int step = 0; step < 30'000; ++step) {
      const std::uint64_t key = rng() % range;
      const bool growing = (step / 5'000) % 2 == 0;
      if (rng() % 4 < (growing ? 3u : 1u)) {
        if (model.contains(key)) continue;
        const std::uint32_t id = pool.allocate();
        pool[id] = key;
        table.insert(c.hash(key), id, hash_of);
        model.emplace(key, id);
      } else {
        const auto it = model.find(key);
        ASSERT_EQ(table.erase(c.hash(key), eq(key)), it == model.end() ? kNoId : it->second);
        if (it != model.end()) {
          pool.release(it->second);
          model.erase(it);
        }
      }
      ASSERT_EQ(table.size(), model.size());
      if (step % 500 == 0) {
        for (std::uint64_t k = 0; k < range; ++k) {
          const auto it = model.find(k);
          ASSERT_EQ(table.find(c.hash(k), eq(k)), it == model.end() ? kNoId : it->second) << k;
        }
      }
    }
    EXPECT_EQ(pool.live(), model.size());
  }
}

}  // namespace
}  // namespace veko
