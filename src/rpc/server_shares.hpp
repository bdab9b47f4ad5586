#pragma once
// What one client host (an IPv4 address, an IPv6 /64: RateLimitKey) may take of what every
// connection of the JSON-RPC server shares: places (connections held at once) and, through
// HostShares, request bytes being read and handler threads. Without these, one host could hold
// all of one of them and stall everyone else's calls.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/async/byte_budget.hpp"
#include "common/async/oneshot.hpp"
#include "rpc/rate_limit.hpp"

namespace veko {

// Connections held at once: `capacity` in all and `per_host` for one host. A connection holds its
// place from admission until it ends. While its request is still awaited (being read, or waiting for
// its host's turn at the handler threads), the place can go to a newcomer when none is free: the
// place of the connection that has waited longest, among hosts holding at least two places more
// than the newcomer's host, so that hosts with many idle connections cannot keep others out, and
// no move leaves the newcomer's host with more places than the one that gave one up.
//
// Locking: `mu_` guards the counts and the table of places; a leaf, held for at most one scan of
// the table, never across a wait. A place's holder is told that its place was taken after `mu_` is
// released, and nothing of a place is destroyed under it.
class RpcPlaces : public std::enable_shared_from_this<RpcPlaces> {
  struct Token {};

 public:
  static constexpr std::uint32_t kPerHost = 32;

  // One connection's place; given back when destroyed (unless a newcomer took it). Move-only.
  class Place {
   public:
    Place(Place&& o) noexcept = default;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // The request is in (or its reading ended): from now on the place stays with this connection.
    // False when a newcomer took it already.
    [[nodiscard]] bool keep();
    // Returns once a newcomer has taken the place.
    [[nodiscard]] Task<void> wait_taken();

   private:
    friend class RpcPlaces;
    Place(std::shared_ptr<RpcPlaces> owner, std::uint64_t id, OneShotReceiver<bool> taken)
        : owner_(std::move(owner)), id_(id), taken_(std::move(taken)) {}
    std::shared_ptr<RpcPlaces> owner_;
    std::uint64_t id_;
    OneShotReceiver<bool> taken_;
  };

  static std::shared_ptr<RpcPlaces> create(std::size_t capacity, std::uint32_t per_host = kPerHost) {
    return std::make_shared<RpcPlaces>(Token{}, capacity, per_host);
  }
  RpcPlaces(Token, std::size_t capacity, std::uint32_t per_host) : capacity_(capacity), per_host_(per_host) {}

  // A free place, or nothing when all are held or the host holds per_host of them.
  [[nodiscard]] std::optional<Place> try_take(const RateLimitKey& host);
  // With no place free: whether take_over(host) would find one to take.
  bool can_take_over(const RateLimitKey& host) const;
  // The place of the connection that has waited longest for its request, among hosts holding at
  // least two places more than `host`; its holder is told. Nothing when there is none (or a place
  // is free: try_take first).
  [[nodiscard]] std::optional<Place> take_over(const RateLimitKey& host);

  std::size_t held() const;
  std::uint32_t held_by(const RateLimitKey& host) const;

 private:
  struct Entry {
    RateLimitKey host;
    bool waiting = true;  // the request is still awaited: the place may be taken
    OneShotSender<bool> taken;
  };

  std::uint32_t count_locked(const RateLimitKey& host) const;
  // The oldest waiting entry of a host holding at least two more places than `host`, or end().
  std::map<std::uint64_t, Entry>::const_iterator victim_locked(const RateLimitKey& host) const;
  Place add_locked(const RateLimitKey& host);
  // Drops the entry of `id` (if it is still there) and its host's count; returns the entry.
  std::optional<Entry> remove_locked(std::uint64_t id);
  void release(std::uint64_t id);
  bool keep(std::uint64_t id);

  const std::size_t capacity_;
  const std::uint32_t per_host_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> places_;  // guarded by mu_; by admission order, the oldest first
  std::unordered_map<RateLimitKey, std::uint32_t, RateLimitTable::KeyHash> per_host_count_;  // guarded by mu_; no zeros
  std::uint64_t next_id_ = 0;  // guarded by mu_
};

// Per host, a budget of its own of something all hosts share (request bytes, handler threads),
// waited for in the host's own line: a host's requests beyond its share wait for its earlier ones
// and never stand in the line of other hosts. A request above the share takes all of it.
//
// Locking: `mu_` guards the table; a leaf, held to find or make one entry (and, now and then, to
// drop the entries nobody holds or waits for), never across a wait.
class HostShares {
 public:
  // `share` per host; idle entries are dropped once more than `prune_above` hosts have one.
  HostShares(std::size_t share, std::size_t prune_above) : share_(share), prune_above_(prune_above) {}

  // Waits until `n` (at most the share) is free in the host's own budget, then takes it.
  [[nodiscard]] Task<BudgetHold> acquire(RateLimitKey host, std::size_t n);

  std::size_t share() const { return share_; }
  // Hosts with an entry (tests).
  std::size_t hosts() const;

 private:
  std::shared_ptr<ByteBudget> budget_of(const RateLimitKey& host);

  const std::size_t share_;
  const std::size_t prune_above_;
  mutable std::mutex mu_;
  std::unordered_map<RateLimitKey, std::shared_ptr<ByteBudget>, RateLimitTable::KeyHash> budgets_;  // guarded by mu_
};

}  // namespace veko
