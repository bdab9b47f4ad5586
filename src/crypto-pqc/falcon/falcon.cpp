/*
 * Turns seed bytes into Falcon-1024 key encodings and wraps the internal routines into signing and
 * verifying key objects. keygen runs the internal generator on a SHAKE256 that has absorbed the
 * seed, then serialises f, g and F into the secret key and h into the public key. G is never
 * stored, so SigningKey::from_bytes rebuilds it with complete_private. Both sign and verify hash
 * the nonce and message parts into the same point through message_point, so both sides must pass
 * the same nonce and the same parts in the same order. VerifyingKey keeps h already in NTT form,
 * so each verify skips that transform.
 */
#include "crypto-pqc/falcon/falcon.hpp"

#include "common/secure.hpp"
#include "crypto-pqc/falcon/falcon_internal.hpp"

namespace veko::falcon {

void keygen(ByteSpan seed, std::uint8_t* public_key, std::uint8_t* secret_key) {
  Shake256 rng;
  rng.absorb(seed);
  SecretArray<kN> f, g, F, G;
  std::array<std::uint16_t, kN> h{};
  // These int8 views alias the byte storage of the SecretArray buffers, so the internal generator
  // writes the secret polynomials straight into them.
  auto* fp = reinterpret_cast<std::int8_t*>(f.bytes.data());
  auto* gp = reinterpret_cast<std::int8_t*>(g.bytes.data());
  auto* Fp = reinterpret_cast<std::int8_t*>(F.bytes.data());
  auto* Gp = reinterpret_cast<std::int8_t*>(G.bytes.data());
  keygen(rng, fp, gp, Fp, Gp, h.data());

  // Secret-key layout: header, then f and g at 5 bits per coefficient and F at 8 bits: 1 + 640 +
  // 640 + 1024 = 2305 = kSecretKeyBytes.
  secret_key[0] = kSecretKeyHeader;
  std::size_t u = 1;
  u += trim_i8_encode(secret_key + u, kSecretKeyBytes - u, fp, kMaxFgBits);
  u += trim_i8_encode(secret_key + u, kSecretKeyBytes - u, gp, kMaxFgBits);
  u += trim_i8_encode(secret_key + u, kSecretKeyBytes - u, Fp, kMaxFGBits);
  // 1024 coefficients at 14 bits fill exactly 1792 bytes, which gives 1793 with the header.
  public_key[0] = kPublicKeyHeader;
  modq_encode(public_key + 1, kPublicKeyBytes - 1, h.data());
}

std::optional<SigningKey> SigningKey::from_bytes(ByteSpan sk) {
  if (sk.size() != kSecretKeyBytes || sk[0] != kSecretKeyHeader) return std::nullopt;
  SigningKey k;
  const std::uint8_t* p = sk.data();
  std::size_t u = 1;
  // Each trim_i8_decode returns 0 on a non-canonical field, for example a forbidden value or
  // nonzero padding, and every such failure rejects the whole key.
  std::size_t v = trim_i8_decode(k.f_.data(), kMaxFgBits, p + u, kSecretKeyBytes - u);
  if (v == 0) return std::nullopt;
  u += v;
  v = trim_i8_decode(k.g_.data(), kMaxFgBits, p + u, kSecretKeyBytes - u);
  if (v == 0) return std::nullopt;
  u += v;
  v = trim_i8_decode(k.F_.data(), kMaxFGBits, p + u, kSecretKeyBytes - u);
  if (v == 0) return std::nullopt;
  u += v;
  if (u != kSecretKeyBytes) return std::nullopt;
  // Rebuilding G also rejects keys whose f is not invertible mod q, or whose G would leave the
  // 8-bit range.
  if (!complete_private(k.G_.data(), k.f_.data(), k.g_.data(), k.F_.data())) return std::nullopt;
  return k;
}

// Copies are defaulted, so each copy holds its own arrays and wipes them on destruction.
SigningKey::~SigningKey() {
  secure_wipe(f_.data(), f_.size());
  secure_wipe(g_.data(), g_.size());
  secure_wipe(F_.data(), F_.size());
  secure_wipe(G_.data(), G_.size());
}

namespace {

void message_point(std::uint16_t* hm, ByteSpan nonce, std::initializer_list<ByteSpan> parts) {
  Shake256 sc;
  sc.absorb(nonce);
  for (ByteSpan part : parts) sc.absorb(part);
  hash_to_point(sc, hm);
}

}  // namespace

Bytes SigningKey::sign(ByteSpan nonce, ByteSpan sampler_seed, std::initializer_list<ByteSpan> parts,
                       std::size_t max_len) const {
  std::array<std::uint16_t, kN> hm{};
  message_point(hm.data(), nonce, parts);
  Shake256 rng;
  rng.absorb(sampler_seed);
  std::array<std::int16_t, kN> s2{};
  Bytes out(max_len);
  // rng keeps advancing across iterations, so each retry samples a fresh s2. The loop leaves only
  // when comp_encode returns a nonzero length, that is, when s2 fits within max_len bytes.
  for (;;) {
    falcon::sign(s2.data(), rng, f_.data(), g_.data(), F_.data(), G_.data(), hm.data());
    std::size_t len = comp_encode(out.data(), out.size(), s2.data());
    if (len != 0) {
      out.resize(len);
      break;
    }
  }
  secure_wipe(s2.data(), sizeof s2);
  return out;
}

std::optional<VerifyingKey> VerifyingKey::from_bytes(ByteSpan pk) {
  if (pk.size() != kPublicKeyBytes || pk[0] != kPublicKeyHeader) return std::nullopt;
  VerifyingKey k;
  // Exactly 1792 bytes must be consumed, and modq_decode refuses any coefficient at or above q.
  if (modq_decode(k.h_ntt_.data(), pk.data() + 1, kPublicKeyBytes - 1) != kPublicKeyBytes - 1) {
    return std::nullopt;
  }
  mq_ntt(k.h_ntt_.data());
  return k;
}

bool VerifyingKey::verify(ByteSpan nonce, ByteSpan compressed_s2,
                          std::initializer_list<ByteSpan> parts) const {
  std::array<std::int16_t, kN> s2{};
  if (compressed_s2.empty()) return false;
  std::size_t used = comp_decode(s2.data(), compressed_s2.data(), compressed_s2.size());
  // A decode that leaves trailing bytes is refused as well as one that runs short, so each s2 has
  // a single accepted encoding.
  if (used == 0 || used != compressed_s2.size()) return false;
  std::array<std::uint16_t, kN> hm{};
  message_point(hm.data(), nonce, parts);
  return verify_raw(hm.data(), s2.data(), h_ntt_.data());
}

}  // namespace veko::falcon
