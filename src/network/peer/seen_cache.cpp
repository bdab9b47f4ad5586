#include "network/peer/seen_cache.hpp"

#include <algorithm>
#include <limits>

#include "network/message/gossip_id.hpp"

namespace veko {

SeenCache::SeenCache(std::size_t capacity)
    : capacity_(capacity), ring_(std::clamp<std::size_t>(capacity, 1, std::numeric_limits<std::uint32_t>::max() - 1)) {
  std::size_t slots = 2;
  while (slots < 2 * ring_.size()) slots *= 2;
  slots_.assign(slots, kEmpty);
  mask_ = slots - 1;
}

std::size_t SeenCache::find_slot(const Hash512& id) const {
  for (std::size_t slot = home(id);; slot = (slot + 1) & mask_) {
    const std::uint32_t entry = slots_[slot];
    if (entry == kEmpty) return kNotFound;
    if (ring_[entry - 1] == id) return slot;
  }
}

// Linear probing without tombstones: the entries after the hole that could live in it move back, so
// a look-up still stops at the first empty slot.
void SeenCache::remove_slot(std::size_t hole) {
  for (std::size_t next = (hole + 1) & mask_;; next = (next + 1) & mask_) {
    const std::uint32_t entry = slots_[next];
    if (entry == kEmpty) break;
    const std::size_t want = home(ring_[entry - 1]);
    // The entry may move to the hole when its home is not inside (hole, next], cyclically.
    const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (stays) continue;
    slots_[hole] = entry;
    hole = next;
  }
  slots_[hole] = kEmpty;
}

bool SeenCache::insert(const Hash512& id) {
  if (contains(id)) return false;
  if (count_ > 0 && count_ >= std::min(capacity_, ring_.size())) {
    if (const std::size_t oldest = find_slot(ring_[head_]); oldest != kNotFound) remove_slot(oldest);
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  const std::size_t position = (head_ + count_) % ring_.size();
  ring_[position] = id;
  ++count_;
  std::size_t slot = home(id);
  while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
  slots_[slot] = static_cast<std::uint32_t>(position + 1);
  return true;
}

bool is_new_gossip(SeenCache& cache, const NetworkMessage& message) {
  const auto id = gossip_id(message);
  if (!id) return true;
  return cache.insert(*id);
}

void mark_gossip_seen(SeenCache& cache, const NetworkMessage& message) {
  if (const auto id = gossip_id(message)) (void)cache.insert(*id);
}

}  // namespace veko
