#pragma once
// The onion service's private key as Tor's control port returns it: "ED25519-V3:" and the base64 of
// the 64-byte expanded ed25519 secret key. Whoever holds it can run the node's onion address, so the
// decoded bytes are wiped after use.

#include <optional>
#include <string>
#include <string_view>


namespace veko {

// The v3 service id (56 lower-case base32 characters, no ".onion") that Tor gives the key: the
// ed25519 public key A = a·B of the key's scalar a (the first 32 bytes, already clamped by Tor, so
// used without clamping again), then base32(A || SHA3-256(".onion checksum" || A || 0x03)[0..2] ||
// 0x03). None for a text that is not an ED25519-V3 key of 64 bytes.
std::optional<std::string> onion_service_id_from_key(std::string_view key_text);

}  // namespace veko
