/*
 * Exercises the UTXO snapshot codec and its files: save and load round trips, export and import,
 * removal of the write-ahead log after a save, version 1 and version 2 payloads, truncated and
 * hostile payloads, optional trailing sections, the covered-height trailer and the output-fields
 * section. Fixture tests work in a temporary data directory, where raw payloads are wrapped in the
 * checksummed envelope so that only decoding is under test. Codec tests build payloads byte by
 * byte with ByteWriter and compare exact error texts. The offsets in those texts follow the
 * layout: an 8-byte head (magic, count), then 156 fixed bytes per record before its flag bytes.
 */
#include <gtest/gtest.h>

#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/chain_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::address_of;
using testing::commitment_of;
using testing::nullifier;
using testing::read_raw;
using testing::same_state;
using testing::write_raw;

class UtxoSnapshotTest : public testing::TempDirTest {
 protected:
  // value() assumes the directory opens; export and import take the Storage only for its
  // directory.
  Storage storage() const { return Storage::open(dir()).value(); }
  // The envelope is added here so read_checked_file accepts the bytes and the decoder sees the
  // payload unchanged.
  void write_payload(ByteSpan payload) const { write_raw(utxo_snapshot_path(dir()), ChecksummedFile::wrap(payload)); }
};

// Turns success into "ok" and failure into the error's message, so a test compares one string.
std::string decode_error(ByteSpan payload) {
  auto got = decode_utxo_snapshot(payload);
  if (got) return "ok";
  return got.error().message();
}

// A v2 payload of one plain UTXO, written field by field from the layout.
ByteWriter one_record_v2(std::uint8_t coinbase_flag = 0, std::uint8_t commitment_flag = 0) {
  ByteWriter w;
  w.u32(kUtxoSnapshotMagic).u32(1);
  // The layout is magic and count 1 (8 bytes), tx_id 64, index 5 as u32, amount 77 as 16 bytes,
  // recipient 64, height 9 as u64, then two flags: 166 bytes. The range-proof flag is left to the
  // caller.
  w.raw(address_of(0x01)).u32(5).u128v(77).raw(address_of(0x02)).u64(9).u8(coinbase_flag).u8(commitment_flag);
  return w;
}

TEST_F(UtxoSnapshotTest, SaveLoadKeepsEveryPartRootAndAnchorWindow) {
  // More leaves than the window holds, so the reloaded window must be the last 2048 roots exactly.
  UtxoState state = testing::rich_state(kAnchorWindow + 40);
  // A plain save writes range proofs as they are; only snapshot_utxo_state, which the export uses,
  // strips them from a copy.
  ASSERT_TRUE(save_utxo_snapshot(dir(), state, 57));
  auto loaded = load_utxo_snapshot(dir());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(same_state(loaded->state, state));
  EXPECT_EQ(loaded->state.state_root(), state.state_root());
  EXPECT_EQ(loaded->state.accumulator.recent_roots().size(), kAnchorWindow);
  EXPECT_EQ(loaded->state.accumulator.recent_roots(), state.accumulator.recent_roots());
  EXPECT_EQ(loaded->covered_height, 57u);
  // The range proof survives a plain save.
  const std::optional<UtxoEntry> hidden = loaded->state.get_utxo(OutPoint{address_of(0x44), 2});
  ASSERT_TRUE(hidden.has_value());
  EXPECT_TRUE(hidden->output.range_proof().has_value());
}

// Which of an output's optional fields it carries, and their lengths.
std::string fields_of(const TxOutput& o) {
  // "-" for an absent field and the size otherwise, so an absent field and an empty one print
  // differently.
  auto len = [](const std::optional<Bytes>& b) { return b ? fmt::format("{}", b->size()) : std::string("-"); };
  return fmt::format("commitment {} range_proof {} kem_ciphertext {} pqc_commitment {} encrypted_payload {}",
                     o.commitment().has_value(), o.range_proof().has_value(), len(o.kem_ciphertext()),
                     o.pqc_commitment().has_value(), len(o.encrypted_payload()));
}

