/*
 * Checks the staking snapshot codec and its file round trip. Sample pools are built from small
 * byte keys, then encoded, saved, loaded and compared field by field. Payloads written by hand
 * with ByteWriter start from a fixed header and a one-member committee, and drive each decode
 * failure to its exact message. Size arithmetic pins down the per-candidate layout. The optional
 * progress section is checked three ways: it round-trips, it only appends to the plain encoding,
 * and it reads as absent when damaged. Tests that use a temporary directory also show that
 * envelope checksum errors and I/O errors reach the caller unchanged.
 */
#include <gtest/gtest.h>

#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/state_files.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::write_raw;

ValidatorSet committee(std::initializer_list<std::uint8_t> keys) {
  std::vector<Validator> members;
  // Key k becomes k filled into 3+k bytes with weight 10+k, so 9 gives twelve bytes of 9 and
  // weight 19; value() throws if the set refuses the members.
  for (std::uint8_t k : keys) members.push_back(Validator::from_key(Bytes(3 + k, k), 10 + k));
  return validator_set_new(std::move(members)).value();
}

Candidate candidate(std::uint8_t key, CandidateStatus status) {
  Bytes pk(5 + key, key);
  // The identifier is the hash of the key, and bonded is 2^80 plus the key, so the u128 field uses
  // its upper 64 bits.
  return Candidate{hash512(pk), pk, (u128{1} << 80) + key, 100u + key, status};
}

StakingSnapshot sample_snapshot(std::uint64_t epoch_length = 1000) {
  // Covers all four statuses; only the unbonding candidate carries a release block, 777.
  return StakingSnapshot{{candidate(1, CandidateStatus::active()), candidate(2, CandidateStatus::unbonding(777)),
                          candidate(3, CandidateStatus::unbonded()), candidate(4, CandidateStatus::slashed())},
                         epoch_length, 42, committee({9, 2, 5}), (u128{1} << 90) + 3};
}

void expect_same_snapshot(const StakingSnapshot& a, const StakingSnapshot& b) {
  EXPECT_EQ(a.current_epoch, b.current_epoch);
  EXPECT_EQ(a.epoch_length, b.epoch_length);
  EXPECT_EQ(a.total_slashed, b.total_slashed);
  // The committee is compared through its member list; the two progress fields are included so the
  // progress tests can reuse this check.
  EXPECT_EQ(a.committee.validators(), b.committee.validators());
  EXPECT_EQ(a.candidates, b.candidates);
  EXPECT_EQ(a.covered_height, b.covered_height);
  EXPECT_EQ(a.previous_committee, b.previous_committee);
}

StakingSnapshot with_progress(std::optional<std::uint64_t> covered, std::optional<ValidatorSet> previous) {
  StakingSnapshot s = sample_snapshot();
  s.covered_height = covered;
  s.previous_committee = std::move(previous);
  return s;
}

// The fixed header followed by a committee of one, then `rest`.
ByteWriter header_and_committee(std::uint64_t epoch_length = 50) {
  ByteWriter w;
  // 40 bytes: magic 4, current epoch 3 as 8, epoch length 8, zero total slashed as 16, committee
  // count 1 as 4.
  w.u32(kStakingSnapshotMagic).u64(3).u64(epoch_length).u128v(0).u32(1);
  Validator v = Validator::from_key(Bytes(4, 7), 1);
  // One committee entry is 64 id + 8 weight + 4 length + 4 key = 80 bytes, 120 in all; no
  // candidate count follows, so each caller appends its own.
  w.raw(v.validator_id).u64(1).var_bytes(v.public_key);
  return w;
}

class StakingSnapshotTest : public testing::TempDirTest {};

