// Block selection, removal of a committed block's transactions and the crList rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "mempool/mempool.hpp"
#include "testing/mempool_fixtures.hpp"

// Every allocation of this test program is counted while `g_counting` is set, so a test can see how
// many objects an operation builds.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

// Counts the request before calling malloc, so a request that then fails is still counted. A
// zero-byte request is raised to one byte because malloc(0) may return null, which would otherwise
// throw bad_alloc for a valid request.
void* counted_alloc(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replace the program-wide allocation functions, so every plain and array new in the test
// binary, gtest's and the library's included, goes through counted_alloc. No default form is left
// outside the count.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow forms must not throw, so they turn the bad_alloc from counted_alloc into the null
// pointer that callers of this form test for.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
// Memory from counted_alloc comes from malloc, so every delete form must hand it to free. The
// sized forms ignore the size, since free does not need it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace veko {
namespace {

using testing::fake_outpoint;
using testing::MempoolTestAccess;
using testing::note_input;
using testing::note_nullifier;
using testing::sized_tx;
using testing::spend_input;

// The std::function argument is built at the call site before counting starts, so its own
// allocation is not counted. The counter is global and relaxed, so allocations made by other
// threads during f() are counted too, and calls must not nest.
std::size_t count_allocations(const std::function<void()>& f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations;
}

// ---- selection ------------------------------------------------------------------------------------

struct Waiting {
  std::string label;
  // Fee per unit of weight: the admitted fee is rate * weight, so the pool's fee rate for the
  // entry is exactly this value.
  u128 rate;
  std::uint64_t weight;
  // Arrival stamp handed to admission; entries of equal rate are ordered by it, and by admission
  // order after that.
  std::uint64_t arrival;
};

struct SelectionRow {
  const char* name;
  // The admission order decides ties between entries of equal rate and arrival.
  std::vector<Waiting> pool;  // admitted in this order
  std::uint64_t limit;
  std::vector<std::string> want;
};

// Row two traced: with a 2000 budget, "best" at 5000 never fits. "mid" (rate 5, 1000) is taken,
// leaving 1000. "low" and "big-low" tie at rate 1 and arrival 1, so admission order puts "low"
// first, and its 900 fits. "big-low" at 1200 does not fit. Row three puts "w" (rate 7) first, then
// "y" (arrival 10), then "x" before "z" by admission order.
TEST(MempoolSelect, OrderAndLimitTable) {
  constexpr std::uint64_t kLimit = kBlockWeightLimit;
  const SelectionRow rows[] = {
      {"empty pool", {}, kLimit, {}},
      {"limit below the best entry: smaller cheaper ones still go",
       {{"best", 10, 5000, 1}, {"mid", 5, 1000, 1}, {"low", 1, 900, 1}, {"big-low", 1, 1200, 1}},
       2000,
       {"mid", "low"}},
      {"equal rates by arrival, then admission order",
       {{"x", 5, 300, 20}, {"y", 5, 300, 10}, {"z", 5, 300, 20}, {"w", 7, 300, 30}},
       kLimit,
       {"w", "y", "x", "z"}},
      {"exactly the block limit fits", {{"a", 3, kLimit - 1000, 1}, {"b", 2, 1000, 1}}, kLimit, {"a", "b"}},
      {"one byte over is left out and the walk goes on",
       {{"a", 3, kLimit - 1000, 1}, {"b", 2, 1001, 1}, {"c", 1, 999, 1}},
       kLimit,
       {"a", "c"}},
      {"limit zero", {{"a", 3, 300, 1}}, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Mempool pool(MempoolConfig{});
    std::map<Hash512, std::string> labels;
    std::uint64_t n = 0;
    for (const Waiting& w : row.pool) {
      // Each transaction spends its own outpoint n and carries tag n, so the entries never
      // conflict and their identifiers differ.
      Transaction tx = sized_tx({spend_input(fake_outpoint(n))}, w.weight, n);
      ++n;
      auto id = MempoolTestAccess::admit_with_fee(pool, std::move(tx), w.rate * w.weight, w.arrival);
      ASSERT_TRUE(id.has_value()) << id.error().message();
      labels[*id] = w.label;
    }
    // Selection only reads the pool: the checks below require the same entry count and total
    // weight afterwards.
    const std::uint64_t weight_before = pool.total_weight();
    const std::vector<Transaction> chosen = pool.select_for_block(row.limit);
    std::vector<std::string> got;
    // labels.at throws if selection returns a transaction that was never admitted.
    for (const Transaction& tx : chosen) got.push_back(labels.at(tx_id(tx)));
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(pool.size(), row.pool.size());
    EXPECT_EQ(pool.total_weight(), weight_before);
  }
}

TEST(MempoolSelect, CopiesOnlyTheSelectedTransactions) {
  // 50,000 entries of 1,000 bytes at spread rates: a block takes 4,194 of them. A copy shares the
  // transaction's body, so it allocates nothing, and anything selection allocated per pooled entry
  // would show against the few allocations of its own bookkeeping.
  Mempool pool(MempoolConfig{});
  // Two inputs with distinct outpoints (n,0) and (n,1). The keys and signatures give each
  // transaction heap data that a deep copy would have to allocate again.
  auto inputs = [](std::uint64_t n) {
    std::vector<TxInput> in = {spend_input(fake_outpoint(n, 0)), spend_input(fake_outpoint(n, 1))};
    in[0].public_key = Bytes(32, 1);
    in[1].public_key = Bytes(32, 2);
    in[1].signature = Bytes(16, 3);
    return in;
  };
  // One padded to size; the others take its padding and output, which keeps the size.
  const Transaction model = sized_tx(inputs(0), 1000);
  for (std::uint64_t n = 0; n < 50'000; ++n) {
    std::vector<TxInput> in = inputs(n);
    // Reusing the model's signature keeps each encoding at exactly 1000 bytes, which the total
    // weight check confirms.
    in[0].signature = model.inputs()[0].signature;
    Transaction tx = Transaction::create(1, std::move(in), model.outputs(), 0, std::nullopt).value();
    // Rates run from 1 to 1000, spread by the multiplier. For example, n = 1 gives 7919 % 1000 + 1
    // = 920 and n = 2 gives 839. The fee is rate * 1000 because every weight is 1000.
    ASSERT_TRUE(MempoolTestAccess::admit_with_fee(pool, std::move(tx), (n * 7919 % 1000 + 1) * 1000, 1).has_value());
  }
  ASSERT_EQ(pool.total_weight(), 50'000u * 1000);
  const Transaction& sample = *pool.iter_entries().front().tx;
  const std::size_t per_copy = count_allocations([&] { Transaction copy = sample; });
  ASSERT_EQ(per_copy, 0u);  // not the inputs, outputs, keys or signatures again

  std::vector<Transaction> chosen;
  // Assigning the returned vector to `chosen` inside the lambda is a move, so only selection's own
  // allocations and the copies are counted.
  const std::size_t allocations = count_allocations([&] { chosen = pool.select_for_block(kBlockWeightLimit); });
  // Every entry weighs 1000, so the block holds floor(kBlockWeightLimit / 1000) of them.
  ASSERT_EQ(chosen.size(), kBlockWeightLimit / 1000);
  // Beyond the copies: the list of references, the sort's buffer and the result, nothing per entry.
  EXPECT_GE(allocations, chosen.size() * per_copy);
  EXPECT_LE(allocations, chosen.size() * per_copy + 3);
  // Highest rates first.
  for (std::size_t i = 1; i < chosen.size(); ++i) {
    // find gives the pooled entry of each chosen transaction; adjacent rates must not increase.
    EXPECT_GE(pool.find(tx_id(chosen[i - 1]))->fee_rate, pool.find(tx_id(chosen[i]))->fee_rate);
  }
}

// A leader building on pending blocks: the entries their commit will drop (their own
// transactions and whatever spends an outpoint, nullifier or leaf they spend) are passed over
// before their weight counts, so cheaper entries fill the block; the entries kept are exactly those
// that remove_block_txs leaves in the pool.
TEST(MempoolSelect, PassesOverWhatPendingBlocksSpend) {
  const Transaction included = sized_tx({spend_input(fake_outpoint(1))}, 1000, 1);
  struct Entry {
    std::string label;
    std::vector<TxInput> inputs;
    u128 rate;
  };
  // Each conflicting entry matches one pending transaction: outpoint 2, nullifier A1, leaf 11
  // (pending under nullifier B9), or outpoint 3 in a second input. Leaf 13 is named only by a
  // transparent input's branch, so it does not conflict.
  const std::vector<Entry> entries = {
      {"in the block", included.inputs(), 9},
      {"same outpoint", {spend_input(fake_outpoint(2))}, 8},
      {"same nullifier", {note_input(note_nullifier(0xA1), 10)}, 8},
      {"same leaf", {note_input(note_nullifier(0xA2), 11)}, 8},
      {"second input conflicts", {spend_input(fake_outpoint(50)), spend_input(fake_outpoint(3))}, 8},
      {"untouched", {spend_input(fake_outpoint(4))}, 3},
      {"leaf named by a transparent input", {note_input(note_nullifier(0xA4), 13)}, 2},
      {"untouched, cheapest", {spend_input(fake_outpoint(5))}, 1},
  };
  std::map<Hash512, std::string> labels;
  auto fill = [&](Mempool& pool) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Index 0 admits `included` itself, so the pending block holds a transaction that is already
      // pooled.
      Transaction tx = i == 0 ? included : sized_tx(entries[i].inputs, 1000, i);
      auto id = MempoolTestAccess::admit_with_fee(pool, std::move(tx), entries[i].rate * 1000, 1);
      ASSERT_TRUE(id.has_value()) << entries[i].label << ": " << id.error().message();
      labels[*id] = entries[i].label;
    }
  };
  TxInput transparent_with_branch = spend_input(fake_outpoint(90));
  // A transparent input carrying a branch to leaf 13, the leaf of the last entry but one.
  transparent_with_branch.merkle_branch = MerkleBranch{{}, 13};
  const std::vector<Transaction> pending = {
      included,
      sized_tx({spend_input(fake_outpoint(2))}, 600, 100),
      sized_tx({note_input(note_nullifier(0xA1), 99)}, 600, 101),
      sized_tx({note_input(note_nullifier(0xB9), 11)}, 600, 102),
      sized_tx({spend_input(fake_outpoint(3))}, 600, 103),
      sized_tx({transparent_with_branch}, 600, 104),
  };
  BlockSpends spent;
  for (const Transaction& tx : pending) spent.add(tx);

  Mempool pool(MempoolConfig{});
  fill(pool);
  auto names = [&](const std::vector<Transaction>& txs) {
    std::vector<std::string> out;
    for (const Transaction& tx : txs) out.push_back(labels.at(tx_id(tx)));
    return out;
  };
  // Without pending spends, the three best are taken: the rate-9 entry, then the first two of the
  // four rate-8 entries, in admission order, since their arrivals are equal.
  EXPECT_EQ(names(pool.select_for_block(3000)),
            (std::vector<std::string>{"in the block", "same outpoint", "same nullifier"}));
  const std::vector<std::string> kept = {"untouched", "leaf named by a transparent input", "untouched, cheapest"};
  // With the pending spends, all five conflicting entries are passed over, and the three remaining
  // 1000-byte entries fill the 3000 budget.
  EXPECT_EQ(names(pool.select_for_block(3000, spent)), kept);
  EXPECT_EQ(names(pool.select_for_block(2000, spent)), (std::vector<std::string>{"untouched", "leaf named by a transparent input"}));
  // Neither selection removed anything from the pool.
  EXPECT_EQ(pool.size(), entries.size());

  Mempool committed(MempoolConfig{});
  // Identical transactions give identical identifiers, so fill rewrites the same labels and
  // `labels` serves both pools.
  fill(committed);
  committed.remove_block_txs(pending);
  std::vector<std::string> left;
  for (const std::string& label : kept) {
    const bool in_pool = std::ranges::any_of(committed.iter_entries(),
                                             [&](const MempoolEntry& e) { return labels.at(e.txid) == label; });
    if (in_pool) left.push_back(label);
  }
  // Together with the size check, this shows the committed pool holds exactly the kept entries and
  // nothing else.
  EXPECT_EQ(left, kept);
  EXPECT_EQ(committed.size(), kept.size());
}

// ---- block removal --------------------------------------------------------------------------------

TEST(MempoolRemoveBlockTxs, DropsTheBlockAndEveryConflictInBothPools) {
  Mempool pool(MempoolConfig{});
  std::map<std::string, Hash512> id;
  auto admit = [&](const std::string& label, std::vector<TxInput> inputs, std::uint64_t tag) {
    // Every plain entry weighs 500 with fee 5000, a rate of 10.
    auto r = MempoolTestAccess::admit_with_fee(pool, sized_tx(std::move(inputs), 500, tag), 5000, 1);
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().message();
    id[label] = *r;
  };
  // Sealed entries are keyed by a hash of the label, not by a transaction id, and they reserve
  // only their declared outpoints.
  auto seal = [&](const std::string& label, std::vector<OutPoint> declared) {
    EncryptedEntry e;
    e.declared_outpoints = std::move(declared);
    e.weight = 700;
    e.fee_rate = 4;
    e.arrival = 1;
    id[label] = hash512("sealed-" + label);
    ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, id[label], std::move(e)).has_value());
  };
  const Transaction included = sized_tx({spend_input(fake_outpoint(1))}, 500, 1);
  admit("included", included.inputs(), 1);
  admit("same outpoint", {spend_input(fake_outpoint(2))}, 2);
  admit("same nullifier", {note_input(note_nullifier(0xA1), 10)}, 3);
  admit("same leaf", {note_input(note_nullifier(0xA2), 11)}, 4);
  admit("second input conflicts", {spend_input(fake_outpoint(50)), spend_input(fake_outpoint(3))}, 5);
  admit("untouched", {spend_input(fake_outpoint(4)), note_input(note_nullifier(0xA3), 12)}, 6);
  admit("leaf named by a transparent input", {note_input(note_nullifier(0xA4), 13)}, 7);
  seal("sealed, declared outpoint spent", {fake_outpoint(60), fake_outpoint(5)});
  seal("sealed, untouched", {fake_outpoint(6)});
  // Its identifier equals the id of a transaction in the block, but its declared outpoint 71 is
  // spent by nothing, so only the identifier can drop it.
  const Transaction sealed_included = sized_tx({spend_input(fake_outpoint(70))}, 500, 70);
  id["sealed, identifier in the block"] = tx_id(sealed_included);
  {
    EncryptedEntry e;
    e.declared_outpoints = {fake_outpoint(71)};
    e.weight = 700;
    ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, tx_id(sealed_included), std::move(e)).has_value());
  }
  // Seven plain entries and three sealed ones before the block.
  ASSERT_EQ(pool.size(), 7u);
  ASSERT_EQ(pool.encrypted_size(), 3u);

  TxInput transparent_with_branch = spend_input(fake_outpoint(90));
  transparent_with_branch.merkle_branch = MerkleBranch{{}, 13};
  TxInput coinbase_shaped = spend_input(OutPoint{Hash512::zero(), kCoinbaseOutputIndex});
  const std::vector<Transaction> block = {
      included,
      sized_tx({spend_input(fake_outpoint(2))}, 600, 100),
      sized_tx({note_input(note_nullifier(0xA1), 99)}, 600, 101),
      sized_tx({note_input(note_nullifier(0xB9), 11)}, 600, 102),
      sized_tx({spend_input(fake_outpoint(3))}, 600, 103),
      sized_tx({spend_input(fake_outpoint(5))}, 600, 104),
      sized_tx({transparent_with_branch, coinbase_shaped}, 600, 105),
      sealed_included,
  };
  pool.remove_block_txs(block);

  std::vector<std::string> left;
  // std::map iterates labels in sorted order, which is why the expected survivors are listed
  // alphabetically.
  for (const auto& [label, h] : id) {
    if (pool.contains(h) || std::any_of(pool.iter_encrypted().begin(), pool.iter_encrypted().end(),
                                        [&](const auto& slot) { return slot.first == h; })) {
      left.push_back(label);
    }
  }
  // A transparent input's branch is not a spend of that leaf: the ledger never marks it spent.
  EXPECT_EQ(left, (std::vector<std::string>{"leaf named by a transparent input", "sealed, untouched", "untouched"}));
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
  // Total weight counts sealed entries as well: two plain entries of 500 plus the untouched sealed
  // entry of 700 makes 1700.
  EXPECT_EQ(pool.total_weight(), 2 * 500u + 700u);
  // What the dropped entries held is free again.
  EXPECT_TRUE(MempoolTestAccess::admit_with_fee(pool, sized_tx({spend_input(fake_outpoint(50))}, 500, 200), 5000, 1)
                  .has_value());
  // Outpoint 50 was held by the dropped "second input conflicts" and outpoint 60 by the dropped
  // sealed entry. Both admissions succeed only if removal released those reservations.
  EXPECT_TRUE(MempoolTestAccess::admit_with_fee(pool, sized_tx({spend_input(fake_outpoint(60))}, 500, 201), 5000, 1)
                  .has_value());

  // A block of strangers changes nothing, and neither does an empty one.
  const std::size_t size = pool.size();
  // This block spends only outpoint 1000, which no entry uses.
  pool.remove_block_txs(std::vector<Transaction>{sized_tx({spend_input(fake_outpoint(1000))}, 600, 1000)});
  pool.remove_block_txs({});
  EXPECT_EQ(pool.size(), size);
  // Only "sealed, untouched" remains sealed; the two admissions above were plain entries.
  EXPECT_EQ(pool.encrypted_size(), 1u);
}

