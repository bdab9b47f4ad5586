#pragma once
// The gossip seen-cache: identifiers of the most recent distinct gossip messages this node sent or
// accepted, so that a message coming back through another peer is dropped instead of handled and
// relayed again. First in, first out: when full, each new identifier pushes out the oldest; a repeat
// does not make an identifier younger.
//
// All room is reserved at construction (50,000 identifiers in the node), so recording never
// allocates or rehashes. Identifiers are hashed under the process key: they are hashes of what peers
// send, and a peer could otherwise grind messages into one bucket.
//
// Locking: none of its own; the service keeps it behind one blocking mutex (`SeenCacheCell`).

#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"
#include "network/message/message.hpp"

namespace veko {

inline constexpr std::size_t kSeenCacheCapacity = 50'000;

class SeenCache {
 public:
  explicit SeenCache(std::size_t capacity = kSeenCacheCapacity);

  // True when the identifier was not present and is now recorded; false (nothing changes) otherwise.
  bool insert(const Hash512& id);
  bool contains(const Hash512& id) const { return set_.contains(id); }
  std::size_t size() const { return set_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::unordered_set<Hash512, ProcessKeyedHash> set_;
  std::vector<Hash512> ring_;  // insertion order, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// A message with a gossip identifier: true when it was not seen before (it is recorded now). Any other
// message: true, and the cache is untouched.
bool is_new_gossip(SeenCache& cache, const NetworkMessage& message);
// Records the message's identifier, if it has one, whatever the cache held.
void mark_gossip_seen(SeenCache& cache, const NetworkMessage& message);

// The cache behind the service's blocking mutex.
struct SeenCacheCell {
  std::mutex mu;
  SeenCache cache;  // guarded by mu
};

}  // namespace veko
