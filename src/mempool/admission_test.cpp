// Admission through full ledger validation, the error texts, eviction and expiry.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ledger/staking_addresses.hpp"
#include "mempool/dust.hpp"
#include "mempool/mempool.hpp"
#include "testing/mempool_fixtures.hpp"

namespace veko {
namespace {

using testing::MempoolTestAccess;
using testing::SignedChain;

// An all-zero transaction id with index 4294967295 (2^32 - 1). It is the outpoint the "other
// nullifier, same accumulator leaf" row expects a conflict between two shielded spends of leaf 0
// to be reported under.
constexpr std::string_view kZeroOutpoint =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000:4294967295";

// Each row pairs one factory with its exact display text. The rows run in the order of the Kind
// enumerators, so the kind() check also ties each factory to its enumerator, counting up from 0.
TEST(MempoolError, DisplayTexts) {
  const Hash512 id = hash512("id");
  const OutPoint o{hash512("prev"), 7};
  PqcNullifier n;
  // Every byte is 0xAB, so the nullifier renders as 64 repetitions of "ab", which the loop below
  // builds for the expected text.
  n.bytes.fill(0xAB);
  const std::string h = id.to_hex();
  const std::string oh = o.tx_id.to_hex() + ":7";
  std::string ab;
  for (int i = 0; i < 64; ++i) ab += "ab";
  // Keep these rows in Kind order: expected_kind advances by one per row.
  const struct {
    MempoolError error;
    std::string want;
  } rows[] = {
      {MempoolError::already_exists(id), "La transacción ya existe en mempool: " + h},
      {MempoolError::outpoint_conflict(o, id), "Conflicto de outpoint " + oh + ": ya reclamado en mempool por " + h},
      {MempoolError::nullifier_conflict(n, id),
       "Conflicto de Nullifier PqcNullifier(" + ab + "): ya reclamado en mempool por " + h},
      {MempoolError::full(), "La mempool está saturada"},
      {MempoolError::insufficient_fee_rate(~static_cast<u128>(0), 1),
       "Tasa de comisión insuficiente: 340282366920938463463374607431768211455 sat/B < mínimo 1 sat/B"},
      {MempoolError::utxo_validation(LedgerError::utxo_not_found(o)),
       "Validación UTXO fallida: UTXO no encontrado o ya consumido: " + oh},
      {MempoolError::crlist_violation(id, "motivo"),
       "Violación de regla anti-censura crList: transacción " + h + " omitida (motivo)"},
      {MempoolError::threshold("texto"), "Error de criptografía por umbral en mempool: texto"},
      {MempoolError::declared_outpoint_not_found(o), "Outpoint declarado no encontrado en conjunto UTXO: " + oh},
      {MempoolError::missing_ownership_proof(o), "Falta prueba de propiedad para outpoint declarado: " + oh},
      {MempoolError::ownership_verification_failed(o), "Verificación de propiedad fallida para outpoint: " + oh},
      {MempoolError::signature_hash_work(300'000'000, 268'435'456),
       "Verificar las firmas exigiría hashear 300000000 bytes (máximo 268435456)"},
      {MempoolError::dust(2, 5, 2131),
       "Salida #2 de 5 Brenmar por debajo del umbral de polvo de 2131 Brenmar: gastarla costaría más comisión de "
       "la que vale"},
      {MempoolError::too_heavy(4'477'198, 4'194'304), "La transacción pesa 4477198 B, más de lo que cabe en un bloque (4194304 B)"},
      {MempoolError::stake_refused("Stake insuficiente: 2.00 (mínimo requerido: 10000.00)"),
       "Stake insuficiente: 2.00 (mínimo requerido: 10000.00)"},
      {MempoolError::stake_pending(id),
       "Otra transacción de stake de la misma clave espera en mempool: " + h + "; espere a que se confirme"},
  };
  // Starts at 0 and increments after each row, so a row out of order, or a factory bound to the
  // wrong kind, fails here.
  std::uint8_t expected_kind = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(static_cast<std::uint8_t>(row.error.kind()), expected_kind++);
    // Exercises the fmt formatter, including the full 39-digit rendering of 2^128 - 1 in the
    // fee-rate row.
    EXPECT_EQ(fmt::format("{}", row.error), row.want);
  }
}

// ---- admission -----------------------------------------------------------------------------------

// Unsigned inputs spending outputs nobody has, under one ML-DSA-87 key, paying a note whose payload
// is `payload` bytes.
Transaction junk(std::size_t inputs, std::size_t payload) {
  // Each prev_tx_id hashes a distinct label, so no two inputs share an outpoint, and an empty
  // UtxoState holds none of them.
  std::vector<TxInput> ins(inputs);
  for (std::size_t j = 0; j < inputs; ++j) ins[j].prev_tx_id = hash512(fmt::format("nadie {}", j));
  // Only the first input carries a key, a 2592-byte ML-DSA-87 one. No input carries a signature,
  // yet weight still counts one per key at its scheme's longest.
  ins[0].public_key = SharedBytes(Bytes(2592, 7));
  TxOutput out;
  out.recipient = hash512("destino");
  out.set_kem_ciphertext(Bytes(32, 1));
  out.set_pqc_commitment(hash512("nota"));
  out.set_encrypted_payload(Bytes(payload, 2));
  // value() throws std::bad_expected_access if create refuses the transaction, failing the calling
  // test.
  return Transaction::create(1, std::move(ins), {std::move(out)}, 0, std::nullopt).value();
}

// Past the bound on its signature hashes' bytes (counted from the lengths alone) the pool refuses a
// transaction before hashing anything; under it, validation's look-ups refuse the same junk.
TEST(MempoolInsert, SignatureHashWorkIsBoundedBeforeAnyHash) {
  // Empty state: every look-up fails. A kUtxoValidation refusal therefore shows that a transaction
  // got past the earlier checks.
  UtxoState state;
  Mempool pool(MempoolConfig{});
  // Within a block's weight, each input's hash over 3.5 MB: 350 MB of signature hashes.
  const Transaction wide = junk(100, 3'500'000);
  // 100 inputs each hashing the 3.5 MB payload come to 350 MB of signature hashing, past the
  // bound, while the weight stays within a block.
  auto refused = pool.insert(wide, state, 1, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MempoolError::Kind::kSignatureHashWork);
  // The digests were never computed, which shows the refusal came from the lengths alone.
  EXPECT_FALSE(wide.input_digests_ready());
  // 60 × 3.5 MB = 210 MB is under the bound, so this one reaches validation.
  auto under = pool.insert(junk(60, 3'500'000), state, 1, 0);  // under the bound: the look-up refuses it
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().kind(), MempoolError::Kind::kUtxoValidation);
}

