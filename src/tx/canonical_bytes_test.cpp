// The lenient places of the wire form: padding after a proof inside its blob, a field element
// written unreduced, a key written in full where a back-reference would do, a key length of 0 that
// input 0's key fills. Such bytes decode to the same transaction; what the node stores, relays,
// weighs, prices and hashes must be that value's canonical encoding, never the bytes received.
#include <gtest/gtest.h>

#include "ledger/utxo_state.hpp"
#include "testing/hostile_records.hpp"
#include "testing/ledger_fixtures.hpp"
#include "tx/transaction.hpp"

namespace veko {
namespace {

// Three inputs under one ML-DSA-87 key, a hidden output with its range proof, a fee output, a
// plain payment, and a balance proof: every lenient place of the form is present.
const Transaction& confidential_tx() {
  static const Transaction tx = [] {
    UtxoState s;
    const testing::Wallet& w = testing::wallet(1);
    const OutPoint a = testing::fund(s, w.address, 1'000), b = testing::fund(s, w.address, 2'000),
                   c = testing::fund(s, w.address, 3'000);
    return testing::build(s, {{a, &w}, {b, &w}, {c, &w}},
                          {testing::hidden(testing::address_of(0x31), testing::commitment_of(0x32), 9), testing::fee(10),
                           testing::pay(testing::address_of(0x33), 100)},
                          0, {}, /*with_excess=*/true);
  }();
  return tx;
}

struct Variant {
  const char* name;
  testing::TxEncoding how;
};

const Variant kVariants[] = {
    {"100,000 bytes after the proof inside the range-proof blob", {.range_proof_pad = 100'000}},
    {"bytes after the proof inside the balance-proof blob", {.excess_pad = 100'000}},
    {"bytes after the FRI proof inside every AIR proof", {.air_pad = 513}},
    {"bytes after the last query inside every FRI proof", {.fri_pad = 1'000}},
    {"a zero FRI coefficient written as p", {.unreduced_coefficient = true}},
    {"keys written in full instead of back-references", {.full_keys = true}},
    {"key length 0 filled from input 0", {.zero_key_fill = true}},
};

TEST(CanonicalBytes, OwnEncoderWithoutLeniencyGivesTheCanonicalBytes) {
  // The variants below come from an encoder of the tests' own; with nothing lenient it must agree
  // byte for byte with the system's.
  EXPECT_EQ(testing::encode_transaction_as(confidential_tx(), {}), confidential_tx().to_bytes());
}

TEST(CanonicalBytes, LenientFormsDecodeToTheSameTransactionAndReencodeCanonically) {
  const Transaction& tx = confidential_tx();
  const Bytes canonical = tx.to_bytes();
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    const Bytes received = testing::encode_transaction_as(tx, v.how);
    ASSERT_NE(received, canonical);
    auto decoded = Transaction::from_bytes(received);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(decoded->second, received.size());
    const Transaction& got = decoded->first;
    EXPECT_EQ(got, tx);
    EXPECT_EQ(tx_id(got), tx_id(tx));
    for (std::size_t i = 0; i < tx.inputs().size(); ++i) EXPECT_EQ(got.sighash(i), tx.sighash(i)) << "input " << i;
    EXPECT_EQ(got.encoded_len(), canonical.size());
    EXPECT_EQ(got.to_bytes(), canonical);
  }
}

// A back-reference and the input-0 fill name input 0's key: decoding gives every such input the one
// buffer, never a copy, however the key was written. Keys written out in full are separate.
TEST(SharedKeys, BackReferencesAndTheFillShareInputZerosBuffer) {
  const Transaction& tx = confidential_tx();
  struct Case {
    const char* name;
    testing::TxEncoding how;
    bool shared;
  };
  const Case cases[] = {
      {"back-references (canonical)", {}, true},
      {"input-0 fill", {.zero_key_fill = true}, true},
      {"keys in full", {.full_keys = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Transaction::from_bytes(testing::encode_transaction_as(tx, c.how));
    ASSERT_TRUE(decoded.has_value());
    const auto& inputs = decoded->first.inputs();
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      EXPECT_EQ(inputs[i].public_key, inputs[0].public_key);
      EXPECT_EQ(inputs[i].public_key.shares_buffer_with(inputs[0].public_key), c.shared) << "input " << i;
    }
  }
  // The constructor's fill shares the buffer too.
  std::vector<TxInput> inputs = tx.inputs();
  inputs[2].public_key = SharedBytes();
  auto filled = Transaction::create(tx.version(), inputs, tx.outputs(), tx.lock_time(), tx.excess_signature());
  ASSERT_TRUE(filled.has_value());
  EXPECT_TRUE(filled->inputs()[2].public_key.shares_buffer_with(filled->inputs()[0].public_key));
}

}  // namespace
}  // namespace veko
