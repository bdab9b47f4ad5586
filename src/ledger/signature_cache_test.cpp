// The verified-signature cache: what it remembers, what it never does, how long, and how a ledger
// state and its copies reach it.

#include "ledger/signature_cache.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "ledger/utxo_state.hpp"
#include "testing/ledger_fixtures.hpp"

namespace veko {
namespace {

using namespace veko::testing;

Hash512 key(std::uint8_t n) { return SignatureCache::key_of(address_of(n).span(), Bytes(3, n), Bytes(5, n)); }

TEST(SignatureCache, LeastRecentlyUsedLeavesFirst) {
  SignatureCache cache(3);
  for (std::uint8_t n : {1, 2, 3}) cache.insert(key(n));
  EXPECT_TRUE(cache.contains(key(1)));  // 1 is now the most recent; 2 the least
  cache.insert(key(4));
  EXPECT_FALSE(cache.contains(key(2)));
  EXPECT_TRUE(cache.contains(key(3)));  // order now 3, 4, 1
  cache.insert(key(4));                 // a repeat refreshes without a second slot: 4, 3, 1
  cache.insert(key(5));
  EXPECT_FALSE(cache.contains(key(1)));
  for (std::uint8_t n : {3, 4, 5}) EXPECT_TRUE(cache.contains(key(n))) << int{n};
  EXPECT_EQ(cache.size(), 3u);
}

// A hit must stand for exactly the check it replaces: every byte of the three inputs, and where one
// ends and the next begins, is in the key.
TEST(SignatureCache, KeyCoversHashKeyAndSignature) {
  const Hash512 digest = address_of(0x11);
  const Bytes pk = {1, 2, 3, 4};
  const Bytes sig = {5, 6, 7};
  const Hash512 base = SignatureCache::key_of(digest.span(), pk, sig);
  Hash512 other_digest = digest;
  other_digest.bytes[63] ^= 1;
  struct Row {
    const char* name;
    Hash512 got;
  };
  const Row rows[] = {
      {"another signature hash", SignatureCache::key_of(other_digest.span(), pk, sig)},
      {"another key", SignatureCache::key_of(digest.span(), Bytes{1, 2, 3, 5}, sig)},
      {"another signature", SignatureCache::key_of(digest.span(), pk, Bytes{5, 6, 8})},
      {"a byte moved from the key to the signature", SignatureCache::key_of(digest.span(), Bytes{1, 2, 3}, Bytes{4, 5, 6, 7})},
      {"a byte moved from the hash to the key",
       SignatureCache::key_of(digest.span().first(63), Bytes{digest.bytes[63], 1, 2, 3, 4}, sig)},
  };
  for (const Row& row : rows) EXPECT_NE(row.got, base) << row.name;
  EXPECT_EQ(SignatureCache::key_of(digest.span(), pk, sig), base);
}

// A good signature is verified once and then answered from the table; a bad one, or a good one
// presented over another message, is verified every time and never enters it; without a cache
// every call verifies.
TEST(SignatureCache, RemembersOnlyWhatPassed) {
  UtxoState s;
  const OutPoint coin = fund(s, wallet(1).address, 100);
  const Transaction tx = build(s, {{coin, &wallet(1)}}, {pay(address_of(0xB0), 90), fee(10)});
  const TxInput& in = tx.inputs().front();
  const Hash512 digest = TxSighasher(tx).sighash(0).value();
  Hash512 other = digest;
  other.bytes[0] ^= 1;
  Bytes forged = in.signature;
  ASSERT_FALSE(forged.empty());
  forged.back() ^= 1;

  SignatureCache cache;
  struct Row {
    const char* name;
    SignatureCache* cache;
    ByteSpan signature;
    const Hash512* sighash;
    bool valid;
    std::uint64_t verifications_for_two_calls;
    std::size_t cached_after;
  };
  const Row rows[] = {
      {"bad signature", &cache, forged, &digest, false, 2, 0},
      {"good signature over another hash", &cache, in.signature, &other, false, 2, 0},
      {"good signature", &cache, in.signature, &digest, true, 1, 1},
      {"good signature, no cache", nullptr, in.signature, &digest, true, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::uint64_t before = input_signature_verifications();
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(verify_input_signature(row.cache, in.public_key, row.signature, *row.sighash).has_value(), row.valid);
    }
    EXPECT_EQ(input_signature_verifications() - before, row.verifications_for_two_calls);
    EXPECT_EQ(cache.size(), row.cached_after);
  }
}

// Copies of a state share its cache, from the calling thread and from the check pool's threads
// alike; assigning a state without one keeps it; a state without a cache verifies everything.
TEST(SignatureCache, CopiesOfAStateShareItsCache) {
  constexpr std::uint64_t kHeight = 10;
  UtxoState live;
  auto cache = std::make_shared<SignatureCache>();
  live.signature_cache.attach(cache);
  std::vector<Transaction> txs;
  for (int i = 0; i < 8; ++i) {  // above the pool's sequential limit
    const OutPoint coin = fund(live, wallet(1).address, 100 + static_cast<u128>(i));
    txs.push_back(build(live, {{coin, &wallet(1)}}, {pay(address_of(0xB0), 90), fee(10 + static_cast<u128>(i))}));
  }
  std::vector<TxInput> inputs = txs[5].inputs();
  inputs.front().signature.back() ^= 1;
  const Transaction forged = Transaction::create_transparent(txs[5].version(), std::move(inputs), txs[5].outputs(), txs[5].lock_time()).value();

  auto verifications = [](const auto& step) {
    const std::uint64_t before = input_signature_verifications();
    step();
    return input_signature_verifications() - before;
  };
  // Admission-like: one transaction on the live state.
  EXPECT_EQ(verifications([&] { ASSERT_TRUE(live.validate_transaction(txs[0], kHeight).has_value()); }), 1u);
  // A copy checks a list on the pool: only what the live state has not seen is verified, and the
  // forged one is verified on each pass.
  std::vector<Transaction> listed = txs;
  listed.push_back(forged);
  const UtxoState copy = live;
  using V = std::vector<std::vector<std::uint8_t>>;
  const V want{{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {0}};
  EXPECT_EQ(verifications([&] { EXPECT_EQ(copy.preverify_input_signatures(listed, false), want); }), 8u);
  EXPECT_EQ(verifications([&] { EXPECT_EQ(copy.preverify_input_signatures(listed, false), want); }), 1u);
  EXPECT_EQ(cache->size(), 8u);
  // A block of them applied to another copy verifies nothing.
  UtxoState next = live;
  EXPECT_EQ(verifications([&] {
              ASSERT_TRUE(next.apply_block(coinbase(kHeight, 1, address_of(0xC1)), txs, kHeight, 187920000).has_value());
            }),
            0u);

  // A fresh value put in place of the live one keeps the cache there.
  live = UtxoState{};
  EXPECT_EQ(live.signature_cache.get(), cache.get());
  // A state of its own, without a cache, verifies every signature.
  UtxoState own = next;
  own.signature_cache.attach(nullptr);
  EXPECT_EQ(verifications([&] { (void)own.preverify_input_signatures(txs, false); }), 8u);
}

}  // namespace
}  // namespace veko
