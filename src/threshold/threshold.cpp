/*
 * Builds committee key sets and opens threshold ciphertexts. generate_threshold_keyset draws 64
 * random bytes per member, derives an ML-KEM-1024 pair from them, and finishes with
 * threshold_committee_commitment over the public halves. threshold_decrypt keeps the first t
 * shares that match the ciphertext's share commitments (recomputed with share_commitment),
 * rebuilds the secret as the sum of coefficient times share using lagrange_coefficient_at_zero,
 * derives a BLAKE3 key from secret and nonce, checks the tag, and only then removes the keystream.
 * Intermediate secrets sit in SecretArray buffers or under FeScrub guards.
 */
#include "threshold/threshold.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/os_random.hpp"
#include "crypto-hash/blake3.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"

namespace veko {
namespace {

// Little-endian encoding of the low 32 bits: 3 becomes 03 00 00 00, and a 64-bit count passed in
// keeps only those bits.
ByteArray<4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Zeroes a field element holding secret material when the scope ends, on every path.
struct FeScrub {
  // Held by reference, so the guard wipes the caller's variable itself. It must be declared after
  // the element it guards so that it is destroyed while that element is still alive, on normal and
  // early returns alike.
  Fe25519& fe;
  ~FeScrub() { secure_wipe(fe.limbs.data(), sizeof(fe.limbs)); }
};

}  // namespace

// One text per kind, filling in a() and b() as each factory stores them. The trailing empty return
// is reached only for a kind value outside the enumeration.
std::string ThresholdError::message() const {
  switch (kind_) {
    case Kind::kInvalidThreshold:
      return fmt::format("Umbral inválido: {} requerido sobre un total de {} participantes", a_, b_);
    case Kind::kInvalidParticipantId:
      return fmt::format("Identificador de participante inválido: {} (debe ser >= 1)", a_);
    case Kind::kVssShareMismatch:
      return fmt::format("La cuota VSS del participante {} no coincide con los compromisos públicos", a_);
    case Kind::kInvalidDleqProof:
      return fmt::format("Prueba de igualdad de logaritmo discreto (DLEQ) inválida para el participante {}", a_);
    case Kind::kInsufficientShares:
      return fmt::format("Cuotas insuficientes para reconstrucción por umbral: {} disponibles, {} requeridas", a_, b_);
    case Kind::kInvalidRistrettoPoint:
      return "Punto Ristretto255 inválido en la curva";
    case Kind::kMacMismatch:
      return "Tag de autenticación MAC no coincide en el descifrado simétrico";
    case Kind::kLagrangeDenominator:
      return "Denominador nulo o participantes duplicados durante la interpolación de Lagrange";
    case Kind::kSerialization:
      return fmt::format("Fallo de serialización en criptografía por umbral: {}", text_);
  }
  return {};
}

// Adapts os_random to ThresholdRandomSource, keeping only the message text of its error.
ThresholdRandomSource threshold_os_random() {
  return [](MutableByteSpan out) -> std::expected<void, std::string> {
    if (auto r = os_random(out); !r) return std::unexpected(r.error().message());
    return {};
  };
}

// Feeds t and n, then each member's index and encapsulation key in vector order, into the tagged
// hash. Reordering the members changes the result. With one member the input is 12 header bytes
// plus the key.
Hash512 threshold_committee_commitment(std::uint64_t t, std::uint64_t n, const std::vector<ThresholdMember>& members) {
  Hash512Hasher h = hash512_begin_tagged(kThresholdCommitteeTag);
  h.update(le32(static_cast<std::uint32_t>(t))).update(le32(static_cast<std::uint32_t>(n)));
  for (const auto& m : members) h.update(le32(m.index)).update(m.encapsulation_key);
  return h.finalize();
}

std::expected<ThresholdKeySet, ThresholdError> generate_threshold_keyset(std::uint64_t t, std::uint64_t n,
                                                                         const ThresholdRandomSource& random) {
  // Checked before any draw, so a bad threshold consumes no randomness. n = 0 always fails here,
  // because t would have to be both at least 1 and at most 0.
  if (t < 1 || t > n) return std::unexpected(ThresholdError::invalid_threshold(t, n));
  ThresholdKeySet set;
  // n is the committee size; never reserve blindly by it.
  const std::size_t expect = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1024));
  set.members.reserve(expect);
  set.secret_keys.reserve(expect);
  for (std::uint64_t i = 1; i <= n; ++i) {
    SecretArray<64> seeds;
    // One 64-byte draw per member, so a source that fails on its k-th call fails member k and no
    // later draw happens.
    if (auto r = random(seeds.mutable_span()); !r) {
      // `set` goes out of scope here: every decapsulation key made so far is wiped with it.
      return std::unexpected(ThresholdError::serialization("Error ML-KEM-1024 keygen: " + r.error()));
    }
    SecretArray<32> d, z;
    // The first 32 bytes become d and the last 32 become z for the deterministic key generation,
    // so the same 64 bytes always give the same pair.
    std::memcpy(d.data(), seeds.data(), 32);
    std::memcpy(z.data(), seeds.data() + 32, 32);
    MlKemKeyPair kp = mlkem_keygen_derand(d.bytes, z.bytes);
    const auto index = static_cast<std::uint32_t>(i);
    set.members.push_back(ThresholdMember{index, std::move(kp.encaps_key)});
    set.secret_keys.push_back(ThresholdSecretEntry{std::move(kp.decaps_key), index});
  }
  set.threshold = t;
  set.total = n;
  // Computed only once all members exist, from the public entries alone.
  set.commitment = threshold_committee_commitment(t, n, set.members);
  return set;
}

