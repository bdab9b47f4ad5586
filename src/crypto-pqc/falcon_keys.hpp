#pragma once
// Falcon-1024 signing keys and key pairs, the hybrid (ML-DSA-87 + Falcon-1024) key pair, and the
// detached Falcon-1024 signature of this system:
//
//   0x3A || 40-byte nonce || compressed s2        (at most 2048 bytes)
//
// made over the message representative SHAKE256(nonce || 0x00 || 0x0D || "veko-bft-vote" ||
// message): plain (not pre-hashed) mode with the one signing context of the system.
//
// Keys from a seed: the 32 bytes of BLAKE3 derive-key("VEKO-FALCON1024-KEYGEN-V1", seed) are the
// whole input of the SHAKE256 instance that drives key generation; `generate` feeds it 48 bytes
// from the OS random source. Signing draws the nonce, then the sampler's 48-byte seed, from the OS.
//
// Secret keys wipe their encoding and the rebuilt signing key when released, on error paths too.
// No shared state: any thread may sign or verify.

#include <expected>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "crypto-pqc/falcon/falcon.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {

inline constexpr std::uint8_t kFalcon1024SignatureHeader = 0x3A;
inline constexpr std::size_t kFalcon1024NonceBytes = 40;

class Falcon1024SecretKey {
 public:
  // Exactly 2305 bytes (else InvalidSecretKeyLength); a form the decoder refuses gives
  // DeserializationError "No se pudo inicializar la estructura FnDsaKeyPair desde la clave privada".
  [[nodiscard]] static std::expected<Falcon1024SecretKey, PqcError> from_bytes(ByteSpan bytes);

  Falcon1024SecretKey(Falcon1024SecretKey&&) noexcept = default;
  Falcon1024SecretKey& operator=(Falcon1024SecretKey&&) noexcept = default;
  Falcon1024SecretKey(const Falcon1024SecretKey&) = delete;
  Falcon1024SecretKey& operator=(const Falcon1024SecretKey&) = delete;
  ~Falcon1024SecretKey() = default;
  // An independent copy (bytes copied, signing key rebuilt).
  Falcon1024SecretKey copy() const;

  ByteSpan bytes() const { return encoded_.span(); }  // the 2305-byte encoding

  // The detached signature above. SigningError "Fallo en el algoritmo de firma Falcon" when the
  // OS random source fails.
  [[nodiscard]] std::expected<Bytes, PqcError> sign(ByteSpan message) const;

 private:
  Falcon1024SecretKey(SecureBuffer encoded, std::unique_ptr<falcon::SigningKey> key)
      : encoded_(std::move(encoded)), key_(std::move(key)) {}
  SecureBuffer encoded_;
  std::unique_ptr<falcon::SigningKey> key_;  // wipes itself
};

class Falcon1024KeyPair {
 public:
  [[nodiscard]] static std::expected<Falcon1024KeyPair, PqcError> from_seed(ByteSpan seed);
  // KeyGenerationError "Fallo al generar par Falcon-1024" when the OS random source fails.
  [[nodiscard]] static std::expected<Falcon1024KeyPair, PqcError> generate();

  Falcon1024KeyPair(Falcon1024KeyPair&&) noexcept = default;
  Falcon1024KeyPair& operator=(Falcon1024KeyPair&&) noexcept = default;
  Falcon1024KeyPair copy() const { return Falcon1024KeyPair(public_key_, secret_key_.copy()); }

  const Falcon1024PublicKey& public_key() const { return public_key_; }
  const Falcon1024SecretKey& secret_key() const { return secret_key_; }
  [[nodiscard]] std::expected<Bytes, PqcError> sign(ByteSpan message) const { return secret_key_.sign(message); }

 private:
  friend class HybridKeyPair;
  Falcon1024KeyPair(Falcon1024PublicKey pk, Falcon1024SecretKey sk)
      : public_key_(std::move(pk)), secret_key_(std::move(sk)) {}
  [[nodiscard]] static std::expected<Falcon1024KeyPair, PqcError> from_generator_seed(ByteSpan seed);
  Falcon1024PublicKey public_key_;
  Falcon1024SecretKey secret_key_;
};

// Both key pairs and the joined public key, in one heap block.
class HybridKeyPair {
 public:
  // The ML-DSA-87 half is MlDsa87KeyPair::from_seed(seed), the Falcon-1024 half
  // Falcon1024KeyPair::from_seed(seed).
  [[nodiscard]] static std::expected<HybridKeyPair, PqcError> from_seed(ByteSpan seed);
  [[nodiscard]] static std::expected<HybridKeyPair, PqcError> generate();

  HybridKeyPair(HybridKeyPair&&) noexcept = default;
  HybridKeyPair& operator=(HybridKeyPair&&) noexcept = default;

  const HybridPublicKey& public_key() const { return parts_->public_key; }
  const MlDsa87KeyPair& mldsa87() const { return parts_->mldsa87; }
  const Falcon1024KeyPair& falcon1024() const { return parts_->falcon1024; }

  // ML-DSA-87 first, then Falcon-1024, both over `message`.
  [[nodiscard]] std::expected<HybridSignature, PqcError> sign(ByteSpan message) const;

 private:
  struct Parts {
    MlDsa87KeyPair mldsa87;
    Falcon1024KeyPair falcon1024;
    HybridPublicKey public_key;
  };
  explicit HybridKeyPair(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
  std::unique_ptr<Parts> parts_;
};

// Verification of the detached signature above with an untagged 1793-byte key: true only for a
// well-formed key (header 0x0A, every coefficient below q), the exact signature layout with a
// canonical s2 encoding consumed to its last byte, and a short enough (s1, s2).
[[nodiscard]] bool falcon1024_verify(ByteSpan public_key, ByteSpan signature, ByteSpan message);

}  // namespace veko
