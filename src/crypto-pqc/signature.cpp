/*
 * Checks and encodes post-quantum signatures. verify_pqc_signature works out the scheme from the
 * public key bytes, drops the optional one-byte tag with untagged, and sends the work to the
 * ML-DSA-87 check, the Falcon-1024 check, or both. A hybrid signature is a 32-bit little-endian
 * ML-DSA length (which must equal kMlDsa87SignatureBytes), that signature, a 32-bit little-endian
 * Falcon length, then the Falcon signature, with nothing after it. The HybridSignature constructor
 * writes this layout. split_hybrid parses it into views that hybrid_signature_decode copies and
 * verification reads directly.
 */
#include "crypto-pqc/signature.hpp"

#include <fmt/format.h>

#include "common/le_codec.hpp"
#include "common/os_random.hpp"
#include "common/secure.hpp"
#include "crypto-pqc/falcon_keys.hpp"

namespace veko {
namespace {

// The Falcon signature starts here. Reaching this length also guarantees that the Falcon length
// field has been read in full.
constexpr std::size_t kHybridFalconOffset = 4 + kMlDsa87SignatureBytes + 4;  // 4635

struct HybridParts {
  ByteSpan mldsa87;
  ByteSpan falcon1024;
};

// The two parts of a hybrid signature, as views into `b`, so that verification copies nothing.
[[nodiscard]] std::expected<HybridParts, PqcError> split_hybrid(ByteSpan b) {
  // Held in 64 bits so that the offset plus a declared Falcon length up to 2^32 − 1 cannot wrap in
  // the comparisons below.
  const std::uint64_t len = b.size();
  auto fail = [](std::string text) { return std::unexpected(PqcError::deserialization_error(std::move(text))); };
  if (len < kHybridSignatureHeaderBytes) {
    return fail(fmt::format("Longitud insuficiente para firma híbrida (mínimo 8 bytes de cabecera, encontrados {})", len));
  }
  // The declared ML-DSA length is checked before truncation, so a wrong field is reported as a
  // wrong length even when the buffer is short.
  const std::uint32_t m = load_le32(b.data());
  if (m != kMlDsa87SignatureBytes) {
    return fail(fmt::format("Longitud de firma ML-DSA inválida: se esperaban {} bytes, se encontraron {}",
                            kMlDsa87SignatureBytes, m));
  }
  // Example: a 100-byte input whose first field is correct fails here and reports 96 bytes
  // available.
  if (len < kHybridFalconOffset) {
    return fail(fmt::format("Firma híbrida truncada en segmento ML-DSA (longitud declarada: {}, bytes disponibles: {})",
                            kMlDsa87SignatureBytes, len - 4));
  }
  const std::uint64_t n = load_le32(b.data() + 4 + kMlDsa87SignatureBytes);
  if (len < kHybridFalconOffset + n) {
    return fail(fmt::format("Firma híbrida truncada en segmento Falcon (longitud declarada: {}, bytes disponibles: {})",
                            n, len - kHybridFalconOffset));
  }
  // Trailing bytes are refused. Together with the fixed ML-DSA length, this means an accepted
  // input has exactly the layout the constructor writes.
  if (len > kHybridFalconOffset + n) return fail("Bytes residuales espurios");
  // Reached only after the length checks. For example, exactly 4635 bytes with a Falcon length of
  // 0 fails here, with the maximum Falcon size reported as the expected length.
  if (n == 0 || n > kFalcon1024MaxSignatureBytes) {
    return fail(fmt::format("Componente Falcon inválido en firma híbrida: {}",
                            PqcError::invalid_signature_length(kFalcon1024MaxSignatureBytes, n).message()));
  }
  // These are views into `b`, so the caller must keep `b` alive while it uses them.
  return HybridParts{b.subspan(4, kMlDsa87SignatureBytes), b.subspan(kHybridFalconOffset)};
}

// ML-DSA-87 verification of an untagged 2592-byte key. The decoded key lives on the stack (no heap
// allocation on this path) and is wiped before return.
[[nodiscard]] std::expected<void, PqcError> verify_mldsa87(ByteSpan key, ByteSpan signature, ByteSpan message) {
  if (signature.size() != kMlDsa87SignatureBytes) {
    return std::unexpected(PqcError::invalid_signature_length(kMlDsa87SignatureBytes, signature.size()));
  }
  mldsa87::PublicKeyData decoded;
  mldsa87::pk_decode(key.data(), decoded);
  const bool ok = mldsa87::verify(decoded, message, {}, signature);
  secure_wipe(&decoded, sizeof(decoded));
  if (!ok) return std::unexpected(PqcError::verification_failed());
  return {};
}

// Falcon-1024 verification, for Falcon-1024 keys and for the second half of hybrid keys. `key` is
// the untagged 1793-byte key (its header byte included), `signature` is 1 to 2048 bytes (already
// checked); anything but a valid signature under kFalcon1024SigningContext is VerificationFailed.
[[nodiscard]] std::expected<void, PqcError> verify_falcon1024(ByteSpan key, ByteSpan signature, ByteSpan message) {
  if (!falcon1024_verify(key, signature, message)) return std::unexpected(PqcError::verification_failed());
  return {};
}

// Returns the key unchanged if it has the raw size, and otherwise drops the first byte. This is
// correct only after from_public_key has accepted exactly raw or raw-plus-tag lengths; for
// example, a 2593-byte tagged ML-DSA key becomes 2592 bytes.
ByteSpan untagged(ByteSpan key, std::size_t size) { return key.size() == size ? key : key.subspan(1); }

}  // namespace

// Hedged signing: each call draws kRndBytes from the operating system, so signing the same message
// twice gives different signatures. If the generator fails, the result is a signing error and no
// signature.
std::expected<Bytes, PqcError> MlDsa87SecretKey::sign(ByteSpan message) const {
  SecretArray<mldsa87::kRndBytes> rnd;
  if (!os_random(rnd.mutable_span())) {
    return std::unexpected(PqcError::signing_error("ML-DSA.Sign: random number generator failed"));
  }
  Bytes sig(kMlDsa87SignatureBytes);
  // Refuses only a context over 255 bytes, and this one is empty.
  if (!mldsa87::sign(*decoded_, message, {}, rnd.data(), sig.data())) {
    return std::unexpected(PqcError::signing_error("ML-DSA.Sign: context longer than 255 bytes"));
  }
  return sig;
}

// Both halves are copied, and each length is written as a 32-bit little-endian field in front of
// its bytes. encoded_ is reserved in advance at its exact final size.
HybridSignature::HybridSignature(ByteSpan mldsa87_signature, ByteSpan falcon1024_signature)
    : mldsa87_(veko::to_bytes(mldsa87_signature)), falcon1024_(veko::to_bytes(falcon1024_signature)) {
  encoded_.reserve(kHybridSignatureHeaderBytes + mldsa87_.size() + falcon1024_.size());
  append_le32(encoded_, static_cast<std::uint32_t>(mldsa87_.size()));
  append(encoded_, mldsa87_);
  append_le32(encoded_, static_cast<std::uint32_t>(falcon1024_.size()));
  append(encoded_, falcon1024_);
}

std::expected<HybridSignature, PqcError> hybrid_signature_decode(ByteSpan bytes) {
  VEKO_TRY(auto parts, split_hybrid(bytes));
  HybridSignature sig;
  sig.mldsa87_ = to_bytes(parts.mldsa87);
  sig.falcon1024_ = to_bytes(parts.falcon1024);
  // split_hybrid has accepted only the exact layout, so storing the input bytes gives the same
  // encoding the constructor would write for these parts.
  sig.encoded_ = to_bytes(bytes);
  return sig;
}

std::expected<void, PqcError> verify_pqc_signature(ByteSpan public_key, ByteSpan signature, ByteSpan message) {
  VEKO_TRY(PqcScheme scheme, PqcScheme::from_public_key(public_key));
  switch (scheme) {
    case PqcScheme::MlDsa87:
      return verify_mldsa87(untagged(public_key, kMlDsa87PublicKeyBytes), signature, message);

    case PqcScheme::Falcon1024: {
      ByteSpan key = untagged(public_key, kFalcon1024PublicKeyBytes);
      // verify_falcon1024 expects the size to be checked already. An empty or oversized signature
      // is reported against the maximum size.
      if (signature.empty() || signature.size() > kFalcon1024MaxSignatureBytes) {
        return std::unexpected(PqcError::invalid_signature_length(kFalcon1024MaxSignatureBytes, signature.size()));
      }
      return verify_falcon1024(key, signature, message);
    }

    case PqcScheme::Hybrid: {
      ByteSpan key = untagged(public_key, kHybridPublicKeyBytes);
      // This check comes first so that a short signature gets this scheme-specific text instead of
      // split_hybrid's header message.
      if (signature.size() < kHybridSignatureHeaderBytes) {
        return std::unexpected(PqcError::deserialization_error(fmt::format(
            "Firma para esquema híbrido inválida: longitud insuficiente ({} bytes, mínimo esperado 8)", signature.size())));
      }
      VEKO_TRY(auto parts, split_hybrid(signature));
      // The ML-DSA-87 half first: a bad one costs no Falcon-1024 verification.
      if (!verify_mldsa87(key.first(kMlDsa87PublicKeyBytes), parts.mldsa87, message)) {
        return std::unexpected(PqcError::verification_failed());
      }
      return verify_falcon1024(key.subspan(kMlDsa87PublicKeyBytes), parts.falcon1024, message);
    }
  }
  // Reached only if the scheme value matches none of the three cases.
  return std::unexpected(PqcError::verification_failed());
}

}  // namespace veko
