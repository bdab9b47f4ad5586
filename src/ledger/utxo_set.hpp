#pragma once
// The unspent transparent outputs of the ledger state with their two indexes: by outpoint (hashed,
// and in outpoint order with each output's leaf hash, the order the state root reads them in) and
// by owner (most valuable first). Each output is one fixed record under a 32-bit id; every index
// entry is that id. A plain output (amount and recipient only: every coinbase output, most
// payments) keeps its outpoint, amount, height and flag in the record, its leaf hash beside it and
// its recipient once per owner, in the owner's record: about 190 bytes in all with its index
// entries, 285 with an owner of its own (bench/utxo_memory_bench.cpp). An output that carries
// anything more also keeps its whole TxOutput behind a pointer that copies of the set share and
// nothing changes in place. No lock inside.

#include <compare>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/id_index.hpp"
#include "ledger/keyed_hash.hpp"
#include "tx/transaction.hpp"

namespace veko {

inline constexpr std::uint64_t kCoinbaseMaturity = 100;

struct UtxoEntry {
  TxOutput output;
  std::uint64_t height = 0;
  bool is_coinbase = false;
  bool operator==(const UtxoEntry&) const = default;
};

namespace detail {

// 100 bytes, 4-aligned: the wide numbers are kept as 32-bit words. The leaf hash is kept apart.
struct UtxoSlot {
  OutPoint outpoint;
  std::uint32_t owner = kNoId;  // the owner's record while the owner's key can spend it, else kNoId
  std::array<std::uint32_t, 4> amount_words{};
  std::array<std::uint32_t, 2> height_words{};
  std::uint32_t extra = 0;  // bit 31: coinbase; bits 0-30: 1 + the id of its whole output, 0 when plain

  static constexpr std::uint32_t kCoinbaseBit = std::uint32_t{1} << 31;
  u128 amount() const {
    u128 v;
    std::memcpy(&v, amount_words.data(), sizeof v);
    return v;
  }
  std::uint64_t height() const {
    std::uint64_t v;
    std::memcpy(&v, height_words.data(), sizeof v);
    return v;
  }
  bool is_coinbase() const { return (extra & kCoinbaseBit) != 0; }
  std::uint32_t full_id() const { return (extra & ~kCoinbaseBit) == 0 ? kNoId : (extra & ~kCoinbaseBit) - 1; }
};
static_assert(sizeof(UtxoSlot) == 100);

// A leaf hash on a cache line of its own: a walk over them reads one line a leaf.
struct alignas(64) LeafCell {
  Hash512 hash;
};

// One owner of outputs its key can spend: the address, and what its outputs hold together.
struct OwnerRecord {
  Hash512 address;
  // The sum of the amounts modulo 2^128 and the times it wrapped: exact whatever the order of
  // additions and removals, and a balance past 2^128 - 1 still saturates.
  std::array<std::uint32_t, 4> total_words{};
  std::uint32_t wraps = 0;
  std::uint32_t count = 0;