// An output restored without its note commitment would be spendable by its owner's key on this node
// alone: the same state root, but transfers the other nodes refuse.
TEST_F(UtxoSnapshotTest, EveryOutputShapeSurvivesSaveAndExport) {
  const UtxoState state = testing::output_shapes_state();
  // The export strips range proofs before writing, so the decoded export is compared with this
  // copy rather than with the state.
  UtxoState stripped = state;
  stripped.strip_range_proofs();
  ASSERT_TRUE(save_utxo_snapshot(dir(), state, 31));
  auto saved = load_utxo_snapshot(dir());
  ASSERT_TRUE(saved) << saved.error().message();
  auto payload = export_utxo_snapshot(storage(), state, 32);
  ASSERT_TRUE(payload) << payload.error().message();
  auto exported = decode_utxo_snapshot(*payload);
  ASSERT_TRUE(exported) << exported.error().message();

  struct Path {
    std::string_view name;
    const DecodedUtxoSnapshot& got;
    const UtxoState& want;  // the export leaves the range proofs out
    std::uint64_t height;
  };
  const std::vector<testing::NamedOutput> shapes = testing::output_shapes();
  // Both paths are checked against the root of the unstripped state, so removing range proofs must
  // leave the state root as it was.
  for (const Path& p : {Path{"save", *saved, state, 31}, Path{"export", *exported, stripped, 32}}) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.got.covered_height, p.height);
    EXPECT_EQ(p.got.state.state_root(), state.state_root());
    EXPECT_TRUE(same_state(p.got.state, p.want));
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      SCOPED_TRACE(shapes[i].name);
      const OutPoint op = testing::output_shape_outpoint(i);
      const std::optional<UtxoEntry> got = p.got.state.get_utxo(op);
      ASSERT_TRUE(got.has_value());
      const UtxoEntry want = *p.want.get_utxo(op);
      // Comparing the field summaries first gives a readable difference before whole-entry
      // equality is checked.
      EXPECT_EQ(fields_of(got->output), fields_of(want.output));
      EXPECT_TRUE(*got == want);
      // Spendability is compared with the fixture's own output, so an output that lost its note
      // commitment on a path shows up here.
      EXPECT_EQ(is_key_spendable(got->output), is_key_spendable(shapes[i].output));
      EXPECT_EQ(p.got.state.balance_of(shapes[i].output.recipient), p.want.balance_of(shapes[i].output.recipient));
    }
  }
}

// one_record_v2 ended as the writer ends a payload whose outputs carry no further field: no range
// proof, the four sections empty, the trailer for height 44.
ByteWriter record_with_trailer() {
  ByteWriter w = one_record_v2();
  // The range-proof flag 0 and four section counts of 0, then the covered tag and height 44: 166 +
  // 1 + 16 + 12 = 195 bytes. An output-fields tag appended next sits at 195, its count at 199.
  w.u8(0).u32(0).u32(0).u32(0).u32(0).u32(kUtxoSnapshotCoveredTag).u64(44);
  return w;
}

TEST_F(UtxoSnapshotTest, FilesWithoutOutputFieldsStillLoad) {
  // Nodes hold files written before outputs kept their further fields: they load, and their outputs
  // come back with none (a note commitment such a file dropped is not recovered).
  const Bytes old_file = record_with_trailer().take();
  write_payload(old_file);
  auto got = load_utxo_snapshot(dir());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->covered_height, 44u);
  UtxoState want;
  // The same outpoint, amount, recipient and height that one_record_v2 wrote, with coinbase false
  // because its flag is 0.
  want.insert_utxo(OutPoint{address_of(0x01), 5}, UtxoEntry{testing::pay(address_of(0x02), 77), 9, false});
  EXPECT_TRUE(same_state(got->state, want));
  // A state whose outputs carry none of them is still written byte for byte as before, and bytes
  // after the trailer that do not open the output-fields section are ignored as before.
  EXPECT_EQ(encode_utxo_snapshot(want, 44), old_file);
  Bytes longer = old_file;
  // Five stray bytes: the decoder reads bytes 1, 2, 3, 4 as a u32, which is not the output-fields
  // tag, and stops.
  for (std::uint8_t b : {1, 2, 3, 4, 5}) longer.push_back(b);
  auto tolerant = decode_utxo_snapshot(longer);
  ASSERT_TRUE(tolerant) << tolerant.error().message();
  EXPECT_TRUE(same_state(tolerant->state, want));
}

