#pragma once
// The gossip seen-cache: identifiers of the most recent distinct gossip messages this node sent or
// accepted, so that a message coming back through another peer is dropped instead of handled and
// relayed again. First in, first out: when full, each new identifier pushes out the oldest; a repeat
// does not make an identifier younger.
//
// All room is allocated at construction (50,000 identifiers in the node: 3.2 MB of ring and 512 KiB
// of index), so recording never allocates and the cache's memory is the same from the first message
// on. The index is open addressing over positions in the ring, with linear probing and
// backward-shift removal. Identifiers are hashed under the process key: they are hashes of what
// peers send, and a peer could otherwise grind messages into one run of slots.
//
// Locking: none of its own; the service keeps it behind one blocking mutex (`SeenCacheCell`).

#include <cstddef>
#include <cstdint>
#include <mutex>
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
  bool contains(const Hash512& id) const { return find_slot(id) != kNotFound; }
  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t kEmpty = 0;  // slots hold ring position + 1

  std::size_t home(const Hash512& id) const { return hasher_(id) & mask_; }
  std::size_t find_slot(const Hash512& id) const;
  void remove_slot(std::size_t slot);

  std::size_t capacity_;
  std::vector<Hash512> ring_;  // insertion order, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint32_t> slots_;  // a power of two, at least twice the ring, so probes stay short
  std::size_t mask_ = 0;
  ProcessKeyedHash hasher_;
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
