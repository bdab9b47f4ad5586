#pragma once
// Peer endpoint texts ("host:port", "[v6]:port", "name.onion:port", optionally behind "tcp://" or
// "p2p://") split into host and port for dialing. Nothing is resolved here; the host keeps the
// letters and brackets it was written with, because the dialer hands it on unchanged (to the
// resolver, or to Tor for an onion host) and because onion peers are known by a hash of it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "network/message/network_error.hpp"

namespace veko {

inline constexpr std::uint16_t kDefaultPeerPort = 9001;

struct PeerEndpoint {
  std::string host;    // as written: "10.0.0.5", "[::1]", "Peer.ONION"
  std::uint16_t port;  // kDefaultPeerPort when the text names none
  bool is_onion;       // host, ASCII-lower-cased, ends with ".onion"
  bool operator==(const PeerEndpoint&) const = default;
};

// Trims Unicode white space, drops every leading "tcp://" and then every leading "p2p://", and
// every trailing "/"; then a bracketed host up to the first "]", or the text up to its last ":".
// The port is an unsigned 16-bit decimal with an optional "+" (0 is accepted). A refusal is
// NetworkError::InvalidEndpoint with "Host de peer vacío", "Puerto inválido '{port}': {reason}",
// "Corchete IPv6 sin cerrar '{text}'" or "Endpoint IPv6 inválido '{text}'".
[[nodiscard]] std::expected<PeerEndpoint, NetworkError> parse_peer_endpoint(std::string_view text);

}  // namespace veko
