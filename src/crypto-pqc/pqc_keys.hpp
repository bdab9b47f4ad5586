#pragma once
// Post-quantum signature keys behind one scheme-tagged interface: the scheme tag, the error type all
// signature code shares, ML-DSA-87 key records with deterministic and random key generation, and the
// public-key codecs of Falcon-1024 and of the hybrid (ML-DSA-87 + Falcon-1024) scheme.
//
// Key records own their buffers and wipe secret material (encodings and decoded forms, the whole
// buffer) when released, on error paths too. Decoded ML-DSA-87 keys live on the heap, so records
// move as pointers. No shared state: every function may run on any thread.
//
// Falcon-1024 signing keys, Falcon-1024 and hybrid key pairs are in falcon_keys.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/secure.hpp"
#include "crypto-pqc/mldsa/mldsa87.hpp"

namespace veko {

class PqcError {
 public:
  enum class Kind : std::uint8_t {
    kKeyGenerationError,
    kSigningError,
    kVerificationFailed,
    kInvalidPublicKeyLength,
    kInvalidSecretKeyLength,
    kInvalidSignatureLength,
    kDeserializationError,
    kEncapsulationError,
    kDecapsulationError,
    kInvalidCiphertextLength,
    kPayloadDecryptionError,
  };

  static PqcError key_generation_error(std::string text) { return PqcError(Kind::kKeyGenerationError, std::move(text)); }
  static PqcError signing_error(std::string text) { return PqcError(Kind::kSigningError, std::move(text)); }
  static PqcError verification_failed() { return PqcError(Kind::kVerificationFailed, {}); }
  static PqcError invalid_public_key_length(std::uint64_t expected, std::uint64_t found) {
    return PqcError(Kind::kInvalidPublicKeyLength, expected, found);
  }
  static PqcError invalid_secret_key_length(std::uint64_t expected, std::uint64_t found) {
    return PqcError(Kind::kInvalidSecretKeyLength, expected, found);
  }
  static PqcError invalid_signature_length(std::uint64_t expected, std::uint64_t found) {
    return PqcError(Kind::kInvalidSignatureLength, expected, found);
  }
  static PqcError deserialization_error(std::string text) {
    return PqcError(Kind::kDeserializationError, std::move(text));
  }
  static PqcError encapsulation_error(std::string text) { return PqcError(Kind::kEncapsulationError, std::move(text)); }
  static PqcError decapsulation_error(std::string text) { return PqcError(Kind::kDecapsulationError, std::move(text)); }
  static PqcError invalid_ciphertext_length(std::uint64_t expected, std::uint64_t found) {
    return PqcError(Kind::kInvalidCiphertextLength, expected, found);
  }
  static PqcError payload_decryption_error(std::string text) {
    return PqcError(Kind::kPayloadDecryptionError, std::move(text));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // text variants
  std::uint64_t expected() const { return expected_; }  // length variants
  std::uint64_t found() const { return found_; }        // length variants

  // Display text, e.g. "Longitud de firma inválida: se esperaban 4627 bytes, se encontraron 4626".
  std::string message() const;
  // Debug form printed when a caller aborts with the error: the variant name, then ("text") or
  // { expected: 2592, found: 12 }.
  std::string debug() const;
  std::string_view variant_name() const;

  bool operator==(const PqcError&) const = default;

 private:
  PqcError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  PqcError(Kind kind, std::uint64_t expected, std::uint64_t found) : kind_(kind), expected_(expected), found_(found) {}
  Kind kind_;
  std::string text_;
  std::uint64_t expected_ = 0;
  std::uint64_t found_ = 0;
};

// The signature scheme, stored as one tag byte (the wallet file keeps it).
class PqcScheme {
 public:
  enum Value : std::uint8_t { MlDsa87 = 1, Falcon1024 = 2, Hybrid = 3 };

  constexpr PqcScheme(Value v) : v_(v) {}  // NOLINT: implicit, so that `switch (scheme)` works
  constexpr operator Value() const { return v_; }
  constexpr std::uint8_t tag() const { return v_; }
  std::string_view debug_name() const;  // "MlDsa87", "Falcon1024", "Hybrid"

