#pragma once
// Compact blocks: a proposal sent as its header, its coinbase and a 16-byte short identifier (the
// first 16 bytes of the transaction identifier) for each further transaction, so that transactions
// the receivers already hold in their mempools do not cross the network twice.
//
// Everything here is kept before the block is authenticated, on the word of whoever sent it, so
// every table is bounded and every transaction is held by reference, never copied per mention.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus-types/block.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"
#include "mempool/mempool.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"
#include "network/peer/book.hpp"
#include "node/cluster/events/peer_address.hpp"
#include "tx/transaction.hpp"

namespace veko {

// The shortest encoding the transaction decoder accepts for a regular transaction: one input and one
// output with every optional field absent and an empty signature and key. Version 4, input count 4,
// the input 83 (previous identifier 64, output index 4, signature length 4, key length 4, sequence
// 4, three absent flags), output count 4, the output 85 (amount 16, recipient 64, five absent
// flags), lock time 8, absent balance proof 1.
inline constexpr std::uint64_t kMinRegularTxEncodedLen = 189;
// The most transactions after the coinbase that a block within the weight limit can carry.
inline constexpr std::size_t kMaxCompactShortIds = kBlockWeightLimit / kMinRegularTxEncodedLen;

ShortTxId short_tx_id(const Hash512& txid);
// The short identifiers of the block's transactions after the coinbase, in block order.
std::vector<ShortTxId> block_short_tx_ids(const Block& block);

// A compact block's identifiers by position. The sender chooses these bytes, so they are placed by
// the process-keyed hash: identifiers built to share a place cost what any others cost. Open
// addressing in one array at most half full, so the pool walk that looks up every pooled
// transaction touches one or two slots per entry and allocates nothing.
//
// Before the keyed hash, a look-up reads one bit of a bit array addressed by the identifier's own
// first bytes, set for every identifier of the block. The array has 64 bits per identifier, so
// whatever bytes a sender picks at most one bit in 64 is set, and the pooled transactions that the
// block does not name (nearly all of them) are turned away without being hashed.
class ShortIdIndex {
 public:
  // Nothing when an identifier repeats or there are more than kMaxCompactShortIds of them: no
  // block within the rules has such a list (a block names each transaction once), and a repeat
  // would have the rebuild put one transaction in many places.
  [[nodiscard]] static std::optional<ShortIdIndex> build(std::span<const ShortTxId> ids);

  std::size_t size() const { return count_; }
  // The position of `id`, if the compact block names it.
  std::optional<std::uint32_t> find(const ShortTxId& id) const;

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // above every position
  struct Slot {
    ShortTxId id{};
    std::uint32_t position = kEmpty;
  };
  std::uint64_t filter_bit(const ShortTxId& id) const;

  std::vector<Slot> slots_;             // a power of two in size
  std::vector<std::uint64_t> filter_;   // a power of two in bits, 64 or more per identifier
  std::size_t count_ = 0;
};

// What the mempool gives for a compact block's identifiers: one slot per identifier, holding the
// pooled transaction (shared with the pool, not copied) or null, and the ascending positions of
// those it lacks.
struct CompactMatch {
  std::vector<std::shared_ptr<const Transaction>> slots;
  std::vector<std::uint32_t> missing;
  // What the found transactions occupy (tx_footprint of each), which a slot keeps alive after the
  // pool lets the transaction go.
  std::size_t found_bytes = 0;
};

// The caller holds the mempool's lock, for one walk of the pool with a keyed look-up per entry.
// When two pooled transactions share a short identifier, the later one in the pool's order wins.
CompactMatch match_short_tx_ids(const Mempool& pool, const ShortIdIndex& index);

// The memory a transaction of `encoded_len` wire bytes occupies, near enough for a budget: its
// records and, for what they point to, the encoding's length.
std::size_t tx_footprint(const Transaction& tx, std::uint64_t encoded_len);

// A proposal received as a compact block whose transactions are still being fetched.
struct PendingCompactBlock {
  static constexpr std::size_t kMaxWaitingRequests = 8;