TEST_F(UtxoSnapshotTest, DamagedOutputFieldsAreRefused) {
  // The record's outpoint is (0x01.., 5); the section's count starts at offset 199, its first entry at 203.
  auto section = [](std::uint32_t count) {
    ByteWriter w = record_with_trailer();
    w.u32(kUtxoSnapshotOutputFieldsTag).u32(count);
    return w;
  };
  auto entry = [&](std::uint32_t count, std::uint8_t tx, std::uint8_t fields) {
    ByteWriter w = section(count);
    w.raw(address_of(tx)).u32(5).u8(fields);
    return w;
  };
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, ByteWriter w, std::string want) {
    cases.push_back({std::move(name), w.take(), std::move(want)});
  };
  const Hash512 note = hash512(as_bytes("note"));
  {
    ByteWriter w = record_with_trailer();
    // Only two bytes follow the tag, so the count's u32 read at 199 fails.
    w.u32(kUtxoSnapshotOutputFieldsTag).u8(1).u8(0);
    add("count cut short", std::move(w), "Bytes insuficientes para leer u32 en offset 199");
  }
  // Nothing follows the count, so the first tx_id read at 203 fails; the loop reads entry by entry
  // and reserves nothing for the count.
  add("hostile count", section(0xFFFFFFFF), "Bytes insuficientes para leer Hash512 en offset 203");
  {
    ByteWriter w = section(1);
    // The index is written as one byte: the tx_id fills 203 to 267, and the u32 at 267 has only 2
    // bytes.
    w.raw(address_of(0x01)).u8(5).u8(0);
    add("index cut short", std::move(w), "Bytes insuficientes para leer u32 en offset 267");
  }
  {
    ByteWriter w = section(1);
    // The entry stops after its index, so the flags byte is missing.
    w.raw(address_of(0x01)).u32(5);
    add("field flags missing", std::move(w), "Instantánea UTXO truncada en campos de salida");
  }
  // A zero mask names no field, and 0x0A has bit 8, outside the known bits 1, 2 and 4.
  add("no field", entry(1, 0x01, 0), "Instantánea UTXO corrupta: campos de salida inválidos 0x00");
  add("unknown field", entry(1, 0x01, 0x0A), "Instantánea UTXO corrupta: campos de salida inválidos 0x0A");
  {
    ByteWriter w = entry(1, 0x01, 1);
    // The ciphertext bit is set but only two bytes follow, too few for var_bytes' u32 length.
    w.u8(3).u8(0);
    add("ciphertext length cut short", std::move(w), "kem_ciphertext truncado en instantánea UTXO");
  }
  {
    ByteWriter w = entry(1, 0x01, 1);
    // A length larger than the bytes left fails var_bytes as a short length does, with the same
    // text.
    w.u32(0xFFFFFFFF).raw(Bytes(10, 1));
    add("hostile ciphertext length", std::move(w), "kem_ciphertext truncado en instantánea UTXO");
  }
  {
    ByteWriter w = entry(1, 0x01, 2);
    // The note commitment needs 64 bytes; 63 are left.
    w.raw(Bytes(63, 1));
    add("note commitment cut short", std::move(w), "pqc_commitment truncado en instantánea UTXO");
  }
  {
    // Mask 6 is a note commitment and a payload: the full 64-byte note, then a payload length of 5
    // with only 4 bytes.
    ByteWriter w = entry(1, 0x01, 6);
    w.raw(note).u32(5).raw(Bytes(4, 1));
    add("payload cut short", std::move(w), "encrypted_payload truncado en instantánea UTXO");
  }
  {
    // The records hold (0x01.., 5) only, so (0x03.., 5) is refused before any field is read.
    ByteWriter w = entry(1, 0x03, 2);
    w.raw(note);
    add("outpoint not in the set", std::move(w),
        fmt::format("Instantánea UTXO corrupta: campos de salida de {} que no está en el conjunto",
                    OutPoint{address_of(0x03), 5}.to_string()));
  }
  {
    // Count 2 names (0x01.., 5) twice. The second entry finds pqc_commitment already set, which
    // records never carry, and is refused as repeated.
    ByteWriter w = entry(2, 0x01, 2);
    w.raw(note).raw(address_of(0x01)).u32(5).u8(2).raw(note);
    add("outpoint named twice", std::move(w),
        fmt::format("Instantánea UTXO corrupta: campos de salida repetidos de {}", OutPoint{address_of(0x01), 5}.to_string()));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_utxo_snapshot(c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StorageError::Kind::kSerializationError);
    EXPECT_EQ(got.error().message(), "Fallo de codec en almacenamiento: " + c.want);
  }
  // The file's loader refuses it the same way; the same entry whole loads.
  write_payload(cases.back().payload);
  auto refused = load_utxo_snapshot(dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Fallo de codec en almacenamiento: " + cases.back().want);
  ByteWriter whole = entry(1, 0x01, 2);
  whole.raw(note);
  write_payload(whole.bytes());
  auto loaded = load_utxo_snapshot(dir());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->state.get_utxo(OutPoint{address_of(0x01), 5})->output.pqc_commitment(), note);
  // Owner 0x02 still holds 77 in the set, but its balance is 0: the decoder inserts the output
  // again after setting its note commitment, and that takes it out of the owner's index.
  EXPECT_EQ(loaded->state.balance_of(address_of(0x02)), 0u);
}

