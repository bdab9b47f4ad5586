#include "rpc/rate_limit.hpp"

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
  RateLimitKey key;
  key.bytes = b;
  key.v6 = true;
  return key;
}

std::size_t RateLimitTable::KeyHash::operator()(const RateLimitKey& k) const {
  std::array<std::uint8_t, 17> material{};
  std::copy(k.bytes.begin(), k.bytes.end(), material.begin());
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
  if (entries_.size() > kPruneAbove) {
    std::erase_if(entries_, [minute](const auto& item) { return item.second.minute < minute; });
  }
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

}  // namespace veko