  std::shared_ptr<const BlockHeader> header;    // never null
  std::shared_ptr<const Transaction> coinbase;  // never null
  // One per short identifier; null while missing. Found ones are shared with the mempool.
  std::vector<std::shared_ptr<const Transaction>> slots;
  // Peers that asked for some of the block's transactions while this node was still fetching them
  // itself (the network relayed the compact block on before it was complete here); answered once
  // it is. At most kMaxWaitingRequests, one per host (peer_address.hpp), indexes below the slot
  // count only.
  std::vector<std::pair<PeerAddr, std::vector<std::uint32_t>>> waiting;
  // The peer that relayed the compact block and was asked for the missing transactions: only its
  // answer completes the entry, so another peer cannot end the rebuild with an empty or wrong one.
  PeerAddr source = PeerAddr::v4({0, 0, 0, 0}, 0);
};

// The answer to a request for transactions `indexes` among `count` (0 = the first after the
// coinbase): each index in range, as often as asked, in the order asked, until the next one would
// take the sealed answer past one frame, or past the entries a peer's decoder takes. A request is
// 4 bytes per index and may name one large transaction thousands of times, so sizes are counted
// before anything is copied, and an index asked again shares the first copy. `tx_at(i)` reads
// transaction i in place; `share(i)` gives it as a shared pointer (a copy, or one already shared),
// at most once per distinct index and only for answered ones.
template <typename TxAt, typename Share>
std::vector<NetworkMessage::IndexedTx> answer_block_txs(std::size_t count, std::span<const std::uint32_t> indexes,
                                                        TxAt&& tx_at, Share&& share);

// From a block this node holds: copies of its transactions, one per distinct index answered.
std::vector<NetworkMessage::IndexedTx> block_txs(const Block& block, std::span<const std::uint32_t> indexes);

// The compact blocks that wait for transactions, by block hash. Bounded three times: at most
// kMaxEntries, at most kMaxPerSource of them relayed by one host (an IPv4 address or an IPv6 /64,
// peer_address.hpp: however many connections, ports or reconnections it uses), and at most kMaxBytes
// for everything the entries keep alive (slots, the transactions they hold, pooled ones included
// since an entry outlives their place in the pool, coinbases, headers and waiting requests).
//
// Compact blocks are kept before anything proves them the leader's, so any peer can make entries.
// A host at its share replaces its own oldest entry; when the table or its bytes are full, the
// oldest entry of the host that holds the most goes. A leader's proposal, one entry of one host,
// is therefore never pushed out by another host's flood of made-up ones.
//
// No lock: only the network event handler uses it, on the daemon's event loop.
class PendingCompactBlocks {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxPerSource = kMaxEntries / 4;
  static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

  // Stores `entry` under `hash`, releasing one already there, and evicts others (above) until every
  // bound holds. `found_bytes` is what the filled slots keep alive (CompactMatch::found_bytes).
  // False, with nothing stored and nothing evicted (an entry already under `hash` is released), when
  // the entry alone is above kMaxBytes.
  [[nodiscard]] bool insert(const Hash512& hash, PendingCompactBlock entry, std::size_t found_bytes);

  // Takes the entry out of the table when `sender` is the peer it was asked of; otherwise the
  // entry stays and nothing is returned.
  std::optional<PendingCompactBlock> take_from(const Hash512& hash, const PeerAddr& sender);
  // Drops the entries asked of `peer` (its connection ended: no answer of it can come any more).
  void forget_source(const PeerAddr& peer);
  // The entries relayed from `peer`'s host, whichever connection of it relayed them.
  std::size_t count_from(const PeerAddr& peer) const { return count_of(host_key(peer)); }

  // Records `peer`'s request for `indexes` of the entry, replacing an earlier one of its host,
  // while fewer than kMaxWaitingRequests wait; evicts the oldest other entries if the bytes bound
  // needs it. False when there is no entry, it is full, or the request would take the entry alone
  // above kMaxBytes.
  bool add_waiting(const Hash512& hash, const PeerAddr& peer, std::vector<std::uint32_t> indexes);

  const PendingCompactBlock* find(const Hash512& hash) const;
  bool contains(const Hash512& hash) const { return index_.contains(hash); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  // What the entries keep alive, as counted against kMaxBytes.
  std::size_t bytes() const { return bytes_; }

 private:
  struct Stored {
    Hash512 hash;
    PendingCompactBlock entry;
    std::size_t bytes = 0;
  };
  using Order = std::list<Stored>;  // oldest first

  void erase(Order::iterator it);
  std::size_t count_of(const HostKey& host) const;
  // The oldest entry, other than `keep`, of the host that holds the most entries (of `only` when
  // given); end() when there is none.
  Order::iterator victim(const Hash512* keep, const HostKey* only);
  // Evicts (victim) until `incoming` more bytes and one more entry (when `new_entry`) fit.
  void make_room(std::size_t incoming, bool new_entry, const Hash512* keep);

  Order order_;
  std::unordered_map<Hash512, Order::iterator, ProcessKeyedHash> index_;
  std::unordered_map<HostKey, std::size_t, HostKeyHash> per_host_;
  std::size_t bytes_ = 0;
};

template <typename TxAt, typename Share>
std::vector<NetworkMessage::IndexedTx> answer_block_txs(std::size_t count, std::span<const std::uint32_t> indexes,
                                                        TxAt&& tx_at, Share&& share) {
  static const std::size_t kFixedLen = encoded_size(NetworkMessage::BlockTxsResponse{});
  std::vector<NetworkMessage::IndexedTx> out;
  if (count == 0 || indexes.empty()) return out;
  std::vector<std::uint64_t> sizes(count, 0);  // encoded lengths, 0 until measured
  std::vector<std::shared_ptr<const Transaction>> shared(count);
  std::size_t total = kFixedLen;
  for (std::uint32_t index : indexes) {
    if (index >= count) continue;
    if (out.size() >= kMaxBlockTxsEntries) break;
    if (sizes[index] == 0) sizes[index] = tx_at(index).encoded_len();
    const std::uint64_t next = std::uint64_t{total} + 8 + sizes[index];
    if (next > kMaxSealedPlaintext) break;
    total = static_cast<std::size_t>(next);
    if (!shared[index]) shared[index] = share(index);
    out.push_back({index, shared[index]});
  }
  return out;
}

}  // namespace veko