TEST_F(UtxoSnapshotTest, SaveRemovesTheLogAndFailedSaveKeepsBoth) {
  UtxoState state = testing::rich_state();
  // A log from before the save; save_utxo_snapshot unlinks it once the snapshot file is written.
  write_raw(utxo_wal_path(dir()), as_bytes("log"));
  ASSERT_TRUE(save_utxo_snapshot(dir(), state, 1));
  EXPECT_FALSE(path_exists(utxo_wal_path(dir())));

  // A directory in the snapshot's place makes the rename fail: the log written after it stays.
  Bytes before = read_raw(utxo_snapshot_path(dir()));
  write_raw(utxo_wal_path(dir()), as_bytes("log"));
  std::filesystem::path blocked = dir() / "blocked";
  // A non-empty directory where the snapshot file goes makes the rename onto that path fail.
  std::filesystem::create_directories(blocked / "state" / "utxo_set.snapshot" / "x");
  write_raw(utxo_wal_path(blocked), as_bytes("log"));
  // The write fails with kIo before remove_utxo_wal is reached, so this directory's log is kept.
  auto failed = save_utxo_snapshot(blocked, state, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::kIo);
  EXPECT_TRUE(path_exists(utxo_wal_path(blocked)));
  EXPECT_EQ(read_raw(utxo_snapshot_path(dir())), before);
}

TEST_F(UtxoSnapshotTest, SnapshotAndExportStripRangeProofsButNotTheLiveState) {
  UtxoState state = testing::rich_state();
  const UtxoState original = state;
  write_raw(utxo_wal_path(dir()), as_bytes("log"));
  // Export saves through snapshot_utxo_state at height 12, so it also removes the log.
  auto payload = export_utxo_snapshot(storage(), state, 12);
  ASSERT_TRUE(payload) << payload.error().message();
  // Stripping happens on a copy; the caller's state keeps its range proofs.
  EXPECT_TRUE(same_state(state, original));
  EXPECT_FALSE(path_exists(utxo_wal_path(dir())));
  auto decoded = decode_utxo_snapshot(*payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->state.state_root(), original.state_root());
  EXPECT_EQ(decoded->covered_height, 12u);
  for (const auto& [op, e] : decoded->state.utxos) EXPECT_FALSE(e.has_range_proof());
  // The exported bytes are the node's own snapshot file now.
  EXPECT_EQ(read_checked_file(utxo_snapshot_path(dir())).value(), *payload);
}

