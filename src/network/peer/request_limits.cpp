#include "network/peer/request_limits.hpp"

#include <algorithm>

namespace veko {

TokenBucket::TokenBucket(std::uint32_t burst, Clock::duration interval, Clock::time_point now)
    : burst_(burst), interval_(interval), tokens_(burst), since_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  if (tokens_ >= burst_ || interval_ <= Clock::duration::zero() || interval_ == Clock::duration::max()) return;
  if (now <= since_) return;
  const auto earned = (now - since_) / interval_;  // whole intervals
  if (earned <= 0) return;
  if (static_cast<std::uint64_t>(earned) >= burst_ - tokens_) {
    tokens_ = burst_;
    since_ = now;
    return;
  }
  tokens_ += static_cast<std::uint32_t>(earned);
  since_ += earned * interval_;
}

bool TokenBucket::try_take(Clock::time_point now) {
  refill(now);
  if (tokens_ == 0) return false;
  // A full bucket earns nothing while full: the next token starts coming now.
  if (tokens_ == burst_) since_ = now;
  --tokens_;
  return true;
}

std::uint32_t TokenBucket::tokens(Clock::time_point now) {
  refill(now);
  return tokens_;
}

namespace {

PeerAnswer answer_to(PeerRequest request) {
  switch (request) {
    case PeerRequest::kGetPeers:
      return PeerAnswer::kPeersList;
    case PeerRequest::kGetBlocks:
      return PeerAnswer::kBlocksResponse;
    case PeerRequest::kGetBlockTxs:
      return PeerAnswer::kBlockTxsResponse;
    default:
      return PeerAnswer::kStateSnapshotResponse;
  }
}

}  // namespace

RequestLimiter::RequestLimiter(const RequestLimits& limits, Clock::time_point now)
    : limits_(limits),
      requests_(limits.request_burst, limits.request_interval, now),
      snapshots_(1, limits.snapshot_interval, now),
      challenges_(1, Clock::duration::max(), now) {}

RequestLimiter::Verdict RequestLimiter::accept() {
  strikes_ = 0;
  return Verdict::kAccept;
}

RequestLimiter::Verdict RequestLimiter::strike() {
  strikes_ = std::min(strikes_ + 1, limits_.strikes_to_disconnect);
  return strikes_ >= limits_.strikes_to_disconnect ? Verdict::kDisconnect : Verdict::kDrop;
}

RequestLimiter::Verdict RequestLimiter::on_request(PeerRequest request, bool committee, Clock::time_point now) {
  switch (request) {
    case PeerRequest::kGetPeers:
    case PeerRequest::kGetBlocks:
    case PeerRequest::kGetBlockTxs:
      if (committee) return accept();
      return requests_.try_take(now) ? accept() : strike();
    case PeerRequest::kGetStateSnapshot:
      return snapshots_.try_take(now) ? accept() : strike();
    case PeerRequest::kHandshakeChallenge:
      return challenges_.try_take(now) ? accept() : strike();
  }
  return strike();
}

RequestLimiter::AnswerVerdict RequestLimiter::on_answer(PeerAnswer answer, bool committee, Clock::time_point now) {
  std::uint32_t& asked = outstanding_[static_cast<std::size_t>(answer)];
  if (asked > 0) {
    --asked;
    return {Verdict::kAccept, true};
  }
  // Only the network's own GetPeers may change the endpoints it advertises; dropping a stray list
  // costs nothing, so it is not held against the peer either.
  if (answer == PeerAnswer::kPeersList) return {Verdict::kDrop, false};
  if (committee) return {accept(), false};
  if (requests_.try_take(now)) return {accept(), false};
  return {strike(), false};
}

void RequestLimiter::note_sent(PeerRequest request) {
  if (request == PeerRequest::kHandshakeChallenge) return;
  std::uint32_t& asked = outstanding_[static_cast<std::size_t>(answer_to(request))];
  asked = std::min(asked + 1, limits_.max_outstanding);
}

}  // namespace veko
