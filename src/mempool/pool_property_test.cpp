// Random sequences of every pool operation over small limits, checking after each step that the
// reservation index, the expiry index and the weight agree with the entries, and that the limits
// and the operations' promises hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "mempool/mempool.hpp"
#include "testing/mempool_fixtures.hpp"

namespace veko {
namespace {

using testing::MempoolTestAccess;

// What look finds across both pools at one moment: the entries, how many of them are due to
// expire, and the lowest fee rate.
struct Snapshot {
  std::size_t count = 0;
  std::size_t expiring = 0;
  // Starts at the highest value, so an empty pool has no rate below any probe.
  u128 lowest = kU128Max;
};

Snapshot look(const Mempool& pool, std::uint64_t now) {
  Snapshot s;
  auto see = [&](std::uint64_t arrival, u128 rate) {
    ++s.count;
    const std::uint64_t ttl = pool.config().ttl_secs;
    // The deadline saturates as the pool's does. With an arrival close to UINT64_MAX, arrival + 50
    // would wrap to a small number and count as due, so it is held at UINT64_MAX instead.
    if ((arrival > UINT64_MAX - ttl ? UINT64_MAX : arrival + ttl) <= now) ++s.expiring;
    s.lowest = std::min(s.lowest, rate);
  };
  for (const MempoolEntry& e : pool.iter_entries()) see(e.arrival, e.fee_rate);
  for (const auto& [id, e] : pool.iter_encrypted()) see(e.arrival, e.fee_rate);
  return s;
}

// Whether an entry fits once every strictly cheaper one is gone, from every entry.
bool room_by_scan(const Mempool& pool, std::uint64_t weight, u128 rate) {
  // Two tallies: everything in both pools, and only the entries an arrival at `rate` could not
  // evict (rate at least `rate`, since only strictly cheaper entries go).
  std::uint64_t count = 0, total = 0, kept = 0, kept_weight = 0;
  auto see = [&](u128 r, std::uint64_t w) {
    ++count;
    total += w;
    if (r >= rate) {
      ++kept;
      kept_weight += w;
    }
  };
  for (const MempoolEntry& e : pool.iter_entries()) see(e.fee_rate, e.weight);
  for (const auto& [id, e] : pool.iter_encrypted()) see(e.fee_rate, e.weight);
  const MempoolConfig& c = pool.config();
  if (count < c.max_txs && total + weight <= c.max_total_weight) return true;
  // Otherwise it fits only once every cheaper entry is gone. For example, with max_txs 3, rates 1,
  // 2 and 5, and a probe at 2, two entries are kept; 2 < 3, so it fits if the weight does.
  return kept < c.max_txs && kept_weight + weight <= c.max_total_weight;
}

TEST(MempoolProperties, RandomOperationSequences) {
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Uniform draw from 0 to n-1; n must be at least 1.
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    MempoolConfig config;
    // Limits of 3 to 12 entries and 2000 to 5999 weight, with a 50-second lifetime, make Full,
    // eviction and expiry common within 1500 steps.
    config.max_txs = 3 + pick(10);
    config.max_total_weight = 2000 + pick(4000);
    config.ttl_secs = 50;
    Mempool pool(config);
    std::uint64_t now = 0;
    std::uint64_t tag = 0;
    // A small universe of spendable things, so conflicts are common.
    auto input = [&]() {
      // One input in three spends a note among 12 nullifiers and 12 leaves; the rest spend one of
      // 40 outpoints.
      return pick(3) == 0 ? testing::note_input(testing::note_nullifier(static_cast<std::uint8_t>(pick(12))), pick(12))
                          : testing::spend_input(testing::fake_outpoint(pick(40)));
    };
    auto random_tx = [&]() {
      std::vector<TxInput> inputs = {input()};
      if (pick(3) == 0) inputs.push_back(input());
      // Keep inputs of one transaction distinct, as ledger validation would.
      if (inputs.size() == 2 && (inputs[0].outpoint() == inputs[1].outpoint() ||
                                 (inputs[0].nullifier && inputs[1].nullifier &&
                                  (*inputs[0].nullifier == *inputs[1].nullifier ||
                                   inputs[0].merkle_branch->leaf_index == inputs[1].merkle_branch->leaf_index)))) {
        inputs.pop_back();
      }
      return testing::sized_tx(std::move(inputs), 500 + pick(700), tag++);
    };

    for (int step = 0; step < 1500; ++step) {
      // Time advances 0 to 3 seconds a step, about 1.5 on average, so an entry lasts around 33
      // steps.
      now += pick(4);
      // Three cases of eight admit a plain transaction; each other operation gets one.
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
          Transaction tx = random_tx();
          // Between 0 and 5 per encoded byte plus up to 299, so fee rates straddle the small probe
          // rates used below.
          const u128 fee = static_cast<u128>(pick(6)) * tx.encoded_len() + pick(300);
          // Expiry is checked against a scan taken before the call, since admission opens with it.
          const std::size_t expiring = look(pool, now).expiring;
          const std::size_t before = look(pool, now).count;
          ASSERT_EQ(pool.expire(now), expiring);
          ASSERT_EQ(look(pool, now).count, before - expiring);
          (void)MempoolTestAccess::admit_with_fee(pool, std::move(tx), fee, now);
          break;
        }
        case 3: {
          EncryptedEntry e;
          e.fee_rate = pick(6);
          e.weight = 200 + pick(600);
          e.arrival = now;
          e.declared_outpoints = {testing::fake_outpoint(pick(40))};
          (void)MempoolTestAccess::add_encrypted(pool, hash512(fmt::format("sealed-{}", tag++)), std::move(e));
          break;
        }
        case 4: {
          const Snapshot before = look(pool, now);
          const u128 rate = pick(7);
          const bool evicted = pool.evict_one_below(rate);
          // An entry is evicted exactly when one is strictly cheaper than the probe.
          ASSERT_EQ(evicted, before.count > 0 && before.lowest < rate);
          ASSERT_EQ(look(pool, now).count, before.count - (evicted ? 1 : 0));
          break;
        }
        case 5: {
          std::vector<Transaction> block;
          for (std::uint64_t i = pick(3); i > 0; --i) block.push_back(random_tx());
          // Half the time the block carries the newest pooled transaction itself, so removal by
          // identifier is exercised too.
          if (!pool.iter_entries().empty() && pick(2) == 0) block.push_back(*pool.iter_entries().back().tx);
          pool.remove_block_txs(block);
          for (const Transaction& tx : block) ASSERT_FALSE(pool.contains(tx_id(tx)));
          break;
        }
        case 6: {
          if (pool.iter_entries().empty()) break;
          const Hash512 id = pool.iter_entries().front().txid;
          ASSERT_TRUE(pool.remove(id).has_value());
          break;
        }
        case 7: {
          const std::uint64_t limit = pick(3000);
          std::uint64_t used = 0;
          u128 previous = kU128Max;
          for (const Transaction& tx : pool.select_for_block(limit)) {
            const MempoolEntry* e = pool.find(tx_id(tx));
            ASSERT_NE(e, nullptr);
            ASSERT_LE(e->fee_rate, previous);
            previous = e->fee_rate;
            used += e->weight;
          }
          // Entries over the limit are skipped, so what is taken never passes it.
          ASSERT_LE(used, limit);
          break;
        }
      }
      // An empty string means the indexes, deadlines and total weight agree with the entries.
      ASSERT_EQ(MempoolTestAccess::inconsistency(pool), "") << "step " << step;
      // Room for an entry agrees with a look at every entry (the pool keeps its lowest rate between
      // scans).
      const std::uint64_t weight = 200 + pick(1000);
      const u128 rate = pick(7);
      ASSERT_EQ(pool.can_make_room(weight, rate), room_by_scan(pool, weight, rate)) << "step " << step;
      // Both limits must hold after every operation, eviction and encrypted admission included.
      ASSERT_LE(pool.size() + pool.encrypted_size(), config.max_txs);
      ASSERT_LE(pool.total_weight(), config.max_total_weight);
    }
  }
}

}  // namespace
}  // namespace veko
