/*
 * Writes the account map as a snapshot payload and reads it back, and loads a single address's
 * entry file. Encoding sorts the entries by address before writing the count and records, so equal
 * maps give equal bytes. Decoding checks the magic and that the remaining bytes cover the declared
 * count before it parses any record. Saving makes sure the state directory exists and then writes
 * through the checked-file envelope; loading treats only a missing file as an empty store.
 */
#include "storage/account_store.hpp"

#include <algorithm>
#include <vector>

#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"
#include "storage/state_files.hpp"

namespace veko {
namespace {

constexpr std::size_t kRecordSize = Hash512::kSize + AccountEntry::kEncodedSize;  // 96
// A declared count never reserves more than this up front; larger stores grow as they load.
constexpr std::size_t kMaxReservedAccounts = 100'000;

StorageError fail(std::string text) { return StorageError::serialization(std::move(text)); }

}  // namespace

Bytes encode_accounts_snapshot(const AccountStore::Map& accounts) {
  // Sorting pointers to the map's pairs orders the records without copying any entry.
  std::vector<const std::pair<const Hash512, AccountEntry>*> sorted;
  sorted.reserve(accounts.size());
  for (const auto& kv : accounts) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  // The 8 extra bytes are the magic and the count, each a u32.
  ByteWriter w(8 + kRecordSize * sorted.size());
  w.u32(kAccountsSnapshotMagic).u32(static_cast<std::uint32_t>(sorted.size()));
  for (const auto* kv : sorted) w.raw(kv->first).raw(kv->second.encode());
  return w.take();
}

std::expected<AccountStore::Map, StorageError> decode_accounts_snapshot(ByteSpan payload) {
  if (payload.size() < 8) return std::unexpected(fail("Instantánea de cuentas corrupta: cabecera incompleta"));
  ByteReader r(payload);
  // The size check above guarantees that both u32 reads succeed, so their results are dereferenced
  // directly.
  std::uint32_t magic = *r.u32();
  if (magic != kAccountsSnapshotMagic)
    return std::unexpected(fail(fmt::format("Magic inválido en instantánea de cuentas: esperado 0x{:X}, encontrado 0x{:X}",
                                            kAccountsSnapshotMagic, magic)));
  std::uint32_t count = *r.u32();
  // Dividing instead of multiplying count by kRecordSize cannot overflow; for example, 200
  // remaining bytes give 2 whole records, so a count of 3 is rejected. Passing this check keeps
  // every read in the loop in bounds.
  if (r.remaining() / kRecordSize < count)
    return std::unexpected(fail("Instantánea de cuentas truncada: faltan bytes para el conteo declarado"));
  AccountStore::Map accounts;
  accounts.reserve(std::min<std::size_t>(count, kMaxReservedAccounts));
  for (std::uint32_t i = 0; i < count; ++i) {
    Hash512 address{*r.array<64>("Hash512")};
    ByteSpan entry_bytes = *r.take(AccountEntry::kEncodedSize);
    auto entry = AccountEntry::decode(entry_bytes);
    if (!entry) return std::unexpected(storage_error_from_ledger(entry.error()));
    // If an address appears twice, its later record replaces the earlier one.
    accounts.insert_or_assign(address, *entry);
  }
  return accounts;
}

std::expected<void, StorageError> save_accounts_snapshot(const DataDir& dir, const AccountStore::Map& accounts) {
  VEKO_CHECK(ensure_state_dir(dir));
  return write_checked_file(accounts_snapshot_path(dir), encode_accounts_snapshot(accounts));
}

std::expected<AccountStore::Map, StorageError> load_accounts_snapshot(const DataDir& dir) {
  std::filesystem::path path = accounts_snapshot_path(dir);
  // Only a missing file is an empty store: one we cannot look at would be replaced, nonces and all,
  // at the next snapshot.
  VEKO_TRY(bool exists, path_status(path));
  if (!exists) return AccountStore::Map{};
  VEKO_TRY(Bytes payload, read_checked_file(path));
  return decode_accounts_snapshot(payload);
}

StorageError storage_error_from_ledger(const LedgerError& e) { return StorageError::serialization(e.message()); }

std::expected<std::optional<AccountEntry>, StorageError> load_account_entry(const DataDir& dir, const Hash512& address) {
  std::filesystem::path path = account_file_path(dir, address);
  if (!path_exists(path)) return std::optional<AccountEntry>();
  VEKO_TRY(Bytes raw, read_whole_file(path));
  // A decode failure from the ledger becomes a StorageError through storage_error_from_ledger.
  VEKO_TRY_MAP(AccountEntry entry, AccountEntry::decode(raw), storage_error_from_ledger);
  return std::optional<AccountEntry>(entry);
}

}  // namespace veko
