/*
 * Wraps the Falcon core for the system's keys. A secret key keeps its encoding next to a decoded
 * SigningKey held on the heap. Key pairs come either from a seed, derived through BLAKE3 and then
 * passed to keygen, or from OS randomness. Every signature and verification puts kContextPrefix
 * before the message. Hybrid pairs build, and sign with, the ML-DSA-87 half before the Falcon-1024
 * half, and return the first error met.
 */
#include "crypto-pqc/falcon_keys.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/os_random.hpp"
#include "crypto-hash/blake3.hpp"

namespace veko {

namespace {

// 0x00 (plain mode), the context length, the context.
constexpr std::array<std::uint8_t, 15> kContextPrefix = {
    0x00, 0x0D, 'v', 'e', 'k', 'o', '-', 'b', 'f', 't', '-', 'v', 'o', 't', 'e'};
// Ties the 13-byte context constant to the length byte 0x0D written in kContextPrefix.
static_assert(kFalcon1024SigningContext.size() == 13);

// Size of the OS seed that generate passes directly to keygen.
constexpr std::size_t kFalconGeneratorSeedBytes = 48;
constexpr std::size_t kSamplerSeedBytes = 48;

}  // namespace

// The length is checked before decoding, so a wrong-sized input never reaches the decoder. On
// success the bytes go into a SecureBuffer and the decoded key is copied onto the heap.
std::expected<Falcon1024SecretKey, PqcError> Falcon1024SecretKey::from_bytes(ByteSpan bytes) {
  if (bytes.size() != kFalcon1024SecretKeyBytes) {
    return std::unexpected(PqcError::invalid_secret_key_length(kFalcon1024SecretKeyBytes, bytes.size()));
  }
  auto key = falcon::SigningKey::from_bytes(bytes);
  if (!key) {
    return std::unexpected(
        PqcError::deserialization_error("No se pudo inicializar la estructura FnDsaKeyPair desde la clave privada"));
  }
  return Falcon1024SecretKey(SecureBuffer(bytes), std::make_unique<falcon::SigningKey>(*key));
}

// Re-decodes the stored encoding, which from_bytes already accepted once. Because the return type
// has no error channel, a failure aborts the process.
Falcon1024SecretKey Falcon1024SecretKey::copy() const {
  auto k = from_bytes(encoded_.span());
  if (!k) {
    std::fprintf(stderr, "bytes de Falcon1024SecretKey válidos\n");
    std::abort();
  }
  return std::move(*k);
}

std::expected<Bytes, PqcError> Falcon1024SecretKey::sign(ByteSpan message) const {
  // The nonce is drawn before the seed; if either draw fails, nothing is signed.
  SecretArray<kFalcon1024NonceBytes> nonce;
  SecretArray<kSamplerSeedBytes> seed;
  if (!os_random(nonce.mutable_span()) || !os_random(seed.mutable_span())) {
    return std::unexpected(PqcError::signing_error("Fallo en el algoritmo de firma Falcon"));
  }
  // 2048 - 1 - 40 = 2007 bytes are left for s2 after the header and nonce.
  constexpr std::size_t kMaxS2 = kFalcon1024MaxSignatureBytes - 1 - kFalcon1024NonceBytes;
  // The context prefix goes before the message, as in falcon1024_verify.
  Bytes s2 = key_->sign(nonce.span(), seed.span(), {ByteSpan(kContextPrefix), message}, kMaxS2);
  Bytes sig;
  sig.reserve(1 + kFalcon1024NonceBytes + s2.size());
  sig.push_back(kFalcon1024SignatureHeader);
  append(sig, nonce.span());
  append(sig, s2);
  // The length is checked once more after the signature is assembled.
  if (sig.size() > kFalcon1024MaxSignatureBytes) {
    return std::unexpected(PqcError::invalid_signature_length(kFalcon1024MaxSignatureBytes, sig.size()));
  }
  return sig;
}

// keygen writes both encodings, which are parsed back through the public from_bytes paths. The
// pair holds decoded keys, and any refusal is returned as its error.
std::expected<Falcon1024KeyPair, PqcError> Falcon1024KeyPair::from_generator_seed(ByteSpan seed) {
  Bytes pk(kFalcon1024PublicKeyBytes);
  SecureBuffer sk(kFalcon1024SecretKeyBytes);
  falcon::keygen(seed, pk.data(), sk.data());
  auto public_key = Falcon1024PublicKey::from_bytes(pk);
  if (!public_key) return std::unexpected(public_key.error());
  auto secret_key = Falcon1024SecretKey::from_bytes(sk.span());
  if (!secret_key) return std::unexpected(secret_key.error());
  return Falcon1024KeyPair(std::move(*public_key), std::move(*secret_key));
}

// Any seed length is accepted, empty included; only the 32 derived bytes reach keygen.
std::expected<Falcon1024KeyPair, PqcError> Falcon1024KeyPair::from_seed(ByteSpan seed) {
  SecretArray<32> derived;
  blake3_derive_key("VEKO-FALCON1024-KEYGEN-V1", seed, derived.mutable_span());
  return from_generator_seed(derived.span());
}

std::expected<Falcon1024KeyPair, PqcError> Falcon1024KeyPair::generate() {
  SecretArray<kFalconGeneratorSeedBytes> seed;
  if (!os_random(seed.mutable_span())) {
    return std::unexpected(PqcError::key_generation_error("Fallo al generar par Falcon-1024"));
  }
  return from_generator_seed(seed.span());
}

// The same seed feeds both halves, ML-DSA-87 first; the first error is returned unchanged.
std::expected<HybridKeyPair, PqcError> HybridKeyPair::from_seed(ByteSpan seed) {
  auto mldsa = MlDsa87KeyPair::from_seed(seed);
  if (!mldsa) return std::unexpected(mldsa.error());
  auto falcon = Falcon1024KeyPair::from_seed(seed);
  if (!falcon) return std::unexpected(falcon.error());
  HybridPublicKey pk(mldsa->public_key(), falcon->public_key());
  return HybridKeyPair(std::make_unique<Parts>(Parts{std::move(*mldsa), std::move(*falcon), std::move(pk)}));
}

std::expected<HybridKeyPair, PqcError> HybridKeyPair::generate() {
  auto mldsa = MlDsa87KeyPair::generate();
  if (!mldsa) return std::unexpected(mldsa.error());
  auto falcon = Falcon1024KeyPair::generate();
  if (!falcon) return std::unexpected(falcon.error());
  HybridPublicKey pk(mldsa->public_key(), falcon->public_key());
  return HybridKeyPair(std::make_unique<Parts>(Parts{std::move(*mldsa), std::move(*falcon), std::move(pk)}));
}

// The Falcon half is signed only after the ML-DSA-87 half succeeded.
std::expected<HybridSignature, PqcError> HybridKeyPair::sign(ByteSpan message) const {
  auto mldsa = parts_->mldsa87.sign(message);
  if (!mldsa) return std::unexpected(mldsa.error());
  auto falcon = parts_->falcon1024.sign(message);
  if (!falcon) return std::unexpected(falcon.error());
  return HybridSignature(*mldsa, *falcon);
}

bool falcon1024_verify(ByteSpan public_key, ByteSpan signature, ByteSpan message) {
  // The shortest accepted size is 42 bytes: header, 40-byte nonce and at least one s2 byte. Sizes
  // outside 42..2048, or another header, are rejected before the key is parsed.
  if (signature.size() < 1 + kFalcon1024NonceBytes + 1 || signature.size() > kFalcon1024MaxSignatureBytes ||
      signature[0] != kFalcon1024SignatureHeader) {
    return false;
  }
  auto key = falcon::VerifyingKey::from_bytes(public_key);
  if (!key) return false;
  return key->verify(signature.subspan(1, kFalcon1024NonceBytes), signature.subspan(1 + kFalcon1024NonceBytes),
                     {ByteSpan(kContextPrefix), message});
}

}  // namespace veko
