#pragma once
// Peer endpoint texts ("host:port", "[v6]:port", "name.onion:port", optionally behind "tcp://" or
// "p2p://") split into host and port for dialing. Nothing is resolved here; the host keeps the
// letters and brackets it was written with, because the dialer hands it on unchanged (to the
// resolver, or to Tor for an onion host) and because onion peers are known by a hash of it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace veko {

inline constexpr std::uint16_t kDefaultPeerPort = 9001;

struct PeerEndpoint {
  std::string host;    // as written: "10.0.0.5", "[::1]", "Peer.ONION"
  std::uint16_t port;  // kDefaultPeerPort when the text names none
  bool is_onion;       // host, ASCII-lower-cased, ends with ".onion"
  bool operator==(const PeerEndpoint&) const = default;
};

// Why an endpoint text was refused. The network reports it as its invalid-endpoint error, whose
// display text is message().
class EndpointError {
 public:
  explicit EndpointError(std::string text) : text_(std::move(text)) {}
  // "Host de peer vacío", "Puerto inválido '{}': {}", "Corchete IPv6 sin cerrar '{}'",
  // "Endpoint IPv6 inválido '{}'".
  const std::string& text() const { return text_; }
  // "Dirección o endpoint de peer inválido: {text}"
  std::string message() const;
  bool operator==(const EndpointError&) const = default;

 private:
  std::string text_;
};

// Trims Unicode white space, drops every leading "tcp://" and then every leading "p2p://", and
// every trailing "/"; then a bracketed host up to the first "]", or the text up to its last ":".
// The port is an unsigned 16-bit decimal with an optional "+" (0 is accepted).
[[nodiscard]] std::expected<PeerEndpoint, EndpointError> parse_peer_endpoint(std::string_view text);

}  // namespace veko
