#pragma once
// ML-DSA-87 (module-lattice signatures, security category 5): key generation from a 32-byte seed,
// hedged or deterministic signing, verification, and the byte forms of keys and signatures.
//
// Two layers: the *_internal functions take the message M' exactly as it is hashed (the test
// interface of the standard), and sign()/verify() form M' = 0 || |ctx| || ctx || M for a context
// string of at most 255 bytes (the "pure" interface). Nothing here draws randomness: callers pass
// rnd (32 random bytes for hedged signing, zeros for deterministic signing).
//
// Decoded keys are large (the secret key carries the expanded matrix, about 80 KiB), so they live on
// the heap. The working memory of one call is on the stack (about 50 KiB for signing, 30 KiB for
// verification); key generation and signing wipe theirs before return.
// Every function is reentrant: there is no shared mutable state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "crypto-pqc/mldsa/poly.hpp"

namespace veko::mldsa87 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRndBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 2592;
inline constexpr std::size_t kSecretKeyBytes = 4896;
inline constexpr std::size_t kSignatureBytes = 4627;
inline constexpr std::size_t kMaxContextBytes = 255;

// pkDecode output plus tr = H(pk, 64), which every verification needs.
struct PublicKeyData {
  ByteArray<32> rho;
  detail::PolyVecK t1;
  ByteArray<64> tr;
};

// skDecode output in the form signing works with: s1, s2 and t0 in the NTT domain and the matrix A
// already expanded from rho, so that signing samples no matrix.
struct SecretKeyData {
  ByteArray<32> rho;
  ByteArray<32> key;  // K
  ByteArray<64> tr;
  detail::PolyVecL s1_hat;
  detail::PolyVecK s2_hat;
  detail::PolyVecK t0_hat;
  detail::PolyMatrix a_hat;
};

// Deleters that zero the whole record before the memory goes back to the heap.
struct PublicKeyDataDeleter {
  void operator()(PublicKeyData* p) const;
};
struct SecretKeyDataDeleter {
  void operator()(SecretKeyData* p) const;
};
using PublicKeyDataPtr = std::unique_ptr<PublicKeyData, PublicKeyDataDeleter>;
using SecretKeyDataPtr = std::unique_ptr<SecretKeyData, SecretKeyDataDeleter>;
PublicKeyDataPtr make_public_key_data();
SecretKeyDataPtr make_secret_key_data();

// KeyGen_internal(xi): writes pk (2592 bytes) and sk (4896 bytes) and, when asked, the decoded forms
// of both, reusing the matrix and vectors already computed instead of decoding again.
void keygen_internal(const std::uint8_t xi[kSeedBytes], std::uint8_t pk[kPublicKeyBytes],
                     std::uint8_t sk[kSecretKeyBytes], PublicKeyData* pk_data = nullptr,
                     SecretKeyData* sk_data = nullptr);

// pkDecode (every 2592-byte string is a valid encoding) and tr.
void pk_decode(const std::uint8_t pk[kPublicKeyBytes], PublicKeyData& out);

// skDecode with the range checks of s1 and s2 (every coefficient in [-2, 2]); on refusal `out` is
// wiped and the text says what was wrong.
[[nodiscard]] std::expected<void, std::string> sk_decode(const std::uint8_t sk[kSecretKeyBytes], SecretKeyData& out);

// Sign_internal(sk, M', rnd) with M' = m_prefix || message (the prefix lets the pure interface avoid
// copying the message).
void sign_internal(const SecretKeyData& sk, ByteSpan m_prefix, ByteSpan message,
                   const std::uint8_t rnd[kRndBytes], std::uint8_t sig[kSignatureBytes]);
inline void sign_internal(const SecretKeyData& sk, ByteSpan m_prime, const std::uint8_t rnd[kRndBytes],
                          std::uint8_t sig[kSignatureBytes]) {
  sign_internal(sk, {}, m_prime, rnd, sig);
}

// Verify_internal(pk, M', sigma). A signature of the wrong length, with malformed hints or with an
// oversized response is simply invalid.
[[nodiscard]] bool verify_internal(const PublicKeyData& pk, ByteSpan m_prefix, ByteSpan message, ByteSpan sig);
[[nodiscard]] inline bool verify_internal(const PublicKeyData& pk, ByteSpan m_prime, ByteSpan sig) {
  return verify_internal(pk, {}, m_prime, sig);
}

// ML-DSA.Sign / ML-DSA.Verify (pure, not pre-hashed). sign() returns false only for a context longer
// than 255 bytes; verify() answers false for it.
[[nodiscard]] bool sign(const SecretKeyData& sk, ByteSpan message, ByteSpan context, const std::uint8_t rnd[kRndBytes],
                        std::uint8_t sig[kSignatureBytes]);
[[nodiscard]] bool verify(const PublicKeyData& pk, ByteSpan message, ByteSpan context, ByteSpan sig);

}  // namespace veko::mldsa87