  // Tags 1, 2, 3; any other byte b: DeserializationError "Esquema criptográfico PQC no reconocido
  // (tag: 0x{b:02X})".
  [[nodiscard]] static std::expected<PqcScheme, PqcError> from_tag(std::uint8_t tag);
  // The scheme of a public key from its length and, for the tagged lengths 2593, 1794 and 4386, its
  // first byte. An empty key gives InvalidPublicKeyLength { expected: 1, found: 0 }.
  [[nodiscard]] static std::expected<PqcScheme, PqcError> from_public_key(ByteSpan public_key);

 private:
  Value v_;
};

inline constexpr std::size_t kMlDsa87PublicKeyBytes = mldsa87::kPublicKeyBytes;  // 2592
inline constexpr std::size_t kMlDsa87SecretKeyBytes = mldsa87::kSecretKeyBytes;  // 4896
inline constexpr std::size_t kFalcon1024PublicKeyBytes = 1793;
inline constexpr std::size_t kFalcon1024SecretKeyBytes = 2305;
inline constexpr std::size_t kHybridPublicKeyBytes = kMlDsa87PublicKeyBytes + kFalcon1024PublicKeyBytes;  // 4385

class MlDsa87PublicKey {
 public:
  // 2592 bytes, or 2593 led by the tag 1 (dropped). Any other form: InvalidPublicKeyLength with
  // expected 2592.
  [[nodiscard]] static std::expected<MlDsa87PublicKey, PqcError> from_bytes(ByteSpan bytes);

  MlDsa87PublicKey(const MlDsa87PublicKey& other);
  MlDsa87PublicKey& operator=(const MlDsa87PublicKey& other);
  MlDsa87PublicKey(MlDsa87PublicKey&&) noexcept = default;
  MlDsa87PublicKey& operator=(MlDsa87PublicKey&&) noexcept = default;
  ~MlDsa87PublicKey() = default;  // the decoded key is wiped by its deleter

  ByteSpan bytes() const { return encoded_; }  // the 2592-byte encoding, without tag
  Bytes to_bytes() const { return encoded_; }
  const mldsa87::PublicKeyData& decoded() const { return *decoded_; }

  // ML-DSA.Verify with the empty context: InvalidSignatureLength { expected: 4627 } for a signature
  // of another length, VerificationFailed when it does not verify.
  [[nodiscard]] std::expected<void, PqcError> verify(ByteSpan message, ByteSpan signature) const;

  bool operator==(const MlDsa87PublicKey& other) const { return encoded_ == other.encoded_; }

 private:
  friend class MlDsa87KeyPair;
  MlDsa87PublicKey(Bytes encoded, mldsa87::PublicKeyDataPtr decoded)
      : encoded_(std::move(encoded)), decoded_(std::move(decoded)) {}
  Bytes encoded_;
  mldsa87::PublicKeyDataPtr decoded_;
};

class MlDsa87SecretKey {
 public:
  // Exactly 4896 bytes (else InvalidSecretKeyLength), decoded with the coefficient range checks
  // (refusal: DeserializationError with the decoder's text).
  [[nodiscard]] static std::expected<MlDsa87SecretKey, PqcError> from_bytes(ByteSpan bytes);

  // Move-only: secrets are duplicated only on purpose, with copy().
  MlDsa87SecretKey(MlDsa87SecretKey&&) noexcept = default;
  MlDsa87SecretKey& operator=(MlDsa87SecretKey&&) noexcept = default;
  MlDsa87SecretKey(const MlDsa87SecretKey&) = delete;
  MlDsa87SecretKey& operator=(const MlDsa87SecretKey&) = delete;
  ~MlDsa87SecretKey() = default;  // both buffers wipe themselves
  MlDsa87SecretKey copy() const;

  ByteSpan bytes() const { return encoded_.span(); }  // the 4896-byte encoding
  const mldsa87::SecretKeyData& decoded() const { return *decoded_; }

  // Hedged ML-DSA.Sign with the empty context and 32 bytes from the OS random source: the
  // 4627-byte signature, or SigningError "ML-DSA.Sign: random number generator failed".
  [[nodiscard]] std::expected<Bytes, PqcError> sign(ByteSpan message) const;

