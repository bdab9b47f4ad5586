#include "node/cli/tx_builder.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "crypto-pqc/signature.hpp"
#include "ledger/utxo_state.hpp"
#include "common/hex.hpp"
#include "mempool/mempool.hpp"
#include "network/service/server.hpp"
#include "rpc/params.hpp"
#include "wallet/wallet.hpp"

namespace veko {
namespace {

// A wallet of each scheme, made once per process (key generation and Argon2id are the slow parts).
const NewWallet& test_wallet(std::uint8_t scheme) {
  static std::map<std::uint8_t, NewWallet> made;
  auto it = made.find(scheme);
  if (it == made.end()) {
    ByteArray<32> entropy{};
    entropy.fill(scheme);
    const PhraseWords words = entropy_to_phrase(entropy);
    ByteArray<32> salt{}, nonce{};
    auto w = wallet_from_phrase(scheme, words, "", as_bytes(std::string_view("clave")), salt, nonce);
    if (!w) throw std::runtime_error(w.error().message());
    it = made.emplace(scheme, std::move(*w)).first;
  }
  return it->second;
}

Hash512 filled_hash(std::uint8_t b) {
  Hash512 h;
  h.bytes.fill(b);
  return h;
}

std::vector<WalletUtxo> utxos(std::initializer_list<u128> amounts) {
  std::vector<WalletUtxo> out;
  std::uint8_t n = 1;
  for (u128 a : amounts) out.push_back(WalletUtxo{filled_hash(n), 10u + n, Amount(a)}), ++n;
  return out;
}

// What every built transfer must be: version 1, lock time 0, no balance proof; each input the
// wallet's key, sequence 0xFFFFFFFF, nothing confidential, and a signature that the wallet's key
// verifies over that input's signature hash.
void expect_signed_by(const Transaction& tx, const UnlockedWallet& w) {
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_EQ(tx.lock_time(), 0u);
  EXPECT_FALSE(tx.excess_signature().has_value());
  EXPECT_FALSE(tx.is_confidential());
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    SCOPED_TRACE(i);
    const TxInput& in = tx.inputs()[i];
    EXPECT_EQ(in.public_key, w.public_key);
    EXPECT_EQ(in.sequence, 0xFFFFFFFFu);
    EXPECT_FALSE(in.nullifier || in.anchor_root || in.merkle_branch);
    auto digest = tx.sighash(i);
    ASSERT_TRUE(digest.has_value());
    EXPECT_TRUE(verify_pqc_signature(w.public_key, in.signature, digest->span()).has_value());
  }
}

TEST(BuildTransaction, TakesFirstFitPaysTheDestinationThenTheChange) {
  const UnlockedWallet& w = test_wallet(kWalletSchemeMlDsa87).unlocked;
  const Hash512 dest = filled_hash(0xd0);
  struct Case {
    std::string_view name;
    std::vector<WalletUtxo> list;
    u128 amount, fee;
    std::vector<std::size_t> taken;  // positions in the list, in input order
    std::vector<std::pair<Hash512, u128>> outputs;
  };
  constexpr u128 k = 1'000'000;  // far above the pool's dust threshold of 2,131
  const Case cases[] = {
      {"5/5/5, 7 + 1: two taken, change 2", utxos({5 * k, 5 * k, 5 * k}), 7 * k, k, {0, 1}, {{dest, 7 * k}, {w.address, 2 * k}}},
      {"exact amount + fee: no change", utxos({8 * k}), 7 * k, k, {0}, {{dest, 7 * k}}},
      {"fee 0", utxos({3 * k, 9 * k}), 12 * k, 0, {0, 1}, {{dest, 12 * k}}},
      // Listed at 0: a committed amount, which a transparent transfer cannot spend.
      {"entries listed at 0 are passed over", utxos({0, 4 * k, 0, 2 * k}), 5 * k, k, {1, 3}, {{dest, 5 * k}}},
      // The pool would refuse the change, and it would cost more to spend than it holds.
      {"change below the dust threshold goes to the fee", utxos({7 * k + 2'130}), 6 * k, k, {0}, {{dest, 6 * k}}},
      {"change at the dust threshold is kept", utxos({7 * k + 2'131}), 6 * k, k, {0}, {{dest, 6 * k}, {w.address, 2'131}}},
      {"largest amounts", utxos({kU128Max - 1, 1}), kU128Max - 2, 1, {0}, {{dest, kU128Max - 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = build_transaction(w, c.list, dest, Amount(c.amount), Amount(c.fee));
    ASSERT_TRUE(tx.has_value()) << tx.error();
    ASSERT_EQ(tx->inputs().size(), c.taken.size());
    for (std::size_t i = 0; i < c.taken.size(); ++i) {
      EXPECT_EQ(tx->inputs()[i].prev_tx_id, c.list[c.taken[i]].tx_id);
      EXPECT_EQ(tx->inputs()[i].output_index, c.list[c.taken[i]].index);
    }
    ASSERT_EQ(tx->outputs().size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ(tx->outputs()[i].recipient, c.outputs[i].first);
      EXPECT_EQ(tx->outputs()[i].amount, Amount(c.outputs[i].second));
    }
    expect_signed_by(*tx, w);
  }
}

TEST(BuildTransaction, RefusesInTheOrderOfItsChecks) {
  const UnlockedWallet& w = test_wallet(kWalletSchemeMlDsa87).unlocked;
  const Hash512 dest = filled_hash(0xd0);
  struct Case {
    std::string_view name;
    std::vector<WalletUtxo> list;
    Hash512 to;
    u128 amount, fee;
    std::string want;
  };
  const Case cases[] = {
      {"amount 0 before an empty list and a zero destination", {}, Hash512::zero(), 0, 1,
       "El monto a enviar debe ser mayor que cero"},
      {"zero destination before an empty list", {}, Hash512::zero(), 1, 1,
       "La dirección de destino no puede ser nula (0x00..00)"},
      {"empty list", {}, dest, 1, 1, "No hay UTXOs disponibles para financiar la transacción"},
      {"needed total overflows before any entry is read", utxos({kU128Max, 1}), dest, kU128Max, 1,
       "Desbordamiento al calcular total necesario: Desbordamiento aritmético detectado"},
      {"entries overflow before reaching the needed total", utxos({kU128Max - 1, 2}), dest, kU128Max - 1, 1,
       "Desbordamiento al acumular entradas: Desbordamiento aritmético detectado"},
      {"one unit short: the full sum of all entries", utxos({4, 4}), dest, 8, 1,
       "Saldo insuficiente: requerido 0.000000000000000009 (monto + comisión), disponible 0.000000000000000008"},
      {"short in VEKO", utxos({kBrenmarPerVeko, kBrenmarPerVeko / 2}), dest, kBrenmarPerVeko * 3 / 2,
       1'000'000'000'000'000,
       "Saldo insuficiente: requerido 1.501 (monto + comisión), disponible 1.50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = build_transaction(w, c.list, c.to, Amount(c.amount), Amount(c.fee));
    ASSERT_FALSE(tx.has_value());
    EXPECT_EQ(tx.error(), c.want);
  }
}

// A wallet of 1,000 outputs of 0.001 VEKO sending 0.95 needs 951 inputs, more than one transfer
// may spend: the refusal gives the bound and what can be sent, and that send (a consolidation to
// the wallet itself) has exactly the bound's inputs and passes every limit on its way to a block:
// the JSON-RPC's hexadecimal parameter, the peers' relay, a block's weight, the pool. The bound is
// the least of them: one input more would pass the relay's limit.
TEST(BuildTransaction, TheAdvisedSendPassesEveryLimitOnItsWay) {
  const UnlockedWallet& w = test_wallet(kWalletSchemeMlDsa87).unlocked;
  const std::size_t most = max_transfer_inputs(w);
  ASSERT_GT(most, 100u);
  ASSERT_LT(most, 951u);
  const u128 milli = kBrenmarPerVeko / 1000;
  const Amount fee(milli);
  std::vector<WalletUtxo> list;
  UtxoState state;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    list.push_back(WalletUtxo{hash512(fmt::format("salida-{}", i)), i % 3, Amount(milli)});
    TxOutput o;
    o.amount = Amount(milli);
    o.recipient = w.address;
    state.insert_utxo({list.back().tx_id, list.back().index}, UtxoEntry{o, 1, false});
  }
  const Amount sendable((most - 1) * milli);

  auto all = build_transaction(w, list, filled_hash(0xd0), Amount(950 * milli), fee);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), fmt::format(fmt::runtime(kTooManyInputsText), 951, most, sendable));

  auto consolidation = build_transaction(w, list, w.address, sendable, fee);
  ASSERT_TRUE(consolidation.has_value()) << consolidation.error();
  ASSERT_EQ(consolidation->inputs().size(), most);
  ASSERT_EQ(consolidation->outputs().size(), 1u);
  const Bytes bytes = consolidation->to_bytes();
  EXPECT_TRUE(decode_hex_param(hex_encode(bytes)).has_value());
  EXPECT_LE(bytes.size(), kMaxGossipTxBytes);
  EXPECT_GT(bytes.size() + 83 + kMlDsa87SignatureBytes, kMaxGossipTxBytes);
  EXPECT_LE(bytes.size(), kBlockWeightLimit);
  Mempool pool{MempoolConfig{}};
  auto taken = pool.insert(*consolidation, state, 2, 0);
  EXPECT_TRUE(taken.has_value()) << taken.error().message();

  // Outputs so small that the bound's worth of them does not pay the fee: nothing to advise.
  std::vector<WalletUtxo> crumbs(list.begin(), list.end());
  for (WalletUtxo& u : crumbs) u.amount = Amount(milli / 500);
  auto none = build_transaction(w, crumbs, filled_hash(0xd0), Amount(milli / 2), fee);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), fmt::format(fmt::runtime(kNothingSendableText), 750, most, most, Amount(most * milli / 500)));
}

// What the first outputs that one transfer may spend can send: their sum less the fee, when that is
// an amount the pool takes.
TEST(TransferReach, SumsTheFirstOutputsAndLeavesOutWhatThePoolWouldRefuse) {
  struct Case {
    std::string_view name;
    std::vector<WalletUtxo> list;
    std::size_t most;
    u128 fee;
    std::size_t count;
    u128 sum;
    std::optional<u128> sendable;
  };
  const Case cases[] = {
      {"entries at 0 passed over, the first `most` of the rest", utxos({0, 5'000, 0, 4'000, 3'000}), 2, 1'000, 2, 9'000,
       8'000},
      {"fewer entries than the bound", utxos({5'000}), 10, 1'000, 1, 5'000, 4'000},
      {"sum less fee exactly the dust threshold", utxos({3'131}), 1, 1'000, 1, 3'131, 2'131},
      {"one unit below it", utxos({3'130}), 1, 1'000, 1, 3'130, std::nullopt},
      {"not even the fee", utxos({900}), 1, 1'000, 1, 900, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferReach reach = transfer_reach(c.list, c.most, Amount(c.fee));
    EXPECT_EQ(reach.count, c.count);
    EXPECT_EQ(reach.sum, Amount(c.sum));
    EXPECT_EQ(reach.sendable, c.sendable ? std::optional<Amount>(Amount(*c.sendable)) : std::nullopt);
  }
}

TEST(BuildTransaction, SignsWithEachScheme) {
  for (std::uint8_t scheme : {kWalletSchemeFalcon1024, kWalletSchemeHybrid}) {
    SCOPED_TRACE(int(scheme));
    const UnlockedWallet& w = test_wallet(scheme).unlocked;
    auto tx = build_transaction(w, utxos({5, 5, 5}), filled_hash(0xd0), Amount(7), Amount(1));
    ASSERT_TRUE(tx.has_value()) << tx.error();
    ASSERT_EQ(tx->inputs().size(), 2u);
    expect_signed_by(*tx, w);
    // Two inputs of one transfer sign different digests.
    EXPECT_NE(tx->sighash(0).value(), tx->sighash(1).value());
    if (scheme == kWalletSchemeHybrid) {
      const Bytes& sig = tx->inputs()[0].signature;
      ASSERT_GT(sig.size(), 4u + 4627 + 4);
      EXPECT_EQ(sig[0] | sig[1] << 8 | sig[2] << 16 | sig[3] << 24, 4627);
    }
  }
}

TEST(BuildTransaction, ASigningFailureNamesTheInputFromZero) {
  UnlockedWallet broken;
  broken.scheme = kWalletSchemeHybrid;
  broken.public_key = test_wallet(kWalletSchemeHybrid).unlocked.public_key;
  broken.address = test_wallet(kWalletSchemeHybrid).unlocked.address;
  broken.secret_key = SecureBuffer(4895);
  auto tx = build_transaction(broken, utxos({9}), filled_hash(0xd0), Amount(1), Amount(1));
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error(), "Error al firmar entrada 0: Archivo de billetera corrupto: Clave privada híbrida truncada");
}

}  // namespace
}  // namespace veko
