/*
 * Implements the signature-key layer: the text forms of PqcError, scheme detection from a tag byte
 * or a public key's length, and the parsing, copying and generation of ML-DSA-87 keys, plus the
 * Falcon-1024 and hybrid public-key codecs. Each public-key parser first runs strip_tag, which
 * accepts the bare length or that length plus one leading tag byte. ML-DSA-87 records hold both
 * the encoding and a separately allocated decoded form, and a copy allocates its own decoded
 * block. Both key-generation paths, seeded and random, end in from_xi, which produces the
 * encodings and the decoded forms in one call.
 */
#include "crypto-pqc/pqc_keys.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/os_random.hpp"
#include "crypto-hash/blake3.hpp"

namespace veko {

std::string_view PqcError::variant_name() const {
  switch (kind_) {
    case Kind::kKeyGenerationError: return "KeyGenerationError";
    case Kind::kSigningError: return "SigningError";
    case Kind::kVerificationFailed: return "VerificationFailed";
    case Kind::kInvalidPublicKeyLength: return "InvalidPublicKeyLength";
    case Kind::kInvalidSecretKeyLength: return "InvalidSecretKeyLength";
    case Kind::kInvalidSignatureLength: return "InvalidSignatureLength";
    case Kind::kDeserializationError: return "DeserializationError";
    case Kind::kEncapsulationError: return "EncapsulationError";
    case Kind::kDecapsulationError: return "DecapsulationError";
    case Kind::kInvalidCiphertextLength: return "InvalidCiphertextLength";
    case Kind::kPayloadDecryptionError: return "PayloadDecryptionError";
  }
  // The switch names every enumerator, so this is reached only when kind_ holds a value outside
  // the enum.
  return {};
}

std::string PqcError::message() const {
  switch (kind_) {
    case Kind::kKeyGenerationError: return fmt::format("Error al generar par de claves PQC: {}", text_);
    case Kind::kSigningError: return fmt::format("Error al generar firma PQC: {}", text_);
    case Kind::kVerificationFailed: return "Fallo de verificación: la firma PQC es inválida";
    case Kind::kInvalidPublicKeyLength:
      return fmt::format("Longitud de clave pública inválida: se esperaban {} bytes, se encontraron {}", expected_,
                         found_);
    case Kind::kInvalidSecretKeyLength:
      return fmt::format("Longitud de clave privada inválida: se esperaban {} bytes, se encontraron {}", expected_,
                         found_);
    case Kind::kInvalidSignatureLength:
      return fmt::format("Longitud de firma inválida: se esperaban {} bytes, se encontraron {}", expected_, found_);
    case Kind::kDeserializationError: return fmt::format("Error al deserializar estructura PQC: {}", text_);
    case Kind::kEncapsulationError: return fmt::format("Error en encapsulación ML-KEM: {}", text_);
    case Kind::kDecapsulationError: return fmt::format("Error en decapsulación ML-KEM: {}", text_);
    case Kind::kInvalidCiphertextLength:
      return fmt::format("Longitud de texto cifrado KEM inválida: se esperaban {} bytes, se encontraron {}", expected_,
                         found_);
    case Kind::kPayloadDecryptionError: return fmt::format("Error al descifrar carga útil stealth: {}", text_);
  }
  return {};
}

namespace {

// A quoted, escaped string as the debug form shows it: quotes and backslashes escaped, control
// characters as \u{..}; other characters, UTF-8 included, unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// There are three shapes. VerificationFailed is the bare name. The four length kinds use the
// struct form, so invalid_signature_length(4627, 4626) gives "InvalidSignatureLength { expected:
// 4627, found: 4626 }". Every other kind carries text, which is wrapped by quoted(). The doubled
// braces are fmt escapes for literal braces.
std::string PqcError::debug() const {
  switch (kind_) {
    case Kind::kVerificationFailed: return std::string(variant_name());
    case Kind::kInvalidPublicKeyLength:
    case Kind::kInvalidSecretKeyLength:
    case Kind::kInvalidSignatureLength:
    case Kind::kInvalidCiphertextLength:
      return fmt::format("{} {{ expected: {}, found: {} }}", variant_name(), expected_, found_);
    default: return fmt::format("{}({})", variant_name(), quoted(text_));
  }
}

std::string_view PqcScheme::debug_name() const {
  switch (v_) {
    case MlDsa87: return "MlDsa87";
    case Falcon1024: return "Falcon1024";
    case Hybrid: return "Hybrid";
  }
  return {};
}

// The enumerator values are the tag bytes themselves, so each case converts directly. A byte of 7
// gives the error text with "tag: 0x07".
std::expected<PqcScheme, PqcError> PqcScheme::from_tag(std::uint8_t tag) {
  switch (tag) {
    case MlDsa87: return PqcScheme(MlDsa87);
    case Falcon1024: return PqcScheme(Falcon1024);
    case Hybrid: return PqcScheme(Hybrid);
    default:
      return std::unexpected(
          PqcError::deserialization_error(fmt::format("Esquema criptográfico PQC no reconocido (tag: 0x{:02X})", tag)));
  }
}

// The empty check must come first because pk[0] is read next. The six accepted lengths (2592/2593,
// 1793/1794, 4385/4386) are distinct, so at most one branch can match. For example, 2593 bytes led
// by 1 give MlDsa87, while 2593 bytes led by 2 fall through to the error.
std::expected<PqcScheme, PqcError> PqcScheme::from_public_key(ByteSpan pk) {
  if (pk.empty()) return std::unexpected(PqcError::invalid_public_key_length(1, 0));
  const std::size_t n = pk.size();
  const std::uint8_t first = pk[0];
  if (n == kMlDsa87PublicKeyBytes || (n == kMlDsa87PublicKeyBytes + 1 && first == MlDsa87)) return PqcScheme(MlDsa87);
  if (n == kFalcon1024PublicKeyBytes || (n == kFalcon1024PublicKeyBytes + 1 && first == Falcon1024)) {
    return PqcScheme(Falcon1024);
  }
  if (n == kHybridPublicKeyBytes || (n == kHybridPublicKeyBytes + 1 && first == Hybrid)) return PqcScheme(Hybrid);
  return std::unexpected(PqcError::deserialization_error(
      fmt::format("Longitud o tag de clave pública no reconocida ({} bytes, primer byte: 0x{:02X})", n, first)));
}

namespace {

// The untagged key inside a key of `size` bytes, or of size + 1 bytes led by `tag`; empty otherwise.
ByteSpan strip_tag(ByteSpan bytes, std::size_t size, std::uint8_t tag) {
  // Callers treat an empty result as a length refusal. Every size passed here is nonzero, so an
  // empty input also ends up empty.
  if (bytes.size() == size) return bytes;
  if (bytes.size() == size + 1 && bytes[0] == tag) return bytes.subspan(1);
  return {};
}

}  // namespace

// --- ML-DSA-87 ---------------------------------------------------------------------------------------

std::expected<MlDsa87PublicKey, PqcError> MlDsa87PublicKey::from_bytes(ByteSpan bytes) {
  // The stored encoding is the stripped span, so encoded_ never contains the tag byte.
  ByteSpan key = strip_tag(bytes, kMlDsa87PublicKeyBytes, PqcScheme::MlDsa87);
  if (key.empty()) return std::unexpected(PqcError::invalid_public_key_length(kMlDsa87PublicKeyBytes, bytes.size()));
  // Every 2592-byte string is a valid encoding (ten-bit fields with no forbidden value).
  auto decoded = mldsa87::make_public_key_data();
  mldsa87::pk_decode(key.data(), *decoded);
  return MlDsa87PublicKey(veko::to_bytes(key), std::move(decoded));
}

// This allocates a fresh decoded block rather than sharing the other record's pointer, so each
// record owns and wipes its own copy.
MlDsa87PublicKey::MlDsa87PublicKey(const MlDsa87PublicKey& other)
    : encoded_(other.encoded_), decoded_(mldsa87::make_public_key_data()) {
  *decoded_ = *other.decoded_;
}

// The complete copy is built first and then moved in, so *this changes only after the copy has
// been built.
MlDsa87PublicKey& MlDsa87PublicKey::operator=(const MlDsa87PublicKey& other) {
  if (this != &other) {
    MlDsa87PublicKey copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::expected<void, PqcError> MlDsa87PublicKey::verify(ByteSpan message, ByteSpan signature) const {
  // The length is checked before verification, so a wrong-sized signature reports
  // InvalidSignatureLength rather than VerificationFailed.
  if (signature.size() != mldsa87::kSignatureBytes) {
    return std::unexpected(PqcError::invalid_signature_length(mldsa87::kSignatureBytes, signature.size()));
  }
  if (!mldsa87::verify(*decoded_, message, {}, signature)) return std::unexpected(PqcError::verification_failed());
  return {};
}

std::expected<MlDsa87SecretKey, PqcError> MlDsa87SecretKey::from_bytes(ByteSpan bytes) {
  if (bytes.size() != kMlDsa87SecretKeyBytes) {
    return std::unexpected(PqcError::invalid_secret_key_length(kMlDsa87SecretKeyBytes, bytes.size()));
  }
  auto decoded = mldsa87::make_secret_key_data();  // wiped by its deleter on every path
  auto ok = mldsa87::sk_decode(bytes.data(), *decoded);
  // The decoder's own error text becomes the DeserializationError text.
  if (!ok) return std::unexpected(PqcError::deserialization_error(ok.error()));
  return MlDsa87SecretKey(SecureBuffer(bytes), std::move(decoded));
}

// The encoding and the decoded form are both duplicated into new buffers, so the original and the
// copy can be released independently.
MlDsa87SecretKey MlDsa87SecretKey::copy() const {
  auto decoded = mldsa87::make_secret_key_data();
  *decoded = *decoded_;
  return MlDsa87SecretKey(encoded_, std::move(decoded));
}

// keygen_internal fills the encodings and the decoded forms together, so neither key needs a later
// decode step. The result depends only on xi.
MlDsa87KeyPair MlDsa87KeyPair::from_xi(const std::uint8_t xi[mldsa87::kSeedBytes]) {
  Bytes pk(kMlDsa87PublicKeyBytes);
  SecureBuffer sk(kMlDsa87SecretKeyBytes);
  auto pk_data = mldsa87::make_public_key_data();
  auto sk_data = mldsa87::make_secret_key_data();
  mldsa87::keygen_internal(xi, pk.data(), sk.data(), pk_data.get(), sk_data.get());
  return MlDsa87KeyPair(MlDsa87PublicKey(std::move(pk), std::move(pk_data)),
                        MlDsa87SecretKey(std::move(sk), std::move(sk_data)));
}

std::expected<MlDsa87KeyPair, PqcError> MlDsa87KeyPair::from_seed(ByteSpan seed) {
  SecretArray<mldsa87::kSeedBytes> xi;
  // The fixed context string separates this derivation from other BLAKE3 key derivations of the
  // same seed, and the same seed always yields the same xi and pair.
  blake3_derive_key("VEKO-MLDSA87-KEYGEN-V1", seed, xi.mutable_span());
  return from_xi(xi.data());
}

std::expected<MlDsa87KeyPair, PqcError> MlDsa87KeyPair::generate() {
  SecretArray<mldsa87::kSeedBytes> xi;
  // When the random source fails, no pair is built and the seed buffer is not used.
  if (!os_random(xi.mutable_span())) {
    return std::unexpected(PqcError::key_generation_error("KeyGen: Random number generator failed"));
  }
  return from_xi(xi.data());
}

// --- Falcon-1024 and hybrid public keys ------------------------------------------------------------

std::expected<Falcon1024PublicKey, PqcError> Falcon1024PublicKey::from_bytes(ByteSpan bytes) {
  ByteSpan key = strip_tag(bytes, kFalcon1024PublicKeyBytes, PqcScheme::Falcon1024);
  if (key.empty()) {
    return std::unexpected(PqcError::invalid_public_key_length(kFalcon1024PublicKeyBytes, bytes.size()));
  }
  // Only the length and the tag are checked here; the bytes are stored unexamined.
  return Falcon1024PublicKey(veko::to_bytes(key));
}

// The concatenated encoding is built once, here, at its exact final size, so bytes() and
// to_bytes() never rebuild it.
HybridPublicKey::HybridPublicKey(MlDsa87PublicKey mldsa87, Falcon1024PublicKey falcon1024)
    : mldsa87_(std::move(mldsa87)), falcon1024_(std::move(falcon1024)) {
  encoded_.reserve(mldsa87_.bytes().size() + falcon1024_.bytes().size());
  append(encoded_, mldsa87_.bytes());
  append(encoded_, falcon1024_.bytes());
}

std::expected<HybridPublicKey, PqcError> HybridPublicKey::from_bytes(ByteSpan bytes) {
  ByteSpan key = strip_tag(bytes, kHybridPublicKeyBytes, PqcScheme::Hybrid);
  if (key.empty()) return std::unexpected(PqcError::invalid_public_key_length(kHybridPublicKeyBytes, bytes.size()));
  // The stripped key is exactly 4385 bytes, so its halves have the bare lengths 2592 and 1793. The
  // inner strip_tag calls therefore take them unchanged, even when a half happens to begin with a
  // tag value.
  VEKO_TRY(auto mldsa, MlDsa87PublicKey::from_bytes(key.first(kMlDsa87PublicKeyBytes)));
  VEKO_TRY(auto falcon, Falcon1024PublicKey::from_bytes(key.subspan(kMlDsa87PublicKeyBytes)));
  return HybridPublicKey(std::move(mldsa), std::move(falcon));
}

}  // namespace veko
