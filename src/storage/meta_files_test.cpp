/*
 * Tests chain.meta, the per-view certificate archive and the safety record, both at byte level and
 * through their loaders. Each file is a 64-byte hash512 of the payload followed by the payload, so
 * mismatch_text rebuilds the mismatch message from the file's own two parts. One table of envelope
 * faults, built from a good file of each kind, runs against all three, and each kind adds payload
 * faults that pass the checksum but fail decoding. Chain.meta and the safety record must also
 * count only a truly missing file as absent.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"
#include "storage/chain_meta.hpp"
#include "storage/qc_files.hpp"
#include "storage/safety_file.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::read_raw;
using testing::write_raw;

Hash512 filled(std::uint8_t b) {
  Hash512 h;
  h.bytes.fill(b);
  return h;
}

// A deterministic certificate: block hash bytes 0xB0 + view, height view + 100, and signer i with
// id filled(i + 1) and a signature of 10 + i bytes of 0xC0 + i, so the signatures differ in length
// and content.
QuorumCertificate make_qc(std::uint64_t view, std::size_t signers) {
  QuorumCertificate qc;
  qc.block_hash = filled(static_cast<std::uint8_t>(0xB0 + view));
  qc.view = view;
  qc.height = view + 100;
  for (std::size_t i = 0; i < signers; ++i)
    qc.signatures.push_back({filled(static_cast<std::uint8_t>(i + 1)), Bytes(10 + i, static_cast<std::uint8_t>(0xC0 + i))});
  return qc;
}

// Gives the on-disk form of a hand-made payload, so payload faults can be planted behind a valid
// checksum.
Bytes wrap_payload(ByteSpan payload) { return ChecksummedFile::wrap(payload); }

// The stored hash is the file's first 64 bytes and the found one is hash512 of the rest, whatever
// its length; the file must hold at least 64 bytes.
std::string mismatch_text(const Bytes& file) {
  return fmt::format("Fallo de integridad en almacenamiento: esperado {}, encontrado {}",
                     Hash512::from_slice(ByteSpan(file).first(64)).value(), hash512(ByteSpan(file).subspan(64)));
}

const std::string kShortText =
    "Fallo de codec en almacenamiento: Archivo corrupto: longitud insuficiente para cabecera de checksum";

struct Corruption {
  std::string name;
  Bytes file;  // the whole file as it lies on disk
  std::string want;
};

// The envelope faults every checksummed file kind shares, built from one good file of that kind.
std::vector<Corruption> envelope_faults(const Bytes& good) {
  std::vector<Corruption> out;
  out.push_back({"empty file", {}, kShortText});
  out.push_back({"63 bytes", Bytes(good.begin(), good.begin() + 63), kShortText});
  // Flipping the top bit in the stored hash, in the first payload byte and in the last byte each
  // gives a mismatch, not a codec error; good must be longer than 64 bytes for these offsets.
  for (std::size_t at : {std::size_t{0}, std::size_t{64}, good.size() - 1}) {
    Bytes b = good;
    b[at] ^= 0x80;
    out.push_back({fmt::format("flipped byte {}", at), b, mismatch_text(b)});
  }
  // Bytes after the envelope are hashed as payload, so they fail the checksum rather than being
  // ignored; the same goes for a file missing its last byte.
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0, 0, 0});
  out.push_back({"trailing bytes after the envelope", trailing, mismatch_text(trailing)});
  Bytes cut(good.begin(), good.end() - 1);
  out.push_back({"last byte missing", cut, mismatch_text(cut)});
  return out;
}

class MetaFilesTest : public testing::TempDirTest {};

// ---- chain.meta ----

TEST_F(MetaFilesTest, GenesisChainMetaFileIsByteExact) {
  ChainMeta genesis{QuorumCertificate::genesis(), filled(0x11), 0, 0};
  ASSERT_TRUE(save_chain_meta(dir(), genesis));
  // The expected payload has 168 bytes: the 0x11 hash at offsets 0 to 63, 16 zero bytes for the
  // two zero fields, q = 84 as a u32 at offset 80, then the genesis certificate as 84 zero bytes.
  Bytes payload(64, 0x11);
  payload.resize(64 + 16, 0);
  append(payload, Bytes{84, 0, 0, 0});
  payload.resize(168, 0);
  // hash512 of that payload, computed with b3sum.
  EXPECT_EQ(hex_encode(read_raw(chain_meta_path(dir()))),
            "739389cafb23982bcba09db796fb6e6627c34fd1cf7897ae772447d3f3e58334"
            "eca9a7ad8a92a9874934625fcc2d83fe1f01dab33c300f4261319782907fdabf" +
                hex_encode(payload));
  EXPECT_EQ(load_chain_meta(dir()).value(), genesis);
}

TEST_F(MetaFilesTest, ChainMetaRoundTripAndTrailingPayload) {
  ChainMeta meta{make_qc(9, 3), filled(0x22), 1234567, 9};
  ASSERT_TRUE(save_chain_meta(dir(), meta));
  EXPECT_EQ(load_chain_meta(dir()).value(), meta);
  Bytes payload = encode_chain_meta(meta);
  // A byte after the encoded metadata, inside a valid envelope, is ignored by the decoder.
  payload.push_back(0x5A);
  write_raw(chain_meta_path(dir()), wrap_payload(payload));
  EXPECT_EQ(load_chain_meta(dir()).value(), meta);
}

TEST_F(MetaFilesTest, ChainMetaCorruptionTable) {
  Bytes good = wrap_payload(encode_chain_meta({make_qc(3, 2), filled(0x33), 5, 3}));
  auto cases = envelope_faults(good);
  // 83 bytes are one short of the fixed 84: the 64-byte hash, 16 bytes of fields and the 4-byte q.
  Bytes p83(83, 0);
  cases.push_back({"payload of 83 bytes", wrap_payload(p83),
                   "Fallo de codec en almacenamiento: Archivo chain.meta corrupto o truncado"});
  Bytes p84(84, 0);
  // q = 84 at offset 80 claims 84 certificate bytes where none follow.
  p84[80] = 84;
  cases.push_back({"payload of 84 bytes declaring q = 84", wrap_payload(p84),
                   "Fallo de codec en almacenamiento: QC en metadatos truncado"});
  // With q = 0 the length check passes and the certificate decoder fails on its first Hash512.
  p84[80] = 0;
  cases.push_back({"payload of 84 bytes with q = 0", wrap_payload(p84),
                   "Fallo de codec en almacenamiento: Bytes insuficientes para leer Hash512 en offset 0"});
  Bytes huge_q = encode_chain_meta({make_qc(3, 2), filled(0x33), 5, 3});
  // All four q bytes at 0xFF give 4294967295, far past the bytes left, and must give the same
  // truncation message.
  huge_q[80] = huge_q[81] = huge_q[82] = huge_q[83] = 0xFF;
  cases.push_back({"q = 2^32 - 1", wrap_payload(huge_q), "Fallo de codec en almacenamiento: QC en metadatos truncado"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(chain_meta_path(dir()), c.file);
    auto got = load_chain_meta(dir());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(MetaFilesTest, ChainMetaAbsentOnlyWhenItDoesNotExist) {
  EXPECT_EQ(load_chain_meta(dir()).value(), std::nullopt);
  // Something that is there but cannot be read is not a fresh data directory.
  std::filesystem::create_directories(chain_meta_path(dir()));
  auto got = load_chain_meta(dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kIo);
}

TEST_F(MetaFilesTest, CommitNeverRecordsAZeroGenesisAfterAFailedRead) {
  Hash512 node_genesis = filled(0x44);
  // No file yet: the node's genesis (or zero for a node that has none).
  EXPECT_EQ(carried_genesis_hash(dir(), node_genesis).value(), node_genesis);
  EXPECT_EQ(carried_genesis_hash(dir(), std::nullopt).value(), Hash512::zero());

  // A readable file carries its own genesis hash forward.
  ASSERT_TRUE(save_chain_meta(dir(), {QuorumCertificate::genesis(), filled(0x55), 0, 0}));
  EXPECT_EQ(carried_genesis_hash(dir(), node_genesis).value(), filled(0x55));

  // A damaged file: the node's genesis hash, or the read error without one.
  Bytes file = read_raw(chain_meta_path(dir()));
  // Byte 70 lies in the payload, so the stored checksum no longer matches.
  file[70] ^= 1;
  write_raw(chain_meta_path(dir()), file);
  // Given a node genesis, the damage is passed over; without one the checksum error comes back
  // instead of a zero genesis hash.
  EXPECT_EQ(carried_genesis_hash(dir(), node_genesis).value(), node_genesis);
  auto err = carried_genesis_hash(dir(), std::nullopt);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), StorageError::Kind::kChecksumMismatch);
}

// ---- certificate files ----

TEST_F(MetaFilesTest, CertificateFilePerViewLastOneWins) {
  QuorumCertificate first = make_qc(12, 1), second = make_qc(12, 4);
  ASSERT_TRUE(save_qc(dir(), first));
  ASSERT_TRUE(save_qc(dir(), second));
  // Both saves name the same view, so the second replaces the first and the directory holds only
  // that one file.
  EXPECT_EQ(testing::list_files(dir()), std::vector<std::string>{"qcs/000000000012.qc"});
  auto payload = read_checked_file(qc_file_path(dir(), 12));
  ASSERT_TRUE(payload);
  EXPECT_EQ(decode_qc(*payload).value(), second);

  QuorumCertificate empty;
  empty.view = 7;
  ASSERT_TRUE(save_qc(dir(), empty));
  // An empty certificate encodes to 84 bytes, so its file is 64 + 84 = 148 bytes.
  EXPECT_EQ(read_raw(qc_file_path(dir(), 7)).size(), 148u);
}

TEST_F(MetaFilesTest, CertificateFileCorruptionTable) {
  Bytes qc = encode_qc(make_qc(5, 2));
  auto cases = envelope_faults(wrap_payload(qc));
  Bytes extra = qc;
  extra.push_back(0);
  // Unlike chain.meta and the safety record, the certificate decoder rejects a payload byte after
  // the last signature.
  cases.push_back({"byte after the last signature", wrap_payload(extra),
                   "Fallo de codec en almacenamiento: Bytes excedentes inesperados al final de QuorumCertificate"});
  Bytes cut(qc.begin(), qc.end() - 1);
  cases.push_back({"signature cut short", wrap_payload(cut), "Fallo de codec en almacenamiento: Cuerpo de firma de QC truncado"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(qc_file_path(dir(), 5), c.file);
    auto payload = read_checked_file(qc_file_path(dir(), 5));
    // got stays empty when the file reads and decodes, and an empty got then fails against every
    // case's expected text.
    std::string got;
    if (!payload) {
      got = payload.error().message();
    } else if (auto qc = decode_qc(*payload); !qc) {
      got = storage_error_from_record(qc.error()).message();
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- safety_rules.bin ----

TEST_F(MetaFilesTest, FreshSafetyRecordIsByteExact) {
  ASSERT_TRUE(write_safety_state(dir(), SafetyState::fresh()));
  // The fresh record's payload has 97 bytes: flag 0 and an 8-byte zero view, q = 84, then 84 zero
  // certificate bytes.
  Bytes payload(9, 0);
  append(payload, Bytes{84, 0, 0, 0});
  payload.resize(97, 0);
  // hash512 of that payload, computed with b3sum.
  EXPECT_EQ(hex_encode(read_raw(safety_file_path(dir()))),
            "29ac57e7e757e0b0358f8b606d9439bd39432784bf8afae813e02cc3656a6592"
            "baade3d534c95173406108e619d28d12b9ebc1b86ce1cc27e729ced2de6c06fe" +
                hex_encode(payload));
  auto back = read_safety_state(dir());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value(), SafetyState::fresh());
}

TEST_F(MetaFilesTest, SafetyRecordRoundTripAndLenientFields) {
  SafetyState voted{7, make_qc(6, 3)};
  Bytes payload = encode_safety_state(voted);
  // Flag 1, then view 7 as a little-endian u64.
  EXPECT_EQ(hex_encode(ByteSpan(payload).first(9)), "010700000000000000");
  ASSERT_TRUE(write_safety_state(dir(), voted));
  EXPECT_EQ(read_safety_state(dir()).value(), voted);

  // Flag 0 ignores the view bytes; bytes after the certificate are ignored.
  Bytes lenient = payload;
  // With flag 0 the view bytes, still holding 7, are dropped, and the trailing 0xEE is ignored.
  lenient[0] = 0;
  lenient.push_back(0xEE);
  write_raw(safety_file_path(dir()), wrap_payload(lenient));
  EXPECT_EQ(read_safety_state(dir()).value(), (SafetyState{std::nullopt, voted.locked_qc}));
}

TEST_F(MetaFilesTest, SafetyRecordCorruptionTable) {
  Bytes payload = encode_safety_state({7, make_qc(6, 1)});
  auto cases = envelope_faults(wrap_payload(payload));
  // 12 bytes are under the 13-byte minimum of flag, view and q.
  cases.push_back({"payload of 12 bytes", wrap_payload(Bytes(12, 0)),
                   "Fallo de codec en almacenamiento: Datos de SafetyState incompletos o truncados"});
  Bytes flag2 = payload;
  flag2[0] = 2;
  cases.push_back({"flag byte 2", wrap_payload(flag2), "Fallo de codec en almacenamiento: Tag de vista inválido (2) en SafetyState"});
  Bytes long_q = payload;
  // Raising the low byte of q makes it claim one byte more than the payload holds.
  long_q[9] += 1;
  cases.push_back({"certificate shorter than its length", wrap_payload(long_q),
                   "Fallo de codec en almacenamiento: QC truncado en el archivo de SafetyState"});
  cases.push_back({"payload of 13 bytes with q = 0", wrap_payload(Bytes(13, 0)),
                   "Fallo de codec en almacenamiento: Bytes insuficientes para leer Hash512 en offset 0"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw(safety_file_path(dir()), c.file);
    auto got = read_safety_state(dir());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(MetaFilesTest, SafetyRecordAbsentOnlyWhenItDoesNotExist) {
  EXPECT_EQ(read_safety_state(dir()).value(), std::nullopt);
  std::filesystem::create_directories(safety_file_path(dir()));
  auto got = read_safety_state(dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kIo);
}

}  // namespace
}  // namespace veko
