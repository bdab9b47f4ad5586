/*
 * Rate-limits what peers ask of this node, keyed by host or by committee session. TokenBucket
 * refills lazily, in whole intervals, whenever it is asked. RequestBuckets sends each request kind
 * to one of three buckets and turns consecutive drops into strikes. AskedRequests counts, per
 * answer kind, the requests this node sent. AddressBudgets keeps a bounded table of host entries
 * under one mutex and hands out Leases, which hold an entry until they are released or withdrawn;
 * a host that finds the table full is hashed onto a shared overflow entry.
 */
#include "network/peer/request_limits.hpp"

#include <algorithm>

#include "ledger/keyed_hash.hpp"

namespace veko {

TokenBucket::TokenBucket(std::uint32_t burst, Clock::duration interval, Clock::time_point now)
    : burst_(burst), interval_(interval), tokens_(burst), since_(now) {}

void TokenBucket::refill(Clock::time_point now) {
  // A full bucket earns nothing, Duration::max() never refills, and a zero interval would divide
  // by zero below.
  if (tokens_ >= burst_ || interval_ <= Clock::duration::zero() || interval_ == Clock::duration::max()) return;
  if (now <= since_) return;
  // Only whole intervals count; the remainder stays in since_. Example: interval 100 ms, since_ =
  // t, now = t + 150 ms gives earned 1 and since_ = t + 100 ms, so the next token comes at t + 200
  // ms.
  const auto earned = (now - since_) / interval_;  // whole intervals
  if (earned <= 0) return;
  // Compared in 64 bits so a long gap cannot overflow tokens_. Reaching the burst discards the
  // leftover time, because a full bucket earns nothing.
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

// --- buckets --------------------------------------------------------------------------------------

RequestBuckets::RequestBuckets(const RequestLimits& limits, Clock::time_point now, std::uint32_t challenges,
                               Clock::duration challenge_interval)
    : strikes_to_disconnect_(limits.strikes_to_disconnect),
      requests_(limits.request_burst, limits.request_interval, now),
      snapshots_(1, limits.snapshot_interval, now),
      challenges_(challenges, challenge_interval, now) {}

// The challenge bucket refills at challenge_interval up to challenge_burst.
RequestBuckets RequestBuckets::for_host(const RequestLimits& limits, Clock::time_point now) {
  return RequestBuckets(limits, now, limits.challenge_burst, limits.challenge_interval);
}

RequestBuckets RequestBuckets::for_session(const RequestLimits& limits, Clock::time_point now) {
  // A one-token challenge bucket with a Duration::max() interval never refills, so the session
  // gets one challenge.
  return RequestBuckets(limits, now, 1, Clock::duration::max());
}

RequestBuckets::Verdict RequestBuckets::accept() {
  // Any accept resets the count, so strikes count only drops in a row.
  strikes_ = 0;
  return Verdict::kAccept;
}

RequestBuckets::Verdict RequestBuckets::strike() {
  // Saturates at the threshold, so every further drop returns kDisconnect until an accept. With
  // 16, the 16th consecutive drop disconnects.
  strikes_ = std::min(strikes_ + 1, strikes_to_disconnect_);
  return strikes_ >= strikes_to_disconnect_ ? Verdict::kDisconnect : Verdict::kDrop;
}

RequestBuckets::Verdict RequestBuckets::on_request(PeerRequest request, bool committee, Clock::time_point now) {
  switch (request) {
    case PeerRequest::kGetPeers:
    case PeerRequest::kGetBlocks:
    case PeerRequest::kGetBlockTxs:
      // Committee sessions skip only this bucket; snapshots and challenges are still enforced.
      if (committee) return accept();
      return requests_.try_take(now) ? accept() : strike();
    case PeerRequest::kGetStateSnapshot:
      return snapshots_.try_take(now) ? accept() : strike();
    case PeerRequest::kHandshakeChallenge:
      return challenges_.try_take(now) ? accept() : strike();
  }
  // Reached only by a value outside the enumerators, which is struck.
  return strike();
}

RequestBuckets::Verdict RequestBuckets::on_unasked_answer(PeerAnswer answer, bool committee, Clock::time_point now) {
  // Leaves strikes_ untouched: neither a strike nor a reset.
  if (answer == PeerAnswer::kPeersList) return Verdict::kDrop;
  if (committee) return accept();
  return requests_.try_take(now) ? accept() : strike();
}

// --- asked requests -------------------------------------------------------------------------------

namespace {

PeerAnswer answer_to(PeerRequest request) {
  switch (request) {
    case PeerRequest::kGetPeers:
      return PeerAnswer::kPeersList;
    case PeerRequest::kGetBlocks:
      return PeerAnswer::kBlocksResponse;
    case PeerRequest::kGetBlockTxs:
      return PeerAnswer::kBlockTxsResponse;
    // Only GetStateSnapshot reaches this in practice, because note_sent returns early for
    // challenges.
    default:
      return PeerAnswer::kStateSnapshotResponse;
  }
}

}  // namespace

void AskedRequests::note_sent(PeerRequest request) {
  if (request == PeerRequest::kHandshakeChallenge) return;
  std::uint32_t& asked = outstanding_[static_cast<std::size_t>(answer_to(request))];
  // Saturates at max_outstanding_, e.g. 20 sends of one kind with the default 8 leave 8.
  asked = std::min(asked + 1, max_outstanding_);
}

bool AskedRequests::take(PeerAnswer answer) {
  std::uint32_t& asked = outstanding_[static_cast<std::size_t>(answer)];
  if (asked == 0) return false;
  --asked;
  return true;
}

// --- hosts ----------------------------------------------------------------------------------------

AddressBudgets::Lease& AddressBudgets::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The entry this lease already holds is given back before the other's is taken. Nulling
    // o.entry_ keeps o's destructor from giving it back twice.
    release();
    owner_ = std::move(o.owner_);
    entry_ = std::exchange(o.entry_, nullptr);
    made_ = o.made_;
    stamped_ = o.stamped_;
    before_ = o.before_;
  }
  return *this;
}

