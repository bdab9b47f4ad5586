#pragma once
// Threshold key sets and the opening of threshold-encrypted payloads.
//
// A committee of n members holds one ThresholdKeySet: an ML-KEM-1024 key pair per member (indices
// 1..n), the threshold t, and a commitment over the public part. An encrypted payload is opened once
// t members have contributed decryption shares that match the share commitments carried with the
// ciphertext: the secret is rebuilt by Lagrange interpolation at 0 modulo 2^255 - 19, a key is
// derived from it with BLAKE3, the tag is checked, and only then is the keystream removed.
//
// Nothing here encrypts a payload, splits a secret or produces shares; the system only opens.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/secure.hpp"
#include "crypto-hash/hash512.hpp"
#include "threshold/fe25519.hpp"

namespace veko {

inline constexpr std::string_view kThresholdCommitteeTag = "VEKO-THRESHOLD-COMMITTEE-V2";
inline constexpr std::string_view kThresholdShareCommitTag = "VEKO-THRESHOLD-SHARE-COMMIT-V2";
inline constexpr std::string_view kThresholdAeadContext = "VEKO-THRESHOLD-AEAD-PQC-V2";
inline constexpr std::size_t kThresholdTagSize = 16;
inline constexpr std::size_t kThresholdNonceSize = 64;

class ThresholdError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidThreshold,
    kInvalidParticipantId,
    kVssShareMismatch,
    kInvalidDleqProof,
    kInsufficientShares,
    kInvalidRistrettoPoint,
    kMacMismatch,
    kLagrangeDenominator,
    kSerialization,
  };
  static ThresholdError invalid_threshold(std::uint64_t t, std::uint64_t n) { return {Kind::kInvalidThreshold, t, n}; }
  static ThresholdError invalid_participant_id(std::uint32_t id) { return {Kind::kInvalidParticipantId, id, 0}; }
  static ThresholdError vss_share_mismatch(std::uint32_t id) { return {Kind::kVssShareMismatch, id, 0}; }
  static ThresholdError invalid_dleq_proof(std::uint32_t id) { return {Kind::kInvalidDleqProof, id, 0}; }
  static ThresholdError insufficient_shares(std::uint64_t available, std::uint64_t required) {
    return {Kind::kInsufficientShares, available, required};
  }
  static ThresholdError invalid_ristretto_point() { return {Kind::kInvalidRistrettoPoint, 0, 0}; }
  static ThresholdError mac_mismatch() { return {Kind::kMacMismatch, 0, 0}; }
  static ThresholdError lagrange_denominator() { return {Kind::kLagrangeDenominator, 0, 0}; }
  static ThresholdError serialization(std::string text) {
    ThresholdError e{Kind::kSerialization, 0, 0};
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // InvalidThreshold: t, n. InvalidParticipantId, VssShareMismatch, InvalidDleqProof: the id in a().
  // InsufficientShares: available, required.
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  const std::string& text() const { return text_; }
  std::string message() const;
  bool operator==(const ThresholdError&) const = default;

 private:
  ThresholdError(Kind k, std::uint64_t a, std::uint64_t b) : kind_(k), a_(a), b_(b) {}
  Kind kind_;
  std::uint64_t a_, b_;
  std::string text_;
};

struct ThresholdMember {
  std::uint32_t index;
  Bytes encapsulation_key;  // 1568 bytes
};

// A member's secret entry; the decapsulation key's whole buffer is zeroed when it is released,
// including when the entry is moved out of a key set and dropped on its own.
struct ThresholdSecretEntry {
  SecureBuffer decapsulation_key;  // 3168 bytes
  std::uint32_t index;
};

struct ThresholdKeySet {
  std::vector<ThresholdMember> members;  // indices 1..n in order
  std::uint64_t threshold = 0;           // t, 1 <= t <= n
  std::uint64_t total = 0;               // n
  Hash512 commitment;                    // over t, n and every (index, encapsulation key)
  std::vector<ThresholdSecretEntry> secret_keys;  // indices 1..n in order
};

// The caller's cryptographically secure generator; on failure it returns its own message text.
using ThresholdRandomSource = std::function<std::expected<void, std::string>(MutableByteSpan)>;

// The operating system's random source in the shape above.
ThresholdRandomSource threshold_os_random();

// One ML-KEM-1024 key pair per member 1..n. Fails with InvalidThreshold unless 1 <= t <= n (drawing
// nothing), or with Serialization "Error ML-KEM-1024 keygen: {}" when the source fails, after wiping
// every secret entry already made.
[[nodiscard]] std::expected<ThresholdKeySet, ThresholdError> generate_threshold_keyset(std::uint64_t t, std::uint64_t n,
                                                                                       const ThresholdRandomSource& random);

// The key set's commitment: hash512_tagged of t and n (low 32 bits, little-endian), then each
// member's index (u32 little-endian) and encapsulation key.
Hash512 threshold_committee_commitment(std::uint64_t t, std::uint64_t n, const std::vector<ThresholdMember>& members);

// One member's contribution to opening a ciphertext; both secret fields are wiped on release.
struct DecryptionShare {
  SecretArray<32> share;     // a field element, little-endian, any 256-bit value (reduced mod q)
  SecretArray<32> blinding;  // mixed into the share commitment
  std::uint32_t participant_id = 0;
};

struct ShareCommitment {
  std::uint32_t participant_id;
  Hash512 commitment;
};

// Carried with a ciphertext and kept as is; opening does not read it.
struct ThresholdCiphertextAttachment {
  Bytes first;
  Bytes second;
  std::uint32_t number = 0;
};

struct ThresholdCiphertext {
  Bytes ciphertext;  // the payload XOR the keystream
  std::vector<ShareCommitment> share_commitments;
  std::vector<ThresholdCiphertextAttachment> attachments;
  ByteArray<kThresholdTagSize> tag{};
  ByteArray<kThresholdNonceSize> nonce{};
};

// hash512_tagged("VEKO-THRESHOLD-SHARE-COMMIT-V2", id u32 LE || canonical share (32 LE) || blinding).
Hash512 share_commitment(std::uint32_t participant_id, const Fe25519& share, const ByteArray<32>& blinding);

// The Lagrange coefficient at 0 of `id` among `ids`: the product over the other ids x of
// x / (x - id) mod q.
[[nodiscard]] std::expected<Fe25519, ThresholdError> lagrange_coefficient_at_zero(std::uint32_t id,
                                                                                  const std::vector<std::uint32_t>& ids);

// Opens a ciphertext with the first `threshold` shares (in the given order) that match their
// commitments; only the key set's threshold is read. The tag is checked before any byte is
// decrypted; no partial plaintext is ever returned.
[[nodiscard]] std::expected<Bytes, ThresholdError> threshold_decrypt(const ThresholdKeySet& key_set,
                                                                     const ThresholdCiphertext& ciphertext,
                                                                     const std::vector<DecryptionShare>& shares);

}  // namespace veko
