#pragma once
// What one peer session may ask of this node, and which answers it may send: pure logic over an
// injected clock, kept in the session's record (network/service/session_record.hpp) under its lock.
//
// Requests cost the asking peer, not the node: every GetBlocks, GetBlockTxs and GetPeers takes a
// token from one bucket (4 a second, a burst of 8), every GetStateSnapshot from a bucket of one
// per 30 s, and a HandshakeChallenge is answered once per session. A request with no token left is
// dropped before it becomes work for the node. The answers this node asked for (GetPeers, GetBlocks,
// GetBlockTxs, GetStateSnapshot it sent this peer) are counted, and an answer uses one up; an answer
// nobody asked for pays like a request (a PeersList nobody asked for is always dropped: only the
// network's own requests feed the endpoints it advertises). A peer that keeps going past its buckets
// (kStrikesToDisconnect drops in a row, no accepted request between) is to be disconnected.
//
// Committee sessions are not held to the request bucket (a validator catching up asks as fast as it
// applies blocks), but still to the snapshot bucket and the one challenge.

#include <array>
#include <chrono>
#include <cstdint>

namespace veko {

// Tokens that come back at a steady pace up to a burst. Time is the caller's: pure logic.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // Full at `now`; one token comes back every `interval` (Duration::max(): none ever does).
  TokenBucket(std::uint32_t burst, Clock::duration interval, Clock::time_point now);

  // Takes one token when there is one at `now`.
  bool try_take(Clock::time_point now);
  std::uint32_t tokens(Clock::time_point now);

 private:
  void refill(Clock::time_point now);

  std::uint32_t burst_;
  Clock::duration interval_;
  std::uint32_t tokens_;
  // Since when the next token has been coming (unused while the bucket is full).
  Clock::time_point since_;
};

enum class PeerRequest : std::uint8_t { kGetPeers, kGetBlocks, kGetBlockTxs, kGetStateSnapshot, kHandshakeChallenge };
enum class PeerAnswer : std::uint8_t { kPeersList, kBlocksResponse, kBlockTxsResponse, kStateSnapshotResponse };

struct RequestLimits {
  using Duration = std::chrono::steady_clock::duration;
  // The bucket of GetBlocks, GetBlockTxs and GetPeers (and of answers nobody asked for).
  std::uint32_t request_burst = 8;
  Duration request_interval = std::chrono::milliseconds(250);
  // The bucket of GetStateSnapshot.
  Duration snapshot_interval = std::chrono::seconds(30);
  // Drops in a row after which the peer is to be disconnected.
  std::uint32_t strikes_to_disconnect = 16;
  // Requests of one kind this node sent the peer that it still counts as unanswered; more are not
  // counted (a peer that never answers cannot make the count grow).
  std::uint32_t max_outstanding = 8;
};

class RequestLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict : std::uint8_t {
    kAccept,      // becomes work for the node
    kDrop,        // dropped, counted as a strike
    kDisconnect,  // dropped, and the peer has gone past its buckets long enough
  };
  struct AnswerVerdict {
    Verdict verdict;
    bool solicited;  // it answered a request this node sent (useful work)
  };

  RequestLimiter(const RequestLimits& limits, Clock::time_point now);

  Verdict on_request(PeerRequest request, bool committee, Clock::time_point now);
  AnswerVerdict on_answer(PeerAnswer answer, bool committee, Clock::time_point now);
  // This node sent the peer a request of that kind (a challenge's answer is checked by its nonce).
  void note_sent(PeerRequest request);

  std::uint32_t outstanding(PeerAnswer answer) const { return outstanding_[static_cast<std::size_t>(answer)]; }
  std::uint32_t strikes() const { return strikes_; }

 private:
  Verdict accept();
  Verdict strike();

  RequestLimits limits_;
  TokenBucket requests_;
  TokenBucket snapshots_;
  TokenBucket challenges_;
  std::array<std::uint32_t, 4> outstanding_{};
  std::uint32_t strikes_ = 0;
};

}  // namespace veko
