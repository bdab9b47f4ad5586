#pragma once
// The endpoints the node knows, and `peers.db`, the file that carries them to the next start: one
// endpoint per line, each ended by a line feed. Peer exchange feeds it with texts any peer may
// choose, so the store takes only plain endpoint texts (no white space or control characters, at
// most 255 bytes, accepted by the endpoint parser, valid UTF-8): a peer cannot split one text into
// several lines of the file.
//
// Bounded, and it keeps learning: besides the configured peers (pinned: never replaced, never
// written), it keeps at most kMaxKnownEndpoints endpoints, those read back from peers.db and seeds
// at start-up and those learnt since. A new endpoint at the bound replaces one: the oldest of those
// whose dialled session has not come up in this run (a failed or unanswered dial), else the one
// whose session came up longest ago. An endpoint learnt is appended to the file; one that replaces
// another rewrites the file whole (a temporary file renamed over it) with the endpoints kept, oldest
// first, so the file never holds more than kMaxKnownEndpoints lines of the store's, and stays the
// same one-endpoint-per-line text that is appended to and read back at start. Both are synced
// before `add` returns: a crash loses at most the entry being written, and an append after a line
// torn by a crash starts a line of its own (start-up reads past a torn line, keeping the others).
//
// Not thread-safe and needs no lock: only the daemon's event loop uses it, through the network
// event handler's state (and the loop's report of sessions), one event at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veko {

inline constexpr std::string_view kPeersDbFileName = "peers.db";

class KnownPeerStore {
 public:
  // Endpoints kept besides the configured ones, and so lines of peers.db written by the store. Peer
  // exchange adds at most a few a minute (peer_exchange.hpp), and every one is dialled at the next
  // start: enough to find the network again, not a dial list an attacker can grow.
  static constexpr std::size_t kMaxKnownEndpoints = 256;
  static constexpr std::size_t kMaxEndpointBytes = 255;

  // `peers_db` absent: nothing is ever written. The start-up endpoints are known from the start, as
  // given; those also in `configured` are pinned, and of the others the first kMaxKnownEndpoints
  // are kept. Touches no file.
  KnownPeerStore(std::optional<std::filesystem::path> peers_db, bool tor_only,
                 std::span<const std::string> startup_peers, std::span<const std::string> configured = {});

  // True when add would take `endpoint`: acceptable and not known.
  [[nodiscard]] bool would_add(std::string_view endpoint) const;
  // True when `endpoint` is new and acceptable: it is then known and written to peers.db, appended,
  // or, when it replaced another (above), with the file rewritten (a failure to create the folder or
  // write the file is ignored; the endpoint stays known for this run). False, with nothing written,
  // for a known endpoint or one the store refuses. The caller trims the text and skips empty ones.
  [[nodiscard]] bool add(std::string_view endpoint);
  // A session this node dialled for `endpoint` came up: it is kept before those that never did.
  void session_up(std::string_view endpoint);

  bool knows(std::string_view endpoint) const { return known_.contains(std::string(endpoint)); }
  std::size_t known_count() const { return known_.size(); }
  // Endpoints kept besides the pinned ones.
  std::size_t learnt_count() const { return learnt_; }
  bool tor_only() const { return tor_only_; }
  const std::optional<std::filesystem::path>& peers_db() const { return peers_db_; }

 private:
  struct Entry {
    bool pinned = false;
    std::uint64_t learnt = 0;    // order of learning (start-up entries first)
    std::uint64_t answered = 0;  // order of its last session's start; 0: none in this run
  };
  void replace_one();
  void rewrite_file() const;

  std::optional<std::filesystem::path> peers_db_;
  std::unordered_map<std::string, Entry> known_;
  std::size_t learnt_ = 0;
  std::uint64_t clock_ = 0;  // orders learning and sessions
  bool tor_only_;
};

// The store's filter alone: an endpoint text that may be kept and written as one line of peers.db.
[[nodiscard]] bool is_storable_endpoint(std::string_view endpoint);

}  // namespace veko
