/*
 * Hash512 parsing and printing, HashError messages, and the digests themselves: the first 64 bytes
 * of BLAKE3 output over the data, or over an 8-byte little-endian tag length, the tag, then the
 * data. Hash512Hasher writes the same tag prefix into its Blake3 state, so feeding pieces and then
 * finalizing matches the one-shot tagged hash.
 */
#include "crypto-hash/hash512.hpp"

#include <cstring>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "common/text.hpp"

namespace veko {

std::string HashError::message() const {
  switch (kind_) {
    case Kind::kInvalidLength:
      // a_ is the expected size and b_ the found one, so invalid_length(64, 63) names 64, then 63.
      return fmt::format("Longitud de hash inválida: se esperaban {} bytes, se encontraron {}", a_, b_);
    case Kind::kInvalidHex:
      return "Cadena hexadecimal no válida";
    case Kind::kEmptyTree:
      return "No se puede construir un árbol de Merkle sin hojas";
    case Kind::kLeafIndexOutOfRange:
      return fmt::format("Índice de hoja {} fuera de rango (total de hojas: {})", a_, b_);
    case Kind::kProofMismatch:
      return "La prueba de Merkle no coincide con la raíz calculada";
  }
  return {};
}

std::expected<Hash512, HashError> Hash512::from_slice(ByteSpan data) {
  if (data.size() != kSize) return std::unexpected(HashError::invalid_length(kSize, data.size()));
  Hash512 h;
  std::memcpy(h.bytes.data(), data.data(), kSize);
  return h;
}

std::expected<Hash512, HashError> Hash512::from_hex(std::string_view text) {
  // Only outer white space is trimmed; a blank between digits later fails as invalid hex.
  text = trim_unicode_whitespace(text);
  // Length is judged before any digit, so a 0x prefix fails as 130 characters, not as bad hex.
  if (text.size() != 2 * kSize) return std::unexpected(HashError::invalid_length(2 * kSize, text.size()));
  Hash512 h;
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = hex_digit_value(text[2 * i]), lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(HashError::invalid_hex());
    // High digit first: the pair 3f gives 0x3F.
    h.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

std::string Hash512::to_hex() const { return hex_encode(bytes); }

bool Hash512::is_zero() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

Hash512 hash512(ByteSpan data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash512 out;
  blake3_hasher_finalize(&h, out.bytes.data(), Hash512::kSize);
  return out;
}

namespace {
void absorb_tag(blake3_hasher* h, std::string_view tag) {
  std::uint8_t len[8];
  std::uint64_t n = tag.size();
  // The length prefix fixes where the tag ends; an empty tag still adds eight zero bytes, so its
  // hash differs from the plain one.
  store_le64(len, n);
  blake3_hasher_update(h, len, 8);
  blake3_hasher_update(h, tag.data(), tag.size());
}
}  // namespace

Hash512 hash512_tagged(std::string_view tag, ByteSpan data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  absorb_tag(&h, tag);
  blake3_hasher_update(&h, data.data(), data.size());
  Hash512 out;
  blake3_hasher_finalize(&h, out.bytes.data(), Hash512::kSize);
  return out;
}

Hash512Hasher hash512_begin_tagged(std::string_view tag) {
  Hash512Hasher hasher;
  std::uint8_t len[8];
  std::uint64_t n = tag.size();
  store_le64(len, n);
  // Must match absorb_tag byte for byte, or the incremental and one-shot tagged hashes would
  // differ.
  hasher.inner_.update(ByteSpan(len, 8)).update(tag);
  return hasher;
}

Hash512Hasher& Hash512Hasher::update_u64(std::uint64_t v) {
  std::uint8_t le[8];
  store_le64(le, v);
  inner_.update(ByteSpan(le, 8));
  return *this;
}

Hash512 Hash512Hasher::finalize() const {
  Hash512 out;
  // Finalizing is const, so the hasher may keep updating or finalize again with the same result.
  inner_.finalize(out.bytes);
  return out;
}

}  // namespace veko
