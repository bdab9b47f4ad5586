/*
 * Splits a peer endpoint text into host, port and onion flag without resolving anything.
 * parse_peer_endpoint trims the text and strips its prefixes and trailing slashes, then takes
 * either a bracketed host up to the first "]" or the text before the last ":". parse_port reads
 * the port and make_endpoint builds the result; every refusal is an invalid-endpoint NetworkError
 * with a Spanish message.
 */
#include "network/peer/endpoint.hpp"

#include <fmt/format.h>

#include "common/int_parse.hpp"
#include "common/text.hpp"

namespace veko {
namespace {

// Bounding parse_unsigned at UINT16_MAX makes the cast exact; its error text follows the port as
// written, so "65536" gives "number too large to fit in target type".
std::expected<std::uint16_t, NetworkError> parse_port(std::string_view text) {
  auto v = parse_unsigned(text, UINT16_MAX);
  if (!v) return std::unexpected(NetworkError::invalid_endpoint(fmt::format("Puerto inválido '{}': {}", text, v.error())));
  return static_cast<std::uint16_t>(*v);
}

bool ends_with_onion(std::string_view host) {
  constexpr std::string_view kSuffix = ".onion";
  // Only the last six bytes are compared, with ASCII A to Z folded to lower case: "Peer.ONION"
  // matches, "peer.onion.example" does not.
  if (host.size() < kSuffix.size()) return false;
  std::string_view tail = host.substr(host.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

PeerEndpoint make_endpoint(std::string_view host, std::uint16_t port) {
  return PeerEndpoint{std::string(host), port, ends_with_onion(host)};
}

}  // namespace

std::expected<PeerEndpoint, NetworkError> parse_peer_endpoint(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  // "tcp://" goes before "p2p://": "tcp://p2p://h" is h, but "p2p://tcp://h" keeps "tcp://h".
  while (s.starts_with("tcp://")) s.remove_prefix(6);
  while (s.starts_with("p2p://")) s.remove_prefix(6);
  while (s.ends_with('/')) s.remove_suffix(1);

  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(NetworkError::invalid_endpoint(fmt::format("Corchete IPv6 sin cerrar '{}'", s)));
    std::string_view host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    // The bracketed host keeps its brackets and nothing inside them is checked; anything after "]"
    // other than ":port" is refused.
    if (rest.empty()) return make_endpoint(host, kDefaultPeerPort);
    if (rest.front() != ':') return std::unexpected(NetworkError::invalid_endpoint(fmt::format("Endpoint IPv6 inválido '{}'", s)));
    VEKO_TRY(std::uint16_t port, parse_port(rest.substr(1)));
    return make_endpoint(host, port);
  }

  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    if (s.empty()) return std::unexpected(NetworkError::invalid_endpoint("Host de peer vacío"));
    return make_endpoint(s, kDefaultPeerPort);
  }
  // The port is read first: ":" alone is a port fault, ":9001" a host fault.
  VEKO_TRY(std::uint16_t port, parse_port(s.substr(colon + 1)));
  if (colon == 0) return std::unexpected(NetworkError::invalid_endpoint("Host de peer vacío"));
  return make_endpoint(s.substr(0, colon), port);
}

}  // namespace veko