// The identifier covers an input's branch, and a transparent input's signature does not: whoever
// relays a transfer could attach one and hand the pools a copy of the same payment under another
// identifier, which the first pool to hold it would keep, refusing the owner's as a conflict. The
// copy is refused, and the owner's transfer is taken after it.
TEST(MempoolInsert, ACopyWithABranchOnATransparentInputIsRefused) {
  SignedChain c;
  const Transaction owners = c.at_rate(2);
  std::vector<TxInput> ins = owners.inputs();
  // Attaches the branch of accumulator leaf 0 to a transparent input. Outputs, amounts and
  // signature are unchanged.
  ins[0].merkle_branch = c.state.accumulator.branch(0).value();
  const Transaction copy = Transaction::create(owners.version(), ins, owners.outputs(), owners.lock_time(), std::nullopt).value();
  // The identifier covers the branch, so the copy has its own id while spending the same outpoint.
  ASSERT_NE(tx_id(copy), tx_id(owners));
  // The branch adds exactly 4 + 2056 bytes to the encoding.
  ASSERT_EQ(copy.encoded_len(), owners.encoded_len() + 4 + 2056);
  Mempool pool(MempoolConfig{});
  // Refused during UTXO validation, so it never claims the outpoint.
  auto refused = pool.insert(copy, c.state, 10, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Validación UTXO fallida: Fallo de verificación Zero-Knowledge confidencial: Entrada transparente #0 lleva "
            "MerkleBranch");
  // Admitted after the copy's refusal: nothing of the copy remained to conflict with.
  auto taken = pool.insert(owners, c.state, 10, 100);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_EQ(*taken, tx_id(owners));
}

