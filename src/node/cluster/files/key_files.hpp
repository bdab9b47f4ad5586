#pragma once
// The node's secret files: the validator key (`validator.key`) and the onion-service key
// (`onion_service.key` in the data directory). Both are replaced whole through a temporary file
// created 0600, so the keys are never readable by other users (whatever the umask), and a crash
// while one is rewritten leaves the old key or the new one, never a truncated file. Key bytes in
// memory live in wiping buffers.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "storage/storage_error.hpp"

namespace veko {

// validator.key: the ML-DSA-87 public key (2592 bytes) then the secret key (4896 bytes); no header.
inline constexpr std::size_t kValidatorKeyFileBytes = kMlDsa87PublicKeyBytes + kMlDsa87SecretKeyBytes;  // 7488

// Temporary file "{path}.{pid}_{n}.tmp" (0600) in the same folder, flushed, renamed over `path`,
// then the folder flushed. Missing parent folders are created.
[[nodiscard]] std::expected<void, StorageError> write_secret_file(const std::filesystem::path& path, ByteSpan bytes);

// Errors: "Error al crear directorio para claves {parent}: {}", "Error al escribir clave de validador
// en {path}: {}".
[[nodiscard]] std::expected<void, std::string> write_validator_key(const std::filesystem::path& path,
                                                                   const MlDsa87KeyPair& pair);
// The same file from the two encodings (public key first), for callers that keep only those.
[[nodiscard]] std::expected<void, std::string> write_validator_key_encoded(const std::filesystem::path& path,
                                                                           ByteSpan public_key, ByteSpan secret_key);

// Loads the key file; when (and only when) it does not exist, generates a pair and stores it first.
// A file of another size than 7488 bytes, or one that does not decode, is an error and is left as
// it is.
[[nodiscard]] std::expected<MlDsa87KeyPair, std::string> load_or_generate_validator_key(
    const std::filesystem::path& path);

// The onion-service key as Tor handed it out, trimmed of white space (possibly empty); nothing when
// the file is missing, unreadable, longer than kOnionKeyMaxBytes or not UTF-8.
[[nodiscard]] std::optional<SecureString> read_onion_key(const std::filesystem::path& path);
// Replaces the file with the key text, nothing added, durably (write_secret_file). Err: "Error al
// escribir clave del servicio onion en {path}: {}".
[[nodiscard]] std::expected<void, std::string> write_onion_key(const std::filesystem::path& path,
                                                               std::string_view key);

inline constexpr std::string_view kOnionKeyFileName = "onion_service.key";
// A key Tor hands out is about a hundred characters; a file many times that is not one.
inline constexpr std::size_t kOnionKeyMaxBytes = 4096;

}  // namespace veko
