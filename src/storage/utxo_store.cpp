#include "storage/utxo_store.hpp"

#include "storage/posix_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>

#include "common/le_codec.hpp"
#include "consensus-types/block_records.hpp"
#include "storage/atomic_file.hpp"
#include "storage/records.hpp"
#include "storage/state_files.hpp"

namespace veko {
namespace {

constexpr std::size_t kV2RecordFixed = 64 + 4 + 16 + 64 + 8;  // up to the flag bytes: 156
constexpr std::size_t kV2RecordMin = kV2RecordFixed + 3;       // with the three flags: 159
constexpr std::size_t kV1RecordSize = 149;
// The output-fields section's flag bits, one per optional field, in TxOutput order.
constexpr std::uint8_t kFieldKemCiphertext = 1;
constexpr std::uint8_t kFieldPqcCommitment = 2;
constexpr std::uint8_t kFieldEncryptedPayload = 4;
constexpr std::uint8_t kKnownFields = kFieldKemCiphertext | kFieldPqcCommitment | kFieldEncryptedPayload;
constexpr std::size_t kWalPieceBytes = 256 * 1024;  // a piece of a block's record written to the log

StorageError fail(std::string text) { return StorageError::serialization(std::move(text)); }
StorageError codec_fail(const CodecError& e) { return fail(e.message()); }

TxOutput snapshot_output(u128 amount, const Hash512& recipient, std::optional<Commitment> commitment,
                         std::optional<RangeProof> range_proof) {
  TxOutput o;
  o.amount = Amount(amount);
  o.recipient = recipient;
  o.set_commitment(std::move(commitment));
  o.set_range_proof(std::move(range_proof));
  return o;
}

[[nodiscard]] std::expected<void, StorageError> decode_v1(ByteReader& r, std::size_t payload_len, UtxoState& state) {
  std::uint32_t count = *r.u32();
  std::uint64_t needed = 4 + std::uint64_t{kV1RecordSize} * count;
  if (payload_len < needed)
    return std::unexpected(fail(fmt::format(
        "Instantánea de UTXO legada truncada: se esperaban al menos {} bytes pero hay {}", needed, payload_len)));
  for (std::uint32_t i = 0; i < count; ++i) {
    OutPoint op{Hash512{*r.array<64>("Hash512")}, *r.u32()};
    std::uint64_t amount = *r.u64();
    Hash512 recipient{*r.array<64>("Hash512")};
    std::uint64_t height = *r.u64();
    bool coinbase = *r.u8() == 1;
    state.insert_utxo(op, UtxoEntry{snapshot_output(amount, recipient, std::nullopt, std::nullopt), height, coinbase});
  }
  return {};
}

[[nodiscard]] std::expected<void, StorageError> decode_v2_record(ByteReader& r, UtxoState& state) {
  VEKO_TRY_MAP(auto tx_id, r.array<64>("Hash512"), codec_fail);
  VEKO_TRY_MAP(std::uint32_t index, r.u32(), codec_fail);
  VEKO_TRY_MAP(u128 amount, r.u128v(), codec_fail);
  VEKO_TRY_MAP(auto recipient, r.array<64>("Hash512"), codec_fail);
  VEKO_TRY_MAP(std::uint64_t height, r.u64(), codec_fail);
  if (r.remaining() < 2) return std::unexpected(fail("Instantánea UTXO v2 truncada en flags de entrada"));
  bool coinbase = *r.u8() == 1;
  bool has_commitment = *r.u8() == 1;
  std::optional<Commitment> commitment;
  if (has_commitment) {
    if (r.remaining() < 64) return std::unexpected(fail("Compromiso ZK truncado en instantánea UTXO v2"));
    commitment = Commitment{*r.array<64>("Hash512")};
  }
  if (r.remaining() < 1) return std::unexpected(fail("Falta indicador de RangeProof en instantánea UTXO v2"));
  std::optional<RangeProof> range_proof;
  if (*r.u8() == 1) {
    VEKO_TRY_MAP(std::uint32_t len, r.u32(), codec_fail);
    if (r.remaining() < len) return std::unexpected(fail("Cuerpo de RangeProof truncado en instantánea UTXO v2"));
    auto proof = RangeProof::decode(*r.take(len));
    if (!proof) return std::unexpected(fail(proof.error().message()));
    range_proof = std::move(*proof);
  }
  state.insert_utxo(OutPoint{Hash512{tx_id}, index},
                    UtxoEntry{snapshot_output(amount, Hash512{recipient}, std::move(commitment), std::move(range_proof)),
                              height, coinbase});
  return {};
}

std::uint8_t output_fields(const TxOutput& o) {
  return static_cast<std::uint8_t>((o.kem_ciphertext() ? kFieldKemCiphertext : 0) | (o.pqc_commitment() ? kFieldPqcCommitment : 0) |
                                   (o.encrypted_payload() ? kFieldEncryptedPayload : 0));
}

// A u32 length and that many bytes, the text naming the field when either is cut short.
[[nodiscard]] std::expected<Bytes, StorageError> read_field_bytes(ByteReader& r, std::string_view field) {
  auto bytes = r.var_bytes();
  if (!bytes) return std::unexpected(fail(fmt::format("{} truncado en instantánea UTXO", field)));
  return to_bytes(*bytes);
}

// The fields the records leave out, for outputs already read. Each entry names an output in the set
// once: an output named again would be copied again, and a payload repeating one name could cost far
// more than its own length.
[[nodiscard]] std::expected<void, StorageError> decode_output_fields(ByteReader& r, UtxoState& state) {
  VEKO_TRY_MAP(std::uint32_t count, r.u32(), codec_fail);
  for (std::uint32_t i = 0; i < count; ++i) {
    VEKO_TRY_MAP(auto tx_id, r.array<64>("Hash512"), codec_fail);
    VEKO_TRY_MAP(std::uint32_t index, r.u32(), codec_fail);
    const OutPoint outpoint{Hash512{tx_id}, index};
    if (r.remaining() < 1) return std::unexpected(fail("Instantánea UTXO truncada en campos de salida"));
    const std::uint8_t fields = *r.u8();
    if (fields == 0 || (fields & ~kKnownFields) != 0)
      return std::unexpected(fail(fmt::format("Instantánea UTXO corrupta: campos de salida inválidos 0x{:02X}", fields)));
    const UtxoRef stored = state.find_utxo(outpoint);
    if (stored == nullptr)
      return std::unexpected(fail(fmt::format("Instantánea UTXO corrupta: campos de salida de {} que no está en el conjunto",
                                              outpoint.to_string())));
    UtxoEntry entry = stored->entry();
    TxOutput& o = entry.output;
    // Records never carry these fields, so an output that has one was named before.
    if (output_fields(o) != 0)
      return std::unexpected(
          fail(fmt::format("Instantánea UTXO corrupta: campos de salida repetidos de {}", outpoint.to_string())));
    if (fields & kFieldKemCiphertext) {
      VEKO_TRY(Bytes kem_ciphertext, read_field_bytes(r, "kem_ciphertext"));
      o.set_kem_ciphertext(std::move(kem_ciphertext));
    }
    if (fields & kFieldPqcCommitment) {
      if (r.remaining() < 64) return std::unexpected(fail("pqc_commitment truncado en instantánea UTXO"));
      o.set_pqc_commitment(Hash512{*r.array<64>("Hash512")});
    }
    if (fields & kFieldEncryptedPayload) {
      VEKO_TRY(Bytes encrypted_payload, read_field_bytes(r, "encrypted_payload"));
      o.set_encrypted_payload(std::move(encrypted_payload));
    }
    // Inserted again, so that an output with a note commitment leaves its owner's index.
    state.insert_utxo(outpoint, std::move(entry));
  }
  return {};
}

// Reads a section's count, or tells that the payload ends before it (fewer than 4 bytes left).
std::optional<std::uint32_t> section_count(ByteReader& r) {
  if (r.remaining() < 4) return std::nullopt;
  return *r.u32();
}

[[nodiscard]] std::expected<void, StorageError> decode_v2(ByteReader& r, DecodedUtxoSnapshot& out) {
  UtxoState& state = out.state;
  VEKO_TRY_MAP(std::uint32_t count, r.u32(), codec_fail);
  state.utxos.reserve(std::min<std::size_t>(count, r.remaining() / kV2RecordMin));
  for (std::uint32_t i = 0; i < count; ++i) VEKO_CHECK(decode_v2_record(r, state));

  auto k = section_count(r);
  if (!k) return {};
  for (std::uint32_t i = 0; i < *k; ++i) {
    VEKO_TRY_MAP(auto n, r.array<64>("Hash512"), codec_fail);
    state.mark_nullifier_spent(PqcNullifier{n});
  }

  if (!(k = section_count(r))) return {};
  for (std::uint32_t i = 0; i < *k; ++i) {
    VEKO_TRY_MAP(auto leaf, r.array<64>("Hash512"), codec_fail);
    // The tree keeps its complete nodes, so each append costs at most one hash per level: a peer's
    // payload of n leaves costs O(32 n), never a rebuild from all leaves per append.
    auto appended = accumulator_append(state.accumulator, Commitment{leaf});
    if (!appended) return std::unexpected(fail(appended.error().message()));
  }

  if (!(k = section_count(r))) return {};
  state.leaf_commitments.reserve(std::min<std::size_t>(*k, r.remaining() / 64));
  for (std::uint32_t i = 0; i < *k; ++i) {
    if (r.remaining() < 64) return std::unexpected(fail("Instantánea UTXO corrupta: leaf_commitments truncados"));
    state.push_leaf_commitment(Hash512{*r.array<64>("Hash512")});
  }

  if (!(k = section_count(r))) return {};
  for (std::uint32_t i = 0; i < *k; ++i) {
    if (r.remaining() < 8) return std::unexpected(fail("Instantánea UTXO corrupta: spent_leaf_indices truncados"));
    state.spent_leaf_indices.insert(*r.u64());
  }

  // Whatever follows the sections and is not the trailer, and whatever follows the trailer and is not
  // the output-fields section, is ignored: bytes a later writer may add.
  ByteReader tail = r;
  if (tail.remaining() < 12 || *tail.u32() != kUtxoSnapshotCoveredTag) return {};
  out.covered_height = *tail.u64();
  if (tail.remaining() < 4 || *tail.u32() != kUtxoSnapshotOutputFieldsTag) return {};
  return decode_output_fields(tail, state);
}

using storage_detail::fsync_retry;
using storage_detail::write_fully;
using Fd = storage_detail::UniqueFd;

}  // namespace

// --- snapshot payload ----------------------------------------------------------------------------

Bytes encode_utxo_snapshot(const UtxoState& state, std::uint64_t covered_height) {
  ByteWriter w(kV2RecordMin * state.utxos.size() + 8);
  // The output-fields section, built beside the records.
  ByteWriter extra;
  std::uint32_t extended = 0;
  w.u32(kUtxoSnapshotMagic).u32(static_cast<std::uint32_t>(state.utxos.size()));
  for (const auto& [op, stored] : state.utxos) {
    const UtxoEntry e = stored.entry();
    const TxOutput& o = e.output;
    if (const std::uint8_t fields = output_fields(o); fields != 0) {
      ++extended;
      extra.raw(op.tx_id).u32(op.index).u8(fields);
      if (o.kem_ciphertext()) extra.var_bytes(*o.kem_ciphertext());
      if (o.pqc_commitment()) extra.raw(*o.pqc_commitment());
      if (o.encrypted_payload()) extra.var_bytes(*o.encrypted_payload());
    }
    w.raw(op.tx_id).u32(op.index).u128v(o.amount.brenmar).raw(o.recipient).u64(e.height).u8(e.is_coinbase ? 1 : 0);
    if (o.commitment()) {
      w.u8(1).raw(o.commitment()->bytes);
    } else {
      w.u8(0);
    }
    if (o.range_proof()) {
      w.u8(1).var_bytes(o.range_proof()->encode());
    } else {
      w.u8(0);
    }
  }
  w.u32(static_cast<std::uint32_t>(state.spent_nullifiers.size()));
  for (const PqcNullifier& n : state.spent_nullifiers) w.raw(n.bytes);
  const auto& leaves = state.accumulator.leaves();
  w.u32(static_cast<std::uint32_t>(leaves.size()));
  for (const Commitment& c : leaves) w.raw(c.bytes);
  w.u32(static_cast<std::uint32_t>(state.leaf_commitments.size()));
  for (const Hash512& c : state.leaf_commitments) w.raw(c);
  w.u32(static_cast<std::uint32_t>(state.spent_leaf_indices.size()));
  for (std::uint64_t i : state.spent_leaf_indices) w.u64(i);
  w.u32(kUtxoSnapshotCoveredTag).u64(covered_height);
  // Only when an output needs it: the payload of a state without such outputs stays as it always was.
  if (extended > 0) w.u32(kUtxoSnapshotOutputFieldsTag).u32(extended).raw(extra.bytes());
  return w.take();
}

std::expected<DecodedUtxoSnapshot, StorageError> decode_utxo_snapshot(ByteSpan payload) {
  DecodedUtxoSnapshot out;
  if (payload.size() < 4) return out;
  ByteReader r(payload);
  if (ByteReader(payload).u32() == kUtxoSnapshotMagic) {
    (void)r.u32();
    VEKO_CHECK(decode_v2(r, out));
  } else {
    VEKO_CHECK(decode_v1(r, payload.size(), out.state));
  }
  return out;
}

// --- snapshot file ---------------------------------------------------------------------------------

std::expected<void, StorageError> write_utxo_snapshot_file(const DataDir& dir, const UtxoState& state,
                                                           std::uint64_t covered_height) {
  VEKO_CHECK(ensure_state_dir(dir));
  return write_checked_file(utxo_snapshot_path(dir), encode_utxo_snapshot(state, covered_height));
}

// Best effort: the snapshot's trailer already keeps these records from being replayed.
void remove_utxo_wal(const DataDir& dir) {
  if (::unlink(utxo_wal_path(dir).c_str()) == 0) (void)sync_directory(state_dir_path(dir));
}

std::expected<void, StorageError> save_utxo_snapshot(const DataDir& dir, const UtxoState& state,
                                                     std::uint64_t covered_height) {
  VEKO_CHECK(write_utxo_snapshot_file(dir, state, covered_height));
  remove_utxo_wal(dir);
  return {};
}

std::expected<void, StorageError> snapshot_utxo_state(const DataDir& dir, const UtxoState& state,
                                                      std::uint64_t covered_height) {
  UtxoState copy = state;
  copy.strip_range_proofs();
  return save_utxo_snapshot(dir, copy, covered_height);
}

std::expected<DecodedUtxoSnapshot, StorageError> load_utxo_snapshot(const DataDir& dir) {
  std::filesystem::path path = utxo_snapshot_path(dir);
  // Only a snapshot that does not exist means an empty ledger; one that cannot be looked at is an
  // error, or the node would start from a state no other node has.
  VEKO_TRY(bool exists, path_status(path));
  if (!exists) return DecodedUtxoSnapshot{};
  VEKO_TRY(Bytes payload, read_checked_file(path));
  return decode_utxo_snapshot(payload);
}

std::expected<Bytes, StorageError> export_utxo_snapshot(const Storage& storage, const UtxoState& state,
                                                        std::uint64_t committed_height) {
  VEKO_CHECK(snapshot_utxo_state(storage.dir(), state, committed_height));
  return read_checked_file(utxo_snapshot_path(storage.dir()));
}

std::expected<std::optional<UtxoState>, StorageError> import_utxo_snapshot(const Storage& storage, ByteSpan payload,
                                                                           std::uint64_t height,
                                                                           const Hash512& announced_root) {
  VEKO_TRY(DecodedUtxoSnapshot decoded, decode_utxo_snapshot(payload));
  if (decoded.state.state_root() != announced_root) return std::optional<UtxoState>();
  VEKO_CHECK(save_utxo_snapshot(storage.dir(), decoded.state, height));
  return std::optional<UtxoState>(std::move(decoded.state));
}

// --- write-ahead log -------------------------------------------------------------------------------

namespace {

// A log record is its head (magic, height, length of the block's record), the block's record, and
// the hash of the two.
using WalHead = std::array<std::uint8_t, 16>;

std::expected<WalHead, StorageError> wal_head(const Block& block, std::size_t body_size) {
  if (body_size > 0xFFFFFFFFull) return std::unexpected(fail("Bloque excede u32 para registro WAL"));
  ByteWriter w(sizeof(WalHead));
  w.u32(kUtxoWalMagic).u64(block.header().height).u32(static_cast<std::uint32_t>(body_size));
  WalHead head{};
  std::copy(w.bytes().begin(), w.bytes().end(), head.begin());
  return head;
}

}  // namespace

std::expected<Bytes, StorageError> encode_utxo_wal_record(const Block& block) {
  const Bytes body = encode_block(block);
  VEKO_TRY(WalHead head, wal_head(block, body.size()));
  Bytes record;
  record.reserve(head.size() + body.size() + Hash512::kSize);
  append(record, ByteSpan(head));
  append(record, ByteSpan(body));
  append(record, hash512(record).span());
  return record;
}

std::expected<void, StorageError> append_utxo_wal(const DataDir& dir, const Block& block) {
  VEKO_CHECK(ensure_state_dir(dir));
  const std::size_t body_size = encoded_block_size(block);
  VEKO_TRY(WalHead head, wal_head(block, body_size));
  std::filesystem::path path = utxo_wal_path(dir);

  bool created = false;
  int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = raw >= 0;
    if (raw < 0 && errno == EEXIST) raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (raw < 0) return std::unexpected(io_error_from_errno(errno));
  Fd fd(raw);

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  const off_t before = st.st_size;
  // A record left half written by a failed write would hide every later record from the replay,
  // so on failure the file goes back to where it was.
  auto undo = [&](int err) -> std::expected<void, StorageError> {
    if (::ftruncate(fd.get(), before) == 0) (void)fsync_retry(fd.get());
    return std::unexpected(io_error_from_errno(err));
  };

  // The block's record is encoded in pieces as it is written and hashed: its megabytes are never
  // held in memory at once.
  Hash512Hasher hasher;
  hasher.update(ByteSpan(head));
  if (int err = write_fully(fd.get(), ByteSpan(head)); err != 0) return undo(err);
  int failed = 0;
  std::size_t written = 0;
  encode_block_pieces(block, kWalPieceBytes, [&](ByteSpan piece) {
    if (failed != 0) return;
    hasher.update(piece);
    failed = write_fully(fd.get(), piece);
    written += piece.size();
  });
  if (failed != 0) return undo(failed);
  if (written != body_size) return undo(EIO);  // the head announced another length
  if (int err = write_fully(fd.get(), hasher.finalize().span()); err != 0) return undo(err);
  if (int err = fsync_retry(fd.get()); err != 0) return undo(err);
  // Reported failure means "not appended": the caller retries the same block, and a record that
  // stayed behind would then be in the log twice.
  if (created) {
    if (auto s = sync_directory(state_dir_path(dir)); !s) {
      (void)undo(EIO);
      return s;
    }
  }
  // The record is on the device; a close error cannot take it back.
  (void)fd.close();
  return {};
}

WalScan scan_utxo_wal(ByteSpan log) {
  WalScan scan;
  std::size_t off = 0;
  while (log.size() - off >= kUtxoWalRecordOverhead) {
    ByteReader r(log.subspan(off));
    if (*r.u32() != kUtxoWalMagic) break;
    std::uint64_t stored_height = *r.u64();
    std::uint32_t len = *r.u32();
    if (log.size() - off - kUtxoWalRecordOverhead < len) break;
    ByteSpan covered = log.subspan(off, 16 + std::size_t{len});
    ByteSpan stored_hash = log.subspan(off + 16 + len, 64);
    if (!std::equal(stored_hash.begin(), stored_hash.end(), hash512(covered).bytes.begin())) break;
    scan.records.push_back({stored_height, log.subspan(off + 16, len)});
    off += kUtxoWalRecordOverhead + len;
  }
  scan.good_end = off;
  return scan;
}

std::expected<WalReplay, StorageError> replay_utxo_wal(const DataDir& dir, UtxoState& state,
                                                       std::uint64_t emission_horizon,
                                                       std::optional<std::uint64_t> covered_height) {
  WalReplay out;
  std::filesystem::path path = utxo_wal_path(dir);
  VEKO_TRY(bool exists, path_status(path));  // as for the snapshot: only a missing log is empty
  if (!exists) return out;
  VEKO_TRY(Bytes log, read_whole_file(path));
  WalScan scan = scan_utxo_wal(log);

  // Heights of committed blocks only grow, so a record at or below what the state already holds
  // is one the snapshot includes (a crash between its rename and the log's removal) or a block
  // appended twice; applying it again would fail the start-up.
  std::optional<std::uint64_t> holds = covered_height;
  for (const auto& rec : scan.records) {
    VEKO_TRY_MAP(Block block, decode_block(rec.block), storage_error_from_record);
    std::uint64_t height = block.header().height;
    if (holds && height <= *holds) {
      ++out.skipped;
      continue;
    }
    holds = height;
    std::vector<Transaction> others(block.regular_transactions().begin(), block.regular_transactions().end());
    auto applied = state.apply_block(block.coinbase(), others, height, emission_horizon);
    if (!applied) return std::unexpected(fail(fmt::format("Error re-aplicando WAL UTXO: {}", applied.error().message())));
    ++out.applied;
    out.last_height = height;
  }

  if (scan.good_end < log.size()) {
    // The next append must land right after the last good record; behind a torn one it would be
    // invisible to every later replay.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(io_error_from_errno(errno));
    int err = ::ftruncate(fd.get(), static_cast<off_t>(scan.good_end)) != 0 ? errno : fsync_retry(fd.get());
    if (err != 0) return std::unexpected(io_error_from_errno(err));
    out.cut_bytes = log.size() - scan.good_end;
  }
  return out;
}

// --- start-up ------------------------------------------------------------------------------------

std::expected<LoadedUtxoState, StorageError> load_utxo_state(const Storage& storage, std::uint64_t emission_horizon) {
  VEKO_TRY(DecodedUtxoSnapshot snap, load_utxo_snapshot(storage.dir()));
  LoadedUtxoState out{std::move(snap.state), snap.covered_height, {}};
  VEKO_TRY(out.replay, replay_utxo_wal(storage.dir(), out.state, emission_horizon, snap.covered_height));
  if (out.replay.last_height) out.covered_height = out.replay.last_height;
  return out;
}

}  // namespace veko
