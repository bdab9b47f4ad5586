#pragma once
// Balances per address, as a rebuild from the UTXO set gives them after every committed block
// (rebuilt once, then followed block by block): the outputs each owner can spend with its key, as
// the state's owner index counts them. Derived data: not part of the state root, never changed by
// a transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "common/u256.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"
#include "ledger/ledger_error.hpp"

namespace veko {

struct UtxoState;
struct TxUndo;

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
  // O(state): start-up, and the first block a consensus worker commits.
  void rebuild_from_utxos(const UtxoState& state, std::uint64_t height);

  // The store rebuild_from_utxos(state, height) would leave, in time that follows the changes and
  // not the state: `state` is the UTXO set after `changes` (the records of an applied block, in
  // the order they were applied, and any appended after it), and the store must have equalled a
  // rebuild over the set before them. Only the owners of spent and created outputs are looked at;
  // an owner whose balance a delta cannot give exactly (a saturated sum) is recounted from its own
  // outputs.
  void follow(const UtxoState& state, std::span<const TxUndo> changes, std::uint64_t height);

  const AccountEntry* get(const Hash512& address) const;
  const Map& accounts() const { return accounts_; }
  u128 total_balance() const { return total_balance_; }
  std::uint64_t height() const { return height_; }

 private:
  // Replaces an entry's balance, keeping the exact total in step.
  void set_balance(AccountEntry& entry, u128 balance);
  // One owner's balance and last update from its own outputs, as a rebuild sets them.
  void recount(const UtxoState& state, const Hash512& address);

  Map accounts_;
  // The exact sum of all balances; total_balance_ is it saturated to 128 bits.
  U256 exact_total_;
  u128 total_balance_ = 0;
  std::uint64_t height_ = 0;
};

}  // namespace veko