void AddressBudgets::Lease::release() { give_back(false); }

void AddressBudgets::Lease::withdraw() { give_back(true); }

void AddressBudgets::Lease::give_back(bool withdrawn) {
  // A moved-from or already given-back lease does nothing, so release() after withdraw() is
  // harmless.
  if (!owner_ || entry_ == nullptr) return;
  // The local shared_ptr keeps the table alive while its mutex is held.
  auto owner = std::move(owner_);
  Entry* entry = std::exchange(entry_, nullptr);
  std::lock_guard lock(owner->mu_);
  if (entry->sessions > 0) --entry->sessions;
  // Withdrawn, and nobody used it since: as it was before the lease.
  if (withdrawn && entry->last_used == stamped_) entry->last_used = before_;
  // Overflow entries are never erased or scheduled, and a held entry waits for its last release.
  if (entry->sessions != 0 || entry->overflow) return;
  // An entry this lease made, untouched by anyone since, is erased at once, so refused connections
  // never fill the table.
  if (withdrawn && made_ && entry->last_used == before_) {
    owner->entries_.erase(entry->key);
    return;
  }
  // Quiet from its last use on: the table may forget it once the keep time has passed since then.
  owner->next_prune_ = std::min(owner->next_prune_, entry->last_used + owner->keep_);
}

AddressBudgets::Verdict AddressBudgets::Lease::on_request(PeerRequest request, Clock::time_point now) const {
  std::lock_guard lock(owner_->mu_);
  // max keeps a late call with an earlier timestamp from moving last_used back.
  entry_->last_used = std::max(entry_->last_used, now);
  // Host entries always pass committee = false, so they always pay the request bucket.
  return entry_->buckets.on_request(request, false, now);
}

