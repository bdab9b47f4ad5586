/*
 * Keeps two pools under one count limit and one weight total: plain transactions, listed in
 * admission order and indexed by identifier and deadline, and encrypted entries, indexed the same
 * way. Admission records which entry owns each outpoint, nullifier and leaf it spends, in owner
 * maps that later admissions are checked against. Removal gives up only those keys the leaving
 * entry still owns. When the pool is full, make_room first asks can_make_room whether evicting
 * strictly cheaper entries of either kind would be enough, and only then evicts them one at a
 * time. The lowest fee rate is cached and is recomputed when an entry at that rate leaves.
 */
#include "mempool/mempool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "mempool/dust.hpp"

namespace veko {

namespace {

// Clamps at UINT64_MAX instead of wrapping, so an arrival near the maximum plus the ttl gives the
// largest deadline rather than a small one that would expire the entry at once.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sub_saturating(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Zero previous identifier, index 0xFFFFFFFF, no nullifier: spends nothing that can be reserved.
bool is_coinbase_shaped(const TxInput& in) {
  return !in.nullifier && in.output_index == kCoinbaseOutputIndex && in.prev_tx_id.is_zero();
}

// The outpoint a leaf conflict is reported with: it names no real output.
const OutPoint kLeafConflictOutpoint{Hash512::zero(), kCoinbaseOutputIndex};

// What a transaction spends, by kind. A leaf index counts only with a nullifier: a transparent input
// spends no leaf (validation refuses a branch on one, and the ledger never marks its leaf spent), so
// such a branch must not let a transaction claim, or a block excuse, someone else's shielded note.
struct SpendKeys {
  std::vector<OutPoint> outpoints;
  std::vector<PqcNullifier> nullifiers;
  std::vector<std::uint64_t> leaves;
};

// Sends each input to exactly one of the outpoint and nullifier callbacks, or to neither when it
// is coinbase-shaped; the leaf callback fires only after a nullifier. admit, BlockSpends,
// remove_block_txs and check_crlist all use it, so they agree on what a transaction spends.
template <typename OnOutpoint, typename OnNullifier, typename OnLeaf>
void for_each_spend(const Transaction& tx, OnOutpoint&& outpoint, OnNullifier&& nullifier, OnLeaf&& leaf) {
  for (const TxInput& in : tx.inputs()) {
    if (in.nullifier) {
      nullifier(*in.nullifier);
      if (in.merkle_branch) leaf(in.merkle_branch->leaf_index);
    } else if (!is_coinbase_shaped(in)) {
      outpoint(in.outpoint());
    }
  }
}

SpendKeys spend_keys(const Transaction& tx) {
  SpendKeys k;
  for_each_spend(
      tx, [&](const OutPoint& o) { k.outpoints.push_back(o); },
      [&](const PqcNullifier& n) { k.nullifiers.push_back(n); }, [&](std::uint64_t leaf) { k.leaves.push_back(leaf); });
  return k;
}

template <typename Map, typename Key>
void erase_if_held_by(Map& owners, const Key& key, const Hash512& holder) {
  auto it = owners.find(key);
  if (it != owners.end() && it->second == holder) owners.erase(it);
}

}  // namespace

void BlockSpends::add(const Transaction& tx) {
  txids_.insert(tx_id(tx));
  for_each_spend(
      tx, [&](const OutPoint& o) { outpoints_.insert(o); }, [&](const PqcNullifier& n) { nullifiers_.insert(n); },
      [&](std::uint64_t leaf) { leaves_.insert(leaf); });
}

// True when the block holds this exact transaction, or when any of its outpoints, nullifiers or
// leaves is already spent there, since including it would spend the same thing twice.
bool BlockSpends::covers(const MempoolEntry& entry) const {
  if (txids_.contains(entry.txid)) return true;
  return std::ranges::any_of(entry.spent_outpoints, [&](const OutPoint& o) { return outpoints_.contains(o); }) ||
         std::ranges::any_of(entry.nullifiers, [&](const PqcNullifier& n) { return nullifiers_.contains(n); }) ||
         std::ranges::any_of(entry.leaf_indices, [&](std::uint64_t leaf) { return leaves_.contains(leaf); });
}

Mempool::Mempool(MempoolConfig config) : config_(config) {}

std::uint64_t Mempool::deadline(std::uint64_t arrival) const { return add_saturating(arrival, config_.ttl_secs); }

const MempoolEntry* Mempool::find(const Hash512& txid) const {
  auto it = plain_index_.find(txid);
  return it == plain_index_.end() ? nullptr : &*it->second.entry;
}

std::expected<Hash512, MempoolError> Mempool::insert(Transaction tx, const UtxoState& utxo, std::uint64_t height,
                                                     std::uint64_t now, std::span<const std::uint8_t> signature_checked,
                                                     const StakeRules& stake_rules) {
  // Expires first, so stale entries neither count against the limits nor keep their reservations
  // during this admission.
  expire(now);
  const Hash512 txid = tx_id(tx);
  // The cheap stateless checks run before UTXO validation, so a duplicate or oversized transaction
  // is refused without touching the state.
  VEKO_CHECK(check_unreserved(tx, txid));
  VEKO_CHECK(check_weight(tx));
  VEKO_CHECK(check_signature_hash_work(tx));
  // Validation sees the committed state only: spending the output of a waiting transaction fails here.
  auto fee = utxo.validate_transaction(tx, height, signature_checked);
  if (!fee) return std::unexpected(MempoolError::utxo_validation(std::move(fee).error()));
  VEKO_CHECK(check_dust(tx, config_.min_fee_rate));
  const std::optional<StakePayments> stake = stake_payments(tx);
  // The stake check runs only when the transaction pays a stake and rules were supplied; without
  // rules, stake payments are admitted unchecked here.
  if (stake && stake_rules) VEKO_CHECK(check_stake(*stake, stake_rules));
  return admit(std::move(tx), txid, *fee, now, stake);
}

std::expected<void, MempoolError> Mempool::check_stake(const StakePayments& stake, const StakeRules& stake_rules) const {
  auto alone = stake_rules(stake.public_key, stake.payments);
  auto held = stake_holds_.find(hash512(stake.public_key));
  if (held == stake_holds_.end()) {
    if (!alone) return std::unexpected(MempoolError::stake_refused(std::move(alone).error()));
    return {};
  }
  // Another payment of this key waits, and a block may take either first. Deposits that each pass
  // on their own pass in any order (the first of them registers the key or tops it up, the rest top
  // it up); anything else may pass in one order only, or only after the waiting one: it waits.
  // A waiting payment never stands refused on its own: drop_refused_stakes follows every commit.
  const Hash512& holder = *held->second.txids.begin();
  if (!alone || stake.unbonds() || held->second.unbonds != 0) {
    return std::unexpected(MempoolError::stake_pending(holder));
  }
  return {};
}

// Counts unbonding payments alongside the identifiers so check_stake can tell whether any waiting
// payment of this key unbonds without parsing them again.
void Mempool::hold_stake(const StakePayments& stake, const Hash512& txid) {
  StakeHolds& holds = stake_holds_[hash512(stake.public_key)];
  holds.txids.insert(txid);
  if (stake.unbonds()) ++holds.unbonds;
}

void Mempool::release_stake(const MempoolEntry& entry) {
  const std::optional<StakePayments> stake = stake_payments(*entry.tx);
  if (!stake) return;
  auto held = stake_holds_.find(hash512(stake->public_key));
  // An erase of zero means this entry was never held, so the unbond count is left alone and cannot
  // be decremented twice.
  if (held == stake_holds_.end() || held->second.txids.erase(entry.txid) == 0) return;
  if (stake->unbonds()) --held->second.unbonds;
  // An empty group is dropped so check_stake sees no waiting payment for the key.
  if (held->second.txids.empty()) stake_holds_.erase(held);
}

// Identifiers are collected first because remove calls release_stake, which can erase from
// stake_holds_ while it is being walked. Returns how many were refused.
std::size_t Mempool::drop_refused_stakes(const StakeRules& stake_rules) {
  std::vector<Hash512> refused;
  for (const auto& [key, holds] : stake_holds_) {
    for (const Hash512& id : holds.txids) {
      const MempoolEntry* entry = find(id);
      const std::optional<StakePayments> stake = entry != nullptr ? stake_payments(*entry->tx) : std::nullopt;
      if (stake && !stake_rules(stake->public_key, stake->payments)) refused.push_back(id);
    }
  }
  for (const Hash512& id : refused) (void)remove(id);
  return refused.size();
}

std::expected<void, MempoolError> Mempool::check_signature_hash_work(const Transaction& tx) {
  const std::uint64_t bytes = tx.signature_hash_bytes();
  // A transaction hashing exactly kMaxSignatureHashBytes passes; only larger ones are refused.
  // check_weight keeps the same boundary.
  if (bytes > kMaxSignatureHashBytes) {
    return std::unexpected(MempoolError::signature_hash_work(bytes, kMaxSignatureHashBytes));
  }
  return {};
}

std::expected<void, MempoolError> Mempool::check_weight(const Transaction& tx) {
  if (const std::uint64_t weight = tx.weight(); weight > kBlockWeightLimit) {
    return std::unexpected(MempoolError::too_heavy(weight, kBlockWeightLimit));
  }
  return {};
}

std::expected<void, MempoolError> Mempool::check_unreserved(const Transaction& tx, const Hash512& txid) const {
  // Only the plain pool: an encrypted entry's identifier is not a transaction identifier.
  if (plain_index_.contains(txid)) return std::unexpected(MempoolError::already_exists(txid));
  // A nullifier input is checked for its nullifier, then for its leaf. Any other input is checked
  // by outpoint, and the owner map also holds encrypted entries' declared outpoints, so a plain
  // spend of a declared output is refused and names the encrypted entry.
  for (const TxInput& in : tx.inputs()) {
    if (in.nullifier) {
      if (auto it = nullifier_owners_.find(*in.nullifier); it != nullifier_owners_.end()) {
        return std::unexpected(MempoolError::nullifier_conflict(*in.nullifier, it->second));
      }
      if (in.merkle_branch) {
        if (auto it = leaf_owners_.find(in.merkle_branch->leaf_index); it != leaf_owners_.end()) {
          return std::unexpected(MempoolError::outpoint_conflict(kLeafConflictOutpoint, it->second));
        }
      }
    } else if (auto it = outpoint_owners_.find(in.outpoint()); it != outpoint_owners_.end()) {
      return std::unexpected(MempoolError::outpoint_conflict(in.outpoint(), it->second));
    }
  }
  return {};
}

std::expected<Hash512, MempoolError> Mempool::admit(Transaction tx, const Hash512& txid, u128 fee, std::uint64_t now,
                                                    const std::optional<StakePayments>& stake) {
  // The floor of 1 avoids dividing by zero. The rate is truncated, so a fee of 1000 over weight
  // 300 gives rate 3.
  const std::uint64_t weight = std::max<std::uint64_t>(tx.weight(), 1);
  const u128 fee_rate = fee / weight;
  // The rate floor is checked before make_room, so a transaction that is too cheap evicts nothing.
  if (fee_rate < config_.min_fee_rate) {
    return std::unexpected(MempoolError::insufficient_fee_rate(fee_rate, config_.min_fee_rate));
  }
  VEKO_CHECK(make_room(weight, fee_rate));

  SpendKeys keys = spend_keys(tx);
  // Keys are reserved only after make_room succeeds; a refusal leaves the owner maps untouched.
  for (const OutPoint& o : keys.outpoints) outpoint_owners_.insert_or_assign(o, txid);
  for (const PqcNullifier& n : keys.nullifiers) nullifier_owners_.insert_or_assign(n, txid);
  for (std::uint64_t leaf : keys.leaves) leaf_owners_.insert_or_assign(leaf, txid);
  total_weight_ = add_saturating(total_weight_, weight);
  // Before the transaction moves: `stake` views its first input's key.
  if (stake) hold_stake(*stake, txid);

  // The entry keeps the exact key lists it reserved, so remove releases exactly those.
  plain_.push_back(MempoolEntry{std::make_shared<const Transaction>(std::move(tx)), txid, fee, fee_rate, std::move(keys.outpoints),
                                std::move(keys.nullifiers), std::move(keys.leaves), weight, now, stake.has_value()});
  note_entry_in(fee_rate);
  // Several entries can share a deadline. The index keeps both iterators so remove erases the list
  // node and the deadline without searching.
  auto deadline_it = plain_deadlines_.emplace(deadline(now), txid);
  plain_index_.emplace(txid, PlainSlot{std::prev(plain_.end()), deadline_it});
  return txid;
}

std::expected<void, MempoolError> Mempool::make_room(std::uint64_t weight, u128 fee_rate) {
  // With max_txs of zero, or a weight above the whole cap, no eviction can help. can_make_room
  // runs before any eviction, so the pool never drops entries and then refuses anyway.
  if (config_.max_txs == 0 || weight > config_.max_total_weight || !can_make_room(weight, fee_rate)) {
    return std::unexpected(MempoolError::full());
  }
  // Evicts one cheapest entry at a time until both the count and the weight fit.
  while (count() >= config_.max_txs || add_saturating(total_weight_, weight) > config_.max_total_weight) {
    if (!evict_one_below(fee_rate)) return std::unexpected(MempoolError::full());
  }
  return {};
}

// Worked case: max_txs 2, cap 1000, one entry of weight 600 at rate 3. A new entry of weight 500
// at rate 3 gives 1100 > 1000, and nothing is strictly cheaper, so it is false. The same entry at
// rate 4 counts 600 as cheaper: 0 + 500 ≤ 1000, so it is true.
bool Mempool::can_make_room(std::uint64_t weight, u128 fee_rate) const {
  if (count() < config_.max_txs && add_saturating(total_weight_, weight) <= config_.max_total_weight) return true;
  // Nothing strictly cheaper to evict: no room, and no scan.
  if (auto lowest = lowest_fee_rate(); lowest && fee_rate <= *lowest) return false;
  std::uint64_t cheaper = 0;
  std::uint64_t cheaper_weight = 0;
  for (const MempoolEntry& e : plain_) {
    if (e.fee_rate < fee_rate) {
      ++cheaper;
      cheaper_weight = add_saturating(cheaper_weight, e.weight);
    }
  }
  for (const auto& [id, e] : encrypted_) {
    if (e.fee_rate < fee_rate) {
      ++cheaper;
      cheaper_weight = add_saturating(cheaper_weight, e.weight);
    }
  }
  // Even evicting every cheaper entry would leave no free slot.
  if (sub_saturating(count(), cheaper) >= config_.max_txs) return false;
  return add_saturating(sub_saturating(total_weight_, cheaper_weight), weight) <= config_.max_total_weight;
}

// Finds the cheapest plain entry and the cheapest encrypted entry; on an equal rate the plain one
// is chosen. Returns false unless the chosen entry is strictly cheaper than `fee_rate`.
bool Mempool::evict_one_below(u128 fee_rate) {
  // The first of several equally cheap entries, so the oldest goes.
  const MempoolEntry* plain = nullptr;
  for (const MempoolEntry& e : plain_) {
    if (!plain || e.fee_rate < plain->fee_rate) plain = &e;
  }
  const EncryptedEntries::value_type* hidden = nullptr;
  for (const auto& slot : encrypted_) {
    if (!hidden || slot.second.fee_rate < hidden->second.fee_rate) hidden = &slot;
  }
  if (hidden && (!plain || hidden->second.fee_rate < plain->fee_rate)) {
    if (hidden->second.fee_rate >= fee_rate) return false;
    const Hash512 id = hidden->first;  // a copy: removal frees the slot
    return remove_encrypted(id);
  }
  if (!plain || plain->fee_rate >= fee_rate) return false;
  const Hash512 id = plain->txid;
  return remove(id).has_value();
}

std::optional<MempoolEntry> Mempool::remove(const Hash512& txid) {
  auto slot = plain_index_.find(txid);
  if (slot == plain_index_.end()) return std::nullopt;
  // Moved out before the node is erased, because erasing destroys it; the caller receives the
  // whole entry.
  MempoolEntry entry = std::move(*slot->second.entry);
  plain_.erase(slot->second.entry);
  note_entry_out(entry.fee_rate);
  plain_deadlines_.erase(slot->second.deadline);
  plain_index_.erase(slot);
  for (const OutPoint& o : entry.spent_outpoints) erase_if_held_by(outpoint_owners_, o, entry.txid);
  for (const PqcNullifier& n : entry.nullifiers) erase_if_held_by(nullifier_owners_, n, entry.txid);
  for (std::uint64_t leaf : entry.leaf_indices) erase_if_held_by(leaf_owners_, leaf, entry.txid);
  // Only entries flagged at admission are parsed again for stake payments.
  if (entry.pays_stake) release_stake(entry);
  total_weight_ = sub_saturating(total_weight_, entry.weight);
  return entry;
}

std::size_t Mempool::expire(std::uint64_t now) {
  std::vector<Hash512> plain, hidden;
  // Deadlines are ascending, so the walk stops at the first future one; an entry arriving at 100
  // with ttl 60 goes at now = 160. Identifiers are collected first because removal erases from
  // these maps.
  for (auto it = plain_deadlines_.begin(); it != plain_deadlines_.end() && it->first <= now; ++it) {
    plain.push_back(it->second);
  }
  for (auto it = encrypted_deadlines_.begin(); it != encrypted_deadlines_.end() && it->first <= now; ++it) {
    hidden.push_back(it->second);
  }
  std::size_t removed = 0;
  for (const Hash512& id : plain) removed += remove(id).has_value() ? 1 : 0;
  for (const Hash512& id : hidden) removed += remove_encrypted(id) ? 1 : 0;
  return removed;
}

// Greedy by fee rate, highest first, then earliest arrival, then admission order. An entry that
// does not fit is skipped, not a stop: with limit 1000 and 900 used, a 200 is skipped and a later
// 50 still brings the total to 950.
std::vector<Transaction> Mempool::select_for_block(std::uint64_t weight_limit, const BlockSpends& spent) const {
  // The sort keys sit beside the references, so sorting 50,000 entries does not chase a pointer
  // into the list for every comparison. The admission position as last key gives exactly the
  // order of a stable sort over admission order.
  struct Ranked {
    u128 fee_rate;
    std::uint64_t arrival;
    std::uint64_t position;
    const MempoolEntry* entry;
  };
  std::vector<Ranked> order;
  order.reserve(plain_.size());
  std::uint64_t position = 0;
  for (const MempoolEntry& e : plain_) order.push_back(Ranked{e.fee_rate, e.arrival, position++, &e});
  std::sort(order.begin(), order.end(), [](const Ranked& a, const Ranked& b) {
    if (a.fee_rate != b.fee_rate) return a.fee_rate > b.fee_rate;
    if (a.arrival != b.arrival) return a.arrival < b.arrival;
    return a.position < b.position;
  });
  std::uint64_t used = 0;
  std::size_t chosen = 0;
  // With no block spends, the covers lookups are skipped entirely.
  const bool filtered = !spent.empty();
  for (const Ranked& r : order) {
    if (filtered && spent.covers(*r.entry)) continue;
    const std::uint64_t next = add_saturating(used, r.entry->weight);
    if (next > weight_limit) continue;
    used = next;
    // `chosen` never passes the read position, so the kept prefix overwrites only slots already
    // read.
    order[chosen++] = r;
  }
  std::vector<Transaction> out;
  out.reserve(chosen);
  for (std::size_t i = 0; i < chosen; ++i) out.push_back(*order[i].entry->tx);
  return out;
}

// The identifier is checked only against encrypted entries, and only declared outpoints are
// checked, no nullifiers or leaves. Both checks come before make_room, so a refused entry evicts
// nothing.
std::expected<void, MempoolError> Mempool::add_encrypted(const Hash512& id, EncryptedEntry entry) {
  if (encrypted_index_.contains(id)) return std::unexpected(MempoolError::already_exists(id));
  for (const OutPoint& o : entry.declared_outpoints) {
    if (auto it = outpoint_owners_.find(o); it != outpoint_owners_.end()) {
      return std::unexpected(MempoolError::outpoint_conflict(o, it->second));
    }
  }
  VEKO_CHECK(make_room(entry.weight, entry.fee_rate));
  for (const OutPoint& o : entry.declared_outpoints) outpoint_owners_.insert_or_assign(o, id);
  total_weight_ = add_saturating(total_weight_, entry.weight);
  // The deadline comes from the entry's own arrival, not from a current time.
  auto deadline_it = encrypted_deadlines_.emplace(deadline(entry.arrival), id);
  // Copied before `entry` is moved into the list.
  const u128 fee_rate = entry.fee_rate;
  encrypted_.emplace_back(id, std::move(entry));
  encrypted_index_.emplace(id, EncryptedSlot{std::prev(encrypted_.end()), deadline_it});
  note_entry_in(fee_rate);
  return {};
}

bool Mempool::remove_encrypted(const Hash512& id) {
  auto slot = encrypted_index_.find(id);
  if (slot == encrypted_index_.end()) return false;
  // This reference dies when the list node is erased below, so every use of it comes first.
  const EncryptedEntry& entry = slot->second.entry->second;
  for (const OutPoint& o : entry.declared_outpoints) erase_if_held_by(outpoint_owners_, o, id);
  total_weight_ = sub_saturating(total_weight_, entry.weight);
  note_entry_out(entry.fee_rate);
  encrypted_deadlines_.erase(slot->second.deadline);
  encrypted_.erase(slot->second.entry);
  encrypted_index_.erase(slot);
  return true;
}

// Recomputed lazily over both kinds after note_entry_out invalidated it; an empty pool gives
// nullopt. The cache is changed inside a const method.
std::optional<u128> Mempool::lowest_fee_rate() const {
  if (!lowest_rate_known_) {
    lowest_rate_.reset();
    auto see = [&](u128 rate) {
      if (!lowest_rate_ || rate < *lowest_rate_) lowest_rate_ = rate;
    };
    for (const MempoolEntry& e : plain_) see(e.fee_rate);
    for (const auto& [id, e] : encrypted_) see(e.fee_rate);
    lowest_rate_known_ = true;
  }
  return lowest_rate_;
}

void Mempool::note_entry_in(u128 fee_rate) {
  // An unknown minimum is left for the next query to recompute rather than being guessed from this
  // one rate.
  if (lowest_rate_known_ && (!lowest_rate_ || fee_rate < *lowest_rate_)) lowest_rate_ = fee_rate;
}

void Mempool::note_entry_out(u128 fee_rate) {
  // An entry leaving at or below the minimum may have been the only one at that rate; one above it
  // cannot change the minimum.
  if (lowest_rate_known_ && lowest_rate_ && fee_rate <= *lowest_rate_) lowest_rate_known_ = false;
}

// Dooms the block's own transactions and every pool entry, plain or encrypted, that owns a key the
// block spends. Ids are gathered before removal changes the owner maps. Each id is tried in both
// pools, and it misses harmlessly in the one that does not hold it.
void Mempool::remove_block_txs(std::span<const Transaction> txs) {
  std::unordered_set<Hash512, ProcessKeyedHash> doomed;
  auto holder = [&](const auto& owners, const auto& key) {
    if (auto it = owners.find(key); it != owners.end()) doomed.insert(it->second);
  };
  for (const Transaction& tx : txs) {
    doomed.insert(tx_id(tx));
    for_each_spend(
        tx, [&](const OutPoint& o) { holder(outpoint_owners_, o); },
        [&](const PqcNullifier& n) { holder(nullifier_owners_, n); },
        [&](std::uint64_t leaf) { holder(leaf_owners_, leaf); });
  }
  for (const Hash512& id : doomed) {
    (void)remove(id);
    remove_encrypted(id);
  }
}

// Refuses a block that left out a listed transaction it had room for. Each listed transaction is
// measured alone against the block's weight: with limit 1000 and 700 used, a 250 is a violation,
// while a 350 is not. The first violation found is returned.
std::expected<void, MempoolError> check_crlist(std::span<const Transaction> block_txs,
                                               const std::vector<Transaction>& crlist, std::uint64_t weight_limit) {
  if (crlist.empty()) return {};
  std::unordered_set<Hash512, ProcessKeyedHash> ids;
  std::unordered_set<OutPoint, ProcessKeyedHash> outpoints;
  std::unordered_set<PqcNullifier, ProcessKeyedHash> nullifiers;
  std::unordered_set<std::uint64_t, ProcessKeyedHash> leaves;
  std::uint64_t current = 0;
  for (const Transaction& tx : block_txs) {
    ids.insert(tx_id(tx));
    for_each_spend(
        tx, [&](const OutPoint& o) { outpoints.insert(o); }, [&](const PqcNullifier& n) { nullifiers.insert(n); },
        [&](std::uint64_t leaf) { leaves.insert(leaf); });
    current = add_saturating(current, tx.weight());
  }
  for (const Transaction& listed : crlist) {
    const Hash512 id = tx_id(listed);
    // Already in the block, or, below, spending what the block spends: either way it could not
    // have been added.
    if (ids.contains(id)) continue;
    bool conflicts = false;
    for_each_spend(
        listed, [&](const OutPoint& o) { conflicts = conflicts || outpoints.contains(o); },
        [&](const PqcNullifier& n) { conflicts = conflicts || nullifiers.contains(n); },
        [&](std::uint64_t leaf) { conflicts = conflicts || leaves.contains(leaf); });
    if (conflicts) continue;
    const std::uint64_t w = listed.weight();
    if (add_saturating(current, w) <= weight_limit) {
      return std::unexpected(MempoolError::crlist_violation(
          id, fmt::format("El bloque tenía espacio disponible (peso actual: {} B, requerido: {} B, límite: {} B) y "
                          "omitió una transacción obligatoria de la crList",
                          current, w, weight_limit)));
    }
  }
  return {};
}

}  // namespace veko
