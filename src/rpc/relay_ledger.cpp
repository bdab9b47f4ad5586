/*
 * Keeps, for each pooled transaction, the time its relay is next due. admitted() and missed() set
 * that time. take_due() forgets what the pool dropped, picks the due entries oldest first within
 * the round's count and byte limits, and pushes each picked entry's next time further out. Every
 * method holds mu_ for the whole call.
 */
#include "rpc/relay_ledger.hpp"

#include <algorithm>
#include <utility>

namespace veko {

void RelayLedger::admitted(const Hash512& id, const std::optional<SocketAddr>& source, const Mempool& pool,
                           Clock::time_point now) {
  std::lock_guard lock(mu_);
  // A re-admitted id never counts against the bound; it only overwrites its entry with a fresh
  // first gap.
  if (!entries_.contains(id) && entries_.size() >= limits_.most) {
    std::erase_if(entries_, [&](const auto& e) { return !pool.contains(e.first); });
    if (entries_.size() >= limits_.most) return;
  }
  entries_.insert_or_assign(id, Entry{source, now + limits_.first_gap, limits_.first_gap});
}

void RelayLedger::missed(const Hash512& id) {
  std::lock_guard lock(mu_);
  // The minimum time point is due at any now, and it sorts ahead of every other due entry.
  if (auto it = entries_.find(id); it != entries_.end()) it->second.due = Clock::time_point::min();
}

std::vector<RelayLedger::Due> RelayLedger::take_due(const Mempool& pool, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<std::pair<Clock::time_point, const MempoolEntry*>> due;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const MempoolEntry* entry = pool.find(it->first);
    if (entry == nullptr) {
      it = entries_.erase(it);
      continue;
    }
    if (it->second.due <= now) due.emplace_back(it->second.due, entry);
    ++it;
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Due> out;
  std::size_t bytes = 0;
  for (const auto& [when, entry] : due) {
    if (out.size() >= limits_.per_round) break;
    // One larger than a whole round goes alone, first in its round: skipped, it would never go again.
    const std::uint64_t size = entry->tx->encoded_len();  // bytes on the wire, not the weight
    // The min keeps the subtraction from wrapping once an oversized first entry has passed the
    // budget. Using continue rather than break lets a smaller later entry still fit. Example: with
    // 2,500 bytes, two 1,000-byte relays leave 500, so a third is skipped and stays due for the
    // next round.
    if (!out.empty() && size > limits_.bytes_per_round - std::min(bytes, limits_.bytes_per_round)) continue;
    bytes += size;
    Entry& e = entries_.at(entry->txid);
    // Example: with first_gap 10 s and longest_gap 40 s, the gap is 20 s after the first relay,
    // then 40 s, then 40 s again.
    e.gap = std::min(e.gap * 2, limits_.longest_gap);
    e.due = now + e.gap;
    out.push_back(Due{entry->tx, entry->txid, e.source});
  }
  return out;
}

std::size_t RelayLedger::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace veko
