/*
 * Supports compact block relay. Short identifiers are cut from transaction identifiers, and a
 * keyed, open-addressed index with a bit filter matches a compact block's identifiers against the
 * mempool in one walk. Memory estimates price what a pending entry keeps alive. The pending table
 * keeps entries oldest first in a list, reaches them by hash through list iterators and counts
 * them per host. Each entry is charged a byte cost at insert, adjusted by `add_waiting`; `erase`
 * is the one path that undoes the list, index, host count and bytes together.
 */
#include "node/cluster/events/compact_block.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace veko {
namespace {

std::size_t header_footprint(const BlockHeader& header) {
  // Capacity rather than size counts what the vectors hold allocated; each signature's own buffer
  // is added per element.
  std::size_t n = sizeof(BlockHeader) + header.justify_qc.signatures.capacity() * sizeof(QcSignature);
  for (const QcSignature& s : header.justify_qc.signatures) n += s.signature.capacity();
  return n;
}

std::size_t waiting_footprint(const std::vector<std::uint32_t>& indexes) {
  // A request naming 1000 indexes costs the pair plus 4000 bytes.
  return sizeof(std::pair<PeerAddr, std::vector<std::uint32_t>>) + indexes.capacity() * sizeof(std::uint32_t);
}

// Everything an entry keeps alive but the transactions found in the pool, which the caller counts.
std::size_t entry_footprint(const PendingCompactBlock& e) {
  std::size_t n = sizeof(PendingCompactBlock) + e.slots.capacity() * sizeof(e.slots[0]) +
                  e.waiting.capacity() * sizeof(e.waiting[0]);
  if (e.header) n += header_footprint(*e.header);
  if (e.coinbase) n += tx_footprint(*e.coinbase, e.coinbase->encoded_len());
  for (const auto& w : e.waiting) n += waiting_footprint(w.second);
  return n;
}

}  // namespace

ShortTxId short_tx_id(const Hash512& txid) {
  ShortTxId id{};
  // Copies the first id.size() bytes of the transaction identifier.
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

std::optional<ShortIdIndex> ShortIdIndex::build(std::span<const ShortTxId> ids) {
  if (ids.size() > kMaxCompactShortIds) return std::nullopt;
  ShortIdIndex index;
  // Slots: at least twice the count and at least 16, rounded to a power of two, so `& mask`
  // replaces a modulo and the table is at most half full. For example, 100 identifiers give 256
  // slots, and every probe meets an empty slot. Filter: one 64-bit word per identifier, rounded
  // up, so 100 give 128 words.
  index.slots_.resize(std::bit_ceil(std::max<std::size_t>(2 * ids.size(), 16)));
  index.filter_.resize(std::bit_ceil(std::max<std::size_t>(ids.size(), 1)));
  const std::size_t mask = index.slots_.size() - 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::uint64_t bit = index.filter_bit(ids[i]);
    index.filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    for (std::size_t at = process_keyed_hash(ids[i]) & mask;; at = (at + 1) & mask) {
      Slot& slot = index.slots_[at];
      if (slot.position == kEmpty) {
        slot = Slot{ids[i], static_cast<std::uint32_t>(i)};
        break;
      }
      // A repeat discards the whole partly built index.
      if (slot.id == ids[i]) return std::nullopt;
    }
  }
  index.count_ = ids.size();
  return index;
}

std::uint64_t ShortIdIndex::filter_bit(const ShortTxId& id) const {
  std::uint64_t v = 0;
  std::memcpy(&v, id.data(), sizeof v);
  // The bit count is a power of two, so the mask keeps the low bits of the first 8 bytes; 128
  // words give mask 8191.
  return v & (filter_.size() * 64 - 1);
}

std::optional<std::uint32_t> ShortIdIndex::find(const ShortTxId& id) const {
  const std::uint64_t bit = filter_bit(id);
  // A clear bit proves absence without hashing; a set bit may belong to another identifier, so the
  // slots are still probed.
  if (((filter_[bit >> 6] >> (bit & 63)) & 1) == 0) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = process_keyed_hash(id) & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // Slots are never cleared, so an empty slot ends every run a key could sit in.
    if (slot.position == kEmpty) return std::nullopt;
    if (slot.id == id) return slot.position;
  }
}

std::size_t tx_footprint(const Transaction& tx, std::uint64_t encoded_len) {
  // The object behind a shared pointer shares one allocation with its control block (two words).
  return 2 * sizeof(void*) + sizeof(Transaction) + tx.inputs().size() * sizeof(TxInput) +
         tx.outputs().size() * sizeof(TxOutput) + static_cast<std::size_t>(encoded_len);
}

CompactMatch match_short_tx_ids(const Mempool& pool, const ShortIdIndex& index) {
  // Entry pointers are valid only under the caller's pool lock; the second loop turns them into
  // shared transaction pointers before returning.
  std::vector<const MempoolEntry*> found(index.size(), nullptr);
  for (const MempoolEntry& entry : pool.iter_entries()) {
    if (auto pos = index.find(short_tx_id(entry.txid))) found[*pos] = &entry;
  }
  CompactMatch out;
  out.slots.resize(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] != nullptr) {
      out.slots[i] = found[i]->tx;
      out.found_bytes += tx_footprint(*found[i]->tx, found[i]->weight);
    } else {
      // Positions are pushed in increasing order, so `missing` is ascending.
      out.missing.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return out;
}

