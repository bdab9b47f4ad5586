#pragma once
// Falcon-1024 (degree 1024, q = 12289): key generation from a SHAKE256 seed, signing and
// verification over a message representative made of a 40-byte nonce followed by message parts,
// and the key and signature encodings (public key 1793 bytes with header 0x0A, secret key 2305
// bytes with header 0x5A, compressed s2).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "common/bytes.hpp"

namespace veko::falcon {

inline constexpr std::size_t kPublicKeyBytes = 1793;
inline constexpr std::size_t kSecretKeyBytes = 2305;
inline constexpr std::size_t kNonceBytes = 40;
inline constexpr std::uint8_t kPublicKeyHeader = 0x0A;
inline constexpr std::uint8_t kSecretKeyHeader = 0x5A;

// The SHAKE256 instance that drives key generation absorbs exactly `seed`. Deterministic.
void keygen(ByteSpan seed, std::uint8_t* public_key, std::uint8_t* secret_key);

class SigningKey {
 public:
  // nullopt unless `sk` is a canonical 2305-byte secret key whose (f, g, F) complete to G.
  [[nodiscard]] static std::optional<SigningKey> from_bytes(ByteSpan sk);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  // Compressed s2 of a signature over SHAKE256(nonce || parts...), with the sampler's SHAKE256
  // seeded by `sampler_seed`. Deterministic in its inputs; retries internally until the
  // encoding fits `max_len` bytes.
  Bytes sign(ByteSpan nonce, ByteSpan sampler_seed, std::initializer_list<ByteSpan> parts,
             std::size_t max_len) const;

 private:
  SigningKey() = default;
  std::array<std::int8_t, 1024> f_{}, g_{}, F_{}, G_{};
};

class VerifyingKey {
 public:
  // nullopt unless `pk` is a canonical 1793-byte public key with header 0x0A.
  [[nodiscard]] static std::optional<VerifyingKey> from_bytes(ByteSpan pk);

  // True when `compressed_s2` is a canonical encoding (consumed exactly) of a short s2 for
  // SHAKE256(nonce || parts...).
  [[nodiscard]] bool verify(ByteSpan nonce, ByteSpan compressed_s2, std::initializer_list<ByteSpan> parts) const;

 private:
  VerifyingKey() = default;
  std::array<std::uint16_t, 1024> h_ntt_{};
};

}  // namespace veko::falcon
