#pragma once
// Balances per address, recomputed from the UTXO set after every committed block. Derived data:
// not part of the state root, never changed by a transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"
#include "ledger/ledger_error.hpp"

namespace veko {

struct UtxoState;

struct AccountEntry {
  static constexpr std::size_t kEncodedSize = 32;
  u128 balance = 0;
  std::uint64_t nonce = 0;
  std::uint64_t last_updated_height = 0;

  // balance u128 LE || nonce u64 LE || last_updated_height u64 LE.
  ByteArray<kEncodedSize> encode() const;
  // At least 32 bytes; bytes after the 32nd are ignored.
  [[nodiscard]] static std::expected<AccountEntry, LedgerError> decode(ByteSpan bytes);
  bool operator==(const AccountEntry&) const = default;
};

class AccountStore {
 public:
  using Map = std::unordered_map<Hash512, AccountEntry, ProcessKeyedHash>;

  AccountStore() = default;
  static AccountStore from_accounts(Map accounts, std::uint64_t height);

  // Every balance from the UTXO set; addresses keep their entry (and nonce) when they own nothing.
  void rebuild_from_utxos(const UtxoState& state, std::uint64_t height);

  const AccountEntry* get(const Hash512& address) const;
  const Map& accounts() const { return accounts_; }
  u128 total_balance() const { return total_balance_; }
  std::uint64_t height() const { return height_; }

 private:
  Map accounts_;
  u128 total_balance_ = 0;
  std::uint64_t height_ = 0;
};

}  // namespace veko
