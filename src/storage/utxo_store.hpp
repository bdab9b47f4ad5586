#pragma once
// The ledger state on disk: state/utxo_set.snapshot, a whole image of the UTXO set and the shielded
// pool, and state/utxo.wal, the blocks committed since that image. The snapshot followed by the log
// is the committed state.
//
// Snapshot payload (checksummed envelope), version 2, little-endian:
//   magic u32 0x55545832 ("2XTU") | n u32 | n UTXO records |
//   k u32 | k nullifiers (64) | k u32 | k accumulator leaves (64), oldest first |
//   k u32 | k leaf commitments (64) | k u32 | k spent leaf indices (u64) |
//   covered-height trailer: tag u32 0x48435455 ("UTCH") | height u64 |
//   output-fields section, only when some output has a field the records leave out:
//     tag u32 0x464F5455 ("UTOF") | m u32 | m entries
// UTXO record: tx_id 64 | index u32 | amount u128 | recipient 64 | height u64 | coinbase u8 |
//   has_commitment u8 [commitment 64] | has_range_proof u8 [len u32, RangeProof encoding]
// Output-fields entry: tx_id 64 | index u32 | fields u8 (bit 0 kem_ciphertext, bit 1 pqc_commitment,
//   bit 2 encrypted_payload; at least one, no other bit) | [kem len u32, kem_ciphertext] |
//   [pqc_commitment 64] | [payload len u32, encrypted_payload]
// Each section may be missing on reading (the payload may end after any complete part). Version 1
// (read only): no magic; count u32, then count records of 149 bytes (tx_id, index, amount u64,
// recipient, height, coinbase), nothing of the shielded pool.
//
// The trailer names the height of the last block the image includes. Readers that know only the
// sections ignore it as trailing bytes. The log is deleted after each snapshot, but a crash between
// the snapshot's rename and that delete leaves records the new image already holds; the loader skips
// every record at or below the trailer's height, so an old log never replays over a newer snapshot.
//
// The output-fields section gives the outputs' optional fields that the records have no room for:
// a note commitment keeps an output out of its owner's reach (only a nullifier spends it), so an
// output restored without one would be spendable by a key on this node alone. Each entry names an
// output of the records, at most once. Readers that stop at the trailer ignore the section; files
// written before it existed end at the trailer, and their outputs load without these fields. Once
// its tag is read the section must be whole: a damaged one fails the load.
//
// Log record: "UWL1" (u32 0x314C5755) | height u64 | block_len u32 | encode_block bytes |
//   hash512 of everything before it (64). Records follow one another with no file header.
// Replay stops silently at the first record that is short, foreign or whose hash does not match,
// and cuts the file back to the end of the last good record, so that a torn append (a crash in the
// middle of a record) does not swallow every record appended after it.

#include <cstdint>
#include <expected>
#include <optional>

#include "common/bytes.hpp"
#include "consensus-types/block.hpp"
#include "ledger/utxo_state.hpp"
#include "storage/data_dir.hpp"
#include "storage/storage_error.hpp"

