// The encrypted pool: readiness, opening, promotion into the plain pool, and its share of the
// pool's limits. The system only opens threshold ciphertexts, so the tests seal them here with the
// layout the opening expects: shares of a random polynomial of degree t - 1 at x = 1..n, their
// commitments, a key derived from the secret and nonce, a keyed keystream and a keyed tag.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto-hash/blake3.hpp"
#include "mempool/mempool.hpp"
#include "testing/mempool_fixtures.hpp"
#include "threshold/fe25519.hpp"

namespace veko {
namespace {

using testing::MempoolTestAccess;
using testing::SignedChain;

// Prefix that threshold_error_to_mempool puts before every threshold error; the expectations join
// it to the inner message.
const std::string kPrefix = "Error de criptografía por umbral en mempool: ";

// Deterministic 32 bytes from a label and the decimal text of `n`, so every seal is the same on
// each run.
ByteArray<32> bytes32(std::string_view label, std::uint64_t n) {
  ByteArray<32> out;
  Blake3().update(label).update(fmt::format("{}", n)).finalize(out);
  return out;
}

// Seals `plaintext` for a t-of-n committee and returns the entry with every member's share.
EncryptedEntry seal(std::uint32_t t, std::uint32_t n, ByteSpan plaintext) {
  // Coefficient 0 is the secret, the polynomial's value at x = 0; t coefficients give degree t -
  // 1.
  std::vector<Fe25519> coeffs;
  for (std::uint32_t k = 0; k < t; ++k) coeffs.push_back(Fe25519::from_bytes(bytes32("coefficient", k)));
  EncryptedEntry e;
  for (std::uint32_t id = 1; id <= n; ++id) {
    Fe25519 y{};
    // Horner's rule from the top coefficient down: for t = 2, y = c1·id + c0. The `k-- > 0` form
    // reaches k = 0 without the unsigned counter wrapping.
    for (std::uint32_t k = t; k-- > 0;) y = fe25519_add(fe25519_mul(y, Fe25519::from_u64(id)), coeffs[k]);
    DecryptionShare s;
    s.share.bytes = y.to_bytes();
    s.blinding.bytes = bytes32("blinding", id);
    s.participant_id = id;
    // Each commitment binds the participant, its share value and a blinding; the opening matches
    // shares against it, so a share that was changed after sealing no longer counts.
    e.ciphertext.share_commitments.push_back({id, share_commitment(id, y, s.blinding.bytes)});
    e.shares.emplace(id, s);
  }
  ThresholdCiphertext& ct = e.ciphertext;
  for (std::size_t i = 0; i < ct.nonce.size(); ++i) ct.nonce[i] = static_cast<std::uint8_t>(i * 3 + 1);
  // The secret fills the first 32 bytes and the nonce follows it. This must match the opening's
  // derivation byte for byte, or the tag check fails.
  Bytes material(32 + 64);
  const auto secret = coeffs[0].to_bytes();
  std::copy(secret.begin(), secret.end(), material.begin());
  std::copy(ct.nonce.begin(), ct.nonce.end(), material.begin() + 32);
  ByteArray<32> key;
  Blake3::derive_key("VEKO-THRESHOLD-AEAD-PQC-V2").update(material).finalize(key);
  Bytes stream(plaintext.size());
  // Blake3's extendable output fills `stream` to the plaintext's length, so a plaintext of any
  // size gets a keystream of the same size.
  Blake3::keyed(key).update("KEYSTREAM").finalize(stream);
  ct.ciphertext.resize(plaintext.size());
  for (std::size_t i = 0; i < plaintext.size(); ++i) ct.ciphertext[i] = plaintext[i] ^ stream[i];
  // The tag covers the nonce and then the ciphertext under the derived key, so flipping any
  // ciphertext bit fails the check, as the tampered row expects.
  Blake3::keyed(key).update("MAC").update(ct.nonce).update(ct.ciphertext).finalize(ct.tag);
  e.fee_rate = 5;
  // Weight equals the plaintext size, which the promotion row later compares with the admitted
  // transaction's length.
  e.weight = plaintext.size();
  e.arrival = 100;
  return e;
}

// Only the threshold and the total are set; the rest of the key set stays default.
ThresholdKeySet key_set(std::uint64_t t, std::uint64_t n) {
  ThresholdKeySet k;  // opening reads only the threshold
  k.threshold = t;
  k.total = n;
  return k;
}

// An unknown identifier yields a not-found error and leaves the size, the encrypted size and the
// weight unchanged, whether or not some other encrypted entry is present.
TEST(MempoolPromote, UnknownIdentifierChangesNothing) {
  SignedChain chain;
  Mempool pool(MempoolConfig{});
  ASSERT_TRUE(pool.insert(chain.at_rate(1), chain.state, 1, 100).has_value());
  const Hash512 unknown = hash512("nobody sealed this");
  for (bool with_encrypted_entry : {false, true}) {
    SCOPED_TRACE(with_encrypted_entry);
    if (with_encrypted_entry) {
      ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, hash512("other"), seal(1, 1, Bytes{1, 2, 3})).has_value());
    }
    const std::uint64_t weight = pool.total_weight();
    auto got = pool.decrypt_and_promote(unknown, chain.state, 1, 100, key_set(1, 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kPrefix + "Transacción cifrada " + unknown.to_hex() + " no encontrada");
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.encrypted_size(), with_encrypted_entry ? 1u : 0u);
    EXPECT_EQ(pool.total_weight(), weight);
  }
}

