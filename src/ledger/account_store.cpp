#include "ledger/account_store.hpp"

#include <algorithm>

#include "common/le_codec.hpp"
#include "ledger/utxo_state.hpp"

namespace veko {

namespace {

u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

u128 sum_balances(const AccountStore::Map& accounts) {
  u128 total = 0;
  for (const auto& [address, entry] : accounts) total = saturating_add(total, entry.balance);
  return total;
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
  s.total_balance_ = sum_balances(s.accounts_);
  s.height_ = height;
  return s;
}

void AccountStore::rebuild_from_utxos(const UtxoState& state, std::uint64_t height) {
  for (auto& [address, entry] : accounts_) entry.balance = 0;
  for (const auto& [outpoint, utxo] : state.utxos) {
    auto [it, inserted] = accounts_.try_emplace(utxo.output.recipient, AccountEntry{0, 0, utxo.height});
    AccountEntry& e = it->second;
    e.balance = saturating_add(e.balance, utxo.output.amount.brenmar);
    e.last_updated_height = std::max(e.last_updated_height, utxo.height);
  }
  total_balance_ = sum_balances(accounts_);
  height_ = height;
}

const AccountEntry* AccountStore::get(const Hash512& address) const {
  auto it = accounts_.find(address);
  return it == accounts_.end() ? nullptr : &it->second;
}

}  // namespace veko