namespace veko {

inline constexpr std::uint32_t kUtxoSnapshotMagic = 0x55545832;
inline constexpr std::uint32_t kUtxoSnapshotCoveredTag = 0x48435455;
inline constexpr std::uint32_t kUtxoSnapshotOutputFieldsTag = 0x464F5455;
inline constexpr std::uint32_t kUtxoWalMagic = 0x314C5755;
inline constexpr std::size_t kUtxoWalRecordOverhead = 80;  // magic, height, length, hash
inline constexpr std::uint64_t kNodeEmissionHorizon = 187'920'000;

// --- snapshot payload ----------------------------------------------------------------------------

struct DecodedUtxoSnapshot {
  UtxoState state;
  // The trailer's height; nothing for a payload without one (version 1, a peer's payload, or one
  // cut short before the end of its sections).
  std::optional<std::uint64_t> covered_height;
};

// The version 2 payload with the trailer for `covered_height`.
Bytes encode_utxo_snapshot(const UtxoState& state, std::uint64_t covered_height);
// Either version. Counts read from the payload never size an allocation beyond what the payload's
// own length can hold, each accumulator leaf costs a bounded number of hashes, and each output is
// given its further fields at most once, so a hostile payload costs time linear in its length.
[[nodiscard]] std::expected<DecodedUtxoSnapshot, StorageError> decode_utxo_snapshot(ByteSpan payload);

// --- snapshot file ---------------------------------------------------------------------------------

// The state with the trailer for `covered_height` (the height of the last block applied to it),
// then the log is removed. A failed write leaves the previous snapshot and the log untouched; a
// failed removal is ignored (the trailer keeps the old records from replaying).
[[nodiscard]] std::expected<void, StorageError> save_utxo_snapshot(const DataDir& dir, const UtxoState& state,
                                                                   std::uint64_t covered_height);
// The two steps of save_utxo_snapshot, for callers that order other writes between them.
[[nodiscard]] std::expected<void, StorageError> write_utxo_snapshot_file(const DataDir& dir, const UtxoState& state,
                                                                         std::uint64_t covered_height);
void remove_utxo_wal(const DataDir& dir);
// The state without its range proofs, saved as above; `state` itself is not changed.
[[nodiscard]] std::expected<void, StorageError> snapshot_utxo_state(const DataDir& dir, const UtxoState& state,
                                                                    std::uint64_t covered_height);
// The empty state (and no covered height) when there is no snapshot file.
[[nodiscard]] std::expected<DecodedUtxoSnapshot, StorageError> load_utxo_snapshot(const DataDir& dir);

// snapshot_utxo_state into the store's directory, then the payload of the file written (without the
// envelope's hash): what a peer that asks for the state at `committed_height` is sent.
[[nodiscard]] std::expected<Bytes, StorageError> export_utxo_snapshot(const Storage& storage, const UtxoState& state,
                                                                      std::uint64_t committed_height);

// A peer's payload for `height` with the root it announced. The payload is decoded first and
// nothing is touched when it does not decode (error) or its state root differs (nothing returned);
// only a matching state is stored, as the node's snapshot covering `height`, with the old log
// removed. The error is a decoding or storing failure.
[[nodiscard]] std::expected<std::optional<UtxoState>, StorageError> import_utxo_snapshot(const Storage& storage, ByteSpan payload,
                                                                                         std::uint64_t height,
                                                                                         const Hash512& announced_root);

// --- write-ahead log -------------------------------------------------------------------------------

// One record for `block`; SerializationError "Bloque excede u32 para registro WAL" when the block
// encoding does not fit a u32 length.
[[nodiscard]] std::expected<Bytes, StorageError> encode_utxo_wal_record(const Block& block);

// Appends one record, flushed to the device before returning (and the directory too when this
// append created the file). When the write or flush fails, the file is cut back to its previous
// length, so a later append never lands behind a partial record.
[[nodiscard]] std::expected<void, StorageError> append_utxo_wal(const DataDir& dir, const Block& block);

// The good records at the front of a log: the block bytes of each, and where the last one ends.
struct WalScan {
  struct Record {
    std::uint64_t stored_height;  // as written; replay applies at the block header's height
    ByteSpan block;
  };
  std::vector<Record> records;
  std::size_t good_end = 0;  // offset after the last good record; the rest is damaged or torn
};
WalScan scan_utxo_wal(ByteSpan log);

struct WalReplay {
  std::uint64_t applied = 0;                     // records applied to the state
  std::uint64_t skipped = 0;                     // records the state already held
  std::optional<std::uint64_t> last_height;      // header height of the last record applied
  std::uint64_t cut_bytes = 0;                   // damaged tail removed from the file
};

// Applies the log's records to `state`, each at its block header's height, skipping every record
// at or below the height the state already holds: `covered_height` at first, then the last record
// applied. A record whose block does not decode returns the decoder's
// error; one that does not apply returns "Error re-aplicando WAL UTXO: {}"; records applied before
// it stay applied in `state`, which the caller then discards. A damaged tail is cut off the file.
[[nodiscard]] std::expected<WalReplay, StorageError> replay_utxo_wal(const DataDir& dir, UtxoState& state,
                                                                     std::uint64_t emission_horizon,
                                                                     std::optional<std::uint64_t> covered_height = std::nullopt);

// --- start-up ------------------------------------------------------------------------------------

struct LoadedUtxoState {
  UtxoState state;
  // The height of the last block the state holds: the last record replayed, else the snapshot's
  // trailer; nothing when neither tells (no snapshot, or an old one without trailer and no log).
  // Start-up compares it with chain.meta: after a crash between the log append and the chain.meta
  // write the state is one block ahead of it.
  std::optional<std::uint64_t> covered_height;
  WalReplay replay;
};

// The snapshot, then the log over it.
[[nodiscard]] std::expected<LoadedUtxoState, StorageError> load_utxo_state(const Storage& storage,
                                                                           std::uint64_t emission_horizon = kNodeEmissionHorizon);

}  // namespace veko