TEST_F(StakingSnapshotTest, SaveThenLoadGivesTheSamePool) {
  // With no file written yet, load succeeds and holds nothing rather than failing.
  EXPECT_FALSE(load_staking_snapshot(dir()).value().has_value());
  StakingSnapshot pool = sample_snapshot();
  ASSERT_TRUE(save_staking_snapshot(dir(), pool));
  auto loaded = load_staking_snapshot(dir());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  expect_same_snapshot(**loaded, pool);
  // Key 9 was given first, so its hash of twelve bytes of 9 must still be the first member after
  // the round trip.
  EXPECT_EQ((*loaded)->committee.validators()[0].validator_id, hash512(Bytes(12, 9)));  // member order kept
}

TEST(StakingSnapshotCodec, EntrySizesAndEpochLengthClamp) {
  // Unbonding is 101 bytes plus its key, every other status 93 plus its key.
  Bytes base = encode_staking_snapshot(StakingSnapshot{{}, 10, 0, committee({1}), 0});
  for (auto [status, extra] : {std::pair{CandidateStatus::active(), 93u}, {CandidateStatus::unbonding(5), 101u},
                               {CandidateStatus::unbonded(), 93u}, {CandidateStatus::slashed(), 93u}}) {
    SCOPED_TRACE(status.to_string());
    Bytes one = encode_staking_snapshot(StakingSnapshot{{candidate(0, status)}, 10, 0, committee({1}), 0});
    // A key of 5 bytes plus 64 id + 4 length + 16 bonded + 8 registered_at + 1 status gives 93,
    // and unbonding adds an 8-byte release block for 101; the base already holds the candidate
    // count.
    EXPECT_EQ(one.size(), base.size() + extra + 5);
  }
  // Stored lengths 3 and 0 read back as 10, while 10 and 11 are kept as they are.
  for (auto [stored, loaded] : {std::pair<std::uint64_t, std::uint64_t>{3, 10}, {0, 10}, {10, 10}, {11, 11}}) {
    SCOPED_TRACE(stored);
    ByteWriter w = header_and_committee(stored);
    // A candidate count of 0 completes an otherwise minimal payload.
    w.u32(0);
    auto got = decode_staking_snapshot(w.bytes());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->epoch_length, loaded);
  }
}

