/*
 * Builds and signs the peer-auth digest, and runs each session's challenger. The challenger is a
 * coroutine that first leaves a session-bound nonce pending on the record. It then loops on a
 * ChallengeSchedule, waking at the next due time or when the writer reports through a channel that
 * a copy reached the socket. At each wake it re-locks both weak references, ends the address
 * standing once due, and pushes a copy of the still-pending nonce to the head of the session's own
 * queue. A record with no pending challenge counts as answered, which stops further copies.
 */
#include "network/service/peer_auth.hpp"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "common/async/channel.hpp"
#include "common/async/deadline.hpp"
#include "common/os_random.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"
#include "network/transport/key_exchange.hpp"

namespace veko {

namespace {

using Clock = std::chrono::steady_clock;

// `t + d`, or the end of time when that does not fit (a scale that makes a wait endless).
Clock::time_point later(Clock::time_point t, Clock::duration d) {
  // Compared against the room left before max() so that t + d never overflows: a very large `d`
  // saturates to max() and the wait never ends.
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace

Hash512 peer_auth_digest(ByteSpan nonce, ByteSpan validator_id) {
  Bytes input;
  input.reserve(kPeerAuthPrefix.size() + nonce.size() + validator_id.size());
  const ByteSpan prefix = as_bytes(kPeerAuthPrefix);
  input.insert(input.end(), prefix.begin(), prefix.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  input.insert(input.end(), validator_id.begin(), validator_id.end());
  return hash512(input);
}

std::optional<NetworkMessage::HandshakeChallengeResponse> sign_peer_auth(const MlDsa87KeyPair& key,
                                                                         ByteSpan challenge) {
  // The identifier signed over is the hash of the public key, and it is the same value returned as
  // validator_id, so a verifier can recompute it from the key it receives.
  const Hash512 id = hash512(key.public_key().bytes());
  const Hash512 digest = peer_auth_digest(challenge, id.span());
  auto signature = key.sign(digest.span());
  if (!signature) return std::nullopt;
  return NetworkMessage::HandshakeChallengeResponse{
      .signature = std::move(*signature),
      .public_key = key.public_key().to_bytes(),
      .validator_id = Bytes(id.bytes.begin(), id.bytes.end()),
  };
}

// --- schedule -------------------------------------------------------------------------------------

ChallengeSchedule::ChallengeSchedule(Clock::time_point registered, Clock::duration spacing,
                                     std::optional<Clock::duration> standing)
    : registered_(registered), spacing_(spacing), standing_(standing) {}

std::optional<Clock::time_point> ChallengeSchedule::next_copy() const {
  // With kChallengeCopies = 3 and a 5 s spacing, copies fall due at registration and then 5 s
  // after each previous offer. A late wake therefore pushes the later copies back rather than
  // bunching them.
  if (copies_ >= kChallengeCopies) return std::nullopt;
  if (!last_offered_) return registered_;
  return later(*last_offered_, spacing_);
}

void ChallengeSchedule::offered(Clock::time_point now) {
  // Capped so that an answer, which sets copies_ to the maximum, is never exceeded by a later
  // offer.
  if (copies_ < kChallengeCopies) ++copies_;
  last_offered_ = now;
}

void ChallengeSchedule::written(Clock::time_point at) {
  // Only the first write counts, so later copies never move the start of the standing.
  if (!first_written_) first_written_ = at;
}

std::optional<Clock::time_point> ChallengeSchedule::standing_ends() const {
  if (!standing_) return std::nullopt;
  // Example with a 60 s standing and registration at 0: latest is 120. A first write at 10 ends
  // the standing at min(70, 120) = 70, and with no write at all it ends at 120.
  const Clock::time_point latest = later(later(registered_, *standing_), *standing_);
  if (!first_written_) return latest;
  return std::min(later(*first_written_, *standing_), latest);
}

std::optional<Clock::time_point> ChallengeSchedule::next_wake() const {
  const auto copy = next_copy();
  const auto standing = standing_ends();
  if (copy && standing) return std::min(*copy, *standing);
  return copy ? copy : standing;
}

// --- the session's challenger ---------------------------------------------------------------------

std::optional<Bytes> bound_challenge_nonce(const SessionRecord& record, ByteSpan random) {
  // Refused when the random bytes plus the prefix's Hash512::kSize bytes would exceed
  // kMaxChallengeNonceBytes.
  if (!record.binding || random.size() > kMaxChallengeNonceBytes - Hash512::kSize) return std::nullopt;
  // The prefix uses this node's own role: initiator when it dialled out, responder otherwise.
  const CipherRole own = record.outbound ? CipherRole::kInitiator : CipherRole::kResponder;
  const Hash512 prefix = challenge_prefix(*record.binding, own);
  Bytes nonce(prefix.bytes.begin(), prefix.bytes.end());
  nonce.insert(nonce.end(), random.begin(), random.end());
  return nonce;
}

Task<void> challenge_session(std::weak_ptr<NetworkShared> shared_ref, std::weak_ptr<SessionRecord> record_ref,
                             TimeScale scale) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Clock::duration> standing;
  {
    auto record = record_ref.lock();
    if (!record) co_return;
    // Only a `trusted` record gets a standing to end; for any other record the schedule drives
    // copies alone.
    if (record->trusted) standing = scale.seconds(kAddressStandingSecs);
    Bytes random(kChallengeRandomBytes);
    std::optional<Bytes> nonce;
    // If the random source fails or the record has no binding, no nonce is set. The first due copy
    // then finds nothing pending and marks the schedule answered.
    if (os_random(random)) nonce = bound_challenge_nonce(*record, random);
    std::lock_guard lock(record->mu);
    // A challenge a caller sent already (SendTo) stays the pending one.
    if (nonce && !record->challenge) record->challenge = std::move(*nonce);
  }
  // Starting at now makes the first copy due at once, so the first pass of the loop does not
  // sleep.
  ChallengeSchedule schedule(Clock::now(), scale.seconds(kChallengeResendSecs), standing);
  // The writer's word that a copy went out, with the time it did: at most one per copy.
  auto [written_tx, written_rx] = make_channel<Clock::time_point>(kChallengeCopies);

  while (const auto wake = schedule.next_wake()) {
    // The sleep and the receive race each other. Index 1 is a write report; an empty result from
    // recv is ignored, and the due times below are rechecked either way.
    auto woken = co_await (async_detail::sleep_until(*wake) || written_rx.recv());
    if (woken.index() == 1) {
      if (const auto& at = std::get<1>(woken)) schedule.written(*at);
    }
    // Locked only after waking, so neither the service nor the session is kept alive across the
    // wait; if either is gone, the task ends.
    auto shared = shared_ref.lock();
    auto record = record_ref.lock();
    if (!shared || !record) co_return;
    const Clock::time_point now = Clock::now();
    if (const auto ends = schedule.standing_ends(); ends && now >= *ends) {
      // Cleared before demoting, so next_wake no longer offers this time and the standing ends
      // only once.
      schedule.standing_ended();
      end_address_standing(*shared, record);
    }
    if (const auto copy = schedule.next_copy(); copy && now >= *copy) {
      std::optional<Bytes> pending;
      {
        std::lock_guard lock(record->mu);
        pending = record->challenge;
      }
      auto queue = record->own_queue.upgrade();
      if (!queue) co_return;  // the session has ended
      // A cleared challenge on the record is taken as answered: no further copies, though a
      // pending standing end still keeps the loop going.
      if (!pending) {
        schedule.answered();
        continue;
      }
      const NetworkMessage challenge = NetworkMessage::HandshakeChallenge{std::move(*pending)};
      (void)queue->push_own(EncodedMessage(challenge), [tx = written_tx] { (void)tx.try_send(Clock::now()); });
      schedule.offered(now);
    }
  }
}

}  // namespace veko
