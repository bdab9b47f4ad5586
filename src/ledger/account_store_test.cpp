// Account store: records, rebuilds from the UTXO set, following blocks, saturation.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "ledger/account_store.hpp"
#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko {
namespace {

using namespace veko::testing;

TEST(AccountEntry, EncodeDecode) {
  const AccountEntry e{(u128{0x0102030405060708} << 64) | 0x090A0B0C0D0E0F10, 0x1112131415161718, 0x2122232425262728};
  const auto bytes = e.encode();
  const Bytes expected = {0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(AccountEntry::decode(bytes), e);

  Bytes longer(bytes.begin(), bytes.end());
  longer.resize(40, 0xFF);
  EXPECT_EQ(AccountEntry::decode(longer), e);
  auto short_record = AccountEntry::decode(ByteSpan(bytes.data(), 31));
  ASSERT_FALSE(short_record.has_value());
  EXPECT_EQ(short_record.error().message(),
            "Error de serialización de cuenta: Bytes insuficientes para AccountEntry: requeridos 32, encontrados 31");
}

TEST(AccountStore, RebuildFromUtxos) {
  UtxoState s;
  fund(s, address_of(0xA1), 7, 5);
  fund(s, address_of(0xA1), 8, 9);
  fund(s, address_of(0xA2), 1, 3);
  // An output no key can spend counts for nobody.
  UtxoEntry note{pay(address_of(0xA1), 50), 12, false};
  note.output.set_pqc_commitment(address_of(0x77));
  s.insert_utxo({address_of(0x01), 0}, note);
  AccountStore::Map loaded;
  loaded[address_of(0xA2)] = AccountEntry{999, 42, 20};  // a loaded nonce and a later height stay
  loaded[address_of(0xA3)] = AccountEntry{5, 7, 2};      // owns nothing now
  AccountStore store = AccountStore::from_accounts(loaded, 11);
  EXPECT_EQ(store.total_balance(), 1004u);
  EXPECT_EQ(store.height(), 11u);

  for (int round = 0; round < 2; ++round) {
    store.rebuild_from_utxos(s, 30);
    EXPECT_EQ(*store.get(address_of(0xA1)), (AccountEntry{15, 0, 9}));
    EXPECT_EQ(*store.get(address_of(0xA2)), (AccountEntry{1, 42, 20}));
    EXPECT_EQ(*store.get(address_of(0xA3)), (AccountEntry{0, 7, 2}));
    EXPECT_EQ(store.total_balance(), 16u);
    EXPECT_EQ(store.height(), 30u);
  }
  EXPECT_EQ(store.get(address_of(0xA4)), nullptr);

  // Over an empty set every known address drops to zero and keeps the rest.
  store.rebuild_from_utxos(UtxoState(), 31);
  EXPECT_EQ(store.accounts().size(), 3u);
  EXPECT_EQ(*store.get(address_of(0xA2)), (AccountEntry{0, 42, 20}));
  EXPECT_EQ(store.total_balance(), 0u);
}

TEST(AccountStore, SumsSaturate) {
  UtxoState s;
  fund(s, address_of(0xA1), kU128Max - 1);
  fund(s, address_of(0xA1), 5);
  fund(s, address_of(0xA2), 3);
  AccountStore store;
  store.rebuild_from_utxos(s, 1);
  EXPECT_EQ(store.get(address_of(0xA1))->balance, kU128Max);
  EXPECT_EQ(store.total_balance(), kU128Max);
  EXPECT_EQ(AccountStore::from_accounts(store.accounts(), 1).total_balance(), kU128Max);
}

// A store followed block by block equals a rebuild after every block: random blocks of transfers
// (change spent again within the block, owners emptied, outputs no key spends), coinbases, and outputs paid after a block
// (released stakes), with sums that saturate and are then spent down again, over a store whose
// loaded entries carry nonces and later heights.
TEST(AccountStore, FollowingBlocksEqualsARebuildAfterEach) {
  constexpr std::uint64_t kHorizon = 187920000;
  std::mt19937_64 rng(11);
  const std::vector<const Wallet*> wallets{&wallet(1), &wallet(2), &wallet(3), &wallet(4)};
  std::vector<Hash512> recipients;
  for (const Wallet* w : wallets) recipients.push_back(w->address);
  for (std::uint8_t b = 0xA0; b < 0xA6; ++b) recipients.push_back(address_of(b));
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

  UtxoState state;
  for (const Wallet* w : wallets) {
    for (int i = 0; i < 3; ++i) fund(state, w->address, 1'000'000 + rng() % 1000);
  }
  fund(state, wallets[2]->address, kU128Max / 3);
  AccountStore::Map loaded;
  loaded[wallets[0]->address] = AccountEntry{5, 9, 1000};
  loaded[address_of(0xA1)] = AccountEntry{0, 3, 2};
  AccountStore full = AccountStore::from_accounts(loaded, 0);
  full.rebuild_from_utxos(state, 0);
  AccountStore followed = full;
  int totals[2][2] = {};  // block counts by (total saturated before, after)
  bool saturated_before = false;
  int owners_saturated = 0;

  for (std::uint64_t h = 1; h <= 60; ++h) {
    SCOPED_TRACE(h);
    UtxoState scratch = state;  // the block's transactions are built and checked on it in order
    std::vector<Transaction> txs;
    std::vector<std::pair<OutPoint, const Wallet*>> fresh;  // wallets' outputs made in this block
    for (std::uint64_t n = rng() % 5; n > 0; --n) {
      std::pair<OutPoint, const Wallet*> spend;
      if (!fresh.empty() && rng() % 2) {
        spend = fresh[rng() % fresh.size()];
        std::erase(fresh, spend);
      } else {
        const Wallet* w = pick(wallets);
        std::vector<OutPoint> owned;
        for (const UtxoRecord& r : scratch.utxos_of(w->address)) {
          if (!scratch.get_utxo(r.outpoint)->is_coinbase) owned.push_back(r.outpoint);
        }
        if (owned.empty()) continue;
        spend = {pick(owned), w};
        std::erase_if(fresh, [&](const auto& f) { return f.first == spend.first; });
      }
      // Two outputs, or one of half the amount: the other half burnt as fee.
      const u128 amount = scratch.get_utxo(spend.first)->output.amount.brenmar;
      std::vector<TxOutput> outputs;
      if (amount > kU128Max / 8 || (amount > 2 && rng() % 3 == 0)) {
        outputs.push_back(pay(pick(recipients), amount / 2));
      } else {
        outputs.push_back(pay(pick(recipients), amount - amount / 3));
        if (amount / 3 > 1) outputs.push_back(pay(pick(recipients), amount / 3 - 1));
      }
      // Now and then an output that only a nullifier spends: in no owner's balance.
      if (rng() % 6 == 0) outputs.back().set_pqc_commitment(hash512(fmt::format("note-{}-{}", h, n)));
      Transaction tx = build(scratch, {{spend.first, spend.second}}, outputs);
      ASSERT_TRUE(scratch.apply_transaction(tx, h).has_value());
      for (std::uint32_t i = 0; i < outputs.size(); ++i) {
        for (const Wallet* w : wallets) {
          if (outputs[i].recipient == w->address && !outputs[i].pqc_commitment()) fresh.emplace_back(OutPoint{tx_id(tx), i}, w);
        }
      }
      txs.push_back(std::move(tx));
    }
    BlockUndo undo;
    auto applied = state.apply_block(coinbase(h, 1 + rng() % 3, pick(recipients)), txs, h, kHorizon, &undo);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // Outputs paid after the block: at two heights three thirds of the largest amount to wallet 3
    // (its sum and the total saturate; large outputs are spent down by burning half of them).
    const bool large = h == 10 || h == 40;
    if (large || rng() % 4 == 0) {
      TxUndo paid;
      for (std::uint32_t i = 0; i < (large ? 3 : 1 + rng() % 2); ++i) {
        const OutPoint o{hash512(fmt::format("released-{}", h)), 10'000 + i};
        state.insert_utxo(o, large ? UtxoEntry{pay(wallets[2]->address, kU128Max / 3), h, false}
                                   : UtxoEntry{pay(pick(recipients), 1 + rng() % 500), h, false});
        paid.created.push_back(o);
      }
      undo.records.push_back(std::move(paid));
    }

    followed.follow(state, undo.records, h);
    full.rebuild_from_utxos(state, h);
    ASSERT_EQ(followed.accounts(), full.accounts());
    ASSERT_EQ(followed.total_balance(), full.total_balance());
    ASSERT_EQ(followed.height(), h);
    const bool saturated = full.total_balance() == kU128Max;
    ++totals[saturated_before][saturated];
    saturated_before = saturated;
    for (const auto& [address, entry] : full.accounts()) owners_saturated += entry.balance == kU128Max;
  }
  // The run reached what it is meant to cover: the total saturating, and coming back below the
  // maximum; owners' sums saturating.
  EXPECT_GT(totals[0][1], 0);
  EXPECT_GT(totals[1][0], 0);
  EXPECT_GT(owners_saturated, 0);
  EXPECT_EQ(full.get(wallets[0]->address)->nonce, 9u);
  EXPECT_EQ(full.get(address_of(0xA1))->nonce, 3u);
}

}  // namespace
}  // namespace veko
