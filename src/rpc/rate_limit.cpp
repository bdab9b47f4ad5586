/*
 * Counts admitted connections per host in one-minute windows of the Unix clock. RateLimitKey folds
 * an address into a host key, and KeyHash hashes that key with the process key. check() does the
 * counting under one mutex, and before that it drops entries of earlier minutes, but only once the
 * table has grown past kPruneAbove. size() and prune_passes() read the same guarded state.
 */
#include "rpc/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "ledger/keyed_hash.hpp"

namespace veko {

RateLimitKey RateLimitKey::v4_address(const std::array<std::uint8_t, 4>& b) {
  RateLimitKey key;
  std::copy(b.begin(), b.end(), key.bytes.begin());
  return key;
}

RateLimitKey RateLimitKey::v6_address(const std::array<std::uint8_t, 16>& b) {
  // The IPv4-mapped form is ten zero bytes followed by 0xFF 0xFF; such an address counts as the
  // IPv4 host held in its last four bytes.
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xFF &&
                      b[11] == 0xFF;
  if (mapped) return v4_address({b[12], b[13], b[14], b[15]});
  RateLimitKey key;
  // Only the /64 prefix is kept and the remaining bytes stay zero, so every interface id of one
  // prefix maps to one key.
  std::copy(b.begin(), b.begin() + 8, key.bytes.begin());
  key.v6 = true;
  return key;
}

std::size_t RateLimitTable::KeyHash::operator()(const RateLimitKey& k) const {
  std::array<std::uint8_t, 17> material{};
  std::copy(k.bytes.begin(), k.bytes.end(), material.begin());
  // The family tag keeps a v4 key from hashing like a v6 prefix that starts with the same four
  // bytes followed by zeros.
  material[16] = k.v6 ? 6 : 4;
  return process_keyed_hash(material);
}

std::uint64_t RateLimitTable::system_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool RateLimitTable::check(const RateLimitKey& ip) {
  const std::uint64_t minute = clock_() / 60;
  std::lock_guard<std::mutex> hold(mu_);
  // Example: with 10,001 entries of minute 0 and a check at minute 1, the pass erases all of them,
  // leaving only the entry this call inserts.
  if (entries_.size() > kPruneAbove && oldest_minute_ < minute) {
    std::uint64_t oldest_kept = UINT64_MAX;
    std::erase_if(entries_, [minute, &oldest_kept](const auto& item) {
      if (item.second.minute < minute) return true;
      oldest_kept = std::min(oldest_kept, item.second.minute);
      return false;
    });
    oldest_minute_ = oldest_kept;
    ++prune_passes_;
  }
  // Keeps oldest_minute_ a lower bound that includes the entry about to be inserted, also after a
  // pass that erased everything.
  oldest_minute_ = std::min(oldest_minute_, minute);
  // A new key starts at count 0 of this minute, so the increment below admits it with count 1.
  auto [it, inserted] = entries_.try_emplace(ip, Entry{minute, 0});
  Entry& entry = it->second;
  if (entry.minute != minute) {
    // A new minute (or a clock stepped back): the count starts again.
    entry = Entry{minute, 1};
    return true;
  }
  if (entry.count >= kPerMinute) return false;
  ++entry.count;
  return true;
}

std::size_t RateLimitTable::size() const {
  std::lock_guard<std::mutex> hold(mu_);
  return entries_.size();
}

std::uint64_t RateLimitTable::prune_passes() const {
  std::lock_guard<std::mutex> hold(mu_);
  return prune_passes_;
}

}  // namespace veko