AddressBudgets::Verdict AddressBudgets::Lease::on_unasked_answer(PeerAnswer answer, Clock::time_point now) const {
  std::lock_guard lock(owner_->mu_);
  entry_->last_used = std::max(entry_->last_used, now);
  return entry_->buckets.on_unasked_answer(answer, false, now);
}

std::uint32_t AddressBudgets::Lease::strikes() const {
  std::lock_guard lock(owner_->mu_);
  return entry_->buckets.strikes();
}

bool AddressBudgets::Lease::add_junk(std::uint64_t parts, Clock::time_point now) const {
  std::lock_guard lock(owner_->mu_);
  entry_->last_used = std::max(entry_->last_used, now);
  return entry_->junk.add(parts, now);
}

std::uint64_t AddressBudgets::Lease::junk_level() const {
  std::lock_guard lock(owner_->mu_);
  return entry_->junk.level();
}

// No lock is taken: overflow is set only when an overflow entry is built.
bool AddressBudgets::Lease::overflow() const { return entry_->overflow; }

std::shared_ptr<AddressBudgets> AddressBudgets::create(const RequestLimits& limits, std::size_t capacity,
                                                       Clock::duration keep, std::size_t overflow_entries,
                                                       Clock::duration junk_drain) {
  // Token is private, so outsiders must use create(). Leases need shared_from_this(), which
  // requires shared ownership.
  return std::make_shared<AddressBudgets>(Token{}, limits, capacity, keep, overflow_entries, junk_drain);
}

AddressBudgets::AddressBudgets(Token, const RequestLimits& limits, std::size_t capacity, Clock::duration keep,
                               std::size_t overflow_entries, Clock::duration junk_drain)
    : limits_(limits), capacity_(capacity), keep_(keep), junk_drain_(junk_drain),
      next_prune_(Clock::time_point::min()) {
  // At least one overflow entry, so the modulo in lease() never divides by zero.
  const std::size_t n = std::max<std::size_t>(overflow_entries, 1);
  overflow_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = std::make_unique<Entry>(HostKey{}, RequestBuckets::for_host(limits, Clock::time_point::min()),
                                     Clock::time_point::min(), junk_drain);
    e->overflow = true;
    overflow_.push_back(std::move(e));
  }
}

void AddressBudgets::prune_locked(Clock::time_point now) {
  // If no unheld entry survives, next stays max(), and a full table is not scanned again until a
  // release lowers next_prune_.
  Clock::time_point next = Clock::time_point::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = *it->second;
    if (e.sessions != 0) {
      ++it;  // its release says when it may go
      continue;
    }
    // Example: last_used t with keep 300 s is erased once now >= t + 300 s.
    const auto due = e.last_used + keep_;
    if (now >= due) {
      it = entries_.erase(it);
      continue;
    }
    next = std::min(next, due);
    ++it;
  }
  next_prune_ = next;
}

AddressBudgets::Lease AddressBudgets::lease(const HostKey& host, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry* entry = nullptr;
  bool made = false;
  if (auto it = entries_.find(host); it != entries_.end()) {
    entry = it->second.get();
  } else {
    // Pruning is a full scan, so it runs only when the table is full and some entry may already be
    // due.
    if (entries_.size() >= capacity_ && now >= next_prune_) prune_locked(now);
    if (entries_.size() < capacity_) {
      entry = entries_
                  .emplace(host, std::make_unique<Entry>(host, RequestBuckets::for_host(limits_, now), now, junk_drain_))
                  .first->second.get();
      made = true;
    } else {
      // The keyed hash spreads hosts that found no room over the overflow entries.
      entry = overflow_[process_keyed_hash(ByteSpan(host.data(), host.size())) % overflow_.size()].get();
    }
  }
  ++entry->sessions;
  // before and the stamped time let withdraw() restore last_used if nobody used the entry since.
  const Clock::time_point before = entry->last_used;
  entry->last_used = std::max(entry->last_used, now);
  return Lease(shared_from_this(), entry, made, entry->last_used, before);
}

std::size_t AddressBudgets::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace veko
