#include "wallet/keystore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/le_codec.hpp"

namespace veko {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'E', 'K', 'W'};

// The scheme byte is judged by the signature layer's own tag table so that the text matches what
// every other reader of a scheme tag reports.
std::expected<void, WalletError> check_scheme_tag(std::uint8_t tag) {
  if (tag >= 1 && tag <= 3) return {};
  return std::unexpected(WalletError::pqc(fmt::format(
      "Error al deserializar estructura PQC: Esquema criptográfico PQC no reconocido (tag: 0x{:02X})", tag)));
}

// --- checked-file envelope -------------------------------------------------------------------

std::atomic<std::uint64_t> tmp_counter{0};

WalletError io_error(int err) { return WalletError::io(std::strerror(err)); }

std::expected<void, WalletError> write_checked_payload(const std::string& path, ByteSpan payload) {
  std::error_code ec;
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(WalletError::io(ec.message()));
  }
  Hash512 sum = hash512(payload);
  Bytes file;
  file.reserve(64 + payload.size());
  append(file, sum.span());
  append(file, payload);
  std::string tmp = fmt::format("{}.{}_{}.tmp", path, ::getpid(), tmp_counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(err));
  }
  std::size_t done = 0;
  int err = 0;
  while (done < file.size()) {
    ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(io_error(err));
  }
  return {};
}

std::expected<Bytes, WalletError> read_checked_payload(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  Bytes file;
  std::uint8_t chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err));
    }
    if (n == 0) break;
    file.insert(file.end(), chunk, chunk + n);
  }
  ::close(fd);
  if (file.size() < 64)
    return std::unexpected(WalletError::corrupt(
        "Fallo de codec en almacenamiento: Archivo corrupto: longitud insuficiente para cabecera de checksum"));
  ByteSpan all(file);
  Hash512 stored = *Hash512::from_slice(all.first(64));
  Hash512 actual = hash512(all.subspan(64));
  if (stored != actual)
    return std::unexpected(WalletError::corrupt(fmt::format(
        "Fallo de integridad: Checksum BLAKE3-512 no coincide (esperado: {}, calculado: {})", stored, actual)));
  return Bytes(file.begin() + 64, file.end());
}

}  // namespace

Bytes encode_keystore(const Keystore& ks) {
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
  if (n < Keystore::kFixedSize + p) return std::unexpected(WalletError::corrupt("Clave pública truncada"));
  ks.public_key = to_bytes(*r.take(p));
  ks.mac = *r.array<64>("mac");
  const std::uint64_t c = *r.u32();
  if (n != Keystore::kFixedSize + p + c)
    return std::unexpected(WalletError::corrupt("Longitud de archivo keystore inconsistente con el cuerpo cifrado"));
  ks.ciphertext = to_bytes(*r.take(c));
  if (hash512(ks.public_key) != ks.address)
    return std::unexpected(
        WalletError::corrupt("La dirección del keystore no coincide con el hash de su clave pública"));
  return ks;
}

std::expected<Keystore, WalletError> load_keystore(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(WalletError::not_found(p));
  auto payload = read_checked_payload(p);
  if (!payload) return std::unexpected(payload.error());
  return decode_keystore(*payload);
}

std::expected<void, WalletError> save_keystore(std::string_view path, const Keystore& ks) {
  return write_checked_payload(std::string(path), encode_keystore(ks));
}

}  // namespace veko
