/*
 * Maps transactions to short identifiers and matches a compact block's short identifiers against a
 * mempool. short_tx_id keeps the leading bytes of the full identifier, as many as ShortTxId holds,
 * and block_short_tx_ids applies it to every transaction after the coinbase. match_short_tx_ids
 * indexes the requested identifiers by position, walks the pool once, and returns copies of
 * matches plus the positions still missing.
 */
#include "node/cluster/compact_block.hpp"

#include <cstring>
#include <unordered_map>

namespace veko {
namespace {

struct ShortIdHash {
  std::size_t operator()(const ShortTxId& id) const {
    // The bytes are a hash already; any eight of them spread well.
    std::uint64_t v = 0;
    // memcpy reads the first eight bytes without an unaligned, type-punned load; the value follows
    // the host's byte order.
    std::memcpy(&v, id.data(), sizeof v);
    return static_cast<std::size_t>(v);
  }
};

}  // namespace

ShortTxId short_tx_id(const Hash512& txid) {
  ShortTxId id{};
  std::memcpy(id.data(), txid.data(), id.size());
  return id;
}

std::vector<ShortTxId> block_short_tx_ids(const Block& block) {
  std::vector<ShortTxId> ids;
  const auto regular = block.regular_transactions();
  ids.reserve(regular.size());
  for (const Transaction& tx : regular) ids.push_back(short_tx_id(tx_id(tx)));
  return ids;
}

CompactMatch match_short_tx_ids(const Mempool& pool, std::span<const ShortTxId> ids) {
  // Position lists, since a compact block may name the same identifier twice.
  std::unordered_map<ShortTxId, std::vector<std::uint32_t>, ShortIdHash> wanted;
  wanted.reserve(ids.size());
  // E.g. ids [X, Y, X] gives X → {0, 2} and Y → {1}.
  for (std::size_t i = 0; i < ids.size(); ++i) wanted[ids[i]].push_back(static_cast<std::uint32_t>(i));

  std::vector<const Transaction*> found(ids.size(), nullptr);
  for (const MempoolEntry& entry : pool.iter_entries()) {
    auto it = wanted.find(short_tx_id(entry.txid));
    if (it == wanted.end()) continue;
    // Every position naming this identifier points at the same pooled transaction; a later pool
    // entry with an equal short identifier overwrites these pointers.
    for (std::uint32_t pos : it->second) found[pos] = &entry.tx;
  }

  CompactMatch out;
  out.slots.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (found[i] != nullptr) {
      out.slots[i] = *found[i];
    } else {
      // i only grows, so missing positions come out in ascending order.
      out.missing.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return out;
}

}  // namespace veko
