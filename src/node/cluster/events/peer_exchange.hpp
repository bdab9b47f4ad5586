#pragma once
// Which endpoints that peers hand out in peer exchange the node dials, and how many.
//
// A peer list is a hint from a peer nobody vouches for: dialling it whole would let any peer make
// every node dial hosts of its choosing (other nodes' services, addresses inside their networks,
// the node itself), 64 per answer. So:
//   - at most kDialsPerAnswer new endpoints of one answer, and at most kDialsPerMinute in any
//     minute node-wide (the rest of an answer is left unlearnt: another answer may bring it later);
//   - never this node itself: its listen endpoint, any of its own addresses (or, listening on an
//     unspecified address, any loopback address) with its listen port, or its own endpoint texts
//     (its onion address);
//   - never an unspecified, multicast or reserved address, nor port 0;
//   - a loopback address (or the name "localhost") only when the node's configured peers or its
//     listen address are loopback ones (a test cluster on one machine), a private one (10/8,
//     172.16/12, 192.168/16, 100.64/10, 169.254/16, fc00::/7, fe80::/10) only when they are
//     private: a public node never dials into its own machine or network on a peer's word;
//   - a host name other than "localhost" counts as public; it is resolved when dialled, like a
//     configured one, and is bounded by the same counts.
//
// Pure: no sockets or waits; time comes from the caller. Not thread-safe: it lives in the event
// handler's state, which only the daemon's event loop touches.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/socket_addr.hpp"

namespace veko {

struct PeerExchangeSettings {
  std::optional<SocketAddr> listen = std::nullopt;  // this node's listen address
  std::vector<SocketAddr> own_addresses = {};       // the machine's own addresses (ports ignored)
  std::vector<std::string> own_endpoints = {};      // texts that name this node (its onion endpoint)
  bool allow_loopback = false;
  bool allow_private = false;
};

// The settings of a node listening on `listen`, on a machine with `own_addresses`, whose configured
// peers are `configured`: loopback and private addresses are allowed when a configured peer or the
// listen address is of that kind.
PeerExchangeSettings peer_exchange_settings(const SocketAddr& listen, std::vector<SocketAddr> own_addresses,
                                            std::span<const std::string> configured);

class PeerExchange {
 public:
  static constexpr std::size_t kDialsPerAnswer = 4;
  static constexpr std::size_t kDialsPerMinute = 16;
  static constexpr std::chrono::seconds kWindow{60};

  PeerExchange() = default;
  explicit PeerExchange(PeerExchangeSettings settings) : settings_(std::move(settings)) {}

  // Whether the node may dial `endpoint` (a trimmed text) on a peer's word at all (above).
  [[nodiscard]] bool dialable(std::string_view endpoint) const;
  // Takes one dial of the node-wide budget at `now`; false while kDialsPerMinute were taken in the
  // kWindow before it.
  [[nodiscard]] bool take_dial(std::chrono::steady_clock::time_point now);

  const PeerExchangeSettings& settings() const { return settings_; }
  // Own endpoint texts learnt after start (an onion service published later).
  void add_own_endpoint(std::string endpoint) { settings_.own_endpoints.push_back(std::move(endpoint)); }

 private:
  bool is_self(const SocketAddr& address) const;

  PeerExchangeSettings settings_;
  std::deque<std::chrono::steady_clock::time_point> dials_;  // the last kDialsPerMinute, oldest first
};

}  // namespace veko
