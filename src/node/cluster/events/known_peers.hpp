#pragma once
// The endpoints the node knows, and `peers.db`, the file that carries them to the next start: every
// endpoint learnt for the first time is appended as one line. Peer exchange feeds it with texts any
// peer may choose, so the store takes only plain endpoint texts (no white space or control
// characters, at most 255 bytes, accepted by the endpoint parser, valid UTF-8) and stops learning
// at 1,024 endpoints: a peer can neither split one text into several lines of the file nor grow
// the file, the set and the node's dials without limit.
//
// Not thread-safe and needs no lock: only the daemon's event loop uses it, handing it to the
// network event handler one event at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "network/peer/book.hpp"
#include "node/cluster/events/compact_block.hpp"

namespace veko {

inline constexpr std::string_view kPeersDbFileName = "peers.db";

class KnownPeerStore {
 public:
  static constexpr std::size_t kMaxKnownEndpoints = 1024;
  static constexpr std::size_t kMaxEndpointBytes = 255;

  // `peers_db` absent: nothing is ever written. The start-up endpoints are known from the start,
  // as given (they count towards the limit). Touches no file.
  KnownPeerStore(std::optional<std::filesystem::path> peers_db, bool tor_only,
                 std::span<const std::string> startup_peers);

  // True when `endpoint` is new and acceptable: it is then known and appended to peers.db with a
  // line feed (a failure to create the folder or write the file is ignored; the endpoint stays
  // known for this run). False, with nothing written, for a known endpoint, one the store refuses,
  // or once kMaxKnownEndpoints are known. The caller trims the text and skips empty ones first.
  [[nodiscard]] bool add(std::string_view endpoint);

  bool knows(std::string_view endpoint) const { return known_.contains(std::string(endpoint)); }
  std::size_t known_count() const { return known_.size(); }
  bool tor_only() const { return tor_only_; }
  const std::optional<std::filesystem::path>& peers_db() const { return peers_db_; }

  // Compact blocks waiting for transactions; used by the network event handler.
  PendingCompactBlocks pending_compact_blocks;

  // Peer exchange is taken only as an answer: a peer is asked for its list once per connection
  // (`solicit` at PeerConnected) and its first PeersList after that uses the request up. Without
  // this any peer could push endpoints at will, and have the node dial them.
  void solicit(const PeerAddr& peer) { solicited_.insert(peer); }
  // True, once, when a list from `peer` answers a request of ours.
  [[nodiscard]] bool take_solicitation(const PeerAddr& peer) { return solicited_.erase(peer) != 0; }
  bool solicited(const PeerAddr& peer) const { return solicited_.contains(peer); }

  // The height each connected peer announced in its handshake, for sizing catch-up requests.
  void note_peer_height(const PeerAddr& peer, std::uint64_t height) { peer_heights_[peer] = height; }
  std::optional<std::uint64_t> peer_height(const PeerAddr& peer) const {
    auto it = peer_heights_.find(peer);
    if (it == peer_heights_.end()) return std::nullopt;
    return it->second;
  }

  // Everything kept about a connection ends with it. Both tables only hold connected peers, so the
  // network's peer limit bounds them.
  void forget_peer(const PeerAddr& peer) {
    solicited_.erase(peer);
    peer_heights_.erase(peer);
  }

  // Pacing of the catch-up requests that a held proposal or an unknown certified block trigger:
  // at most one per interval unless the committed height moved since the last one, so a burst of
  // proposals from a peer far ahead costs one request, not one per proposal.
  struct CatchUpPacing {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::uint64_t committed_at_last = 0;
  };
  CatchUpPacing catch_up;

 private:
  std::optional<std::filesystem::path> peers_db_;
  std::unordered_set<std::string> known_;
  bool tor_only_;
  std::unordered_set<PeerAddr, PeerAddrHash> solicited_;
  std::unordered_map<PeerAddr, std::uint64_t, PeerAddrHash> peer_heights_;
};

// The store's filter alone: an endpoint text that may be kept and written as one line of peers.db.
[[nodiscard]] bool is_storable_endpoint(std::string_view endpoint);

}  // namespace veko
