#pragma once
// The ML-KEM-1024 exchange that opens every peer connection, before the hello exchange.
//
//   initiator (dialled)                       responder (accepted)
//   keygen; send 0x07 [encapsulation key]  ->
//                                          <- encapsulate to it; send 0x08 [ciphertext]; install
//   decapsulate; install
//
// Both frames are plain and are read as bare frames (frame checks only, no message decoding). Each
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

// The dialling side. HandshakeFailed "Se esperaba respuesta ML-KEM (0x08)" for any other reply,
// Timeout, the read's own errors, or the ML-KEM texts.
[[nodiscard]] Task<std::expected<void, NetworkError>> key_exchange_initiator(Connection& conn);

// The accepting side; `task_started` is when the connection's task began. HandshakeFailed "Se
// esperaba inicio ML-KEM (0x07)" for any other first frame, Timeout, read or write errors, or the
// ML-KEM texts.
[[nodiscard]] Task<std::expected<void, NetworkError>> key_exchange_responder(
    Connection& conn, std::chrono::steady_clock::time_point task_started = std::chrono::steady_clock::now());

}  // namespace veko
