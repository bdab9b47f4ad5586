// Block application: the coinbase rules, the subsidy ceiling, and the all-or-nothing rollback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko {
namespace {

using namespace veko::testing;

constexpr std::uint64_t kHorizon = 187920000;
constexpr std::uint64_t kHeight = 200;
// The subsidy of every block of the first day under the node's horizon (the emission curve's own
// published figure, not computed here).
const u128 kSubsidy = u128{7019224618} * 10000000000ULL + 8829643366ULL;  // 70192246188829643366

TEST(ApplyBlock, ThirdTransactionFailsAndEveryContainerIsAsBefore) {
  const Wallet& w1 = wallet(1);
  UtxoState s;
  add_shielded_leaf(s, address_of(0x60), commitment_of(0xD0).to_hash());
  const OutPoint coins = fund(s, w1.address, 100, 3, /*is_coinbase=*/true);  // mature at 200
  const OutPoint young = fund(s, w1.address, 9, 150, /*is_coinbase=*/true);  // not yet
  fund(s, address_of(0xA9), 1);

  // 1: transparent spend, change back to w1.
  const Transaction t1 = build(s, {{coins, &w1}}, {pay(w1.address, 60), fee(40)});
  // 2: spends t1's change and a shielded note, creates a shielded note and a visible change.
  UtxoState after_t1 = s;
  ASSERT_TRUE(after_t1.apply_transaction(t1, kHeight).has_value());
  TxOutput note = hidden(address_of(0xB1), commitment_of(0xD5), 3);
  note.set_kem_ciphertext(Bytes(8, 1));
  note.set_pqc_commitment(address_of(0x66));
  note.set_encrypted_payload(Bytes(8, 2));
  const Transaction t2 = build(after_t1, {{OutPoint{tx_id(t1), 0}, &w1}}, {note, pay(w1.address, 50), fee(5)}, 0,
                               {{nullifier(0xE1), 0, &w1}}, true);
  UtxoState after_t2 = after_t1;
  ASSERT_TRUE(after_t2.apply_transaction(t2, kHeight).has_value());
  ASSERT_EQ(after_t2.accumulator.leaf_count(), 2u);
  // 3: an immature coinbase output.
  const Transaction t3 = build(after_t2, {{young, &w1}}, {pay(address_of(0xB2), 9)});

  const UtxoState before = s;
  auto r = s.apply_block(coinbase(kHeight, 1, address_of(0xC1)), std::vector<Transaction>{t1, t2, t3}, kHeight, kHorizon);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), LedgerError::immature_coinbase(150, kHeight, 100));
  EXPECT_TRUE(same_state(s, before));
  EXPECT_EQ(s.state_root(), before.state_root());
  EXPECT_TRUE(s.get_utxo(coins)->is_coinbase);
  EXPECT_EQ(s.get_utxo(coins)->height, 3u);
  EXPECT_FALSE(s.is_nullifier_spent(nullifier(0xE1)));

  // Without the third, the same block applies and pays the fees of the first two.
  auto ok = s.apply_block(coinbase(kHeight, kSubsidy + 45, address_of(0xC1)), std::vector<Transaction>{t1, t2}, kHeight, kHorizon);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, 45u);
  EXPECT_TRUE(s.is_nullifier_spent(nullifier(0xE1)));
  EXPECT_TRUE(s.spent_leaf_indices.contains(0));
  EXPECT_EQ(s.accumulator.leaf_count(), 2u);
  EXPECT_EQ(s.leaf_commitments.size(), 2u);
  EXPECT_TRUE(s.get_utxo({tx_id(t2), 1}));
  EXPECT_FALSE(s.get_utxo({tx_id(t1), 0}));
}

// A leader may hold a relayer's copy of a transfer with a branch attached to its transparent input:
// the same payment under another identifier. A block holding it is refused; the owner's applies and
// creates the outputs under the identifier the owner was given.
TEST(ApplyBlock, ACopyWithABranchOnATransparentInputIsRefused) {
  const Wallet& w1 = wallet(1);
  UtxoState s;
  add_shielded_leaf(s, address_of(0x60), commitment_of(0xD0).to_hash());
  const OutPoint coins = fund(s, w1.address, 100);
  const Transaction owners = build(s, {{coins, &w1}}, {pay(address_of(0xB1), 60), fee(40)});
  std::vector<TxInput> ins = owners.inputs();
  ins[0].merkle_branch = s.accumulator.branch(0).value();
  const Transaction copy = Transaction::create(owners.version(), ins, owners.outputs(), owners.lock_time(), std::nullopt).value();

  const UtxoState before = s;
  auto refused = s.apply_block(coinbase(kHeight, kSubsidy + 40, address_of(0xC1)), std::vector<Transaction>{copy},
                               kHeight, kHorizon);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LedgerError::zk_failure("Entrada transparente #0 lleva MerkleBranch"));
  EXPECT_TRUE(same_state(s, before));
  auto applied = s.apply_block(coinbase(kHeight, kSubsidy + 40, address_of(0xC1)), std::vector<Transaction>{owners},
                               kHeight, kHorizon);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_TRUE(s.get_utxo({tx_id(owners), 0}));
  EXPECT_FALSE(s.get_utxo({tx_id(copy), 0}));
}