// An input without a nullifier spends no leaf (validation refuses a branch on one, and the ledger
// never marks its leaf spent), so such a branch must not reserve the leaf: otherwise any cheap
// transfer could keep chosen shielded notes out of every pool it reaches.
TEST(MempoolReservations, ATransparentInputsBranchReservesNoLeaf) {
  // Both admission orders are run, so the leaf is reserved by neither the branch nor the note,
  // whichever arrives first.
  for (bool transparent_first : {true, false}) {
    SCOPED_TRACE(transparent_first);
    Mempool pool(MempoolConfig{});
    TxInput decorated = spend_input(fake_outpoint(1));
    // The branch names leaf 5, the same leaf the shielded note spends.
    decorated.merkle_branch = MerkleBranch{{}, 5};
    Transaction transparent = sized_tx({decorated}, 600, 1);
    Transaction shielded = sized_tx({note_input(note_nullifier(0xC1), 5)}, 600, 2);
    // After the swap, the first admission is the shielded note and the second is the transparent
    // transfer.
    if (!transparent_first) std::swap(transparent, shielded);
    ASSERT_TRUE(MempoolTestAccess::admit_with_fee(pool, transparent, 600, 1).has_value());
    EXPECT_TRUE(MempoolTestAccess::admit_with_fee(pool, shielded, 600, 1).has_value());
    EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
  }
}

