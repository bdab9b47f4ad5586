#include "ledger/account_store.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/le_codec.hpp"
#include "ledger/utxo_state.hpp"

namespace veko {

namespace {

u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

U256 sum_balances(const AccountStore::Map& accounts) {
  U256 total;
  for (const auto& [address, entry] : accounts) total = *checked_add(total, entry.balance);
  return total;
}

u128 saturated(const U256& v) { return v.fits_u128() ? v.low_u128() : kU128Max; }

// What the changes did to one owner's outputs that were there before them and that are there after.
struct OwnerDelta {
  u128 removed = 0;
  u128 added = 0;
  bool gained = false;  // owns at least one output the changes created
  bool overflow = false;
  std::uint64_t top_height = 0;  // greatest creation height among the gained outputs
};

void add_to(u128& sum, u128 amount, bool& overflow) {
  if (sum > kU128Max - amount) overflow = true;
  sum += amount;
}

}  // namespace

ByteArray<AccountEntry::kEncodedSize> AccountEntry::encode() const {
  ByteArray<kEncodedSize> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(balance >> (8 * i));
  for (std::size_t i = 0; i < 8; ++i) {
    out[16 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    out[24 + i] = static_cast<std::uint8_t>(last_updated_height >> (8 * i));
  }
  return out;
}

std::expected<AccountEntry, LedgerError> AccountEntry::decode(ByteSpan bytes) {
  if (bytes.size() < kEncodedSize) {
    return std::unexpected(LedgerError::account_serialization(fmt::format(
        "Bytes insuficientes para AccountEntry: requeridos {}, encontrados {}", kEncodedSize, bytes.size())));
  }
  AccountEntry e;
  for (std::size_t i = 0; i < 16; ++i) e.balance |= u128{bytes[i]} << (8 * i);
  for (std::size_t i = 0; i < 8; ++i) {
    e.nonce |= std::uint64_t{bytes[16 + i]} << (8 * i);
    e.last_updated_height |= std::uint64_t{bytes[24 + i]} << (8 * i);
  }
  return e;
}

AccountStore AccountStore::from_accounts(Map accounts, std::uint64_t height) {
  AccountStore s;
  s.accounts_ = std::move(accounts);
  s.exact_total_ = sum_balances(s.accounts_);
  s.total_balance_ = saturated(s.exact_total_);
  s.height_ = height;
  return s;
}

void AccountStore::rebuild_from_utxos(const UtxoState& state, std::uint64_t height) {
  for (auto& [address, entry] : accounts_) entry.balance = 0;
  for (const auto& [outpoint, utxo] : state.utxos) {
    if (utxo.has_pqc_commitment()) continue;  // not its owner's to spend (is_key_spendable)
    auto [it, inserted] = accounts_.try_emplace(utxo.recipient(), AccountEntry{0, 0, utxo.height()});
    AccountEntry& e = it->second;
    e.balance = saturating_add(e.balance, utxo.amount().brenmar);
    e.last_updated_height = std::max(e.last_updated_height, utxo.height());
  }
  exact_total_ = sum_balances(accounts_);
  total_balance_ = saturated(exact_total_);
  height_ = height;
}

void AccountStore::set_balance(AccountEntry& entry, u128 balance) {
  exact_total_ = *checked_add(*checked_sub(exact_total_, entry.balance), balance);
  entry.balance = balance;
}

void AccountStore::recount(const UtxoState& state, const Hash512& address) {
  u128 balance = 0;
  std::optional<std::uint64_t> top;
  state.utxos.for_each_owned(address, [&](const OutPoint&, const StoredUtxo& e) {
    balance = saturating_add(balance, e.amount().brenmar);
    top = std::max(top.value_or(0), e.height());
    return true;
  });
  auto it = accounts_.find(address);
  if (it == accounts_.end()) {
    if (!top) return;  // a rebuild gives an entry only to an owner of outputs
    it = accounts_.emplace(address, AccountEntry{0, 0, *top}).first;
  }
  set_balance(it->second, balance);
  if (top) it->second.last_updated_height = std::max(it->second.last_updated_height, *top);
}

void AccountStore::follow(const UtxoState& state, std::span<const TxUndo> changes, std::uint64_t height) {
  // An output spent by a later record than the one that created it never existed outside the
  // changes: it is neither removed from its owner nor added.
  std::unordered_set<OutPoint, ProcessKeyedHash> created;
  std::unordered_map<Hash512, OwnerDelta, ProcessKeyedHash> owners;
  for (const TxUndo& change : changes) {
    for (const auto& [outpoint, entry] : change.spent) {
      if (created.contains(outpoint) || !is_key_spendable(entry.output)) continue;
      OwnerDelta& d = owners[entry.output.recipient];
      add_to(d.removed, entry.output.amount.brenmar, d.overflow);
    }
    created.insert(change.created.begin(), change.created.end());
  }
  for (const OutPoint& outpoint : created) {
    const UtxoRef e = state.find_utxo(outpoint);
    // Spent again within the changes, a shielded output, or one its owner's key cannot spend.
    if (e == nullptr || e->has_pqc_commitment()) continue;
    OwnerDelta& d = owners[e->recipient()];
    add_to(d.added, e->amount().brenmar, d.overflow);
    d.top_height = d.gained ? std::max(d.top_height, e->height()) : e->height();
    d.gained = true;
  }

  for (const auto& [address, d] : owners) {
    auto it = accounts_.find(address);
    // Before the changes a balance below the maximum was the exact sum of the owner's outputs, and
    // an owner without an entry had none; anything else is recounted.
    const bool exact = !d.overflow && (it == accounts_.end() ? d.removed == 0 : it->second.balance != kU128Max &&
                                                                                    d.removed <= it->second.balance);
    const u128 kept = it == accounts_.end() ? 0 : exact ? it->second.balance - d.removed : 0;
    if (!exact || kept > kU128Max - d.added) {
      recount(state, address);
      continue;
    }
    if (it == accounts_.end()) {
      if (!d.gained) continue;
      it = accounts_.emplace(address, AccountEntry{0, 0, d.top_height}).first;
    }
    set_balance(it->second, kept + d.added);
    if (d.gained) it->second.last_updated_height = std::max(it->second.last_updated_height, d.top_height);
  }
  total_balance_ = saturated(exact_total_);
  height_ = height;
}

const AccountEntry* AccountStore::get(const Hash512& address) const {
  auto it = accounts_.find(address);
  return it == accounts_.end() ? nullptr : &it->second;
}

}  // namespace veko