TEST_F(UtxoSnapshotTest, ImportStoresOnlyADecodedStateWithTheAnnouncedRoot) {
  UtxoState peer = testing::rich_state();
  Bytes payload = encode_utxo_snapshot(peer, 3);
  UtxoState local;
  local.insert_utxo(OutPoint{address_of(0x09), 0}, UtxoEntry{testing::pay(address_of(0x09), 5), 1, false});
  ASSERT_TRUE(save_utxo_snapshot(dir(), local, 1));
  write_raw(utxo_wal_path(dir()), as_bytes("old log"));
  const Bytes stored = read_raw(utxo_snapshot_path(dir()));

  // A root that does not match, and a payload that does not decode, leave both files as they were.
  auto refused = import_utxo_snapshot(storage(), payload, 40, local.state_root());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  Bytes broken = payload;
  // Ten bytes: the magic matches and the count is read from bytes 4 to 8, so the first tx_id read
  // at 8 fails.
  broken.resize(10);
  auto undecodable = import_utxo_snapshot(storage(), broken, 40, peer.state_root());
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().message(), "Fallo de codec en almacenamiento: Bytes insuficientes para leer Hash512 en offset 8");
  EXPECT_EQ(read_raw(utxo_snapshot_path(dir())), stored);
  EXPECT_EQ(read_raw(utxo_wal_path(dir())), to_bytes(std::string_view("old log")));

  // With the matching root the state is saved at height 40 and the old log is unlinked.
  auto adopted = import_utxo_snapshot(storage(), payload, 40, peer.state_root());
  ASSERT_TRUE(adopted);
  ASSERT_TRUE(adopted->has_value());
  EXPECT_TRUE(same_state(**adopted, peer));
  // The log of the earlier state is gone, and the stored image says which height it stands for.
  EXPECT_FALSE(path_exists(utxo_wal_path(dir())));
  // load_utxo_state finds no log to replay, so the height comes from the snapshot's trailer alone.
  auto reloaded = load_utxo_state(storage());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(same_state(reloaded->state, peer));
  EXPECT_EQ(reloaded->covered_height, 40u);
}

TEST_F(UtxoSnapshotTest, MissingFileAndTinyPayloadsAreTheEmptyState) {
  auto missing = load_utxo_snapshot(dir());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(same_state(missing->state, UtxoState()));
  // Only a missing file means the empty state, and it has no covered height.
  EXPECT_FALSE(missing->covered_height);
  for (std::size_t n = 0; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Payloads under 4 bytes decode as the empty state before the magic is even read.
    write_payload(Bytes(n, 0x32));
    auto got = load_utxo_snapshot(dir());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->state.utxos.empty());
  }
  // A damaged envelope is the envelope's error, unchanged.
  Bytes file = ChecksummedFile::wrap(encode_utxo_snapshot(testing::rich_state(), 1));
  // Flipping the last byte of the envelope fails its check in read_checked_file, before any
  // decoding.
  file.back() ^= 1;
  write_raw(utxo_snapshot_path(dir()), file);
  auto damaged = load_utxo_snapshot(dir());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), StorageError::Kind::kChecksumMismatch);
}

