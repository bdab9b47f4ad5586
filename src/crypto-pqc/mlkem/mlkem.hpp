#pragma once
// ML-KEM-1024 key encapsulation: key generation, encapsulation and decapsulation with implicit
// rejection, over the standard byte encodings. Every peer connection runs one exchange, and the
// threshold key set holds one key pair per committee member.
//
// Two faces: the node's functions draw their randomness from the operating system; the `_derand`
// functions take it as arguments so that known-answer tests can pin it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/secure.hpp"

namespace veko {

inline constexpr std::size_t kMlKemEncapsKeySize = 1568;
inline constexpr std::size_t kMlKemDecapsKeySize = 3168;
inline constexpr std::size_t kMlKemCiphertextSize = 1568;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;
inline constexpr std::size_t kMlKemSeedSize = 32;  // each of d, z and m

class MlKemError {
 public:
  enum class Kind : std::uint8_t {
    kEncapsKeyLength,     // encapsulation key not 1568 bytes
    kEncapsKeyModulus,    // a coefficient of the encapsulation key is 3329 or more
    kDecapsKeyLength,     // decapsulation key not 3168 bytes
    kDecapsKeyHash,       // the embedded hash of the encapsulation key does not match
    kCiphertextLength,    // ciphertext not 1568 bytes
    kRandom,              // the random source failed
  };
  static MlKemError encaps_key_length(std::uint64_t found) { return {Kind::kEncapsKeyLength, found}; }
  static MlKemError encaps_key_modulus(std::uint64_t coefficient_index) {
    return {Kind::kEncapsKeyModulus, coefficient_index};
  }
  static MlKemError decaps_key_length(std::uint64_t found) { return {Kind::kDecapsKeyLength, found}; }
  static MlKemError decaps_key_hash() { return {Kind::kDecapsKeyHash, 0}; }
  static MlKemError ciphertext_length(std::uint64_t found) { return {Kind::kCiphertextLength, found}; }
  static MlKemError random(std::string text) {
    MlKemError e{Kind::kRandom, 0};
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint64_t value() const { return value_; }  // the length found, or the coefficient index
  std::string message() const;

 private:
  MlKemError(Kind k, std::uint64_t v) : kind_(k), value_(v) {}
  Kind kind_;
  std::uint64_t value_;
  std::string text_;
};

struct MlKemKeyPair {
  Bytes encaps_key;          // 1568 bytes, public
  SecureBuffer decaps_key;   // 3168 bytes: s, the encapsulation key, its SHA3-256, z
};

struct MlKemEncapsulation {
  Bytes ciphertext;                               // 1568 bytes
  SecretArray<kMlKemSharedSecretSize> shared_secret;
};

// Deterministic key generation from the two 32-byte seeds d and z.
MlKemKeyPair mlkem_keygen_derand(const ByteArray<32>& d, const ByteArray<32>& z);

// Key generation with d and z from the operating system's random source.
[[nodiscard]] std::expected<MlKemKeyPair, MlKemError> mlkem_keygen();

// The encapsulation-key checks alone: length, then every 12-bit coefficient below 3329.
[[nodiscard]] std::expected<void, MlKemError> mlkem_check_encaps_key(ByteSpan encaps_key);

// Encapsulation with a caller-chosen 32-byte message m; the key is checked first.
[[nodiscard]] std::expected<MlKemEncapsulation, MlKemError> mlkem_encaps_derand(ByteSpan encaps_key,
                                                                                const ByteArray<32>& m);

// Encapsulation with m from the operating system's random source.
[[nodiscard]] std::expected<MlKemEncapsulation, MlKemError> mlkem_encaps(ByteSpan encaps_key);

// Decapsulation. A well-formed but altered ciphertext is not an error: it yields the implicit-rejection
// secret, which the peer cannot know, so the channel fails later at its first authentication tag.
// Errors are only the length checks and a decapsulation key whose embedded hash does not match.
[[nodiscard]] std::expected<SecretArray<kMlKemSharedSecretSize>, MlKemError> mlkem_decaps(ByteSpan decaps_key,
                                                                                          ByteSpan ciphertext);

}  // namespace veko
