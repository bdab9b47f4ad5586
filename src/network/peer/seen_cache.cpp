#include "network/peer/seen_cache.hpp"

#include <algorithm>

#include "network/message/gossip_id.hpp"

namespace veko {

SeenCache::SeenCache(std::size_t capacity)
    : capacity_(capacity), ring_(std::max<std::size_t>(capacity, 1)) {
  set_.reserve(ring_.size());
}

bool SeenCache::insert(const Hash512& id) {
  if (set_.contains(id)) return false;
  if (count_ > 0 && count_ >= capacity_) {
    set_.erase(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  ring_[(head_ + count_) % ring_.size()] = id;
  ++count_;
  set_.insert(id);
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