  u128 total() const {
    u128 v;
    std::memcpy(&v, total_words.data(), sizeof v);
    return v;
  }
  void set_total(u128 v) { std::memcpy(total_words.data(), &v, sizeof v); }
  u128 balance() const { return wraps == 0 ? total() : kU128Max; }
};

// The owner index's order: by owner record, then the most valuable first, then the oldest, then
// by outpoint. Value first, so that what an owner can spend is found at the front however many
// small outputs strangers pay the address: a payment of any amount to anyone's address is free to
// make, and an order by age would let thousands of tiny ones stand before the owner's money.
struct OwnedKey {
  std::uint32_t owner = 0;
  u128 amount = 0;
  std::uint64_t height = 0;
  OutPoint outpoint;
  friend std::strong_ordering operator<=>(const OwnedKey& a, const OwnedKey& b) {
    if (a.owner != b.owner) return a.owner <=> b.owner;
    if (a.amount != b.amount) return a.amount > b.amount ? std::strong_ordering::less : std::strong_ordering::greater;
    if (a.height != b.height) return a.height <=> b.height;
    return a.outpoint <=> b.outpoint;
  }
  bool operator==(const OwnedKey&) const = default;
};

}  // namespace detail

// One unspent output read in place: valid until its set next changes.
class StoredUtxo {
 public:
  UtxoEntry entry() const;
  Amount amount() const { return Amount(slot_->amount()); }
  const Hash512& recipient() const { return *recipient_; }
  std::uint64_t height() const { return slot_->height(); }
  bool is_coinbase() const { return slot_->is_coinbase(); }
  // Whether a transfer validated at `height` may spend it: false only for a coinbase output younger
  // than kCoinbaseMaturity blocks there.
  bool mature_at(std::uint64_t at) const {
    return !is_coinbase() || (at > height() && at - height() >= kCoinbaseMaturity);
  }
  bool has_range_proof() const { return full_ != nullptr && full_->range_proof().has_value(); }
  // The output's Pedersen commitment, or null; whether it carries a PQC note commitment.
  const Commitment* commitment() const { return full_ != nullptr && full_->commitment() ? &*full_->commitment() : nullptr; }
  bool has_pqc_commitment() const { return full_ != nullptr && full_->pqc_commitment().has_value(); }
  const Hash512& leaf_hash() const { return *leaf_; }

  // The same entry, however each is held.
  bool operator==(const StoredUtxo& other) const;

 private:
  friend class UtxoSet;
  friend class UtxoRef;
  StoredUtxo() = default;
  StoredUtxo(const detail::UtxoSlot* slot, const Hash512* leaf, const Hash512* recipient, const TxOutput* full)
      : slot_(slot), leaf_(leaf), recipient_(recipient), full_(full) {}

  const detail::UtxoSlot* slot_ = nullptr;
  const Hash512* leaf_ = nullptr;
  const Hash512* recipient_ = nullptr;
  const TxOutput* full_ = nullptr;  // only when the output is not plain
};

// What a look-up by outpoint gives: null, or the output read in place (valid until the set next
// changes). Used as a pointer.
class UtxoRef {
 public:
  UtxoRef() = default;
  explicit UtxoRef(StoredUtxo view) : view_(view) {}
  explicit operator bool() const { return view_.slot_ != nullptr; }
  const StoredUtxo* operator->() const { return &view_; }
  const StoredUtxo& operator*() const { return view_; }
  friend bool operator==(const UtxoRef& ref, std::nullptr_t) { return !ref; }

 private:
  StoredUtxo view_;
};

class UtxoSet {
 public:
  std::size_t size() const { return by_outpoint_.size(); }
  bool empty() const { return by_outpoint_.empty(); }
  // Room for `n` outputs in the hash index (a loader that knows how many are coming).
  void reserve(std::size_t n);

  UtxoRef find(const OutPoint& outpoint) const;
  bool contains(const OutPoint& outpoint) const { return find_id(outpoint) != detail::kNoId; }

  // Inserts or replaces. `leaf` is the entry's leaf hash; `owner_indexed` puts the output in its
  // recipient's index (only an output its owner's key can spend).
  void insert(const OutPoint& outpoint, UtxoEntry entry, const Hash512& leaf, bool owner_indexed);
  std::optional<UtxoEntry> remove(const OutPoint& outpoint);
  // Every output's range proof dropped; nothing else changes.
  void strip_range_proofs();

  // In ascending outpoint order, as pairs (outpoint, StoredUtxo).
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<const OutPoint&, StoredUtxo>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    std::pair<const OutPoint&, StoredUtxo> operator*() const {
      return {set_->slots_[*it_].outpoint, set_->view(*it_)};
    }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    void operator++(int) { ++it_; }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }

