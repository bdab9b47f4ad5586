#pragma once
// Admission by client host: at most 120 admitted connections per host per calendar minute of the
// Unix clock (the count starts again at each minute boundary; refused connections are not counted).
// How many one host holds at once is RpcPlaces' business (server_shares.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace veko {

// A host, as the peer-to-peer side counts one: the IPv4 address (also when it arrives IPv4-mapped on
// an IPv6 socket), or the IPv6 /64, the block one end site is given. Picking another address of the
// /64, or another port, never makes another host.
struct RateLimitKey {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four; an IPv6 /64 in the first eight
  bool v6 = false;
  static RateLimitKey v4_address(const std::array<std::uint8_t, 4>& b);
  static RateLimitKey v6_address(const std::array<std::uint8_t, 16>& b);
  bool operator==(const RateLimitKey&) const = default;
};

class RateLimitTable {
 public:
  static constexpr std::uint32_t kPerMinute = 120;
  // Above this many entries, entries of earlier minutes are dropped before a look-up; entries of
  // the current minute stay, so the table can grow past it within one minute.
  static constexpr std::size_t kPruneAbove = 10'000;

  // Unix time in whole seconds; a clock before the epoch reads 0.
  using Clock = std::function<std::uint64_t()>;
  static std::uint64_t system_unix_seconds();

  explicit RateLimitTable(Clock unix_seconds = system_unix_seconds) : clock_(std::move(unix_seconds)) {}

  // True admits the connection and counts it; false refuses it and changes nothing.
  bool check(const RateLimitKey& ip);
  std::size_t size() const;
  // Passes over the whole table that dropped earlier minutes (for tests).
  std::uint64_t prune_passes() const;

  // Addresses are the client's choice, so tables of them hash under the per-process key.
  struct KeyHash {
    std::size_t operator()(const RateLimitKey& k) const;
  };

 private:
  struct Entry {
    std::uint64_t minute = 0;
    std::uint32_t count = 0;
  };

  Clock clock_;
  mutable std::mutex mu_;                                     // held for one check; nothing else is taken under it
  std::unordered_map<RateLimitKey, Entry, KeyHash> entries_;  // guarded by mu_
  // The smallest `minute` in entries_ (or above it): a table holding only the current minute has
  // nothing to drop, so a minute in which more than 10,000 addresses connect scans it at most once,
  // not at every connection. Guarded by mu_.
  std::uint64_t oldest_minute_ = UINT64_MAX;
  std::uint64_t prune_passes_ = 0;  // guarded by mu_
};

inline bool rate_limit_check(RateLimitTable& table, const RateLimitKey& ip) { return table.check(ip); }

}  // namespace veko
