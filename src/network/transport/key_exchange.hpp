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

#include <chrono>
#include <cstdint>
#include <expected>

#include "common/async/wait_node.hpp"
#include "network/message/network_error.hpp"
#include "network/transport/connection.hpp"

namespace veko {

inline constexpr std::uint64_t kKeyExchangeTimeoutSecs = 10;

// The dialling side. HandshakeFailed "Se esperaba respuesta ML-KEM (0x08)" for a reply header of any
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