// A transaction heavier than a block can hold is refused before anything is hashed: no block would
// ever take it, and its fee would keep it in a full pool ahead of transfers blocks can take. One of
// exactly a block's weight goes on to validation.
TEST(MempoolInsert, NothingHeavierThanABlock) {
  // The weight of a one-input junk transaction with an empty payload. Payload bytes add to it one
  // for one, as the assertion below checks.
  const std::uint64_t bare = junk(1, 0).weight();
  UtxoState state;
  Mempool pool(MempoolConfig{});
  // Payload sized to land exactly one unit over the limit: bare + (limit - bare + 1).
  const Transaction heavy = junk(1, kBlockWeightLimit - bare + 1);
  ASSERT_EQ(heavy.weight(), kBlockWeightLimit + 1);
  // Weighed with the longest signature its key makes, not the none it carries.
  ASSERT_LT(heavy.encoded_len(), kBlockWeightLimit);
  auto refused = pool.insert(heavy, state, 1, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MempoolError::too_heavy(kBlockWeightLimit + 1, kBlockWeightLimit));
  // kForGood: resubmitting can never succeed, since the transaction's weight cannot change.
  EXPECT_EQ(refused.error().standing(), MempoolError::Standing::kForGood);
  EXPECT_FALSE(heavy.input_digests_ready());
  // Exactly the block limit passes the weight check and fails only at the UTXO look-up.
  auto full_block = pool.insert(junk(1, kBlockWeightLimit - bare), state, 1, 0);
  ASSERT_FALSE(full_block.has_value());
  EXPECT_EQ(full_block.error().kind(), MempoolError::Kind::kUtxoValidation);
  EXPECT_EQ(pool.size(), 0u);
}

// What a row submits after its setup, with the exact message expected.
struct Submission {
  Transaction tx;
  std::string want;  // empty: admitted
};

// One row of the outcome table. The config and submission time vary per row, while the height is
// fixed at kHeight.
struct AdmissionRow {
  const char* name;
  MempoolConfig config;
  std::uint64_t now;
  // Fills the pool (through admission) and returns what to submit and the expected outcome.
  std::function<Submission(SignedChain&, Mempool&)> prepare;
};

// Maps success to the empty string, matching the convention of Submission::want.
std::string admitted_or_error(const std::expected<Hash512, MempoolError>& r) {
  return r ? std::string() : r.error().message();
}

