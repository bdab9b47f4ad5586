#pragma once
// The ML-KEM-1024 exchange that opens every peer connection, before the hello exchange.
//
//   initiator (dialled)                       responder (accepted)
//   keygen; send 0x07 [encapsulation key]  ->
//                                          <- encapsulate to it; send 0x08 [ciphertext]; install
//   decapsulate; install
//
// Both frames are plain and are read as bare frames (frame checks only, no message decoding). Their
// type and length are judged on the header: a header that declares another type, or a length other
// than 1568, ends the exchange before any payload byte is read, so a socket that has not finished
// the exchange makes the node hold its 73 header bytes, not the 16 MiB it may declare. Each
// side waits at most 10 s for the other's frame: the initiator from the moment it starts reading,
// the responder from the moment its connection task started. The responder installs its halves only
// after its reply is written, the initiator only after decapsulating; from then on every frame is
// sealed. The decapsulation key and the shared secret are wiped on every path.
//
// Before the shared secret is wiped, each side also derives the connection's binding from it
// (session_binding): a value both ends of this one connection hold and nobody else can compute, not
// even a peer that runs a connection of its own to each of them. A peer proves that its answer to a
// HandshakeChallenge was made for this connection by signing a challenge that starts with the
// binding's challenge prefix (challenge_prefix); the role in it keeps one end from handing the
// other end's own challenge back to it.

#include <chrono>
#include <cstdint>
#include <expected>

#include "common/async/wait_node.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/network_error.hpp"
#include "network/transport/connection.hpp"

namespace veko {

inline constexpr std::uint64_t kKeyExchangeTimeoutSecs = 10;

// The binding's tag: distinct from the contexts the cipher's keys are derived under, so the binding
// (which challenges reveal to the peer, hashed again) says nothing about those keys.
inline constexpr std::string_view kSessionBindingTag = "VEKO-P2P-SESSION-BINDING-V1";
// The tag of a challenge's prefix.
inline constexpr std::string_view kChallengeBindingTag = "VEKO-P2P-CHALLENGE-V1";

// hash512_tagged(kSessionBindingTag, shared secret).
[[nodiscard]] Hash512 session_binding(const SecretArray<kMlKemSharedSecretSize>& shared_secret);
// The 64 bytes a challenge sent on the connection with `binding` by the side in role `challenger`
// starts with: hash512_tagged(kChallengeBindingTag, binding || role byte), the byte 0 for the side
// that dialled and 1 for the side that accepted.
[[nodiscard]] Hash512 challenge_prefix(const Hash512& binding, CipherRole challenger);

// The dialling side; on success the connection holds its cipher halves and its binding.
// HandshakeFailed "Se esperaba respuesta ML-KEM (0x08)" for a reply header of any
// other type, Serialization "Longitud inválida de ciphertext ML-KEM-1024" for one of any other
// length, Timeout, the read's own errors, or the ML-KEM texts.
[[nodiscard]] Task<std::expected<void, NetworkError>> key_exchange_initiator(Connection& conn);

// The accepting side; `task_started` is when the connection's task began. HandshakeFailed "Se
// esperaba inicio ML-KEM (0x07)" for a first header of any other type, Serialization "Longitud
// inválida de clave ML-KEM-1024" for one of any other length, Timeout, read or write errors, or the
// ML-KEM texts.
[[nodiscard]] Task<std::expected<void, NetworkError>> key_exchange_responder(
    Connection& conn, std::chrono::steady_clock::time_point task_started = std::chrono::steady_clock::now());

}  // namespace veko
