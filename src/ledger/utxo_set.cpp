/*
 * Holds the ledger's unspent outputs as fixed slots under 32-bit ids, indexed by outpoint twice (a
 * hash table for look-ups and an ordered list for walks) and, for key-spendable outputs, by owner.
 * insert and remove keep every index, the per-owner totals and the side table of whole outputs in
 * step, with unlink undoing an output's owner and whole-output links. view assembles a StoredUtxo
 * of pointers into those tables, so every read goes through it and stays valid only until the next
 * change.
 */
#include "ledger/utxo_set.hpp"

namespace veko {

namespace {

// Both keys go through the same process-keyed hasher that the hash tables are probed with.
std::uint64_t hash_of(const OutPoint& outpoint) { return ProcessKeyedHash{}(outpoint); }
std::uint64_t hash_of(const Hash512& address) { return ProcessKeyedHash{}(address); }

// An output is plain when it has none of these five optional parts; only then can the slot and the
// owner record stand in for it.
bool is_plain(const TxOutput& o) {
  return !o.commitment() && !o.range_proof() && !o.kem_ciphertext() && !o.pqc_commitment() && !o.encrypted_payload();
}

// The slot keeps its wide numbers as 32-bit words, so values are copied in bytewise rather than
// assigned.
void put_amount(detail::UtxoSlot& s, u128 v) { std::memcpy(s.amount_words.data(), &v, sizeof v); }
void put_height(detail::UtxoSlot& s, std::uint64_t v) { std::memcpy(s.height_words.data(), &v, sizeof v); }

}  // namespace

UtxoEntry StoredUtxo::entry() const {
  UtxoEntry e;
  if (full_ != nullptr) {
    e.output = *full_;
  } else {
    e.output.amount = amount();
    e.output.recipient = recipient();
  }
  e.height = height();
  e.is_coinbase = is_coinbase();
  return e;
}

// Compares the slot fields first. Two plain outputs that match there are equal; otherwise the
// rebuilt entries decide, so a plain output never equals one that carries a commitment.
bool StoredUtxo::operator==(const StoredUtxo& other) const {
  if (slot_->amount() != other.slot_->amount() || recipient() != other.recipient() || height() != other.height() ||
      is_coinbase() != other.is_coinbase()) {
    return false;
  }
  if (full_ == nullptr && other.full_ == nullptr) return true;
  return entry() == other.entry();
}

std::uint32_t UtxoSet::find_id(const OutPoint& outpoint) const {
  // The predicate compares outpoints, so ids whose hashes collide are told apart.
  return outpoint_table_.find(hash_of(outpoint), [&](std::uint32_t id) { return slots_[id].outpoint == outpoint; });
}

std::uint32_t UtxoSet::find_owner(const Hash512& address) const {
  return owner_table_.find(hash_of(address), [&](std::uint32_t id) { return owners_[id].address == address; });
}

StoredUtxo UtxoSet::view(std::uint32_t id) const {
  const detail::UtxoSlot& s = slots_[id];
  const std::uint32_t full = s.full_id();
  // full_id is kNoId exactly when the extra bits below the coinbase flag are zero.
  const TxOutput* output = full == detail::kNoId ? nullptr : fulls_[full].get();
  // An output outside its owner's index carries a note commitment, so it is held whole.
  const Hash512* recipient = s.owner != detail::kNoId ? &owners_[s.owner].address : &output->recipient;
  return StoredUtxo(&s, &leaves_[id].hash, recipient, output);
}

void UtxoSet::reserve(std::size_t n) {
  outpoint_table_.reserve(n, [&](std::uint32_t id) { return hash_of(slots_[id].outpoint); });
}

UtxoRef UtxoSet::find(const OutPoint& outpoint) const {
  const std::uint32_t id = find_id(outpoint);
  return id == detail::kNoId ? UtxoRef() : UtxoRef(view(id));
}

void UtxoSet::unlink(detail::UtxoSlot& s) {
  if (s.owner != detail::kNoId) {
    by_owner_.erase(owned_key(s), owned_key_of());
    detail::OwnerRecord& owner = owners_[s.owner];
    const u128 amount = s.amount();
    // A borrow out of the modulo-2^128 total undoes one wrap. For example, with total 5 and wraps
    // 1, removing 10 leaves total 2^128 - 5 and wraps 0.
    if (amount > owner.total()) --owner.wraps;
    owner.set_total(owner.total() - amount);
    // The owner record and its hash entry go with its last output, so owner_count counts only
    // owners that still hold something.
    if (--owner.count == 0) {
      owner_table_.erase(hash_of(owner.address), [&](std::uint32_t id) { return id == s.owner; });
      owners_.release(s.owner);
    }
    s.owner = detail::kNoId;
  }
  // Clearing extra also drops the coinbase bit; insert sets it again from the new entry.
  if (const std::uint32_t full = s.full_id(); full != detail::kNoId) fulls_.release(full);
  s.extra = 0;
}

void UtxoSet::insert(const OutPoint& outpoint, UtxoEntry entry, const Hash512& leaf, bool owner_indexed) {
  const std::uint64_t hash = hash_of(outpoint);
  std::uint32_t id = outpoint_table_.find(hash, [&](std::uint32_t i) { return slots_[i].outpoint == outpoint; });
  if (id != detail::kNoId) {
    unlink(slots_[id]);  // replaced: its place in outpoint order stays
  } else {
    id = slots_.allocate();
    slots_[id].outpoint = outpoint;
    outpoint_table_.insert(hash, id, [&](std::uint32_t i) { return hash_of(slots_[i].outpoint); });
    by_outpoint_.insert(id, outpoint, outpoint_of());
  }
  // The leaf cell is written on both paths, new slot or reused.
  leaves_.grow_to(id).hash = leaf;
  detail::UtxoSlot& s = slots_[id];
  put_amount(s, entry.output.amount.brenmar);
  put_height(s, entry.height);
  // Assigning extra rather than OR-ing it starts from a clean word; the whole-output id is OR-ed
  // in below.
  s.extra = entry.is_coinbase ? detail::UtxoSlot::kCoinbaseBit : 0;
  if (owner_indexed) {
    std::uint32_t oid = find_owner(entry.output.recipient);
    if (oid == detail::kNoId) {
      oid = owners_.allocate();
      owners_[oid].address = entry.output.recipient;
      owner_table_.insert(hash_of(entry.output.recipient), oid,
                          [&](std::uint32_t i) { return hash_of(owners_[i].address); });
    }
    detail::OwnerRecord& owner = owners_[oid];
    const u128 amount = entry.output.amount.brenmar;
    // Detects carry before adding. For example, with total 2^128 - 3, adding 5 wraps once and
    // leaves total 2.
    if (amount > kU128Max - owner.total()) ++owner.wraps;
    owner.set_total(owner.total() + amount);
    ++owner.count;
    s.owner = oid;
    by_owner_.insert(id, owned_key(s), owned_key_of());
  }
  if (!owner_indexed || !is_plain(entry.output)) {
    // Whole also when outside the owner index, whose record would otherwise hold its recipient.
    // 31 bits of the slot name it: the outputs would take terabytes first.
    const std::uint32_t full = fulls_.allocate();
    // The stored value is full + 1, which must stay below the coinbase bit.
    if (full >= ~detail::UtxoSlot::kCoinbaseBit) std::abort();
    fulls_[full] = std::make_shared<const TxOutput>(std::move(entry.output));
    slots_[id].extra |= full + 1;
  }
}

std::optional<UtxoEntry> UtxoSet::remove(const OutPoint& outpoint) {
  const std::uint32_t id = find_id(outpoint);
  if (id == detail::kNoId) return std::nullopt;
  detail::UtxoSlot& s = slots_[id];
  // The entry is copied out before unlink releases the whole output that the view points into.
  UtxoEntry entry = view(id).entry();
  unlink(s);
  // The ordered index reads the outpoint through slots_, so it is erased before the slot is
  // released.
  by_outpoint_.erase(outpoint, outpoint_of());
  outpoint_table_.erase(hash_of(outpoint), [&](std::uint32_t i) { return i == id; });
  slots_.release(id);
  return entry;
}

void UtxoSet::strip_range_proofs() {
  fulls_.for_each_record([](std::uint32_t, std::shared_ptr<const TxOutput>& full) {
    // Shared outputs are never edited: a stripped copy replaces the pointer, so other sets that
    // share the old one keep their proofs.
    if (full == nullptr || !full->range_proof()) return;
    TxOutput stripped = *full;
    stripped.set_range_proof(std::nullopt);
    full = std::make_shared<const TxOutput>(std::move(stripped));
  });
}

u128 UtxoSet::balance_of(const Hash512& owner) const {
  const std::uint32_t oid = find_owner(owner);
  // balance() saturates at kU128Max once the total has wrapped.
  return oid == detail::kNoId ? 0 : owners_[oid].balance();
}

std::size_t UtxoSet::owned_count(const Hash512& owner) const {
  const std::uint32_t oid = find_owner(owner);
  return oid == detail::kNoId ? 0 : owners_[oid].count;
}

bool UtxoSet::operator==(const UtxoSet& other) const {
  if (size() != other.size()) return false;
  // With equal sizes, b reaches its end exactly when a does.
  for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b) {
    const auto [outpoint_a, stored_a] = *a;
    const auto [outpoint_b, stored_b] = *b;
    if (outpoint_a != outpoint_b || stored_a.leaf_hash() != stored_b.leaf_hash() || !(stored_a == stored_b)) return false;
  }
  return true;
}

}  // namespace veko
