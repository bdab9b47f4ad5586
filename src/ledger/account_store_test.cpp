// Account store: records, rebuilds from the UTXO set, saturation.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veko
