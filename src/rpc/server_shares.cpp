/*
 * Tracks connection places per host, and per-host byte budgets, all under mu_. A Place is a handle
 * that removes its entry when destroyed or overwritten. Entries start as waiting until keep()
 * marks them served. When the table is full, take_over evicts a waiting entry of a busier host and
 * tells its connection through a oneshot, which that connection's wait_taken() observes.
 * HostShares creates one ByteBudget per host on demand and drops idle ones once the table grows
 * past its bound.
 */
#include "rpc/server_shares.hpp"

#include <iterator>
#include <utility>
#include <vector>

namespace veko {

RpcPlaces::Place::~Place() {
  if (owner_) owner_->release(id_);
}

// The current place is released first, so its entry and host count are not leaked.
RpcPlaces::Place& RpcPlaces::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    if (owner_) owner_->release(id_);
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    taken_ = std::move(o.taken_);
  }
  return *this;
}

// Returns false when a take_over has already removed the entry. Otherwise it clears the waiting
// flag, so the place can no longer be displaced.
bool RpcPlaces::Place::keep() { return owner_->keep(id_); }

Task<void> RpcPlaces::Place::wait_taken() { co_await taken_.wait_ready(); }

std::uint32_t RpcPlaces::count_locked(const RateLimitKey& host) const {
  auto it = per_host_count_.find(host);
  return it == per_host_count_.end() ? 0 : it->second;
}

// Caller holds mu_. Ids only grow and are never reused, so a later release of a removed id finds
// nothing.
RpcPlaces::Place RpcPlaces::add_locked(const RateLimitKey& host) {
  auto [tx, rx] = make_oneshot<bool>();
  const std::uint64_t id = next_id_++;
  places_.emplace(id, Entry{host, true, std::move(tx)});
  ++per_host_count_[host];
  return Place(shared_from_this(), id, std::move(rx));
}

// Returns nothing for an id already gone, which makes a second release harmless. A host whose
// count reaches zero is erased.
std::optional<RpcPlaces::Entry> RpcPlaces::remove_locked(std::uint64_t id) {
  auto it = places_.find(id);
  if (it == places_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  places_.erase(it);
  auto count = per_host_count_.find(entry.host);
  if (--count->second == 0) per_host_count_.erase(count);
  return entry;
}

std::optional<RpcPlaces::Place> RpcPlaces::try_take(const RateLimitKey& host) {
  std::lock_guard lock(mu_);
  if (places_.size() >= capacity_ || count_locked(host) >= per_host_) return std::nullopt;
  return add_locked(host);
}

std::map<std::uint64_t, RpcPlaces::Entry>::const_iterator RpcPlaces::victim_locked(const RateLimitKey& host) const {
  const std::uint32_t own = count_locked(host);
  // A victim exists only when the table is full and the newcomer is still under its own per-host
  // limit.
  if (places_.size() < capacity_ || own >= per_host_) return places_.end();
  for (auto it = places_.begin(); it != places_.end(); ++it) {
    // Scans the oldest ids first and needs a gap of at least two. Example: a newcomer holding 3
    // may displace a waiting place of a host holding 5, leaving 4 and 4, so the swap never
    // reverses the imbalance.
    if (it->second.waiting && count_locked(it->second.host) >= own + 2) return it;
  }
  return places_.end();
}

bool RpcPlaces::can_take_over(const RateLimitKey& host) const {
  std::lock_guard lock(mu_);
  return victim_locked(host) != places_.end();
}

std::optional<RpcPlaces::Place> RpcPlaces::take_over(const RateLimitKey& host) {
  std::optional<Entry> displaced;
  std::optional<Place> place;
  {
    std::lock_guard lock(mu_);
    auto victim = victim_locked(host);
    if (victim == places_.end()) return std::nullopt;
    displaced = remove_locked(victim->first);
    place.emplace(add_locked(host));
  }
  // Its connection answers as busy; a connection that has just ended has no receiver left.
  (void)displaced->taken.send(true);
  return place;
}

void RpcPlaces::release(std::uint64_t id) {
  std::optional<Entry> gone;  // destroyed after the lock: its sender wakes nobody, but takes a lock
  std::lock_guard lock(mu_);
  gone = remove_locked(id);
}

bool RpcPlaces::keep(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = places_.find(id);
  if (it == places_.end()) return false;
  it->second.waiting = false;
  return true;
}

std::size_t RpcPlaces::held() const {
  std::lock_guard lock(mu_);
  return places_.size();
}

std::uint32_t RpcPlaces::held_by(const RateLimitKey& host) const {
  std::lock_guard lock(mu_);
  return count_locked(host);
}

std::shared_ptr<ByteBudget> HostShares::budget_of(const RateLimitKey& host) {
  std::vector<std::shared_ptr<ByteBudget>> idle;  // destroyed after the lock
  std::lock_guard lock(mu_);
  // Sweeps only past prune_above_. An entry whose use_count is 1 is referenced by the table alone.
  if (budgets_.size() > prune_above_) {
    // Only the table refers to an idle budget: every hold and every waiter keeps one of its own,
    // and nobody can get a new one without this lock.
    for (auto it = budgets_.begin(); it != budgets_.end();) {
      if (it->second.use_count() == 1) {
        idle.push_back(std::move(it->second));
        it = budgets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto& budget = budgets_[host];
  // A host's first request creates its budget of share_.
  if (!budget) budget = ByteBudget::create(share_);
  return budget;
}

Task<BudgetHold> HostShares::acquire(RateLimitKey host, std::size_t n) {
  // The local shared_ptr keeps the budget alive through the await, so a sweep cannot drop it while
  // it is awaited or held.
  auto budget = budget_of(host);
  co_return co_await budget->acquire(n);
}

std::size_t HostShares::hosts() const {
  std::lock_guard lock(mu_);
  return budgets_.size();
}

}  // namespace veko