TEST(UtxoSnapshotCodec, MalformedVersion2PayloadsTable) {
  // A real range-proof encoding, so a body one byte short can be built.
  Bytes proof_bytes = testing::rich_state().get_utxo(OutPoint{address_of(0x44), 2})->output.range_proof()->encode();
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, Bytes payload, std::string want) {
    cases.push_back({std::move(name), std::move(payload), std::move(want)});
  };
  const std::string p = "Fallo de codec en almacenamiento: ";
  {
    ByteWriter w;
    // Magic, then two bytes: the count's u32 at offset 4 is short.
    w.u32(kUtxoSnapshotMagic).u8(1).u8(0);
    add("count cut short", w.take(), p + "Bytes insuficientes para leer u32 en offset 4");
  }
  {
    Bytes b = one_record_v2().take();
    // Record offsets: tx_id 8 to 72, index 72, amount 76, recipient 92, height 156, flags 164.
    // Each cut leaves its field one byte short.
    add("tx_id cut short", Bytes(b.begin(), b.begin() + 8 + 63), p + "Bytes insuficientes para leer Hash512 en offset 8");
    add("index cut short", Bytes(b.begin(), b.begin() + 8 + 64 + 3), p + "Bytes insuficientes para leer u32 en offset 72");
    add("amount cut short", Bytes(b.begin(), b.begin() + 8 + 68 + 15), p + "Bytes insuficientes para leer u128 en offset 76");
    add("recipient cut short", Bytes(b.begin(), b.begin() + 8 + 84), p + "Bytes insuficientes para leer Hash512 en offset 92");
    add("height cut short", Bytes(b.begin(), b.begin() + 8 + 148 + 7), p + "Bytes insuficientes para leer u64 en offset 156");
    // 165 bytes leave one flag byte where two are needed.
    add("one flag byte", Bytes(b.begin(), b.end() - 1), p + "Instantánea UTXO v2 truncada en flags de entrada");
    add("range-proof flag missing", b, p + "Falta indicador de RangeProof en instantánea UTXO v2");
  }
  {
    // Commitment flag 1, then 63 of the 64 bytes it needs.
    ByteWriter w = one_record_v2(0, 1);
    w.raw(Bytes(63, 0));
    add("commitment cut short", w.take(), p + "Compromiso ZK truncado en instantánea UTXO v2");
  }
  {
    ByteWriter w = one_record_v2();
    // Range-proof flag 1 at 166, then two bytes where its u32 length at 167 needs four.
    w.u8(1).u8(0).u8(0);
    add("range-proof length cut short", w.take(), p + "Bytes insuficientes para leer u32 en offset 167");
  }
  {
    ByteWriter w = one_record_v2();
    w.u8(1).u32(static_cast<std::uint32_t>(proof_bytes.size())).raw(ByteSpan(proof_bytes).first(proof_bytes.size() - 1));
    add("range-proof body cut short", w.take(), p + "Cuerpo de RangeProof truncado en instantánea UTXO v2");
  }
  {
    ByteWriter w = one_record_v2();
    // Three bytes that RangeProof::decode refuses; its message reaches the caller unchanged.
    w.u8(1).u32(3).raw(Bytes(3, 0xFF));
    auto zk = RangeProof::decode(Bytes(3, 0xFF));
    ASSERT_FALSE(zk);
    add("range proof does not decode", w.take(), p + zk.error().message());
  }
  {
    ByteWriter w = one_record_v2();
    // Flag 0 at 166, nullifier count 2 at 167, the first nullifier from 171 to 235, and 10 bytes
    // for the second at 235.
    w.u8(0).u32(2).raw(nullifier(1).bytes).raw(Bytes(10, 0));
    add("nullifier cut short", w.take(), p + "Bytes insuficientes para leer Hash512 en offset 235");
  }
  {
    ByteWriter w = one_record_v2();
    // No nullifiers, one leaf (175 to 239), then two leaf commitments with 127 bytes: the first
    // reads and the second has 63.
    w.u8(0).u32(0).u32(1).raw(Bytes(64, 0)).u32(2).raw(Bytes(64 + 63, 0));
    add("leaf commitments cut short", w.take(), p + "Instantánea UTXO corrupta: leaf_commitments truncados");
  }
  {
    ByteWriter w = one_record_v2();
    // Three empty sections, then two spent indices: one u64 and only 4 bytes for the second.
    w.u8(0).u32(0).u32(0).u32(0).u32(2).u64(1).u32(0);
    add("spent indices cut short", w.take(), p + "Instantánea UTXO corrupta: spent_leaf_indices truncados");
  }
  {
    // A count no payload could hold ends at the first missing record, without reserving for it.
    ByteWriter w;
    // The reserve is clamped to remaining / 159, which is 0 here, so the huge count costs nothing
    // before the read at 8 fails.
    w.u32(kUtxoSnapshotMagic).u32(0xFFFFFFFF);
    add("hostile UTXO count", w.take(), p + "Bytes insuficientes para leer Hash512 en offset 8");
    ByteWriter v;
    // UTXO count 0 at 4, nullifier count 0 at 8, leaf count at 12, one leaf from 16 to 80; the
    // second leaf at 80 is missing.
    v.u32(kUtxoSnapshotMagic).u32(0).u32(0).u32(0xFFFFFFFF).raw(Bytes(64, 1));
    add("hostile leaf count", v.take(), p + "Bytes insuficientes para leer Hash512 en offset 80");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_utxo_snapshot(c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StorageError::Kind::kSerializationError);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(UtxoSnapshotCodec, SectionsAreOptionalAndStrayFlagsCountAsZero) {
  UtxoState full = testing::rich_state();
  Bytes whole = encode_utxo_snapshot(full, 5);
  // The same payload cut after each complete part, and with 1 to 3 stray bytes after it.
  ByteReader r(whole);
  (void)r.u32();
  // Walks the encoder's output: each record is 156 fixed bytes plus the coinbase byte, then a
  // commitment of 64 and a length-prefixed range proof, each behind a flag of 1.
  std::uint32_t n = *r.u32();
  for (std::uint32_t i = 0; i < n; ++i) {
    r.take(64 + 4 + 16 + 64 + 8 + 1).value();
    if (*r.u8() == 1) r.take(64).value();
    if (*r.u8() == 1) r.var_bytes().value();
  }
  std::vector<std::size_t> ends{r.offset()};
  // Nullifiers, leaves and leaf commitments are 64 bytes each, spent indices 8; ends[0] is after
  // the records and ends[k] after the k-th section.
  for (std::size_t width : {64, 64, 64, 8}) {
    std::uint32_t k = *r.u32();
    r.take(width * k).value();
    ends.push_back(r.offset());
  }
  for (std::size_t part = 0; part < ends.size(); ++part) {
    for (std::size_t stray = 0; stray <= 3; ++stray) {
      SCOPED_TRACE(fmt::format("part {} stray {}", part, stray));
      // Up to 3 stray bytes are fewer than a section count's 4 and fewer than the trailer's 12, so
      // the decoder stops there, with no covered height.
      Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(ends[part] + stray));
      auto got = decode_utxo_snapshot(cut);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->state.utxos, full.utxos);
      EXPECT_EQ(got->state.spent_nullifiers.size(), part >= 1 ? full.spent_nullifiers.size() : 0);
      EXPECT_EQ(got->state.accumulator.leaf_count(), part >= 2 ? full.accumulator.leaf_count() : 0);
      EXPECT_EQ(got->state.leaf_commitments.size(), part >= 3 ? full.leaf_commitments.size() : 0);
      EXPECT_EQ(got->state.spent_leaf_indices, part >= 4 ? full.spent_leaf_indices : decltype(full.spent_leaf_indices){});
      EXPECT_FALSE(got->covered_height);
    }
  }

  // Flags of 2: not a coinbase, no commitment, no range proof, and the next record follows at once.
  ByteWriter w;
  w.u32(kUtxoSnapshotMagic).u32(2);
  // Only a flag of exactly 1 counts, so this record is not a coinbase and carries no commitment or
  // range proof; the next record starts right after its three flags.
  w.raw(address_of(1)).u32(0).u128v(1).raw(address_of(2)).u64(3).u8(2).u8(2).u8(2);
  w.raw(address_of(1)).u32(1).u128v(2).raw(address_of(2)).u64(4).u8(1).u8(0).u8(0);
  // The same nullifier twice counts as one spent nullifier.
  w.u32(2).raw(nullifier(7).bytes).raw(nullifier(7).bytes);
  auto got = decode_utxo_snapshot(w.bytes());
  ASSERT_TRUE(got) << got.error().message();
  const std::optional<UtxoEntry> first = got->state.get_utxo(OutPoint{address_of(1), 0});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->is_coinbase);
  EXPECT_FALSE(first->output.commitment() || first->output.range_proof());
  ASSERT_TRUE(got->state.get_utxo(OutPoint{address_of(1), 1}).has_value());
  EXPECT_TRUE(got->state.get_utxo(OutPoint{address_of(1), 1})->is_coinbase);
  EXPECT_EQ(got->state.spent_nullifiers.size(), 1u);
}

