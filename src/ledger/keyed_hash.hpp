#pragma once
// Hash-table keys that peers choose (addresses, nullifiers, outpoints) are hashed under a key drawn
// at random once per process, so that nobody can aim many keys at one bucket. A prefix of the key
// would not do: an address or outpoint is anything its creator wants it to be.

#include <cstddef>
#include <cstdint>

#include "crypto-hash/hash512.hpp"
#include "crypto-zk/zk_error.hpp"
#include "tx/transaction.hpp"

namespace veko {

// SipHash-2-4 of the bytes under the process key.
std::size_t process_keyed_hash(ByteSpan bytes);

struct ProcessKeyedHash {
  std::size_t operator()(const Hash512& h) const { return process_keyed_hash(h.span()); }
  std::size_t operator()(const PqcNullifier& n) const { return process_keyed_hash(n.span()); }
  std::size_t operator()(const OutPoint& o) const;
  std::size_t operator()(std::uint64_t v) const;
};

}  // namespace veko
