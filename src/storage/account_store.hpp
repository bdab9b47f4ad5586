#pragma once
// state/accounts.snapshot: the account store's balances, a convenience copy that start-up may
// rebuild from the UTXO set instead.
//
// Payload (checksummed envelope): magic u32 0x41434331 ("1CCA") | count u32 |
// count × (address 64 | AccountEntry 32), addresses ascending as unsigned bytes, so the file is a
// function of the store's content alone. Bytes after the last record are ignored.

#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "ledger/account_store.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

inline constexpr std::uint32_t kAccountsSnapshotMagic = 0x41434331;

Bytes encode_accounts_snapshot(const AccountStore::Map& accounts);
[[nodiscard]] std::expected<AccountStore::Map, StorageError> decode_accounts_snapshot(ByteSpan payload);

[[nodiscard]] std::expected<void, StorageError> save_accounts_snapshot(const DataDir& dir, const AccountStore::Map& accounts);
// An empty map when the file is not there.
[[nodiscard]] std::expected<AccountStore::Map, StorageError> load_accounts_snapshot(const DataDir& dir);

// A ledger failure met while reading a store, carried as a codec failure with its text.
StorageError storage_error_from_ledger(const LedgerError& e);

// accounts/ADDRESS.acc: the 32-byte AccountEntry, bytes after it ignored. Nothing when the file is
// not there; Io when it cannot be read; a codec failure when it is shorter than an entry.
[[nodiscard]] std::expected<std::optional<AccountEntry>, StorageError> load_account_entry(const DataDir& dir, const Hash512& address);

}  // namespace veko