TEST_F(UtxoSnapshotTest, LegacyVersion1Fixture) {
  // testdata/storage/utxo_set_v1.snapshot is built from the byte layout by make_utxo_v1_fixture.py.
  Bytes file = read_raw("testdata/storage/utxo_set_v1.snapshot");
  ASSERT_EQ(file.size(), 520u);
  write_raw(utxo_snapshot_path(dir()), file);
  auto got = load_utxo_snapshot(dir());
  ASSERT_TRUE(got) << got.error().message();

  auto tx = [](std::uint8_t fill) { return address_of(fill); };
  Hash512 counting;
  // A tx_id whose bytes are 0 to 63, so a reversed or shifted field would not match.
  for (std::size_t i = 0; i < 64; ++i) counting.bytes[i] = static_cast<std::uint8_t>(i);
  UtxoState want;
  want.insert_utxo(OutPoint{tx(0x01), 0}, UtxoEntry{testing::pay(tx(0xAA), 5'000'000'000), 7, true});
  want.insert_utxo(OutPoint{counting, 3}, UtxoEntry{testing::pay(tx(0xBB), 0xFFFFFFFFFFFFFFFFull), 12'345'678'901, false});
  want.insert_utxo(OutPoint{tx(0xFE), 0xFFFFFFFF}, UtxoEntry{testing::pay(tx(0xAA), 0), 0, false});
  EXPECT_TRUE(same_state(got->state, want));
  EXPECT_EQ(got->state.balance_of(tx(0xAA)), 5'000'000'000u);
  // Version 1 payloads carry no trailer, so no covered height.
  EXPECT_FALSE(got->covered_height);
}

TEST(UtxoSnapshotCodec, LegacyVersion1NeedsEveryRecordItsCountNames) {
  ByteWriter w;
  w.u32(2);
  // Each version 1 record is 64 + 4 + 8 + 64 + 8 + 1 = 149 bytes, so two records and the count
  // make 302.
  for (int i = 0; i < 2; ++i) w.raw(address_of(3)).u32(i).u64(10).raw(address_of(4)).u64(1).u8(0);
  Bytes exact = w.take();
  ASSERT_EQ(exact.size(), 302u);
  Bytes short_by_one(exact.begin(), exact.end() - 1);
  EXPECT_EQ(decode_error(short_by_one),
            "Fallo de codec en almacenamiento: Instantánea de UTXO legada truncada: se esperaban al menos 302 bytes pero hay 301");
  Bytes longer = exact;
  // Bytes past the records a version 1 count names are ignored.
  longer.push_back(9);
  for (const Bytes& ok : {exact, longer}) {
    auto got = decode_utxo_snapshot(ok);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->state.utxos.size(), 2u);
  }
  // A hostile count is refused by arithmetic, not by trying to read 2^32 records.
  ByteWriter hostile;
  // Needed is 4 + 149 × 4294967295 = 639950126959, computed as u64, which is checked against the 8
  // bytes present before any record is read.
  hostile.u32(0xFFFFFFFF).u32(0);
  EXPECT_EQ(decode_error(hostile.bytes()),
            "Fallo de codec en almacenamiento: Instantánea de UTXO legada truncada: se esperaban al menos 639950126959 bytes pero hay 8");
}

}  // namespace
}  // namespace veko
