#pragma once
// The onion service's private key as the node keeps it: the text Tor's control port returned
// ("ED25519-V3:" and the base64 of the 64-byte expanded secret key), in the data directory's
// `onion_service.key`. Whoever holds it can run the node's onion address, so the file is written
// 0600 and every copy in memory is wiped.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure.hpp"
#include "storage/storage_error.hpp"

namespace veko {

// A key file longer than this is not a key Tor gave us; it is read as unreadable.
inline constexpr std::size_t kMaxOnionKeyFileBytes = 4096;

// The v3 service id (56 lower-case base32 characters, no ".onion") that Tor gives the key: the
// ed25519 public key A = a·B of the key's scalar a (the first 32 bytes, already clamped by Tor, so
// used without clamping again), then base32(A || SHA3-256(".onion checksum" || A || 0x03)[0..2] ||
// 0x03). None for a text that is not an ED25519-V3 key of 64 bytes.
std::optional<std::string> onion_service_id_from_key(std::string_view key_text);

// The key file's text with surrounding white space trimmed (an empty result is a key, the empty
// one); none when the file is missing, unreadable, not a regular file or longer than
// kMaxOnionKeyFileBytes.
std::optional<SecureString> read_onion_key_file(const std::filesystem::path& path);

// Replaces the key file whole (mode 0600, atomic, durable).
[[nodiscard]] std::expected<void, StorageError> write_onion_key_file(const std::filesystem::path& path,
                                                                   std::string_view key_text);

}  // namespace veko
