#pragma once
// Compact blocks: a proposal sent as its header, its coinbase and a 16-byte short identifier (the
// first 16 bytes of the transaction identifier) for each further transaction, so that transactions
// the receivers already hold in their mempools do not cross the network twice.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "consensus-types/block.hpp"
#include "mempool/mempool.hpp"
#include "network/message/message.hpp"
#include "tx/transaction.hpp"

namespace veko {

ShortTxId short_tx_id(const Hash512& txid);
// The short identifiers of the block's transactions after the coinbase, in block order.
std::vector<ShortTxId> block_short_tx_ids(const Block& block);

// What the mempool gives for a compact block's short identifiers: one slot per identifier, filled
// with a copy of the matching transaction, and the ascending positions of those it lacks.
struct CompactMatch {
  std::vector<std::optional<Transaction>> slots;
  std::vector<std::uint32_t> missing;
};

// The caller holds the mempool's lock. When two pooled transactions share a short identifier, the
// later one in the pool's order wins. The index is built over the (at most 20,000) identifiers
// asked for, not over the pool, and only the matched transactions are copied, so the lock is held
// for one walk of the pool with a hash look-up per entry.
CompactMatch match_short_tx_ids(const Mempool& pool, std::span<const ShortTxId> ids);

}  // namespace veko
