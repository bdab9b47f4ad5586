/*
 * Encodes and decodes the staking pool snapshot: a header, the committee, the candidates, then an
 * optional progress section with a covered height and the previous committee. The header holds the
 * magic, the current epoch, the epoch length, the total slashed and the committee count. The
 * decoder checks every length before reading and sizes nothing from counts alone. Save makes sure
 * the state directory exists and writes the checksummed form; load treats only a missing file as
 * no pool.
 */
#include "storage/staking_snapshot.hpp"

#include <algorithm>
#include <string_view>

#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"
#include "storage/state_files.hpp"

namespace veko {
namespace {

// 4 bytes of magic + 8 + 8 + a 4-byte committee count leaves 16 bytes for total_slashed, so the
// header reads need no further check.
constexpr std::size_t kHeaderSize = 40;
// The smallest committee entry: a 64-byte id, an 8-byte weight and a 4-byte key length with an
// empty key.
constexpr std::size_t kMinCommitteeEntry = 64 + 8 + 4;  // 76
constexpr std::size_t kCandidatePrefix = 64 + 4;        // 68
// The bonded amount, the registered block and the status code; the release block read for code 1
// is checked separately.
constexpr std::size_t kCandidateFixedAfterKey = 16 + 8 + 1;  // 25
constexpr std::size_t kMinCandidateEntry = kCandidatePrefix + kCandidateFixedAfterKey;  // 93
constexpr std::size_t kProgressFixed = 4 + 8 + 4;  // tag, covered height, count

StorageError fail(std::string text) { return StorageError::serialization(std::move(text)); }

// Every read below is preceded by an explicit length check, so these cannot fail; they keep the
// decoder free of unchecked offset arithmetic.
std::uint32_t rd_u32(ByteReader& r) { return *r.u32(); }
std::uint64_t rd_u64(ByteReader& r) { return *r.u64(); }
Hash512 rd_hash(ByteReader& r) { return Hash512{*r.array<64>("Hash512")}; }

void write_members(ByteWriter& w, const std::vector<Validator>& members) {
  w.u32(static_cast<std::uint32_t>(members.size()));
  for (const auto& v : members) w.raw(v.validator_id).u64(v.weight).var_bytes(v.public_key);
}

// n committee entries, or the text naming the first one cut short.
std::expected<std::vector<Validator>, std::string_view> read_members(ByteReader& r, std::uint32_t n) {
  // Counts are not trusted to size anything: room for what the remaining bytes could hold at most.
  std::vector<Validator> members;
  // For example, n = 4294967295 with 760 bytes left reserves at most 760 / 76 = 10 entries.
  members.reserve(std::min<std::size_t>(n, r.remaining() / kMinCommitteeEntry));
  for (std::uint32_t i = 0; i < n; ++i) {
    // This covers the id, the weight and the key length; key_len is then checked against what is
    // left.
    if (r.remaining() < kMinCommitteeEntry) return std::unexpected("Comité truncado en staking.snapshot");
    Validator v;
    v.validator_id = rd_hash(r);
    v.weight = rd_u64(r);
    std::uint32_t key_len = rd_u32(r);
    if (r.remaining() < key_len) return std::unexpected("PK truncada en staking.snapshot");
    v.public_key = to_bytes(*r.take(key_len));
    members.push_back(std::move(v));
  }
  return members;
}

// The optional section after the last candidate. Readers that predate it skip it, so damage to it
// is not damage to the pool: anything that does not read cleanly leaves both values absent.
void read_progress(ByteReader& r, StakingSnapshot& out) {
  // With fewer than 16 bytes or a tag other than kStakingProgressTag, out is left unchanged. A
  // count of 0 sets a covered height with no previous committee, and a set that validator_set_new
  // rejects drops both values.
  if (r.remaining() < kProgressFixed || rd_u32(r) != kStakingProgressTag) return;
  std::uint64_t covered = rd_u64(r);
  std::uint32_t count = rd_u32(r);
  auto members = read_members(r, count);
  if (!members) return;
  std::optional<ValidatorSet> previous;
  if (count > 0) {
    auto set = validator_set_new(std::move(*members));
    if (!set) return;
    previous = std::move(*set);
  }
  out.covered_height = covered;
  out.previous_committee = std::move(previous);
}

}  // namespace

Bytes encode_staking_snapshot(const StakingSnapshot& snapshot) {
  ByteWriter w;
  w.u32(kStakingSnapshotMagic).u64(snapshot.current_epoch).u64(snapshot.epoch_length).u128v(snapshot.total_slashed);
  write_members(w, snapshot.committee.validators());
  w.u32(static_cast<std::uint32_t>(snapshot.candidates.size()));
  for (const auto& c : snapshot.candidates) {
    w.raw(c.validator_id).var_bytes(c.public_key).u128v(c.bonded).u64(c.registered_at_block).u8(c.status.code());
    if (c.status.kind() == CandidateStatus::Kind::kUnbonding) w.u64(c.status.release_block());
  }
  // Progress is written only with a covered height. A missing previous committee is written as
  // count 0, which read_progress reads back as absent.
  if (snapshot.covered_height) {
    w.u32(kStakingProgressTag).u64(*snapshot.covered_height);
    write_members(w, snapshot.previous_committee ? snapshot.previous_committee->validators() : std::vector<Validator>{});
  }
  return w.take();
}

std::expected<StakingSnapshot, StorageError> decode_staking_snapshot(ByteSpan payload) {
  if (payload.size() < kHeaderSize) return std::unexpected(fail("staking.snapshot truncado"));
  ByteReader r(payload);
  if (rd_u32(r) != kStakingSnapshotMagic) return std::unexpected(fail("Magic inválido en staking.snapshot"));
  std::uint64_t current_epoch = rd_u64(r);
  std::uint64_t epoch_length = rd_u64(r);
  u128 total_slashed = *r.u128v();
  std::uint32_t n = rd_u32(r);

  auto members = read_members(r, n);
  // Unlike the progress section, the committee is required, so its errors end decoding.
  if (!members) return std::unexpected(fail(std::string(members.error())));
  auto committee = validator_set_new(std::move(*members));
  if (!committee) return std::unexpected(fail(committee.error().message()));

  if (r.remaining() < 4) return std::unexpected(fail("Conteo de candidatos faltante"));
  std::uint32_t m = rd_u32(r);
  std::vector<Candidate> candidates;
  // The same cap as for members: at most remaining / 93 entries are reserved.
  candidates.reserve(std::min<std::size_t>(m, r.remaining() / kMinCandidateEntry));
  for (std::uint32_t i = 0; i < m; ++i) {
    if (r.remaining() < kCandidatePrefix) return std::unexpected(fail("Candidato truncado"));
    Candidate c;
    c.validator_id = rd_hash(r);
    std::uint32_t key_len = rd_u32(r);
    // Subtracting 25 from remaining, once it is known to be at least 25, compares against key_len
    // without adding to it.
    if (r.remaining() < kCandidateFixedAfterKey || r.remaining() - kCandidateFixedAfterKey < key_len)
      return std::unexpected(fail("Datos de candidato truncados"));
    c.public_key = to_bytes(*r.take(key_len));
    c.bonded = *r.u128v();
    c.registered_at_block = rd_u64(r);
    std::uint8_t code = *r.u8();
    // Codes 0 to 3 are accepted, so from_code is dereferenced only for those; only code 1 carries
    // an 8-byte release block.
    if (code > 3) return std::unexpected(fail(fmt::format("Estado de stake desconocido: {}", code)));
    std::uint64_t release = 0;
    if (code == 1) {
      if (r.remaining() < 8) return std::unexpected(fail("release_block truncado"));
      release = rd_u64(r);
    }
    c.status = *CandidateStatus::from_code(code, release);
    candidates.push_back(std::move(c));
  }
  // epoch_length goes through clamp_epoch_length instead of being kept as read. Bytes after the
  // candidates that do not form a readable progress section are ignored.
  StakingSnapshot out{std::move(candidates), clamp_epoch_length(epoch_length), current_epoch, std::move(*committee),
                      total_slashed};
  read_progress(r, out);
  return out;
}

std::expected<void, StorageError> save_staking_snapshot(const DataDir& dir, const StakingSnapshot& snapshot) {
  // The state directory must exist before the checksummed write into it.
  VEKO_CHECK(ensure_state_dir(dir));
  return write_checked_file(staking_snapshot_path(dir), encode_staking_snapshot(snapshot));
}

std::expected<std::optional<StakingSnapshot>, StorageError> load_staking_snapshot(const DataDir& dir) {
  std::filesystem::path path = staking_snapshot_path(dir);
  // Only a missing file means "no pool yet": a pool rebuilt over one we cannot look at would
  // overwrite it at the next write.
  VEKO_TRY(bool exists, path_status(path));
  if (!exists) return std::optional<StakingSnapshot>();
  VEKO_TRY(Bytes payload, read_checked_file(path));
  VEKO_TRY(StakingSnapshot snapshot, decode_staking_snapshot(payload));
  return std::optional<StakingSnapshot>(std::move(snapshot));
}

}  // namespace veko
