/*
 * Decides which peer-exchange endpoints the node may dial, and meters those dials node-wide.
 * peer_exchange_settings widens the allowed scopes once, from the listen address and the
 * configured peers. dialable then checks an endpoint against the node's own endpoint texts, its
 * own addresses and those scopes. take_dial keeps a sliding window of dial times, driven by the
 * time the caller passes in.
 */
#include "node/cluster/events/peer_exchange.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "network/peer/endpoint.hpp"
#include "node/cluster/events/peer_address.hpp"

namespace veko {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Lowercasing touches ASCII letters only and does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_localhost_name(std::string_view host) {
  std::string name = ascii_lower(host);
  // The trailing dot of a fully qualified name is dropped, so "LocalHost." still counts as
  // localhost.
  if (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

// The literal address an endpoint names; nothing for a host name.
std::optional<SocketAddr> literal_address(const PeerEndpoint& endpoint) {
  if (endpoint.is_onion) return std::nullopt;
  // A host name does not parse as a socket address and yields nothing, which marks it as a name
  // rather than a literal.
  auto parsed = parse_socket_addr(fmt::format("{}:{}", endpoint.host, endpoint.port));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Both ports are zeroed, so only the IP parts are compared.
bool same_ip(const SocketAddr& a, const SocketAddr& b) { return a.with_port(0) == b.with_port(0); }

}  // namespace

PeerExchangeSettings peer_exchange_settings(const SocketAddr& listen, std::vector<SocketAddr> own_addresses,
                                            std::span<const std::string> configured) {
  PeerExchangeSettings s;
  s.listen = listen;
  s.own_addresses = std::move(own_addresses);
  auto allow = [&](AddressScope scope) {
    if (scope == AddressScope::kLoopback) s.allow_loopback = true;
    if (scope == AddressScope::kPrivate) s.allow_private = true;
  };
  allow(address_scope(listen));
  for (const std::string& peer : configured) {
    auto endpoint = parse_peer_endpoint(peer);
    // A configured entry that does not parse is skipped and widens nothing.
    if (!endpoint) continue;
    if (auto address = literal_address(*endpoint)) {
      allow(address_scope(*address));
    } else if (is_localhost_name(endpoint->host)) {
      s.allow_loopback = true;
    }
  }
  return s;
}

bool PeerExchange::is_self(const SocketAddr& address) const {
  if (!settings_.listen) return false;
  const SocketAddr& listen = *settings_.listen;
  if (address.port() != listen.port()) return false;
  if (same_ip(address, listen)) return true;
  for (const SocketAddr& own : settings_.own_addresses) {
    if (same_ip(address, own)) return true;
  }
  // A node listening on every address takes the loopback connections to its port as well.
  return listen.is_unspecified() && address_scope(address) == AddressScope::kLoopback;
}

bool PeerExchange::dialable(std::string_view endpoint) const {
  auto parsed = parse_peer_endpoint(endpoint);
  if (!parsed || parsed->port == 0) return false;
  // Own endpoints are compared case-insensitively over the whole text, so "OwnService.onion:9001"
  // matches "ownservice.onion:9001".
  const std::string lower = ascii_lower(endpoint);
  for (const std::string& own : settings_.own_endpoints) {
    if (ascii_lower(own) == lower) return false;
  }
  // Once an onion endpoint is known not to be the node's own, it skips every address check.
  if (parsed->is_onion) return true;
  const std::optional<SocketAddr> address = literal_address(*parsed);
  // A host name other than localhost counts as public. A localhost name is dialable only with
  // allow_loopback.
  if (!address) return !is_localhost_name(parsed->host) || settings_.allow_loopback;
  // The self check comes before the scope check. This refuses the node's own public address on its
  // listen port, even though that address is public.
  if (is_self(*address)) return false;
  switch (address_scope(*address)) {
    case AddressScope::kPublic:
      return true;
    case AddressScope::kPrivate:
      return settings_.allow_private;
    case AddressScope::kLoopback:
      return settings_.allow_loopback;
    case AddressScope::kUnusable:
      return false;
  }
  return false;
}

bool PeerExchange::take_dial(std::chrono::steady_clock::time_point now) {
  while (!dials_.empty() && now - dials_.front() >= kWindow) dials_.pop_front();
  // A refused dial is not recorded, so refusals never lengthen the wait.
  if (dials_.size() >= kDialsPerMinute) return false;
  dials_.push_back(now);
  return true;
}

}  // namespace veko