// One promotion scenario: how to build the entry, what is_ready should say, the expected error
// message and whether the encrypted entry survives.
struct PromotionRow {
  const char* name;
  // Builds the entry (sealing what it likes) and may fill the pool first.
  std::function<EncryptedEntry(SignedChain&, Mempool&, Transaction& hidden)> make;
  bool ready;
  std::string want;  // empty: the hidden transaction is admitted
  bool entry_stays;
};

TEST(MempoolPromote, OutcomeTable) {
  constexpr std::uint32_t kT = 2, kN = 3;
  // Keeps only the listed participants' shares; at() throws for an id that was never sealed.
  auto only = [](EncryptedEntry e, std::initializer_list<std::uint32_t> keep) {
    std::map<std::uint32_t, DecryptionShare> kept;
    for (auto id : keep) kept.emplace(id, e.shares.at(id));
    e.shares = std::move(kept);
    return e;
  };
  // Bytes that Transaction::from_bytes rejects; the row's expected text embeds that call's own
  // error message.
  const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x07};
  const PromotionRow rows[] = {
      {"ready: opened and admitted",
       [&](SignedChain&, Mempool&, Transaction& hidden) { return seal(kT, kN, hidden.to_bytes()); }, true, "", false},
      {"exactly t shares suffice",
       [&](SignedChain&, Mempool&, Transaction& hidden) {
         // Any two of the three points fix a degree-1 polynomial, so shares 1 and 3 open it as
         // well as 1 and 2 do.
         return only(seal(kT, kN, hidden.to_bytes()), {1, 3});
       },
       true, "", false},
      {"t - 1 shares: not ready, stays",
       [&](SignedChain&, Mempool&, Transaction& hidden) { return only(seal(kT, kN, hidden.to_bytes()), {2}); }, false,
       kPrefix + "Cuotas insuficientes para reconstrucción por umbral: 1 disponibles, 2 requeridas", true},
      {"a share off its commitment leaves too few",
       [&](SignedChain&, Mempool&, Transaction& hidden) {
         EncryptedEntry e = only(seal(kT, kN, hidden.to_bytes()), {1, 2});
         // Share 2 no longer matches its commitment, so only share 1 counts: 1 available, 2
         // required. is_ready still says ready, because it counts map entries without checking
         // them.
         e.shares.at(2).share.bytes[0] ^= 1;
         return e;
       },
       true, kPrefix + "Cuotas insuficientes para reconstrucción por umbral: 1 disponibles, 2 requeridas", true},
      {"tampered ciphertext",
       [&](SignedChain&, Mempool&, Transaction& hidden) {
         EncryptedEntry e = seal(kT, kN, hidden.to_bytes());
         // The bit flip changes the authenticated bytes, so the opening stops at the tag and the
         // entry stays for later.
         e.ciphertext.ciphertext[10] ^= 0x80;
         return e;
       },
       true, kPrefix + "Tag de autenticación MAC no coincide en el descifrado simétrico", true},
      {"one trailing byte",
       [&](SignedChain&, Mempool&, Transaction& hidden) {
         Bytes plain = hidden.to_bytes();
         // One extra byte after a valid encoding: the opening must decode exactly one transaction,
         // so this is refused.
         plain.push_back(0);
         return seal(kT, kN, plain);
       },
       true,
       kPrefix + "Fallo de serialización en criptografía por umbral: Bytes residuales espurios tras la transacción "
                 "descifrada",
       true},
      {"not a transaction", [&](SignedChain&, Mempool&, Transaction&) { return seal(kT, kN, garbage); }, true,
       kPrefix + "Fallo de serialización en criptografía por umbral: Error al deserializar transacción descifrada: " +
           Transaction::from_bytes(garbage).error().message(),
       true},
      {"conflicts with a plain entry: refused, and the entry is gone",
       [&](SignedChain& c, Mempool& pool, Transaction& hidden) {
         // The sealed entry declares a different outpoint, so add_encrypted accepts it. The
         // conflict appears only when the opened transaction meets the plain entry's reservation,
         // and then the encrypted entry is dropped.
         const OutPoint shared = hidden.inputs()[0].outpoint();
         // The plain entry spends the same output into another payment; the sealed one declared another.
         EXPECT_TRUE(pool.insert(c.spend(shared, SignedChain::kPaid + 1), c.state, 1, 100).has_value());
         EncryptedEntry e = seal(kT, kN, hidden.to_bytes());
         e.declared_outpoints = {testing::fake_outpoint(77)};
         return e;
       },
       true, "conflict", false},
  };

  // Every row gets a fresh chain and pool, so no reservation carries over between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignedChain chain;
    Mempool pool(MempoolConfig{});
    Transaction hidden = chain.at_rate(2);
    EncryptedEntry entry = row.make(chain, pool, hidden);
    // Rows that declared nothing reserve the hidden transaction's first input.
    if (entry.declared_outpoints.empty()) entry.declared_outpoints = {hidden.inputs()[0].outpoint()};
    // Kept for the last branch, which checks that the declared outpoint was released.
    const std::vector<OutPoint> declared = entry.declared_outpoints;
    const Hash512 entry_id = hash512("sealed entry");
    const std::size_t plain_before = pool.size();
    ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, entry_id, entry).has_value());
    const std::uint64_t weight_with_entry = pool.total_weight();

    EXPECT_EQ(is_ready(entry, key_set(kT, kN)), row.ready);
    auto got = pool.decrypt_and_promote(entry_id, chain.state, 1, 100, key_set(kT, kN));
    std::string want = row.want;
    // The conflict text needs the plain entry's txid, which exists only after `make` has run.
    if (want == "conflict") {
      want = "Conflicto de outpoint " + hidden.inputs()[0].outpoint().to_string() + ": ya reclamado en mempool por " +
             pool.iter_entries().front().txid.to_hex();
    }
    EXPECT_EQ(got ? std::string() : got.error().message(), want);
    EXPECT_EQ(pool.encrypted_size(), row.entry_stays ? 1u : 0u);
    EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
    if (row.entry_stays) {
      EXPECT_EQ(pool.total_weight(), weight_with_entry);
      EXPECT_EQ(pool.size(), plain_before);
    } else if (want.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, tx_id(hidden));
      ASSERT_NE(pool.find(*got), nullptr);
      EXPECT_EQ(*pool.find(*got)->tx, hidden);
      // The encrypted entry's weight is gone, and only the admitted transaction's encoded length
      // counts.
      EXPECT_EQ(pool.total_weight(), hidden.encoded_len());
    } else {
      // Its declared outpoint is released with it.
      EXPECT_TRUE(MempoolTestAccess::admit_with_fee(
                      pool, testing::sized_tx({testing::spend_input(declared[0])}, 400, 1), 400, 100)
                      .has_value());
    }
  }
}