// The 68-byte preimage is id (4) || share (32) || blinding (32). Because the share is written in
// canonical form, a share spelled q + 5 commits exactly as 5 does.
Hash512 share_commitment(std::uint32_t participant_id, const Fe25519& share, const ByteArray<32>& blinding) {
  SecretArray<68> preimage;
  const ByteArray<4> id = le32(participant_id);
  ByteArray<32> value = share.to_bytes();
  std::memcpy(preimage.data(), id.data(), 4);
  std::memcpy(preimage.data() + 4, value.data(), 32);
  std::memcpy(preimage.data() + 36, blinding.data(), 32);
  Hash512 out = hash512_tagged(kThresholdShareCommitTag, preimage.span());
  // Wipes the temporary canonical copy of the share; the preimage itself lives in a SecretArray.
  secure_wipe(value.data(), value.size());
  return out;
}

std::expected<Fe25519, ThresholdError> lagrange_coefficient_at_zero(std::uint32_t id,
                                                                    const std::vector<std::uint32_t>& ids) {
  // The order of checks decides which error wins: id 0 first, then an empty list, then the first 0
  // or repeat met while scanning ids, then an id missing from the list.
  if (id == 0) return std::unexpected(ThresholdError::invalid_participant_id(0));
  if (ids.empty()) return std::unexpected(ThresholdError::insufficient_shares(0, 1));
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(ids.size());
  for (std::uint32_t x : ids) {
    if (x == 0) return std::unexpected(ThresholdError::invalid_participant_id(0));
    if (!seen.insert(x).second) return std::unexpected(ThresholdError::lagrange_denominator());
  }
  if (!seen.contains(id)) return std::unexpected(ThresholdError::invalid_participant_id(id));

  // num multiplies the other ids and den the differences x - id. For id 1 among {1, 2}: num = 2,
  // den = 1, coefficient 2. For id 2 among {1, 2}: num = 1, den = -1, coefficient q - 1. For ids =
  // {id} both stay 1.
  const Fe25519 a = Fe25519::from_u64(id);
  Fe25519 num = Fe25519::from_u64(1), den = Fe25519::from_u64(1);
  const Fe25519 zero{};
  for (std::uint32_t x : ids) {
    if (x == id) continue;
    const Fe25519 xj = Fe25519::from_u64(x);
    num = fe25519_mul(num, xj);
    const Fe25519 d = fe25519_sub(xj, a);
    if (fe25519_eq(d, zero)) return std::unexpected(ThresholdError::lagrange_denominator());
    den = fe25519_mul(den, d);
  }
  if (fe25519_eq(den, zero)) return std::unexpected(ThresholdError::lagrange_denominator());
  // A single inversion at the end instead of one per factor.
  return fe25519_mul(num, fe25519_invert(den));
}

