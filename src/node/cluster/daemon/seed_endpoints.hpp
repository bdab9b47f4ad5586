#pragma once
// Which endpoints of a seed directory's list the node dials, and how many.
//
// The seed directory is an outside service (reached over plain HTTP, or through Tor exits), and its
// list is as much a hint as a peer's: dialled whole, its 50,000 entries at start-up and every new
// one of each round made as many dial tasks at once, past the process's open files, at hosts of the
// list's choosing (the node's own machine and network among them). So it goes through the rules of
// peer exchange (peer_exchange.hpp), with a budget of its own, so that neither source can use up the
// other's:
//   - only endpoints peer exchange may dial (never the node itself, an unusable address, or a
//     loopback or private one unless the configured peers are of that kind; under tor_only, onion
//     endpoints alone);
//   - at most PeerExchange::kDialsPerAnswer new ones of one reply and PeerExchange::kDialsPerMinute a
//     minute; the rest of a reply stays unknown, for a later round to bring;
//   - each endpoint at most once (the start-up list counts as known), and at most kMaxLearnt learnt in
//     all: after that the node has met enough of the list, and peer exchange finds the rest.
// The network caps the dials in flight whatever their source (kMaxDialsInFlight).
//
// Pure: no sockets or waits; time comes from the caller. Not thread-safe: start-up fills it, then the
// discovery task alone owns it.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/peer_exchange.hpp"

namespace veko {

class SeedEndpoints {
 public:
  static constexpr std::size_t kMaxLearnt = KnownPeerStore::kMaxKnownEndpoints;

  SeedEndpoints() = default;
  SeedEndpoints(PeerExchange rules, bool tor_only) : rules_(std::move(rules)), tor_only_(tor_only) {}

  // Endpoints known otherwise (configured, peers.db): never taken from a seed's list.
  void know(std::span<const std::string> endpoints);
  // Texts that name this node (its onion endpoint, once published).
  void add_own_endpoint(std::string endpoint) { rules_.add_own_endpoint(std::move(endpoint)); }

  // Of one reply, in its order, the endpoints to learn and dial now (above); each is known from now on.
  [[nodiscard]] std::vector<std::string> take(std::span<const std::string> listed,
                                              std::chrono::steady_clock::time_point now);

  bool knows(std::string_view endpoint) const { return known_.contains(std::string(endpoint)); }
  std::size_t learnt() const { return learnt_; }

 private:
  PeerExchange rules_;
  std::unordered_set<std::string> known_;
  std::size_t learnt_ = 0;
  bool tor_only_ = false;
};

}  // namespace veko
