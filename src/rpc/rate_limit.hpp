#pragma once
// Admission by client address: at most 120 admitted connections per IP address per calendar minute
// of the Unix clock (the count starts again at each minute boundary; refused connections are not
// counted).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace veko {

// An IP address alone (no port). IPv4 and IPv6 are distinct keys, and an IPv4-mapped IPv6 address is
// not folded into its IPv4 form.
struct RateLimitKey {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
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

 private:
  struct Entry {
    std::uint64_t minute = 0;
    std::uint32_t count = 0;
  };
  // Addresses are the client's choice (any of 2^64 in an IPv6 prefix), so the table hashes them
  // under the per-process key.
  struct KeyHash {
    std::size_t operator()(const RateLimitKey& k) const;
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