TEST(StakingSnapshotCodec, MalformedPayloadsTable) {
  const std::string p = "Fallo de codec en almacenamiento: ";
  Bytes good = encode_staking_snapshot(sample_snapshot());
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
  };
  std::vector<Case> cases;
  // The header is 40 bytes, so 39 ends inside the committee count.
  cases.push_back({"39 bytes", Bytes(good.begin(), good.begin() + 39), p + "staking.snapshot truncado"});
  Bytes wrong = good;
  // The magic is little-endian, so its first byte is 0x31; writing 0x53 there breaks the match.
  wrong[0] = 0x53;
  cases.push_back({"wrong magic", wrong, p + "Magic inválido en staking.snapshot"});
  {
    ByteWriter w;
    w.u32(kStakingSnapshotMagic).u64(0).u64(10).u128v(0).u32(0);
    // A committee count of 0 is refused by the validator set, and its own text comes through.
    cases.push_back({"empty committee", w.take(), p + "El conjunto de validadores no puede estar vacío"});
  }
  {
    Bytes h = header_and_committee().take();
    // 40 + 75 stops three bytes into the key-length field, which begins after 64 id + 8 weight =
    // 72.
    cases.push_back({"committee entry cut short", Bytes(h.begin(), h.begin() + 40 + 75), p + "Comité truncado en staking.snapshot"});
    // The entry is whole except for its last key byte.
    cases.push_back({"committee key cut short", Bytes(h.begin(), h.end() - 1), p + "PK truncada en staking.snapshot"});
    // The committee is complete, but nothing follows it.
    cases.push_back({"candidate count missing", h, p + "Conteo de candidatos faltante"});
  }
  {
    ByteWriter w = header_and_committee();
    // The count claims 0xFFFFFFFF entries, but only 67 bytes follow, one short of id plus key
    // length (68), so the first entry already fails.
    w.u32(0xFFFFFFFF).raw(Bytes(67, 0));
    cases.push_back({"candidate cut before its key (hostile count)", w.take(), p + "Candidato truncado"});
  }
  {
    ByteWriter w = header_and_committee();
    // After a 5-byte key come 24 bytes, one short of bonded 16 + registered_at 8 + status 1 = 25.
    w.u32(1).raw(Bytes(64, 1)).u32(5).raw(Bytes(5 + 24, 0));
    cases.push_back({"candidate fixed fields cut short", w.take(), p + "Datos de candidato truncados"});
    ByteWriter k = header_and_committee();
    // A key length near 4 GiB with only 40 bytes behind it gets the same message as cut fixed
    // fields.
    k.u32(1).raw(Bytes(64, 1)).u32(0xFFFFFFF0).raw(Bytes(40, 0));
    cases.push_back({"candidate key longer than the payload", k.take(), p + "Datos de candidato truncados"});
  }
  {
    ByteWriter w = header_and_committee();
    // The trailing u64 would cover a release block, so the failure comes from the status value,
    // not from a short payload.
    w.u32(1).raw(Bytes(64, 1)).u32(0).u128v(1).u64(2).u8(4).u64(0);
    cases.push_back({"status 4", w.take(), p + "Estado de stake desconocido: 4"});
    ByteWriter u = header_and_committee();
    // Status 1 needs an 8-byte release block, and only 7 bytes follow.
    u.u32(1).raw(Bytes(64, 1)).u32(0).u128v(1).u64(2).u8(1).raw(Bytes(7, 0));
    cases.push_back({"unbonding without release_block", u.take(), p + "release_block truncado"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_staking_snapshot(c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Bytes after the last candidate are ignored.
  Bytes longer = good;
  // A single byte is too short to be a progress section, so the pool decodes as it was.
  longer.push_back(0xEE);
  auto got = decode_staking_snapshot(longer);
  ASSERT_TRUE(got);
  expect_same_snapshot(*got, sample_snapshot());
}

TEST_F(StakingSnapshotTest, ProgressSectionRoundTrips) {
  struct Row {
    std::string_view name;
    StakingSnapshot snapshot;
  };
  // The third row writes the section with covered height 0 and no members, so height 0 stays
  // distinct from absent.
  const Row rows[] = {
      {"without the section", sample_snapshot()},
      {"covered height and previous committee", with_progress(987'654, committee({6, 1}))},
      {"covered height only", with_progress(0, std::nullopt)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row overwrites the same file before loading it.
    ASSERT_TRUE(save_staking_snapshot(dir(), r.snapshot));
    auto loaded = load_staking_snapshot(dir());
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    expect_same_snapshot(**loaded, r.snapshot);
  }
  // A previous committee without a covered height is not written (the node records both in the
  // same staking step), and reads back absent.
  auto got = decode_staking_snapshot(encode_staking_snapshot(with_progress(std::nullopt, committee({6}))));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->previous_committee);
}

// The section only appends: a file without it is byte for byte what a writer that never knew it
// produces, and a file with it starts with exactly those bytes, so a reader that stops after the
// last candidate reads the same pool.
TEST(StakingSnapshotCodec, ProgressSectionIsAPureAppendix) {
  const Bytes plain = encode_staking_snapshot(sample_snapshot());
  const Bytes extended = encode_staking_snapshot(with_progress(77, committee({6, 1})));
  ASSERT_GT(extended.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), extended.begin()));
  // "VSX1", covered height 77, two members in the committee entry layout.
  ByteWriter tail;
  // The section is the tag, the covered height as u64, the member count as u32, and each member in
  // the committee entry layout.
  tail.raw(to_bytes(std::string_view("VSX1"))).u64(77).u32(2);
  const ValidatorSet previous = committee({6, 1});
  for (const Validator& v : previous.validators()) tail.raw(v.validator_id).u64(v.weight).var_bytes(v.public_key);
  // The bytes past the plain encoding's length must be exactly this section.
  EXPECT_EQ(Bytes(extended.begin() + static_cast<std::ptrdiff_t>(plain.size()), extended.end()), tail.bytes());

  // The last candidate ends where the section begins: decoding the prefix alone gives the pool
  // without progress, and the older readers' rule "bytes after the last candidate are ignored" covers
  // the rest.
  auto prefix = decode_staking_snapshot(plain);
  ASSERT_TRUE(prefix);
  expect_same_snapshot(*prefix, sample_snapshot());
}

TEST(StakingSnapshotCodec, DamagedProgressSectionReadsAsAbsent) {
  const Bytes plain = encode_staking_snapshot(sample_snapshot());
  const Bytes extended = encode_staking_snapshot(with_progress(77, committee({6, 1})));
  // The section alone; its fixed part is tag 4 + height 8 + count 4 = 16 bytes.
  const Bytes section(extended.begin() + static_cast<std::ptrdiff_t>(plain.size()), extended.end());
  auto section_with = [&](auto edit) {
    Bytes b = section;
    edit(b);
    Bytes out = plain;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  struct Case {
    std::string name;
    Bytes payload;
  };
  std::vector<Case> cases;
  // Changing the tag's last byte makes it foreign.
  cases.push_back({"foreign tag", section_with([](Bytes& b) { b[3] = '2'; })});
  // 15 bytes is one short of the 16-byte fixed part.
  cases.push_back({"fixed part cut short", section_with([](Bytes& b) { b.resize(15); })});
  // Bytes 12 to 15 hold the member count.
  cases.push_back({"hostile member count", section_with([](Bytes& b) { store_le32(b.data() + 12, 0xFFFFFFFF); })});
  cases.push_back({"last member key cut short", section_with([](Bytes& b) { b.pop_back(); })});
  // Offset 16 + 64 is the first member's weight, just past its identifier.
  cases.push_back({"member refused by the validator set (weight 0)",
                   section_with([](Bytes& b) { store_le64(b.data() + 16 + 64, 0); })});
  // Flipping the last byte of the last member's key leaves the key whole but no longer matching
  // the identifier before it.
  cases.push_back({"member key not bound to its identifier", section_with([](Bytes& b) { b.back() ^= 1; })});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_staking_snapshot(c.payload);
    ASSERT_TRUE(got) << got.error().message();
    // Every case still decodes, to the plain pool with both progress values absent.
    expect_same_snapshot(*got, sample_snapshot());
  }
  // Bytes after a whole section are ignored too.
  Bytes longer = extended;
  longer.push_back(0xEE);
  auto got = decode_staking_snapshot(longer);
  ASSERT_TRUE(got);
  // The trailing byte follows a whole section, so both progress values are still read.
  expect_same_snapshot(*got, with_progress(77, committee({6, 1})));
}

TEST_F(StakingSnapshotTest, EnvelopeErrorsComeThroughUnchanged) {
  ASSERT_TRUE(save_staking_snapshot(dir(), sample_snapshot()));
  Bytes file = testing::read_raw(staking_snapshot_path(dir()));
  // Flipping one byte of the saved file must surface as the envelope's checksum kind, not as a
  // codec error.
  file[70] ^= 1;
  write_raw(staking_snapshot_path(dir()), file);
  auto got = load_staking_snapshot(dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kChecksumMismatch);
}

TEST_F(StakingSnapshotTest, UnexaminablePathIsAnErrorNotAnEmptyPool) {
  ASSERT_TRUE(ensure_state_dir(dir()));
  // The link named staking.snapshot points at its own name, so following it loops instead of
  // reporting no such file.
  std::filesystem::create_symlink(staking_snapshot_path(dir()).filename(), staking_snapshot_path(dir()));
  auto got = load_staking_snapshot(dir());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageError::Kind::kIo);
}

}  // namespace
}  // namespace veko
