/*
 * Writes and reads the node's secret key files. Every write goes through write_secret_file, which
 * delegates to write_file_atomic; the validator file is the public key bytes followed by the
 * secret key bytes, assembled in a SecureBuffer. Loading the validator key first asks path_status
 * whether the path exists and generates and stores a pair only when it does not. Otherwise it
 * opens the file with POSIX calls, checks the size, reads through read_into_secure and decodes
 * each half. The onion key is read the same low-level way, but any failure there just yields no
 * key.
 */
#include "node/cluster/files/key_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "storage/atomic_file.hpp"

namespace veko {
namespace {

// Text for an errno value; for EISDIR this is "Is a directory", the text the tests expect after
// the path.
std::string errno_text(int err) { return std::generic_category().message(err); }

// I/O errors contribute only their text and other kinds their full message. The caller's prefix
// already names the path, so an I/O failure reads "…en {path}: Is a directory".
std::string storage_text(const StorageError& e) {
  return e.kind() == StorageError::Kind::kIo ? e.text() : e.message();
}

// Owns one file descriptor and closes it when leaving scope; copying is deleted so it is closed at
// most once. A negative value from a failed open is held but never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until end of file or until `limit` bytes are held, straight into a wiping buffer: no copy of
// the key is left in a plain heap block or stdio buffer. The error is an errno value.
std::expected<SecureBuffer, int> read_into_secure(int fd, std::size_t limit) {
  SecureBuffer out;
  SecretArray<4096> chunk;
  // Reading stops once limit bytes are held. Callers pass the expected size plus one, so holding
  // limit bytes shows the file is too long without reading the rest.
  while (out.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - out.size());
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as an error.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Only end of file ends the loop early; a short read just appends what came and reads again.
    if (n == 0) break;
    out.append(ByteSpan(chunk.data(), static_cast<std::size_t>(n)));
  }
  return out;
}

}  // namespace

std::expected<void, StorageError> write_secret_file(const std::filesystem::path& path, ByteSpan bytes) {
  return write_file_atomic(path, bytes);
}

std::expected<void, std::string> write_validator_key_encoded(const std::filesystem::path& path, ByteSpan public_key,
                                                             ByteSpan secret_key) {
  // A bare file name has an empty parent and skips folder creation.
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(fmt::format("Error al crear directorio para claves {}: {}", parent.string(), ec.message()));
    }
  }
  // The file image is assembled in a wiping buffer, so the secret bytes are not left in an
  // ordinary heap copy.
  SecureBuffer file(public_key);
  file.append(secret_key);
  auto written = write_secret_file(path, file);
  if (!written) {
    return std::unexpected(
        fmt::format("Error al escribir clave de validador en {}: {}", path.string(), storage_text(written.error())));
  }
  return {};
}

std::expected<void, std::string> write_validator_key(const std::filesystem::path& path, const MlDsa87KeyPair& pair) {
  return write_validator_key_encoded(path, pair.public_key().bytes(), pair.secret_key().bytes());
}

std::expected<MlDsa87KeyPair, std::string> load_or_generate_validator_key(const std::filesystem::path& path) {
  // Only a file that truly does not exist is replaced by a new key: a node that cannot look at its
  // key for another reason would otherwise take a new identity and drop out of its committee.
  auto exists = path_status(path);
  // path_status gives an error, false or true. An error is reported with the read prefix, and only
  // false, a path that is absent, leads to a new key.
  if (!exists) return std::unexpected(fmt::format("Error al leer clave {}: {}", path.string(), exists.error().text()));
  if (!*exists) {
    auto pair = MlDsa87KeyPair::generate();
    if (!pair) return std::unexpected(fmt::format("Error al generar par ML-DSA-87: {}", pair.error()));
    VEKO_CHECK(write_validator_key(path, *pair));
    return std::move(*pair);
  }

  // O_CLOEXEC keeps the descriptor out of child processes. ENOENT here means the file vanished
  // after path_status saw it; it is reported, never taken as a reason to generate.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(fmt::format("El archivo de clave de validador no existe: {}", path.string()));
    return std::unexpected(fmt::format("Error al leer clave {}: {}", path.string(), errno_text(errno)));
  }
  auto size_error = [&](std::uint64_t found) {
    return std::unexpected(fmt::format("Longitud de clave inválida en {}: esperados {} bytes, encontrados {}",
                                       path.string(), kValidatorKeyFileBytes, found));
  };
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("Error al leer clave {}: {}", path.string(), errno_text(errno)));
  // A directory opens read-only without error, so it is rejected here with the EISDIR text.
  if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("Error al leer clave {}: {}", path.string(), errno_text(EISDIR)));
  // A regular file tells its size without being read, so a file of the wrong size is never loaded.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) != kValidatorKeyFileBytes) {
    return size_error(static_cast<std::uint64_t>(st.st_size));
  }
  // Files that are not regular, such as a pipe, skip the size check above, so the size is checked
  // again on what is read. With the limit at 7489, a stream of 7487 or 7489 bytes both end in
  // size_error.
  auto bytes = read_into_secure(fd.get(), kValidatorKeyFileBytes + 1);
  if (!bytes) return std::unexpected(fmt::format("Error al leer clave {}: {}", path.string(), errno_text(bytes.error())));
  if (bytes->size() != kValidatorKeyFileBytes) return size_error(bytes->size());

  const ByteSpan all = bytes->span();
  // The first kMlDsa87PublicKeyBytes bytes are the public key and the rest the secret key; either
  // decoder may reject its half.
  auto pk = MlDsa87PublicKey::from_bytes(all.first(kMlDsa87PublicKeyBytes));
  if (!pk) return std::unexpected(fmt::format("Error al deserializar clave pública de validador: {}", pk.error()));
  auto sk = MlDsa87SecretKey::from_bytes(all.subspan(kMlDsa87PublicKeyBytes));
  if (!sk) return std::unexpected(fmt::format("Error al deserializar clave privada de validador: {}", sk.error()));
  return MlDsa87KeyPair::from_parts(std::move(*pk), std::move(*sk));
}

std::optional<SecureString> read_onion_key(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO put in the key's place cannot stall start-up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A missing file and one that cannot be opened are not told apart: both give no key.
  if (fd.get() < 0) return std::nullopt;
  auto bytes = read_into_secure(fd.get(), kOnionKeyMaxBytes + 1);
  // A read error or more than kOnionKeyMaxBytes bytes gives no key; exactly kOnionKeyMaxBytes is
  // accepted.
  if (!bytes || bytes->size() > kOnionKeyMaxBytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return std::nullopt;
  // Trimming may leave an empty string, which is still returned as a present key.
  return SecureString(trim_unicode_whitespace(text));
}

std::expected<void, std::string> write_onion_key(const std::filesystem::path& path, std::string_view key) {
  auto written = write_secret_file(path, as_bytes(key));
  if (!written) {
    return std::unexpected(fmt::format("Error al escribir clave del servicio onion en {}: {}", path.string(),
                                       storage_text(written.error())));
  }
  return {};
}

}  // namespace veko