TEST(MempoolInsert, OutcomeTable) {
  constexpr std::uint64_t kHeight = 10;
  const MempoolConfig defaults;
  MempoolConfig higher_minimum;
  // With a minimum of 3, the dust threshold is 3 × 2131 = 6393.
  higher_minimum.min_fee_rate = 3;
  MempoolConfig no_room;
  // Zero entries allowed: every admission is refused as full, even into an empty pool.
  no_room.max_txs = 0;
  MempoolConfig small;
  // Smaller than one signed transfer weighs, so even an empty pool has no room for one.
  small.max_total_weight = 1000;  // below one signed transfer
  MempoolConfig short_lived;
  // An entry arriving at 100 lives through 159 and expires at 160. The duplicate and re-submission
  // rows sit on either side of that edge.
  short_lived.ttl_secs = 60;

  // Records a failed admission as a test failure but still returns the id, so the row goes on to
  // be checked.
  auto must_admit = [](Mempool& pool, SignedChain& c, const Transaction& tx, std::uint64_t now) {
    auto r = pool.insert(tx, c.state, kHeight, now);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return tx_id(tx);
  };

  const AdmissionRow rows[] = {
      {"fee rate equal to the minimum", defaults, 100,
       [](SignedChain& c, Mempool&) {
         // A rate exactly at the minimum is admitted: the comparison is not strict.
         return Submission{c.at_rate(1), ""};
       }},
      {"fee rate one below the weight rounds to zero", defaults, 100,
       [](SignedChain& c, Mempool&) {
         // A fee of weight - 1 divides by the weight to a rate of 0.
         return Submission{c.transfer(c.transfer_weight - 1),
                           "Tasa de comisión insuficiente: 0 sat/B < mínimo 1 sat/B"};
       }},
      {"remainder dropped before the comparison", higher_minimum, 100,
       [](SignedChain& c, Mempool&) {
         // The output carries exactly the dust threshold at this minimum, so the dust check
         // passes. The fee left is 3 × weight - 1, whose rate floors to 2.
         const u128 paid = dust_threshold(3);  // the least a pool of that minimum takes
         return Submission{c.spend(c.coins(paid + 3 * c.transfer_weight - 1), paid),
                           "Tasa de comisión insuficiente: 2 sat/B < mínimo 3 sat/B"};
       }},
      {"duplicate while the first copy lives", short_lived, 159,
       [&](SignedChain& c, Mempool& pool) {
         // Admitted at 100. Resubmitted at 159, still within its 60-second lifetime, so it is a
         // duplicate.
         Transaction tx = c.at_rate(1);
         const Hash512 id = must_admit(pool, c, tx, 100);
         return Submission{tx, "La transacción ya existe en mempool: " + id.to_hex()};
       }},
      {"re-submission after expiry", short_lived, 160,
       [&](SignedChain& c, Mempool& pool) {
         // Resubmitted at 160 = 100 + 60: the first copy has reached its lifetime, and the same
         // transaction is admitted again.
         Transaction tx = c.at_rate(1);
         must_admit(pool, c, tx, 100);
         return Submission{tx, ""};
       }},
      {"second spend of an outpoint, even at a higher rate", defaults, 100,
       [&](SignedChain& c, Mempool& pool) {
         // The first spend leaves a fee of exactly its weight, a rate of 1.
         const OutPoint coins = c.coins(1000000);
         // The second spend pays out 1 and so carries a far higher rate, yet it is refused: a
         // resident claim is not replaced by a richer spend. Its 1-unit output is also under the
         // dust threshold, but the expected text is the conflict.
         const Hash512 first = must_admit(pool, c, c.spend(coins, 1000000 - c.transfer_weight), 100);
         return Submission{c.spend(coins, 1), "Conflicto de outpoint " + coins.to_string() +
                                                  ": ya reclamado en mempool por " + first.to_hex()};
       }},
      {"second spend of a nullifier", defaults, 100,
       [&](SignedChain& c, Mempool& pool) {
         // Same nullifier spent again from leaf 1 instead of leaf 0: the nullifier claim refuses
         // it.
         const Hash512 first = must_admit(pool, c, c.shielded(testing::nullifier(0xE1), 0, 2000000), 100);
         return Submission{c.shielded(testing::nullifier(0xE1), 1, 4000000),
                           "Conflicto de Nullifier PqcNullifier(" + testing::address_of(0xE1).to_hex() +
                               "): ya reclamado en mempool por " + first.to_hex()};
       }},
      {"other nullifier, same accumulator leaf", defaults, 100,
       [&](SignedChain& c, Mempool& pool) {
         // A new nullifier but the same leaf 0: refused as an outpoint conflict on kZeroOutpoint,
         // so a shielded spend claims its leaf as well as its nullifier.
         const Hash512 first = must_admit(pool, c, c.shielded(testing::nullifier(0xE1), 0, 2000000), 100);
         return Submission{
             c.shielded(testing::nullifier(0xE2), 0, 4000000),
             "Conflicto de outpoint " + std::string(kZeroOutpoint) + ": ya reclamado en mempool por " + first.to_hex()};
       }},
      {"spends the output of a waiting transaction", defaults, 100,
       [&](SignedChain& c, Mempool& pool) {
         // The parent waits in the pool but is not in the ledger state.
         const OutPoint coins = c.coins(1000000);
         const Transaction parent = c.pay_owner(coins, 900000);
         const Hash512 id = must_admit(pool, c, parent, 100);
         // Spending the parent's output fails the UTXO look-up: validation reads the state only,
         // never outputs still in the pool.
         return Submission{c.spend({id, 0}, 1),
                           "Validación UTXO fallida: UTXO no encontrado o ya consumido: " + id.to_hex() + ":0"};
       }},
      {"outpoint declared by an encrypted entry", defaults, 100,
       [&](SignedChain& c, Mempool& pool) {
         const OutPoint coins = c.coins(1000000);
         // Built by hand and added through the test hook, bypassing admission. Its declared
         // outpoint is reserved like a plain input's.
         EncryptedEntry hidden;
         hidden.declared_outpoints = {coins};
         hidden.weight = 100;
         hidden.fee_rate = 5;
         hidden.arrival = 100;
         EXPECT_TRUE(MempoolTestAccess::add_encrypted(pool, hash512("sealed"), hidden).has_value());
         // The conflict names the encrypted entry's id, showing plain and encrypted claims share
         // one outpoint index.
         return Submission{c.spend(coins, 1), "Conflicto de outpoint " + coins.to_string() +
                                                  ": ya reclamado en mempool por " + hash512("sealed").to_hex()};
       }},
      {"larger than the total weight limit, empty pool", small, 100,
       [](SignedChain& c, Mempool&) {
         return Submission{c.at_rate(1000), "La mempool está saturada"};
       }},
      {"no entries allowed at all", no_room, 100,
       [](SignedChain& c, Mempool&) {
         return Submission{c.at_rate(1000), "La mempool está saturada"};
       }},
  };

  // A fresh chain and pool per row, so no row's setup leaks into another.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignedChain chain;
    Mempool pool(row.config);
    Submission s = row.prepare(chain, pool);
    const std::size_t size_before = pool.size();
    const std::uint64_t weight_before = pool.total_weight();
    // Taken before the insert, so it names the submitted transaction whatever the outcome.
    const Hash512 id = tx_id(s.tx);

    auto got = pool.insert(s.tx, chain.state, kHeight, row.now);
    EXPECT_EQ(admitted_or_error(got), s.want);
    // The pool's internal bookkeeping must agree after every outcome, refusals included.
    EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
    if (s.want.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, id);
      const MempoolEntry* e = pool.find(id);
      ASSERT_NE(e, nullptr);
      // A signed transaction's stored weight is its encoded length.
      EXPECT_EQ(e->weight, s.tx.encoded_len());
      EXPECT_EQ(e->arrival, row.now);
      // The stored rate is the fee divided by the weight, truncated.
      EXPECT_EQ(e->fee_rate, e->fee / e->weight);
    } else if (!std::string_view(row.name).starts_with("duplicate")) {
      EXPECT_FALSE(pool.contains(id));
      EXPECT_EQ(pool.size(), size_before);
      EXPECT_EQ(pool.total_weight(), weight_before);
    }
  }
}