// A block taken back after it applied, or refused part-way, leaves every container as it was, the
// accumulator's anchor window included, even when its appends had pushed the oldest roots out of a
// full window (which truncating the accumulator alone cannot bring back).
TEST(ApplyBlock, UndoneOrRefusedBlocksLeaveAFullAnchorWindowAsBefore) {
  const Wallet& w1 = wallet(1);
  UtxoState s;
  for (int i = 0; i < 2100; ++i) add_shielded_leaf(s, hash512(fmt::format("leaf-{}", i)), commitment_of(0xD0).to_hash());
  ASSERT_EQ(s.accumulator.recent_roots().size(), 2048u);
  const OutPoint coins = fund(s, w1.address, 100, 3);
  const OutPoint young = fund(s, w1.address, 9, 150, /*is_coinbase=*/true);

  // A transparent spend whose change the next transaction spends along with a shielded note; that
  // one creates a shielded note and a visible change.
  const Transaction t1 = build(s, {{coins, &w1}}, {pay(w1.address, 60), fee(40)});
  UtxoState after_t1 = s;
  ASSERT_TRUE(after_t1.apply_transaction(t1, kHeight).has_value());
  TxOutput note = hidden(address_of(0xB1), commitment_of(0xD5), 3);
  note.set_kem_ciphertext(Bytes(8, 1));
  note.set_pqc_commitment(address_of(0x66));
  note.set_encrypted_payload(Bytes(8, 2));
  const Transaction t2 = build(after_t1, {{OutPoint{tx_id(t1), 0}, &w1}}, {note, pay(w1.address, 50), fee(5)}, 0,
                               {{nullifier(0xE1), 7, &w1}}, true);
  const Transaction immature = build(s, {{young, &w1}}, {pay(address_of(0xB2), 9)});
  const Transaction cb = coinbase(kHeight, kSubsidy + 45, address_of(0xC1));
  const UtxoState before = s;
  const Hash512 oldest = s.accumulator.recent_roots().front();

  auto refused = s.apply_block(cb, std::vector<Transaction>{t1, t2, immature}, kHeight, kHorizon);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(same_state(s, before));
  EXPECT_TRUE(s.accumulator.has_root(oldest));

  BlockUndo undo;
  auto applied = s.apply_block(cb, std::vector<Transaction>{t1, t2}, kHeight, kHorizon, &undo);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  ASSERT_EQ(s.accumulator.leaf_count(), 2101u);
  EXPECT_FALSE(s.accumulator.has_root(oldest));
  ASSERT_EQ(undo.records.size(), 3u);  // two transactions and the coinbase
  EXPECT_EQ(undo.records.back().created, (std::vector<OutPoint>{{tx_id(cb), 0}}));
  // A record appended by the caller (an output paid after the block) is taken back first.
  TxUndo paid;
  const OutPoint release{hash512("bloque"), 10'000};
  s.insert_utxo(release, UtxoEntry{pay(address_of(0xD1), 7), kHeight, false});
  paid.created.push_back(release);
  undo.records.push_back(paid);
  const UtxoState with_block = s;

  s.undo_block(undo);
  EXPECT_TRUE(same_state(s, before));
  EXPECT_EQ(s.state_root(), before.state_root());
  EXPECT_TRUE(s.accumulator.has_root(oldest));
  // And the block applies again to exactly the same state.
  ASSERT_TRUE(s.apply_block(cb, std::vector<Transaction>{t1, t2}, kHeight, kHorizon).has_value());
  s.insert_utxo(release, UtxoEntry{pay(address_of(0xD1), 7), kHeight, false});
  EXPECT_TRUE(same_state(s, with_block));
}

TEST(ApplyBlock, CoinbaseAndSubsidyRules) {
  const Wallet& w1 = wallet(1);
  const Hash512 miner = address_of(0xC1);
  struct Row {
    const char* name;
    std::function<std::expected<u128, LedgerError>(UtxoState&)> run;
    std::expected<u128, LedgerError> expected;
    std::string text;
  };
  const u128 half = kU128Max / 2 + 1;
  auto regular_with_hidden_output = [&](UtxoState& s) {
    return build(s, {{fund(s, w1.address, 10), &w1}}, {hidden(miner, commitment_of(0xD5), 1), fee(1)}, 0, {}, true);
  };
  auto coinbase_with = [](std::uint64_t lock, std::vector<TxOutput> outs) {
    TxInput in;
    in.output_index = kCoinbaseOutputIndex;
    return Transaction::create_coinbase(1, in, std::move(outs), lock).value();
  };
  const std::vector<Row> rows = {
      {"confidential coinbase of the wrong shape",
       [&](UtxoState& s) { return s.apply_block(regular_with_hidden_output(s), {}, kHeight, kHorizon); },
       std::unexpected(LedgerError::zk_failure("Coinbase no puede ser confidencial")),
       "Fallo de verificación Zero-Knowledge confidencial: Coinbase no puede ser confidencial"},
      {"coinbase not of coinbase shape",
       [&](UtxoState& s) {
         return s.apply_block(build(s, {{fund(s, w1.address, 10), &w1}}, {pay(miner, 1)}), {}, kHeight, kHorizon);
       },
       std::unexpected(LedgerError::coinbase_rule()),
       "Regla de coinbase de bloque violada (debe haber exactamente un coinbase al inicio)"},
      {"coinbase lock time h - 1",
       [&](UtxoState& s) { return s.apply_block(coinbase(kHeight - 1, 1, miner), {}, kHeight, kHorizon); },
       std::unexpected(LedgerError::coinbase_rule()),
       "Regla de coinbase de bloque violada (debe haber exactamente un coinbase al inicio)"},
      {"second coinbase after a regular transaction",
       [&](UtxoState& s) {
         const Transaction t = build(s, {{fund(s, w1.address, 10), &w1}}, {pay(miner, 9)});
         return s.apply_block(coinbase(kHeight, 1, miner), std::vector<Transaction>{t, coinbase(kHeight, 1, miner)}, kHeight, kHorizon);
       },
       std::unexpected(LedgerError::coinbase_rule()),
       "Regla de coinbase de bloque violada (debe haber exactamente un coinbase al inicio)"},
      {"fees beyond 128 bits, the second transaction already applied",
       [&](UtxoState& s) {
         const Transaction a = build(s, {{fund(s, w1.address, half), &w1}}, {fee(half)});
         const Transaction b = build(s, {{fund(s, w1.address, half), &w1}}, {fee(half)});
         return s.apply_block(coinbase(kHeight, 1, miner), std::vector<Transaction>{a, b}, kHeight, kHorizon);
       },
       std::unexpected(LedgerError::invalid_fee()), "Cálculo de comisiones inválido"},
      {"subsidy computation fails",
       [&](UtxoState& s) { return s.apply_block(coinbase(kHeight, 1, miner), {}, kHeight, 0); },
       std::unexpected(LedgerError::monetary("Parámetros de bloque inválidos para la curva")),
       "Error monetario en subsidio o emisión: Parámetros de bloque inválidos para la curva"},
      {"coinbase outputs beyond 128 bits",
       [&](UtxoState& s) {
         return s.apply_block(coinbase_with(kHeight, {pay(miner, half), pay(miner, half)}), {}, kHeight, kHorizon);
       },
       std::unexpected(LedgerError::invalid_fee()), "Cálculo de comisiones inválido"},
      {"anything at height 0",
       [&](UtxoState& s) { return s.apply_block(coinbase(0, 1, miner), {}, 0, kHorizon); },
       std::unexpected(LedgerError::excessive_subsidy(1, 0)),
       "Subsidio de bloque no permitido: reclamado (1) > permitido (0)"},
      {"subsidy + fees + 1",
       [&](UtxoState& s) {
         const Transaction t = build(s, {{fund(s, w1.address, 10), &w1}}, {pay(miner, 3), fee(4)});  // fee 7
         return s.apply_block(coinbase(kHeight, kSubsidy + 7 + 1, miner), std::vector<Transaction>{t}, kHeight, kHorizon);
       },
       std::unexpected(LedgerError::excessive_subsidy(kSubsidy + 8, kSubsidy + 7)),
       "Subsidio de bloque no permitido: reclamado (70192246188829643374) > permitido (70192246188829643373)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UtxoState s;
    fund(s, address_of(0xA9), 1);
    UtxoState before = s;
    // Rows fund their own inputs first; compare with the state right before apply_block.
    auto r = row.run(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r, row.expected);
    EXPECT_EQ(r.error().message(), row.text);
    // Nothing of the block remains: only the rows' own funding UTXOs were added.
    for (const auto& [o, e] : s.utxos) EXPECT_FALSE(e.is_coinbase()) << o.to_string();
    EXPECT_TRUE(s.spent_nullifiers.empty());
    EXPECT_EQ(s.accumulator.leaf_count(), 0u);
    for (const auto& [o, e] : before.utxos) EXPECT_TRUE(s.get_utxo(o));
  }
}

TEST(ApplyBlock, AcceptedCoinbases) {
  const Wallet& w1 = wallet(1);
  const Hash512 miner = address_of(0xC1);
  {
    SCOPED_TRACE("exactly subsidy + fees, paid to the miner and the all-zero address");
    UtxoState s;
    const Transaction t = build(s, {{fund(s, w1.address, 10), &w1}}, {pay(miner, 3), fee(4)});
    TxInput in;
    in.output_index = kCoinbaseOutputIndex;
    const Transaction cb =
        Transaction::create_coinbase(1, in, {pay(miner, kSubsidy), pay(Hash512::zero(), 7)}, kHeight).value();
    auto r = s.apply_block(cb, std::vector<Transaction>{t}, kHeight, kHorizon);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, 7u);
    EXPECT_EQ(s.get_utxo({tx_id(cb), 1})->output.recipient, Hash512::zero());
    EXPECT_TRUE(s.get_utxo({tx_id(cb), 0})->is_coinbase);
  }
  {
    SCOPED_TRACE("coinbase-only block, claiming less than allowed");
    UtxoState s;
    auto r = s.apply_block(coinbase(kHeight, 5, miner), {}, kHeight, kHorizon);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(s.balance_of(miner), 5u);
  }
}

}  // namespace
}  // namespace veko