std::vector<NetworkMessage::IndexedTx> block_txs(const Block& block, std::span<const std::uint32_t> indexes) {
  const auto regular = block.regular_transactions();
  // The shared copy is made only for indexes that `answer_block_txs` accepts.
  return answer_block_txs(
      regular.size(), indexes, [&](std::size_t i) -> const Transaction& { return regular[i]; },
      [&](std::size_t i) { return std::make_shared<const Transaction>(regular[i]); });
}

// --- pending table ------------------------------------------------------------------------------

bool PendingCompactBlocks::insert(const Hash512& hash, PendingCompactBlock entry, std::size_t found_bytes) {
  // The old entry's bytes and host count leave first, so re-inserting a hash does not count twice
  // against its source.
  if (auto it = index_.find(hash); it != index_.end()) erase(it->second);
  // The cost is kept in Stored::bytes, so `erase` subtracts exactly what was added.
  const std::size_t cost = sizeof(Stored) + entry_footprint(entry) + found_bytes;
  if (cost > kMaxBytes) return false;
  const HostKey host = host_key(entry.source);
  // At its share, the host loses its own oldest entry: all of its entries have the same count, so
  // `victim` takes the first in order.
  if (count_of(host) >= kMaxPerSource) erase(victim(nullptr, &host));
  make_room(cost, /*new_entry=*/true, nullptr);
  // The host count rises only after eviction, so while victims are chosen the counts match the
  // entries in `order_`.
  ++per_host_[host];
  order_.push_back(Stored{hash, std::move(entry), cost});
  // List iterators stay valid across other insertions and erasures, which lets `index_` keep them.
  index_.emplace(hash, std::prev(order_.end()));
  bytes_ += cost;
  return true;
}

std::optional<PendingCompactBlock> PendingCompactBlocks::take_from(const Hash512& hash, const PeerAddr& sender) {
  auto it = index_.find(hash);
  // An answer from another peer leaves the entry in place.
  if (it == index_.end() || it->second->entry.source != sender) return std::nullopt;
  PendingCompactBlock entry = std::move(it->second->entry);
  erase(it->second);
  return entry;
}

void PendingCompactBlocks::forget_source(const PeerAddr& peer) {
  for (auto it = order_.begin(); it != order_.end();) {
    // The next iterator is taken before `erase` invalidates this one.
    auto next = std::next(it);
    if (it->entry.source == peer) erase(it);
    it = next;
  }
}

std::size_t PendingCompactBlocks::count_of(const HostKey& host) const {
  auto it = per_host_.find(host);
  return it == per_host_.end() ? 0 : it->second;
}

bool PendingCompactBlocks::add_waiting(const Hash512& hash, const PeerAddr& peer, std::vector<std::uint32_t> indexes) {
  auto it = index_.find(hash);
  if (it == index_.end()) return false;
  Stored& stored = *it->second;
  auto& waiting = stored.entry.waiting;
  const HostKey host = host_key(peer);
  for (auto w = waiting.begin(); w != waiting.end();) {
    // A host's earlier request is replaced, and its bytes come off both the entry and the table.
    if (host_key(w->first) == host) {
      const std::size_t freed = waiting_footprint(w->second);
      stored.bytes -= freed;
      bytes_ -= freed;
      w = waiting.erase(w);
    } else {
      ++w;
    }
  }
  if (waiting.size() >= PendingCompactBlock::kMaxWaitingRequests) return false;
  const std::size_t cost = waiting_footprint(indexes);
  // The entry itself must fit; `make_room` is passed this hash as `keep`, so it evicts only other
  // entries.
  if (stored.bytes + cost > kMaxBytes) return false;
  make_room(cost, /*new_entry=*/false, &hash);
  waiting.emplace_back(peer, std::move(indexes));
  stored.bytes += cost;
  bytes_ += cost;
  return true;
}

const PendingCompactBlock* PendingCompactBlocks::find(const Hash512& hash) const {
  auto it = index_.find(hash);
  return it == index_.end() ? nullptr : &it->second->entry;
}

void PendingCompactBlocks::erase(Order::iterator it) {
  if (it == order_.end()) return;
  bytes_ -= it->bytes;
  // A host's count is removed at zero, so `per_host_` holds only hosts with entries.
  if (auto n = per_host_.find(host_key(it->entry.source)); n != per_host_.end() && --n->second == 0) {
    per_host_.erase(n);
  }
  index_.erase(it->hash);
  order_.erase(it);
}

PendingCompactBlocks::Order::iterator PendingCompactBlocks::victim(const Hash512* keep, const HostKey* only) {
  auto eligible = [&](const Stored& e) {
    return (keep == nullptr || e.hash != *keep) && (only == nullptr || host_key(e.entry.source) == *only);
  };
  // Two passes: the most entries any eligible host holds, then the oldest eligible entry of such a
  // host. With host X at 3 entries and Y at 1, X's oldest goes.
  std::size_t most = 0;
  for (const Stored& e : order_) {
    if (eligible(e)) most = std::max(most, count_from(e.entry.source));
  }
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (eligible(*it) && count_from(it->entry.source) == most) return it;
  }
  return order_.end();
}

void PendingCompactBlocks::make_room(std::size_t incoming, bool new_entry, const Hash512* keep) {
  while ((new_entry && order_.size() >= kMaxEntries) || bytes_ + incoming > kMaxBytes) {
    auto it = victim(keep, nullptr);
    // The loop stops when no eligible entry is left, such as when only `keep` remains.
    if (it == order_.end()) break;
    erase(it);
  }
}

}  // namespace veko