TEST(MempoolRemove, AbsentIdentifierIsSilent) {
  Mempool pool(MempoolConfig{});
  const Transaction tx = sized_tx({spend_input(fake_outpoint(1))}, 400);
  ASSERT_TRUE(MempoolTestAccess::admit_with_fee(pool, tx, 400, 1).has_value());
  // Removing an unknown identifier returns an empty result and changes nothing.
  EXPECT_FALSE(pool.remove(hash512("nobody")).has_value());
  auto removed = pool.remove(tx_id(tx));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed->tx, tx);
  // The removed entry reports the outpoints it had reserved.
  EXPECT_EQ(removed->spent_outpoints, std::vector<OutPoint>{fake_outpoint(1)});
  EXPECT_FALSE(pool.remove(tx_id(tx)).has_value());
  // Removal gives back the entry's weight, so the emptied pool weighs zero.
  EXPECT_EQ(pool.total_weight(), 0u);
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
}

// ---- crList ---------------------------------------------------------------------------------------

TEST(CheckCrList, Table) {
  // The block: 1,000 + 2,000 bytes, spending outpoint 1 and the note (nullifier A1, leaf 3).
  const Transaction a = sized_tx({spend_input(fake_outpoint(1))}, 1000, 1);
  const Transaction b = sized_tx({note_input(note_nullifier(0xA1), 3)}, 2000, 2);
  const std::vector<Transaction> block = {a, b};
  TxInput transparent_with_branch = spend_input(fake_outpoint(9));
  transparent_with_branch.merkle_branch = MerkleBranch{{}, 3};

  // The block weighs 3000, so with a 3500 limit a 500-byte transaction fits exactly and a 501-byte
  // one does not.
  const Transaction missing_fits = sized_tx({spend_input(fake_outpoint(7))}, 500, 7);
  const Transaction missing_too_big = sized_tx({spend_input(fake_outpoint(8))}, 501, 8);
  // Its branch names leaf 3, the leaf of b's note, but a transparent input's branch spends no
  // leaf, so no conflict excuses it.
  const Transaction branch_only = sized_tx({transparent_with_branch}, 500, 9);
  // The expected message fixes the block weight at 3000 and the limit at 3500, so it only matches
  // rows run with limit 3500.
  auto violation = [](const Transaction& tx, std::uint64_t w) {
    return fmt::format(
        "Violación de regla anti-censura crList: transacción {} omitida (El bloque tenía espacio disponible "
        "(peso actual: 3000 B, requerido: {} B, límite: 3500 B) y omitió una transacción obligatoria de la crList)",
        tx_id(tx), w);
  };
  const struct {
    const char* name;
    std::vector<Transaction> crlist;
    std::uint64_t limit;
    // An empty string means check_crlist must succeed.
    std::string want;  // empty: passes
  } rows[] = {
      {"empty list passes even over the limit", {}, 0, ""},
      {"listed transaction in the block", {b}, 3500, ""},
      {"conflicts through an outpoint", {sized_tx({spend_input(fake_outpoint(1))}, 400, 11)}, 3500, ""},
      {"conflicts through a nullifier", {sized_tx({note_input(note_nullifier(0xA1), 5)}, 400, 12)}, 3500, ""},
      {"conflicts through a leaf", {sized_tx({note_input(note_nullifier(0xA9), 3)}, 400, 13)}, 3500, ""},
      {"conflict in a later input",
       {sized_tx({spend_input(fake_outpoint(20)), spend_input(fake_outpoint(1))}, 400, 14)},
       3500,
       ""},
      {"missing, one byte too big: excused", {missing_too_big}, 3500, ""},
      {"missing, fits exactly: violation", {missing_fits}, 3500, violation(missing_fits, 500)},
      {"first violation after an excused one", {missing_too_big, a, missing_fits}, 3500, violation(missing_fits, 500)},
      {"a transparent input's branch excuses nothing", {branch_only}, 3500, violation(branch_only, 500)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows check list entries in order and report the first unexcused one. An empty list passes
    // even with a limit of 0, below the block's own 3000.
    auto got = check_crlist(block, row.crlist, row.limit);
    EXPECT_EQ(got ? std::string() : got.error().message(), row.want);
  }
}

}  // namespace
}  // namespace veko
