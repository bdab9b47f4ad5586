#pragma once
// When a node asks its peers for blocks, whom, and from where: the catch-up plan.
//
// A node behind its peers never waits for a new connection to move on:
//   - a peer that connects announcing a greater height than the committed one is asked at once for
//     a whole batch above it (`connected`): the height it announces is the one it has committed,
//     while the blocks that prove the last of them committed, and that a node needs before it can
//     vote again (across an election, before it can even tell which committee certifies the next
//     block), are the certified ones above it, which the peer sends after its stored blocks when
//     the request reaches past them;
//   - a proposal, vote or certificate that the node held, refused or ignored because it lacks the
//     blocks it stands on (its parent, or the part of its branch that tells which committee
//     certifies it, across an election the node has not committed) makes it ask the peer that
//     sent it (`lacking`), at most once per kSpacing for each peer unless the committed height
//     moved since that peer was last asked: every peer relays every proposal, and a burst of them
//     from a peer far ahead is worth one request;
//   - an answer that moved the node (a block applied, or a certified one taken into the block tree)
//     is followed by the next request to the same peer while the committed height stays below what
//     that peer announced or sent, or the answer was full (`answered`): the last blocks of a run are
//     proven committed only by the certified blocks above them, which a request reaching past the
//     peer's stored blocks brings with them;
//   - while the committed height stays below the height some connected peer announced, with no
//     request and no progress for kRetry, the peer ahead that was asked least recently is asked
//     again (`due`); the wait doubles after each such retry, up to kMaxRetry, and starts again at
//     kRetry once the committed height moves. A peer that announces a height it does not hold thus
//     costs one request a minute, and cannot keep the others ahead of it from being asked.
//
// Every request asks from the committed height + 1, at most ConsensusWorker::kMaxSyncBatch blocks;
// answers are checked by the worker whoever sends them, so a request only ever costs a peer's
// answer. Nothing here is charged to a peer: a message the node cannot judge for want of blocks is
// its own shortfall, not the sender's fault.
//
// Pure: no socket, thread or wait; the caller passes the time (a monotonic clock) and the committed
// height. Bounded: one record per connected peer, made at `connected` and dropped at
// `disconnected`, at most kMaxPeers; a sender without a record (past that bound, or whose events
// outlive its session) shares one spare record. Not thread-safe: it lives in the event handler's
// state, which only the daemon's event loop touches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "network/peer/book.hpp"

namespace veko {

class CatchUp {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxPeers = 1024;
  static constexpr std::uint64_t kBatch = 50;  // ConsensusWorker::kMaxSyncBatch
  static constexpr Clock::duration kSpacing = std::chrono::seconds(2);
  static constexpr Clock::duration kRetry = std::chrono::seconds(5);
  static constexpr Clock::duration kMaxRetry = std::chrono::seconds(60);

  // A GetBlocks to send.
  struct Request {
    PeerAddr peer;
    std::uint64_t from = 0;
    std::uint32_t count = 0;
    std::uint64_t peer_height = 0;  // what the peer announced or sent, for the request's line
  };

  // A new session announcing `height` (its committed height): a fresh record, replacing one left
  // by an earlier session of the address. The request for a batch above `committed` when the peer
  // is ahead.
  [[nodiscard]] std::optional<Request> connected(const PeerAddr& peer, std::uint64_t height, std::uint64_t committed,
                                                 Clock::time_point now);
  void disconnected(const PeerAddr& peer) { peers_.erase(peer); }

  // A message from `peer` that this node could not judge for want of the blocks up to `needed`:
  // the request for those above `committed` (at most kBatch), unless `peer` was asked within
  // kSpacing and the committed height has not moved since.
  [[nodiscard]] std::optional<Request> lacking(const PeerAddr& peer, std::uint64_t needed, std::uint64_t committed,
                                               Clock::time_point now);

  // What a BlocksResponse from `peer` did.
  struct Answer {
    std::uint64_t highest = 0;    // the greatest header height among the blocks it carried
    std::size_t looked_at = 0;    // blocks above the committed height that were looked at
    bool moved = false;           // a block applied or taken into the block tree, or the committed height moved
    bool refused = false;         // a block refused outright (not merely unproven yet)
  };
  // The peer holds what it sent; the next request to it, when the answer moved this node and
  // either was full or left the committed height below what the peer announced or sent.
  [[nodiscard]] std::optional<Request> answered(const PeerAddr& peer, const Answer& answer, std::uint64_t committed,
                                                Clock::time_point now);

  // After any event: the retry of a node whose committed height stays below a peer's height.
  [[nodiscard]] std::optional<Request> due(std::uint64_t committed, Clock::time_point now);
  // Whether `due` might ask now, judged without the committed height (which costs the caller the
  // worker's lock): false when it certainly would not.
  [[nodiscard]] bool may_be_due(Clock::time_point now) const;

  // The height `peer` announced or sent; 0 for a peer without a record.
  std::uint64_t height_of(const PeerAddr& peer) const;
  std::size_t size() const { return peers_.size(); }

 private:
  struct Peer {
    std::uint64_t height = 0;
    std::optional<Clock::time_point> asked;  // the last request to it
    std::uint64_t committed_when_asked = 0;
  };
  Peer& record(const PeerAddr& peer);
  Request ask(const PeerAddr& peer, Peer& p, std::uint64_t committed, std::uint64_t count, Clock::time_point now);
  // The committed height as last seen; a change restarts the retry's wait.
  void observe(std::uint64_t committed, Clock::time_point now);

  std::unordered_map<PeerAddr, Peer, PeerAddrHash> peers_;
  Peer spare_;
  std::uint64_t committed_ = 0;
  // Since when neither a request went out nor the committed height moved, and how long a retry waits.
  std::optional<Clock::time_point> quiet_since_;
  Clock::duration wait_ = kRetry;
};

}  // namespace veko
