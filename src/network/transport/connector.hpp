#pragma once
// Reaching a peer named by an endpoint text: directly over TCP, or through the local Tor client's
// SOCKS5 proxy for an onion host. This file ends with an open stream and the address the node will
// know the peer by; the handshake and the session are the service's (network/service/dial).
//
// Onion peers have no IP address of their own here, so they get a synthetic one in 127.128.0.0/16
// derived from the host as written (FNV-1a): the peer book, the peer map and PeerConnected know the
// peer by it, and the session gives that range its longer read time-out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/async/time_scale.hpp"
#include "network/message/network_error.hpp"
#include "network/peer/book.hpp"
#include "network/peer/endpoint.hpp"
#include "network/transport/connection.hpp"

namespace veko {

// One direct TCP connect attempt (a literal, or each resolved address).
inline constexpr std::uint64_t kDirectConnectTimeoutSecs = 15;
// The whole way through Tor: proxy connect and the SOCKS5 exchange.
inline constexpr std::uint64_t kOnionConnectTimeoutSecs = 45;

// 127.128.((h >> 8) & 0xFF).((h & 0xFF) | 1) with h the 32-bit FNV-1a of the host's bytes.
PeerAddr onion_synthetic_addr(std::string_view host, std::uint16_t port);

// Where to find the local Tor client's SOCKS5 proxy.
struct TorProxySearch {
  // TOR_PROXY as read (nullopt when unset or not valid UTF-8); used only when it is an IP
  // socket-address literal, untrimmed.
  std::optional<std::string> configured;
  // Probed in order when `configured` is not usable: the first that accepts a connection.
  std::vector<PeerAddr> defaults;
};

// TOR_PROXY read now, and 127.0.0.1:9050 then 127.0.0.1:9150.
TorProxySearch tor_proxy_search_from_env();

// The proxy, or ConnectFailed "No se detectó un cliente Tor local en marcha ...".
[[nodiscard]] Task<std::expected<PeerAddr, NetworkError>> select_tor_proxy(TorProxySearch search);
[[nodiscard]] Task<std::expected<PeerAddr, NetworkError>> select_tor_proxy();

struct DialedPeer {
  TcpSocket stream;
  PeerAddr addr;  // the synthetic address for an onion peer
};

struct DialOptions {
  bool tor_only = false;
  TorProxySearch proxy;  // read anew for every onion dial by the caller
  TimeScale scale;       // real time in the node
};

// Steps from the route choice to the open stream. `text` is the endpoint as the command carried it
// (it fills the tor_only refusal). Errors are the ones the dial line shows.
[[nodiscard]] Task<std::expected<DialedPeer, NetworkError>> connect_peer_endpoint(PeerEndpoint endpoint,
                                                                                 std::string text,
                                                                                 DialOptions options);

// "  [P2P Tor/IP] No se pudo conectar al peer {endpoint}: {error}" (without the line end).
std::string dial_failure_line(std::string_view endpoint_text, const NetworkError& error);

}  // namespace veko
