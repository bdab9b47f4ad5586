#pragma once
// The endpoints the node knows, and `peers.db`, the file that carries them to the next start: every
// endpoint learnt for the first time is appended as one line. Peer exchange feeds it with texts any
// peer may choose, so the store takes only plain endpoint texts (no white space or control
// characters, at most 255 bytes, accepted by the endpoint parser, valid UTF-8) and stops learning
// at 1,024 endpoints: a peer can neither split one text into several lines of the file nor grow
// the file, the set and the node's dials without limit.
//
// Not thread-safe and needs no lock: only the daemon's event loop uses it, through the network
// event handler's state, one event at a time.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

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

 private:
  std::optional<std::filesystem::path> peers_db_;
  std::unordered_set<std::string> known_;
  bool tor_only_;
};

// The store's filter alone: an endpoint text that may be kept and written as one line of peers.db.
[[nodiscard]] bool is_storable_endpoint(std::string_view endpoint);

}  // namespace veko
