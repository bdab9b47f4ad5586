#include "staking/election.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "common/le_codec.hpp"
#include "staking/params.hpp"

namespace veko {
namespace {

constexpr unsigned kQ = 60;
// 64 ln 2 in Q60, exactly 64 times the constant (it needs 66 bits).
constexpr u128 kLn2Q60Times64 = kLn2Q60 * 64;
static_assert(kLn2Q60Times64 == (static_cast<u128>(0x2) << 64 | 0xC5C0B05B4614F5C0ULL));

std::uint64_t leading_word(const Hash512& h) { return load_le64(h.bytes.data()); }

}  // namespace

Hash512 random_beacon_seed(std::uint64_t epoch, std::span<const Hash512> header_hashes) {
  Hash512Hasher h = hash512_begin_tagged(kRandomBeaconTag);
  h.update_u64(epoch);
  for (const Hash512& header : header_hashes) h.update(header.span());
  return h.finalize();
}

Hash512 election_hash(const Hash512& seed, const Hash512& validator_id) {
  return hash512_begin_tagged(kCommitteeElectionTag).update(seed.span()).update(validator_id.span()).finalize();
}

ElectionScoreTerms election_score_terms(std::uint64_t word, u128 stake) {
  ElectionScoreTerms out;
  const std::uint64_t b = word == 0 ? 1 : word;
  out.word = b;
  out.k = 63 - static_cast<unsigned>(std::countl_zero(b));
  const u128 p = static_cast<u128>(1) << out.k;
  // b = p * m with m in [1, 2); t = (m - 1) / (m + 1) in Q60. (b - p) < 2^63, so the shifted
  // numerator stays below 2^123.
  const u128 t = (static_cast<u128>(b - p) << kQ) / (static_cast<u128>(b) + p);
  out.t = t;
  // t < 2^60 / 3, so every product of two powers stays below 2^118.
  const u128 t2 = (t * t) >> kQ;
  u128 power = (t2 * t) >> kQ;  // t^3
  // atanh t = t + t^3/3 + t^5/5 + ..., exactly eight terms, each truncated on its own.
  u128 series = t;
  for (unsigned n = 3; n <= 15; n += 2) {
    series += power / n;
    power = (power * t2) >> kQ;
  }
  // ln b = k ln 2 + ln m, ln m = 2 atanh t; below 2^67.
  const u128 ln_b = out.k * kLn2Q60 + 2 * series;
  const u128 d = kLn2Q60Times64 > ln_b ? kLn2Q60Times64 - ln_b : 0;
  out.d = d == 0 ? 1 : d;
  // stake * 2^64 needs up to 192 bits; the quotient is exact (d is never zero here).
  out.score = divmod(U256(stake) << 64, U256(out.d))->quotient;
  return out;
}

U256 election_score(const Hash512& seed, const Hash512& validator_id, u128 stake) {
  return election_score_terms(leading_word(election_hash(seed, validator_id)), stake).score;
}

bool ranks_before(const ElectionRecord& a, const ElectionRecord& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.election_hash != b.election_hash) return a.election_hash > b.election_hash;
  return a.candidate->validator_id > b.candidate->validator_id;
}

std::expected<ValidatorSet, StakingError> elect_committee(std::span<const Candidate* const> candidates,
                                                          const Hash512& seed, std::uint64_t size) {
  std::vector<ElectionRecord> records;
  records.reserve(candidates.size());
  for (const Candidate* c : candidates) {
    if (c->status.kind() != CandidateStatus::Kind::kActive || c->bonded < kMinStake) continue;
    // The score derives from the same hash, so each candidate costs one hash.
    Hash512 h = election_hash(seed, c->validator_id);
    records.push_back(ElectionRecord{h, election_score_terms(leading_word(h), c->bonded).score, c});
  }
  if (records.size() < kMinCommittee) {
    return std::unexpected(StakingError::insufficient_validators(records.size(), kMinCommittee));
  }
  // Stable, so that even a list with a repeated identifier (which the set below refuses when both
  // are taken) is ordered the same way on every node.
  std::stable_sort(records.begin(), records.end(), ranks_before);

  const std::uint64_t wanted = std::max(size, kMinCommittee);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(records.size(), wanted));
  std::vector<Validator> members;
  members.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const Candidate& c = *records[i].candidate;
    // bonded < 2^128, so the quotient is below 2^128 / 10^22 < 2^55.
    auto weight = static_cast<std::uint64_t>(c.bonded / kMinStake);
    members.push_back(Validator{c.public_key, c.validator_id, weight == 0 ? 1 : weight});
  }
  auto set = validator_set_new(std::move(members));
  if (!set) return std::unexpected(StakingError::invalid_evidence(set.error().message()));
  return std::move(*set);
}

std::expected<ValidatorSet, StakingError> elect_committee(std::span<const Candidate> candidates, const Hash512& seed,
                                                          std::uint64_t size) {
  std::vector<const Candidate*> refs;
  refs.reserve(candidates.size());
  for (const Candidate& c : candidates) refs.push_back(&c);
  return elect_committee(std::span<const Candidate* const>(refs), seed, size);
}

}  // namespace veko
