/*
 * Converts a Keystore to and from its byte payload, and moves that payload through the checksummed
 * file envelope. encode_keystore writes the fields in one fixed order. decode_keystore reads them
 * back in the same order and stops at the first check that fails. load_keystore and save_keystore
 * wrap the codec around the storage layer's checked read and write, and turn storage failures into
 * wallet errors through wallet_error_from_storage.
 */
#include "wallet/keystore.hpp"

#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/le_codec.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "storage/atomic_file.hpp"

namespace veko {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'E', 'K', 'W'};

// The scheme byte is judged by the signature layer's own tag table so that the text matches what
// every other reader of a scheme tag reports.
[[nodiscard]] std::expected<void, WalletError> check_scheme_tag(std::uint8_t tag) {
  if (auto s = PqcScheme::from_tag(tag); !s) return std::unexpected(WalletError::pqc(s.error().message()));
  return {};
}

}  // namespace

Bytes encode_keystore(const Keystore& ks) {
  // The capacity is exact: the 217 fixed bytes plus both variable fields. For the ML-DSA-87 test
  // sizes that is 217 + 2592 + 4896 = 7705.
  ByteWriter w(Keystore::kFixedSize + ks.public_key.size() + ks.ciphertext.size());
  w.raw(kMagic)
      .u32(ks.version)
      .u8(ks.scheme)
      .u64(ks.created_at)
      .raw(ks.salt)
      .raw(ks.nonce)
      .raw(ks.address.span())
      .var_bytes(ks.public_key)
      .raw(ks.mac)
      .var_bytes(ks.ciphertext);
  return w.take();
}

std::expected<Keystore, WalletError> decode_keystore(ByteSpan payload) {
  const std::uint64_t n = payload.size();
  // The 217 fixed bytes are magic 4, version 4, scheme 1, created_at 8, salt 32, nonce 32, address
  // 64, two u32 lengths and the 64-byte MAC. A shorter payload cannot hold even empty keys.
  if (n < Keystore::kFixedSize) return std::unexpected(WalletError::corrupt("Archivo de billetera truncado"));
  // Every read below stays inside the 217 bytes just checked or inside a length tested against n
  // in 64-bit arithmetic, so the reader cannot fail and no declared length sizes an allocation.
  ByteReader r(payload);
  ByteArray<4> magic = *r.array<4>("magic");
  if (std::memcmp(magic.data(), kMagic, 4) != 0) return std::unexpected(WalletError::invalid_header(magic));
  Keystore ks;
  ks.version = *r.u32();
  if (ks.version != Keystore::kVersion) return std::unexpected(WalletError::unsupported_version(ks.version));
  ks.scheme = *r.u8();
  if (auto ok = check_scheme_tag(ks.scheme); !ok) return std::unexpected(ok.error());
  ks.created_at = *r.u64();
  ks.salt = *r.array<32>("salt");
  ks.nonce = *r.array<32>("nonce");
  ks.address = *Hash512::from_slice(*r.take(64));
  const std::uint64_t p = *r.u32();
  // p is at most 2^32 - 1, so 217 + p cannot wrap in 64 bits. The bound also leaves room for the
  // MAC and the C length that follow. For example, a 281-byte payload accepts p only up to 64.
  if (n < Keystore::kFixedSize + p) return std::unexpected(WalletError::corrupt("Clave pública truncada"));
  ks.public_key = to_bytes(*r.take(p));
  ks.mac = *r.array<64>("mac");
  const std::uint64_t c = *r.u32();
  // Exact equality refuses trailing bytes as well as missing ones. With p = 40 and c = 24, only n
  // = 281 passes.
  if (n != Keystore::kFixedSize + p + c)
    return std::unexpected(WalletError::corrupt("Longitud de archivo keystore inconsistente con el cuerpo cifrado"));
  ks.ciphertext = to_bytes(*r.take(c));
  // This check runs last, once every length is settled, so a well-formed layout whose address does
  // not match its key is still refused.
  if (hash512(ks.public_key) != ks.address)
    return std::unexpected(
        WalletError::corrupt("La dirección del keystore no coincide con el hash de su clave pública"));
  return ks;
}

WalletError wallet_error_from_storage(const StorageError& e) {
  switch (e.kind()) {
    case StorageError::Kind::kIo:
      return WalletError::io(e.text());
    case StorageError::Kind::kChecksumMismatch:
      // The message names both the expected and the computed checksum, as reported by the envelope
      // check.
      return WalletError::corrupt(
          fmt::format("Fallo de integridad: Checksum BLAKE3-512 no coincide (esperado: {}, calculado: {})",
                      e.expected(), e.actual()));
    default:
      // Keeps the storage layer's full message, including its own prefix.
      return WalletError::corrupt(e.message());
  }
}

std::expected<Keystore, WalletError> load_keystore(std::string_view path) {
  std::filesystem::path p(path);
  // Checked before reading, so a missing file gives NotFound with the path exactly as passed, not
  // an I/O error.
  if (!path_exists(p)) return std::unexpected(WalletError::not_found(std::string(path)));
  VEKO_TRY_MAP(Bytes payload, read_checked_file(p), wallet_error_from_storage);
  return decode_keystore(payload);
}

std::expected<void, WalletError> save_keystore(std::string_view path, const Keystore& ks) {
  // The whole payload is encoded in memory first; only the write's failure is mapped.
  VEKO_CHECK_MAP(write_checked_file(std::filesystem::path(path), encode_keystore(ks)), wallet_error_from_storage);
  return {};
}

}  // namespace veko