   private:
    friend class UtxoSet;
    const_iterator(const UtxoSet* set, detail::OrderedIds<OutPoint>::const_iterator it) : set_(set), it_(it) {}
    const UtxoSet* set_;
    detail::OrderedIds<OutPoint>::const_iterator it_;
  };
  const_iterator begin() const { return {this, by_outpoint_.begin()}; }
  const_iterator end() const { return {this, by_outpoint_.end()}; }

  // f(leaf hash) for every output, in ascending outpoint order. The leaf hashes lie in the order
  // their outputs were made, not in this one, so the walk asks for the one a few places ahead of
  // the one it reads: the root walks every output several times a block.
  template <typename F>
  void for_each_leaf(F&& f) const {
    constexpr int kAhead = 32;
    auto ahead = by_outpoint_.begin();
    for (int i = 0; i < kAhead && ahead != by_outpoint_.end(); ++i, ++ahead) prefetch_leaf(*ahead);
    for (auto it = by_outpoint_.begin(); it != by_outpoint_.end(); ++it) {
      if (ahead != by_outpoint_.end()) {
        prefetch_leaf(*ahead);
        ++ahead;
      }
      f(leaves_[*it].hash);
    }
  }

  // --- by owner (outputs in an owner's index) --------------------------------------------------
  u128 balance_of(const Hash512& owner) const;
  std::size_t owned_count(const Hash512& owner) const;
  std::size_t owner_count() const { return owners_.live(); }
  // f(outpoint, StoredUtxo) for the owner's indexed outputs, the most valuable first, then the
  // oldest, then by outpoint, until f returns false.
  template <typename F>
  void for_each_owned(const Hash512& owner, F&& f) const;

  // The same outputs with the same entries and leaf hashes (the indexes follow from them).
  bool operator==(const UtxoSet& other) const;

 private:
  void prefetch_leaf(std::uint32_t id) const { __builtin_prefetch(&leaves_[id]); }
  std::uint32_t find_id(const OutPoint& outpoint) const;
  std::uint32_t find_owner(const Hash512& address) const;
  StoredUtxo view(std::uint32_t id) const;
  detail::OwnedKey owned_key(const detail::UtxoSlot& s) const { return {s.owner, s.amount(), s.height(), s.outpoint}; }
  auto owned_key_of() const {
    return [this](std::uint32_t id) { return owned_key(slots_[id]); };
  }
  auto outpoint_of() const {
    return [this](std::uint32_t id) -> const OutPoint& { return slots_[id].outpoint; };
  }
  // Takes the slot's output out of its owner's index, and its whole output, if any, away.
  void unlink(detail::UtxoSlot& s);

  detail::IdPool<detail::UtxoSlot> slots_;
  detail::IdArray<detail::LeafCell> leaves_;           // each slot's leaf hash
  detail::IdHashTable outpoint_table_;                 // outpoint -> slot
  detail::OrderedIds<OutPoint> by_outpoint_;           // slots in outpoint order
  detail::IdPool<detail::OwnerRecord> owners_;
  detail::IdHashTable owner_table_;                    // address -> owner record
  detail::OrderedIds<detail::OwnedKey> by_owner_;      // indexed slots in detail::OwnedKey order
  detail::IdPool<std::shared_ptr<const TxOutput>> fulls_;  // the outputs that are not plain
};

// Defined after the class: it calls owned_key_of, whose return type is deduced from its body.
template <typename F>
void UtxoSet::for_each_owned(const Hash512& owner, F&& f) const {
  const std::uint32_t oid = find_owner(owner);
  if (oid == detail::kNoId) return;
  const detail::OwnedKey first{oid, kU128Max, 0, OutPoint{}};
  for (auto it = by_owner_.lower_bound(first, owned_key_of()); it != by_owner_.end(); ++it) {
    const detail::UtxoSlot& s = slots_[*it];
    if (s.owner != oid || !f(s.outpoint, view(*it))) return;
  }
}

}  // namespace veko
