#pragma once
// Signatures of the three schemes and the one verification entry point of the system.
//
// ML-DSA-87 signatures are 4627 bytes, made with the empty context. A hybrid signature carries an
// ML-DSA-87 signature and a Falcon-1024 signature over the same message:
//
//   u32 LE length m (4627) || ML-DSA-87 signature (m bytes) || u32 LE length n || Falcon-1024 (n bytes)
//
// exactly 4635 + n bytes with 1 <= n <= 2048. Falcon-1024 signatures are made and checked under the
// context "veko-bft-vote".
//
// Thread safety: no shared state; verification allocates nothing for ML-DSA-87 keys and may run on
// any number of threads at once.

#include <cstddef>
#include <expected>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto-pqc/pqc_keys.hpp"

namespace veko {

inline constexpr std::size_t kMlDsa87SignatureBytes = mldsa87::kSignatureBytes;  // 4627
inline constexpr std::size_t kFalcon1024MaxSignatureBytes = 2048;
inline constexpr std::size_t kHybridSignatureHeaderBytes = 8;
inline constexpr std::string_view kFalcon1024SigningContext = "veko-bft-vote";

class HybridSignature {
 public:
  // Encodes the two parts as given; the lengths are not tested here (hybrid_signature_decode does).
  HybridSignature(ByteSpan mldsa87_signature, ByteSpan falcon1024_signature);

  ByteSpan mldsa87() const { return mldsa87_; }
  ByteSpan falcon1024() const { return falcon1024_; }
  ByteSpan bytes() const { return encoded_; }
  Bytes to_bytes() const { return encoded_; }

 private:
  friend std::expected<HybridSignature, PqcError> hybrid_signature_decode(ByteSpan bytes);
  HybridSignature() = default;
  Bytes mldsa87_;
  Bytes falcon1024_;
  Bytes encoded_;
};

// Decodes the byte form above; every refusal is a DeserializationError naming what was wrong
// (header too short, ML-DSA length not 4627, truncation of either part, trailing bytes, a Falcon
// part of 0 or more than 2048 bytes).
[[nodiscard]] std::expected<HybridSignature, PqcError> hybrid_signature_decode(ByteSpan bytes);

// Checks `signature` over `message` under `public_key`, whose scheme is recognised from its length
// and tag byte alone (PqcScheme::from_public_key). Success, or the PqcError that says why not:
// VerificationFailed for a well-formed signature that does not verify, a length or deserialization
// error for malformed input.
//
// A hybrid signature is valid only when both halves verify; the ML-DSA-87 half is checked first,
// so a bad one costs no Falcon-1024 verification.
[[nodiscard]] std::expected<void, PqcError> verify_pqc_signature(ByteSpan public_key, ByteSpan signature, ByteSpan message);

}  // namespace veko