 private:
  friend class MlDsa87KeyPair;
  MlDsa87SecretKey(SecureBuffer encoded, mldsa87::SecretKeyDataPtr decoded)
      : encoded_(std::move(encoded)), decoded_(std::move(decoded)) {}
  SecureBuffer encoded_;
  mldsa87::SecretKeyDataPtr decoded_;
};

class MlDsa87KeyPair {
 public:
  // xi = first 32 bytes of BLAKE3 derive-key("VEKO-MLDSA87-KEYGEN-V1", seed), then KeyGen_internal(xi).
  // The result depends on the seed alone.
  [[nodiscard]] static std::expected<MlDsa87KeyPair, PqcError> from_seed(ByteSpan seed);
  // xi from the OS random source; its failure gives KeyGenerationError "KeyGen: Random number
  // generator failed".
  [[nodiscard]] static std::expected<MlDsa87KeyPair, PqcError> generate();
  // A pair from keys decoded separately (a key file). Nothing checks that the secret key belongs
  // to the public key; a mismatch shows as signatures that do not verify.
  static MlDsa87KeyPair from_parts(MlDsa87PublicKey public_key, MlDsa87SecretKey secret_key) {
    return MlDsa87KeyPair(std::move(public_key), std::move(secret_key));
  }

  MlDsa87KeyPair(MlDsa87KeyPair&&) noexcept = default;
  MlDsa87KeyPair& operator=(MlDsa87KeyPair&&) noexcept = default;
  MlDsa87KeyPair copy() const { return MlDsa87KeyPair(public_key_, secret_key_.copy()); }

  const MlDsa87PublicKey& public_key() const { return public_key_; }
  const MlDsa87SecretKey& secret_key() const { return secret_key_; }
  [[nodiscard]] std::expected<Bytes, PqcError> sign(ByteSpan message) const { return secret_key_.sign(message); }

 private:
  MlDsa87KeyPair(MlDsa87PublicKey pk, MlDsa87SecretKey sk) : public_key_(std::move(pk)), secret_key_(std::move(sk)) {}
  static MlDsa87KeyPair from_xi(const std::uint8_t xi[mldsa87::kSeedBytes]);
  MlDsa87PublicKey public_key_;
  MlDsa87SecretKey secret_key_;
};

// A Falcon-1024 public key as bytes; its content is examined only by the verifier.
class Falcon1024PublicKey {
 public:
  // 1793 bytes, or 1794 led by the tag 2 (dropped); otherwise InvalidPublicKeyLength with expected 1793.
  [[nodiscard]] static std::expected<Falcon1024PublicKey, PqcError> from_bytes(ByteSpan bytes);
  ByteSpan bytes() const { return encoded_; }
  Bytes to_bytes() const { return encoded_; }
  bool operator==(const Falcon1024PublicKey&) const = default;

 private:
  explicit Falcon1024PublicKey(Bytes encoded) : encoded_(std::move(encoded)) {}
  Bytes encoded_;
};

class HybridPublicKey {
 public:
  // The pair; its encoding is the ML-DSA-87 key's 2592 bytes followed by the Falcon-1024 key's bytes.
  HybridPublicKey(MlDsa87PublicKey mldsa87, Falcon1024PublicKey falcon1024);
  // 4385 bytes, or 4386 led by the tag 3 (dropped); otherwise InvalidPublicKeyLength with expected
  // 4385. The halves go through the two from_bytes functions, whose errors are returned.
  [[nodiscard]] static std::expected<HybridPublicKey, PqcError> from_bytes(ByteSpan bytes);

  const MlDsa87PublicKey& mldsa87() const { return mldsa87_; }
  const Falcon1024PublicKey& falcon1024() const { return falcon1024_; }
  ByteSpan bytes() const { return encoded_; }
  Bytes to_bytes() const { return encoded_; }  // 4385 bytes, without tag

 private:
  MlDsa87PublicKey mldsa87_;
  Falcon1024PublicKey falcon1024_;
  Bytes encoded_;
};

}  // namespace veko
