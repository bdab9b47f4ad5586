/*
 * Plans block requests to peers from four events: `connected`, `lacking`, `answered` and `due`.
 * Each one first passes the committed height through `observe`, so a moved height restarts the
 * retry wait at kRetry. Records in `peers_` hold a peer's announced or sent height and its last
 * request, and senders without a record share `spare_`. Every request is built by `ask`, which
 * stamps the record and resets `quiet_since_`, so any request delays the next retry of `due`.
 */
#include "node/cluster/events/catch_up.hpp"

#include <algorithm>
#include <limits>

namespace veko {

namespace {

// A committed height at the top of the range: committed + 1 would wrap to 0, so no request is
// built from it.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

}  // namespace

CatchUp::Peer& CatchUp::record(const PeerAddr& peer) {
  auto it = peers_.find(peer);
  // Senders without a record share one spacing: a stranger asked at 6 s keeps another stranger
  // from being asked at 7 s.
  return it == peers_.end() ? spare_ : it->second;
}

std::uint64_t CatchUp::height_of(const PeerAddr& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.height;
}

void CatchUp::observe(std::uint64_t committed, Clock::time_point now) {
  // Only the first call or a moved height restarts the wait, so a repeated height keeps its
  // doubling. For example, due(10) followed by due(12) sets the wait back to 5 s, counted from
  // that call. Because every public event calls this first, `quiet_since_` is always set
  // afterwards.
  if (committed == committed_ && quiet_since_) return;
  committed_ = committed;
  quiet_since_ = now;
  wait_ = kRetry;
}

CatchUp::Request CatchUp::ask(const PeerAddr& peer, Peer& p, std::uint64_t committed, std::uint64_t count,
                              Clock::time_point now) {
  p.asked = now;
  p.committed_when_asked = committed;
  quiet_since_ = now;
  // For example, committed 3 with needed 12 gives GetBlocks(4,9), and with needed 500 gives
  // GetBlocks(4,50); `committed_when_asked` lets `lacking` see whether the height moved since.
  return Request{peer, committed + 1, static_cast<std::uint32_t>(std::min(count, kBatch)), p.height};
}

std::optional<CatchUp::Request> CatchUp::connected(const PeerAddr& peer, std::uint64_t height, std::uint64_t committed,
                                                   Clock::time_point now) {
  observe(committed, now);
  Peer* p = &spare_;
  // A known address keeps its slot even at the bound; a new address past kMaxPeers resets and uses
  // the spare record instead.
  if (peers_.contains(peer) || peers_.size() < kMaxPeers) {
    p = &peers_[peer];
    *p = Peer{height, std::nullopt, 0};
  }
  // The record is made even for a peer not ahead, so `due` and `answered` see its height.
  if (height <= committed || committed == kTop) return std::nullopt;
  return ask(peer, *p, committed, kBatch, now);
}

std::optional<CatchUp::Request> CatchUp::lacking(const PeerAddr& peer, std::uint64_t needed, std::uint64_t committed,
                                                 Clock::time_point now) {
  observe(committed, now);
  if (needed <= committed) return std::nullopt;
  Peer& p = record(peer);
  // Asked at 3 s with committed 3: `lacking` at 4 s gives nothing, while at 5 s, or at once after
  // a height move, it asks again.
  if (p.asked && now - *p.asked < kSpacing && p.committed_when_asked == committed) return std::nullopt;
  return ask(peer, p, committed, needed - committed, now);
}

std::optional<CatchUp::Request> CatchUp::answered(const PeerAddr& peer, const Answer& answer, std::uint64_t committed,
                                                  Clock::time_point now) {
  observe(committed, now);
  auto it = peers_.find(peer);
  // What a session sent it holds; a sender without a session record is followed only after a full
  // answer, as its height is not known.
  if (it != peers_.end()) it->second.height = std::max(it->second.height, answer.highest);
  // The height raised above stays even when the answer ends the run.
  if (answer.refused || !answer.moved || committed == kTop) return std::nullopt;
  Peer& p = it == peers_.end() ? spare_ : it->second;
  // With height 123 and 5 blocks looked at, committed 121 asks GetBlocks(122,50) and committed 123
  // gives nothing; a full answer is always followed.
  if (answer.looked_at < kBatch && committed >= p.height) return std::nullopt;
  return ask(peer, p, committed, kBatch, now);
}

std::optional<CatchUp::Request> CatchUp::due(std::uint64_t committed, Clock::time_point now) {
  observe(committed, now);
  const PeerAddr* chosen = nullptr;
  Peer* best = nullptr;
  for (auto& [addr, p] : peers_) {
    if (p.height <= committed) continue;
    // The peer ahead asked least recently, one never asked first.
    if (best == nullptr || (best->asked && (!p.asked || *p.asked < *best->asked))) {
      best = &p;
      chosen = &addr;
    }
  }
  if (best == nullptr) {
    // Nothing to catch up with: the wait counts from when a peer is ahead again.
    quiet_since_ = now;
    return std::nullopt;
  }
  if (now - *quiet_since_ < wait_ || committed == kTop) return std::nullopt;
  // Successive waits run 5, 10, 20, 40 and then 60 s at most.
  wait_ = std::min<Clock::duration>(wait_ * 2, kMaxRetry);
  return ask(*chosen, *best, committed, kBatch, now);
}

bool CatchUp::may_be_due(Clock::time_point now) const {
  // Uses the height last observed rather than the caller's; true only means that `due` is worth
  // calling.
  if (quiet_since_ && now - *quiet_since_ < wait_) return false;
  return std::ranges::any_of(peers_, [&](const auto& entry) { return entry.second.height > committed_; });
}

}  // namespace veko