std::expected<Bytes, ThresholdError> threshold_decrypt(const ThresholdKeySet& key_set,
                                                       const ThresholdCiphertext& ciphertext,
                                                       const std::vector<DecryptionShare>& shares) {
  // Only the threshold is read; the set's members, keys and commitment play no part in opening.
  const std::uint64_t t = key_set.threshold;
  // A threshold of 0 would "open" every ciphertext with no share at all (the empty sum is a secret
  // of 0); no generated key set has it, so such a set is refused outright.
  if (t == 0) return std::unexpected(ThresholdError::invalid_threshold(t, key_set.total));

  // The first commitment entry of each participant id, looked up once instead of per share.
  std::unordered_map<std::uint32_t, const Hash512*> expected;
  // The reserve is capped so that a very long commitment list does not preallocate by its length.
  // try_emplace keeps the first entry per id, so later duplicates never replace it.
  expected.reserve(std::min<std::size_t>(ciphertext.share_commitments.size(), 4096));
  for (const auto& c : ciphertext.share_commitments) expected.try_emplace(c.participant_id, &c.commitment);

  std::vector<const DecryptionShare*> kept;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& s : shares) {
    // Stops at exactly t accepted shares, so later shares, valid or not, are never examined.
    if (kept.size() == t) break;
    // The id counts as seen before any test, so a later share with the same id is never considered,
    // even when this one fails its commitment.
    if (!seen.insert(s.participant_id).second) continue;
    auto it = expected.find(s.participant_id);
    if (it == expected.end()) continue;
    // The share goes through from_bytes, so the commitment check and the interpolation both see
    // the same reduced value.
    if (share_commitment(s.participant_id, Fe25519::from_bytes(s.share.bytes), s.blinding.bytes) != *it->second)
      continue;
    // Pointers into shares, which stays alive for the whole call.
    kept.push_back(&s);
  }
  // Example: t = 3 with two matching shares gives insufficient_shares(2, 3).
  if (kept.size() < t) return std::unexpected(ThresholdError::insufficient_shares(kept.size(), t));

  std::vector<std::uint32_t> ids;
  ids.reserve(kept.size());
  for (const auto* s : kept) ids.push_back(s->participant_id);

  Fe25519 secret{}, share{}, term{};
  FeScrub scrub_secret{secret}, scrub_share{share}, scrub_term{term};
  for (const auto* s : kept) {
    // Every coefficient is taken over the same full set of kept ids. A share with id 0 that
    // matched its commitment is rejected here, before any tag check.
    VEKO_TRY(const Fe25519 coefficient, lagrange_coefficient_at_zero(s->participant_id, ids));
    share = Fe25519::from_bytes(s->share.bytes);
    term = fe25519_mul(coefficient, share);
    secret = fe25519_add(secret, term);
  }

  // The key material is the 32-byte canonical secret followed by the 64-byte nonce.
  SecretArray<32 + kThresholdNonceSize> material;
  SecretArray<32> secret_bytes;
  secret_bytes.bytes = secret.to_bytes();
  std::memcpy(material.data(), secret_bytes.data(), 32);
  std::memcpy(material.data() + 32, ciphertext.nonce.data(), kThresholdNonceSize);
  SecretArray<32> key;
  blake3_derive_key(kThresholdAeadContext, material.span(), key.mutable_span());

  ByteArray<kThresholdTagSize> tag;
  // The tag covers a label, the nonce and the ciphertext, so changing any of them, or truncating
  // the ciphertext, fails the check. The attachments are outside it.
  Blake3::keyed(key.bytes).update("MAC").update(ciphertext.nonce).update(ciphertext.ciphertext).finalize(tag);
  // On mismatch nothing is decrypted and no partial output exists.
  if (!ct_equal(tag, ciphertext.tag)) return std::unexpected(ThresholdError::mac_mismatch());

  const std::size_t n = ciphertext.ciphertext.size();
  SecureBuffer keystream(n);
  // An empty payload skips keystream generation and returns an empty plaintext.
  if (n > 0) Blake3::keyed(key.bytes).update("KEYSTREAM").finalize(keystream.mutable_span());
  Bytes plaintext(n);
  for (std::size_t i = 0; i < n; ++i) plaintext[i] = ciphertext.ciphertext[i] ^ keystream[i];
  return plaintext;
}

}  // namespace veko