namespace veko {
namespace {

using namespace veko::testing;

// The same transaction with one byte of input 0's signature flipped.
Transaction with_bad_signature(const Transaction& tx) {
  std::vector<TxInput> inputs = tx.inputs();
  inputs.front().signature.back() ^= 1;
  return Transaction::create_transparent(tx.version(), std::move(inputs), tx.outputs(), tx.lock_time()).value();
}

// A block's signatures are verified on the pool before its transactions are applied in order; the
// error reported is still the first in block order, whatever kind it is and whichever signature
// fails later, and it equals what validating the transactions one by one gives.
TEST(ApplyBlock, ParallelSignatureChecksKeepTheFirstFailureInOrder) {
  const Wallet& w1 = wallet(1);
  UtxoState s;
  std::vector<OutPoint> coins;
  for (int i = 0; i < 6; ++i) coins.push_back(fund(s, w1.address, 100 + static_cast<u128>(i)));
  std::vector<Transaction> good;
  for (int i = 0; i < 6; ++i) good.push_back(build(s, {{coins[static_cast<std::size_t>(i)], &w1}}, {pay(address_of(0xB0), 90), fee(10 + static_cast<u128>(i))}));
  const Transaction respend = build(s, {{coins[0], &w1}}, {pay(address_of(0xB1), 90), fee(10)});

  struct Row {
    const char* name;
    std::vector<std::pair<std::size_t, Transaction>> replaced;
    std::size_t failing;  // index of the first failure in order; 6: none
  };
  const std::vector<Row> rows = {
      {"all valid", {}, 6},
      {"bad signature at 4", {{4, with_bad_signature(good[4])}}, 4},
      {"bad signatures at 2 and 4", {{2, with_bad_signature(good[2])}, {4, with_bad_signature(good[4])}}, 2},
      {"double spend at 1 before a bad signature at 4", {{1, respend}, {4, with_bad_signature(good[4])}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Transaction> txs = good;
    for (const auto& [i, tx] : row.replaced) txs[i] = tx;
    // Sequential reference: one transaction at a time, signatures verified inline.
    UtxoState reference = s;
    std::optional<LedgerError> expected;
    for (std::size_t i = 0; i < txs.size() && !expected; ++i) {
      auto r = reference.apply_transaction(txs[i], kHeight);
      if (!r) expected = r.error();
    }
    UtxoState state = s;
    auto r = state.apply_block(coinbase(kHeight, 1, address_of(0xC1)), txs, kHeight, kHorizon);
    if (row.failing == 6) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_TRUE(expected.has_value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *expected);
    EXPECT_TRUE(same_state(state, s));
  }

  // The pre-check itself: every input's verdict, or only up to the first failure.
  std::vector<Transaction> txs = good;
  txs[2] = with_bad_signature(good[2]);
  txs[4] = with_bad_signature(good[4]);
  using V = std::vector<std::vector<std::uint8_t>>;
  EXPECT_EQ(s.preverify_input_signatures(txs, false), (V{{1}, {1}, {0}, {1}, {0}, {1}}));
  const V stopped = s.preverify_input_signatures(txs, true);
  EXPECT_EQ(stopped[0], std::vector<std::uint8_t>{1});
  EXPECT_EQ(stopped[1], std::vector<std::uint8_t>{1});
  EXPECT_EQ(stopped[2], std::vector<std::uint8_t>{0});
}

}  // namespace
}  // namespace veko
