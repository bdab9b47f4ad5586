#pragma once
// Peer authentication by challenge: a node sends HandshakeChallenge{nonce}; the peer answers with an
// ML-DSA-87 signature over
//
//   hash512("veko_peer_auth:" || nonce || validator_id),   validator_id = hash512(public key)
//
// together with its public key and identifier. The signed text names no connection, so the nonce
// does: it starts with the prefix of the connection's binding and of the challenger's role
// (transport/key_exchange.hpp), which only the two ends of that connection can compute. A node
// signs only a nonce bound to the session it arrived on and to the other end (inbound.cpp), so an
// answer proves that the key holder is the other end of the session it was asked on: it can be
// neither handed back to the challenger nor fetched from a third node over another connection.
//
// Every session is challenged by the network service itself as soon as it registers, before the
// node hears of it (`challenge_session`): the challenge never waits behind the node's events. The
// pending challenge goes out again, the same nonce, kChallengeResendSecs apart, kChallengeCopies
// times in all, until it is answered: a copy lost on the way (the peer's request server full, its
// answer refused by its own queues) costs a few seconds, not the key. Copies go to the head of the
// session's queue, charged to neither the peer's count nor the node-wide pool of anonymous peers
// (peer_queue.hpp, PeerQueue::push_own), so a full pool never drops them. A configured address's
// standing (peer_map.hpp, kAddressStandingSecs) counts from when the first copy was written to the
// socket, not from registration, and ends no later than kAddressStandingSecs after that bound is
// reached (`ChallengeSchedule`).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/async/runtime.hpp"
#include "common/async/time_scale.hpp"
#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "network/message/message.hpp"

namespace veko {

struct NetworkShared;
struct SessionRecord;

inline constexpr std::string_view kPeerAuthPrefix = "veko_peer_auth:";
// The node's own random bytes after a challenge's binding prefix.
inline constexpr std::size_t kChallengeRandomBytes = 32;
// Copies of a session's challenge at most (the first included), and the time between two. The
// copies fit a peer's challenge budget for a host (request_limits.hpp: 4, one more a minute), and
// the last goes out well within the standing of a configured address.
inline constexpr std::uint32_t kChallengeCopies = 3;
inline constexpr std::uint64_t kChallengeResendSecs = 5;

// hash512 of the prefix, the nonce and the identifier bytes.
Hash512 peer_auth_digest(ByteSpan nonce, ByteSpan validator_id);

// The answer to a challenge with the validator's key; nothing when signing fails (only a failure of
// the random source).
std::optional<NetworkMessage::HandshakeChallengeResponse> sign_peer_auth(const MlDsa87KeyPair& key, ByteSpan challenge);

// When a session's challenger acts. Pure: every time is the caller's.
class ChallengeSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `registered`: when the session registered, and so when the first copy is due. `standing`: the
  // standing of a configured address, or nothing for a session that has none.
  ChallengeSchedule(Clock::time_point registered, Clock::duration spacing, std::optional<Clock::duration> standing);

  // When the next copy is due: at registration, then `spacing` after the one before; nothing once
  // every copy has been offered or the challenge has been answered.
  std::optional<Clock::time_point> next_copy() const;
  // A copy was offered to the session's queue at `now` (taken or not).
  void offered(Clock::time_point now);
  // The challenge was answered (rightly or not): no more copies.
  void answered() { copies_ = kChallengeCopies; }
  // The writer wrote a copy at `at`: the first one starts the standing.
  void written(Clock::time_point at);

  // When the standing ends: `standing` after the first copy was written, and at the latest twice
  // `standing` after registration (a peer that takes nothing keeps no standing by it). Nothing for a
  // session without standing, or once ended.
  std::optional<Clock::time_point> standing_ends() const;
  void standing_ended() { standing_.reset(); }

  // The earlier of the two above; nothing when the challenger has nothing left to do.
  std::optional<Clock::time_point> next_wake() const;

 private:
  Clock::time_point registered_;
  Clock::duration spacing_;
  std::optional<Clock::duration> standing_;
  std::uint32_t copies_ = 0;
  std::optional<Clock::time_point> last_offered_;
  std::optional<Clock::time_point> first_written_;
};

// A HandshakeChallenge nonce for the session: its binding's prefix for this node's role, then
// `random` (at most kMaxChallengeNonceBytes in all); nothing for a session without a binding or for
// too many bytes.
std::optional<Bytes> bound_challenge_nonce(const SessionRecord& record, ByteSpan random);

// The session's own challenge: a fresh nonce pending on the record, its copies (ChallengeSchedule)
// while it stays unanswered, and the end of a configured address's standing. Runs on the session's
// strand from registration; holds neither the session nor the service alive, and ends with the
// session at the latest.
Task<void> challenge_session(std::weak_ptr<NetworkShared> shared, std::weak_ptr<SessionRecord> record,
                             TimeScale scale);

}  // namespace veko