// Five shares meet thresholds 3 and 5 but not 6. After three are erased, the two left are below 3.
TEST(EncryptedEntry, ReadinessCountsDistinctParticipants) {
  EncryptedEntry e = seal(3, 5, Bytes{1, 2, 3});
  EXPECT_TRUE(is_ready(e, key_set(3, 5)));
  EXPECT_TRUE(is_ready(e, key_set(5, 5)));
  EXPECT_FALSE(is_ready(e, key_set(6, 6)));
  e.shares.erase(1);
  e.shares.erase(2);
  e.shares.erase(3);
  EXPECT_FALSE(is_ready(e, key_set(3, 5)));
  // A decryption attempt anyway reports the shortfall without opening anything.
  EXPECT_EQ(decrypt_entry(e, key_set(3, 5)), std::unexpected(ThresholdError::insufficient_shares(2, 3)));
}

// With max_txs 2 and a weight cap of 1000, this walks duplicates, conflicts, an oversize entry, a
// refused eviction and a successful one.
TEST(EncryptedEntry, AdmissionKeepsThePoolInvariants) {
  MempoolConfig config;
  config.max_txs = 2;
  config.max_total_weight = 1000;
  Mempool pool(config);
  auto entry = [](std::uint64_t weight, u128 rate, std::vector<OutPoint> declared) {
    EncryptedEntry e;
    e.weight = weight;
    e.fee_rate = rate;
    e.declared_outpoints = std::move(declared);
    return e;
  };
  const OutPoint o1 = testing::fake_outpoint(1), o2 = testing::fake_outpoint(2);
  ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, hash512("a"), entry(600, 3, {o1})).has_value());
  // The duplicate identifier is reported before any outpoint check, although o2 is free.
  EXPECT_EQ(MempoolTestAccess::add_encrypted(pool, hash512("a"), entry(10, 9, {o2})),
            std::unexpected(MempoolError::already_exists(hash512("a"))));
  // o2 is free, but o1 belongs to "a", so the conflict names o1 and "a".
  EXPECT_EQ(MempoolTestAccess::add_encrypted(pool, hash512("b"), entry(10, 9, {o2, o1})),
            std::unexpected(MempoolError::outpoint_conflict(o1, hash512("a"))));
  // A weight of 1001 exceeds the whole cap, so it is refused however much could be evicted.
  EXPECT_EQ(MempoolTestAccess::add_encrypted(pool, hash512("b"), entry(1001, 9, {o2})),
            std::unexpected(MempoolError::full()));
  // 600 + 500 > 1000, and "a" at rate 3 is not strictly cheaper than rate 3, so nothing can be
  // evicted.
  EXPECT_EQ(MempoolTestAccess::add_encrypted(pool, hash512("b"), entry(500, 3, {o2})),
            std::unexpected(MempoolError::full()));
  // A richer one pushes the first out by weight and takes the freed outpoint's neighbour.
  ASSERT_TRUE(MempoolTestAccess::add_encrypted(pool, hash512("b"), entry(500, 4, {o2})).has_value());
  // Rate 4 evicts "a" (rate 3), leaving only "b" with weight 500.
  EXPECT_EQ(pool.encrypted_size(), 1u);
  EXPECT_EQ(pool.total_weight(), 500u);
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
  // A plain transaction spending what the survivor declared is refused, naming it.
  EXPECT_EQ(MempoolTestAccess::admit_with_fee(pool, testing::sized_tx({testing::spend_input(o2)}, 300), 3000, 1),
            std::unexpected(MempoolError::outpoint_conflict(o2, hash512("b"))));
}

}  // namespace
}  // namespace veko