// The threshold is the fee of the cheapest spend as blocks and the pool weigh it: what one more
// signed input adds to a transaction's weight, for the key whose inputs weigh least (Falcon-1024).
TEST(MempoolInsert, DustThresholdIsTheWeightOfTheCheapestSpend) {
  using testing::address_of, testing::build, testing::fund, testing::pay, testing::Wallet;
  // 83 bytes of input fields plus Falcon-1024's longest signature of 2,048 bytes.
  ASSERT_EQ(dust_threshold(1), 2'131u);  // 83 bytes of input fields and Falcon-1024's longest signature, 2,048
  EXPECT_EQ(dust_threshold(3), 3 * 2'131u);
  // kU128Max / 2000 × 2131 would overflow, so the threshold saturates at 2^128 - 1.
  EXPECT_EQ(dust_threshold(kU128Max / 2'000), kU128Max);
  const struct {
    const char* scheme;
    const Wallet& owner;
    bool cheapest;
  } rows[] = {{"Falcon-1024", testing::falcon_wallet(1), true},
              {"ML-DSA-87", testing::wallet(1), false},
              {"hybrid", testing::hybrid_wallet(1), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scheme);
    UtxoState s;
    const OutPoint a = fund(s, row.owner.address, 1'000'000);
    const OutPoint b = fund(s, row.owner.address, 1'000'000);
    const Transaction one = build(s, {{a, &row.owner}}, {pay(address_of(0xB1), 900'000)});
    const Transaction two = build(s, {{a, &row.owner}, {b, &row.owner}}, {pay(address_of(0xB1), 900'000)});
    // Two inputs of one owner minus one input: what the second spend adds to the weight.
    const std::uint64_t added = two.weight() - one.weight();
    // Falcon-1024 gives the cheapest spend. ML-DSA-87 and hybrid keys must add strictly more, or
    // the threshold would not be the least.
    if (row.cheapest) {
      EXPECT_EQ(added, cheapest_spend_weight());
    } else {
      EXPECT_GT(added, cheapest_spend_weight());
    }
  }
}

// An output in the clear worth less than the cheapest spend of it at the pool's lowest fee rate is
// refused by the pool, which alone holds transactions to it: the ledger (and so a block) takes them.
// Fees, hidden amounts and payments to the staking addresses are not judged.
TEST(MempoolInsert, RefusesDustOutputs) {
  using testing::address_of, testing::build, testing::fee, testing::pay;
  // 2131 at the default minimum rate of 1.
  const u128 least = dust_threshold(1);
  MempoolConfig doubled;
  doubled.min_fee_rate = 2;
  struct Row {
    std::string_view name;
    MempoolConfig config;
    std::function<Transaction(SignedChain&)> make;
    std::string want;
  };
  auto paying = [](std::vector<TxOutput> outputs) {
    // Each row spends a 10,000,000 coin owned by the chain's owner into the given outputs.
    return [outputs](SignedChain& c) { return build(c.state, {{c.coins(10'000'000), &c.owner}}, outputs); };
  };
  const std::string tail = " Brenmar: gastarla costaría más comisión de la que vale";
  const Hash512 bob = address_of(0xB1);
  // Taken in order: 2130 is refused and 2131 admitted, so the threshold is inclusive. A dust
  // change after a valid payment is reported with its own index (#1). At a minimum of 2 the line
  // doubles to 4262. Fee outputs, staking payments and hidden amounts pass.
  const Row rows[] = {
      {"one unit below the threshold", {}, paying({pay(bob, least - 1)}),
       "Salida #0 de 2130 Brenmar por debajo del umbral de polvo de 2131" + tail},
      {"the threshold itself", {}, paying({pay(bob, least)}), ""},
      {"a one-unit change after a payment", {}, paying({pay(bob, 5'000'000), pay(address_of(0xB2), 1)}),
       "Salida #1 de 1 Brenmar por debajo del umbral de polvo de 2131" + tail},
      {"twice the lowest rate, twice the threshold", doubled, paying({pay(bob, 2 * least - 1)}),
       "Salida #0 de 4261 Brenmar por debajo del umbral de polvo de 4262" + tail},
      {"a one-unit fee output", {}, paying({pay(bob, least), fee(1)}), ""},
      {"one unit to the staking reserve", {}, paying({pay(staking_reserve_address(), 1)}), ""},
      {"one unit to the unbond-signal address", {}, paying({pay(staking_unbond_address(), 1)}), ""},
      {"a hidden amount", {}, [](SignedChain& c) { return c.shielded(testing::nullifier(0xE1), 0, 2'000'000); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignedChain chain;
    Mempool pool(row.config);
    const Transaction tx = row.make(chain);
    auto got = pool.insert(tx, chain.state, 10, 100);
    EXPECT_EQ(admitted_or_error(got), row.want);
    // A dust refusal stands for good, and the ledger accepts the same transaction: the rule binds
    // only the pool.
    if (!got) {
      EXPECT_EQ(got.error().standing(), MempoolError::Standing::kForGood);
      EXPECT_TRUE(chain.state.validate_transaction(tx, 10).has_value());
    }
  }
}

// ---- eviction -------------------------------------------------------------------------------------

struct Resident {
  std::string label;
  bool encrypted;
  u128 rate;
  std::uint64_t weight;
};

struct EvictionRow {
  const char* name;
  std::uint64_t max_txs;
  std::uint64_t max_total_weight;
  // Labels must be unique: present() reports by label.
  std::vector<Resident> residents;  // admitted in this order
  u128 new_rate;
  std::uint64_t new_weight;
  bool admitted;
  // Compared against present(), which sorts, so list these in sorted order.
  std::vector<std::string> survivors;  // labels of the residents still there afterwards
};

// Entries built directly: eviction reads only rates and weights, which signed transactions could not
// set to the byte.
class Residents {
 public:
  explicit Residents(Mempool& pool) : pool_(pool) {}

  std::expected<Hash512, MempoolError> add(const std::string& label, bool encrypted, u128 rate, std::uint64_t weight) {
    // Each resident gets its own counter value, so fake outpoints never collide and no row trips a
    // conflict.
    const std::uint64_t n = next_++;
    if (encrypted) {
      EncryptedEntry e;
      e.fee_rate = rate;
      e.weight = weight;
      // An encrypted resident declares two outpoints built from its counter value.
      e.declared_outpoints = {testing::fake_outpoint(n, 1), testing::fake_outpoint(n, 2)};
      const Hash512 id = hash512("sealed-" + label);
      auto r = MempoolTestAccess::add_encrypted(pool_, id, std::move(e));
      if (!r) return std::unexpected(r.error());
      labels_[id] = label;
      return id;
    }
    Transaction tx = testing::sized_tx({testing::spend_input(testing::fake_outpoint(n))}, weight, n);
    // A fee of rate × weight makes the stored rate exactly `rate`. Every resident arrives at 100.
    auto r = MempoolTestAccess::admit_with_fee(pool_, std::move(tx), rate * weight, 100);
    // Only admitted ids get a label; present() relies on every entry having one.
    if (r) labels_[*r] = label;
    return r;
  }

  std::vector<std::string> present() const {
    std::vector<std::string> out;
    // at() throws on an entry this helper did not add.
    for (const MempoolEntry& e : pool_.iter_entries()) out.push_back(labels_.at(e.txid));
    for (const auto& [id, e] : pool_.iter_encrypted()) out.push_back(labels_.at(id));
    // Sorted so the comparison ignores pool iteration order.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  Mempool& pool_;
  std::uint64_t next_ = 0;
  std::map<Hash512, std::string> labels_;
};

TEST(MempoolEviction, StrictlyCheaperEntriesMakeRoom) {
  // Every resident weighs 400.
  constexpr std::uint64_t kW = 400;
  const EvictionRow rows[] = {
      {"count limit: the cheapest goes",
       3,
       1u << 20,
       {{"p1", false, 1, kW}, {"p2", false, 2, kW}, {"p3", false, 3, kW}},
       4,
       kW,
       true,
       {"new", "p2", "p3"}},
      {"count limit: equal rates refuse",
       3,
       1u << 20,
       {{"p1", false, 2, kW}, {"p2", false, 2, kW}, {"p3", false, 5, kW}},
       2,
       kW,
       false,
       {"p1", "p2", "p3"}},
      {"weight limit: two go, cheapest first, one at a time",
       10,
       3 * kW,
       {{"p1", false, 2, kW}, {"p2", false, 1, kW}, {"p3", false, 9, kW}},
       3,
       2 * kW,
       true,
       {"new", "p3"}},
      {"weight limit: not enough strictly cheaper, nothing evicted",
       10,
       3 * kW,
       {{"p1", false, 1, kW}, {"p2", false, 3, kW}, {"p3", false, 9, kW}},
       3,
       2 * kW,
       false,
       {"p1", "p2", "p3"}},
      {"equal lowest rates: the plain entry before the encrypted one",
       3,
       1u << 20,
       {{"e1", true, 1, kW}, {"p1", false, 1, kW}, {"p2", false, 5, kW}},
       5,
       kW,
       true,
       {"e1", "new", "p2"}},
      {"an encrypted entry strictly cheaper goes first",
       3,
       1u << 20,
       {{"p1", false, 2, kW}, {"e1", true, 1, kW}, {"p2", false, 5, kW}},
       5,
       kW,
       true,
       {"new", "p1", "p2"}},
      {"encrypted entries count and weigh",
       2,
       3 * kW,
       {{"e1", true, 4, 2 * kW}, {"p1", false, 4, kW}},
       4,
       kW,
       false,
       {"e1", "p1"}},
  };
  // Each row gets a fresh pool with its own count and weight limits.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MempoolConfig config;
    config.max_txs = row.max_txs;
    config.max_total_weight = row.max_total_weight;
    Mempool pool(config);
    Residents residents(pool);
    // In the weight rows, limit 1200 holds three residents of 400. A new entry of 800 at rate 3
    // needs p2 (rate 1) and then p1 (rate 2) evicted. Where only one resident is strictly cheaper,
    // 400 cannot be freed for 800, and nothing is evicted at all.
    for (const Resident& r : row.residents) {
      ASSERT_TRUE(residents.add(r.label, r.encrypted, r.rate, r.weight).has_value()) << r.label;
    }
    // Asked before adding, and must agree with the add's outcome.
    const bool room = pool.can_make_room(row.new_weight, row.new_rate);
    auto got = residents.add("new", false, row.new_rate, row.new_weight);
    EXPECT_EQ(got.has_value(), row.admitted);
    EXPECT_EQ(room, row.admitted);
    if (!got) {
      // Every refusal here is MempoolError::full().
      EXPECT_EQ(got.error(), MempoolError::full());
    }
    EXPECT_EQ(residents.present(), row.survivors);
    EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
  }
}

TEST(MempoolEviction, ThroughSignedAdmission) {
  // At max_txs 3 new transactions push out cheaper ones one per admission until only equal rates
  // remain.
  SignedChain chain;
  MempoolConfig config;
  config.max_txs = 3;
  Mempool pool(config);
  std::vector<Hash512> ids;
  // Three entries at rates 1, 2 and 3 fill the pool.
  for (u128 rate : {1, 2, 3}) ids.push_back(pool.insert(chain.at_rate(rate), chain.state, 1, 100).value());
  ASSERT_EQ(pool.size(), 3u);

  // Rate 3 evicts the rate-1 entry.
  ASSERT_TRUE(pool.insert(chain.at_rate(3), chain.state, 1, 100).has_value());
  EXPECT_FALSE(pool.contains(ids[0]));
  // Then the rate-2 entry goes.
  ASSERT_TRUE(pool.insert(chain.at_rate(3), chain.state, 1, 100).has_value());
  EXPECT_FALSE(pool.contains(ids[1]));
  // Every resident now has rate 3, none is strictly cheaper, and the pool refuses as full.
  EXPECT_EQ(pool.insert(chain.at_rate(3), chain.state, 1, 100), std::unexpected(MempoolError::full()));
  EXPECT_EQ(pool.size(), 3u);
  for (const MempoolEntry& e : pool.iter_entries()) EXPECT_EQ(e.fee_rate, 3u);
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
}

TEST(MempoolEviction, EvictOneBelowOnAnEmptyOrEquallyPricedPool) {
  Mempool pool(MempoolConfig{});
  // On an empty pool nothing is evicted, even below the highest rate.
  EXPECT_FALSE(pool.evict_one_below(~static_cast<u128>(0)));
  Residents residents(pool);
  ASSERT_TRUE(residents.add("p", false, 5, 300).has_value());
  ASSERT_TRUE(residents.add("e", true, 5, 300).has_value());
  // Strictly below: equal rates are kept.
  EXPECT_FALSE(pool.evict_one_below(5));
  // At equal rates the plain entry goes first.
  EXPECT_TRUE(pool.evict_one_below(6));
  EXPECT_EQ(residents.present(), std::vector<std::string>{"e"});
  EXPECT_TRUE(pool.evict_one_below(6));
  // Both 300-weight entries are gone.
  EXPECT_EQ(pool.total_weight(), 0u);
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
}

// ---- expiry ---------------------------------------------------------------------------------------

TEST(MempoolExpire, BothPoolsAtArrivalPlusLifetime) {
  MempoolConfig config;
  config.ttl_secs = 100;
  Mempool pool(config);
  // Each spends a distinct fake outpoint, so the two do not conflict.
  const Transaction early = testing::sized_tx({testing::spend_input(testing::fake_outpoint(1))}, 300, 1);
  const Transaction late = testing::sized_tx({testing::spend_input(testing::fake_outpoint(2))}, 300, 2);
  // The late entry arrives at 50 and expires at 150. The early one arrives at 10 and expires at
  // 110. The hidden entry arrives at 20 and expires at 120.
  ASSERT_TRUE(MempoolTestAccess::admit_with_fee(pool, late, 300, 50).has_value());
  ASSERT_TRUE(MempoolTestAccess::admit_with_fee(pool, early, 300, 10).has_value());
  EncryptedEntry hidden;
  hidden.arrival = 20;
  hidden.weight = 70;
  hidden.declared_outpoints = {testing::fake_outpoint(3)};
  ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, hash512("sealed"), hidden).has_value());

  // At 109 no entry has reached arrival + 100.
  EXPECT_EQ(pool.expire(109), 0u);
  // Past its lifetime an entry is still selectable until something expires it.
  EXPECT_EQ(pool.select_for_block(kBlockWeightLimit).size(), 2u);
  // At 110 the early entry expires exactly.
  EXPECT_EQ(pool.expire(110), 1u);
  EXPECT_FALSE(pool.contains(tx_id(early)));
  // At 120 the encrypted entry goes. The late one remains, and its 300 is the total weight.
  EXPECT_EQ(pool.expire(120), 1u);
  EXPECT_EQ(pool.encrypted_size(), 0u);
  EXPECT_EQ(pool.total_weight(), 300u);
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
  // The released outpoint can be reserved again.
  ASSERT_TRUE(MempoolTestAccess::admit_with_fee(
                  pool, testing::sized_tx({testing::spend_input(testing::fake_outpoint(3))}, 300, 3), 300, 120)
                  .has_value());
  // At 1000 both the late entry and the one admitted at 120 expire.
  EXPECT_EQ(pool.expire(1000), 2u);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.total_weight(), 0u);
}

TEST(MempoolExpire, LifetimeSaturatesAtTheEndOfTime) {
  MempoolConfig config;
  // Arrival plus lifetime saturates here instead of wrapping; a wrapped expiry time would already
  // have passed.
  config.ttl_secs = UINT64_MAX;
  Mempool pool(config);
  ASSERT_TRUE(MempoolTestAccess::admit_with_fee(
                  pool, testing::sized_tx({testing::spend_input(testing::fake_outpoint(1))}, 300), 300, 5)
                  .has_value());
  // The entry arrived at 5 and expires only at UINT64_MAX.
  EXPECT_EQ(pool.expire(UINT64_MAX - 1), 0u);
  EXPECT_EQ(pool.expire(UINT64_MAX), 1u);
}

}  // namespace
}  // namespace veko
