#pragma once
// The committee election: a stake-weighted random sample without replacement. Each eligible
// candidate gets the score stake / -ln(u), u in (0, 1) drawn from the epoch's beacon seed and its
// identifier, and the highest scores win. Every node must elect the same committee bit for bit, so
// the logarithm is a fixed-point series with a fixed constant, a fixed number of terms and a fixed
// truncation at every step, and no floating point enters.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/u128.hpp"
#include "common/u256.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"
#include "consensus-types/candidate.hpp"
#include "staking/staking_error.hpp"

namespace veko {

inline constexpr std::string_view kRandomBeaconTag = "VEKO_RANDOM_BEACON_V1";
inline constexpr std::string_view kCommitteeElectionTag = "VEKO_COMMITTEE_ELECTION_V1";

// The value taken as ln 2 in Q60 (a real x held as floor(x * 2^60)). It is this exact integer, a
// little below floor(ln 2 * 2^60); changing it changes every committee.
inline constexpr u128 kLn2Q60 = 0x0B1702C16D1853D7;

// tagged("VEKO_RANDOM_BEACON_V1", epoch LE u64 || each header hash in the given order).
Hash512 random_beacon_seed(std::uint64_t epoch, std::span<const Hash512> header_hashes);

// tagged("VEKO_COMMITTEE_ELECTION_V1", seed || validator_id).
Hash512 election_hash(const Hash512& seed, const Hash512& validator_id);

// The fixed-point steps of a score, from the leading word b of an election hash (its first 8
// bytes, little-endian). u = b / 2^64; k = floor(log2 b); t = atanh argument (m-1)/(m+1) in Q60 with
// b = 2^k * m; d stands for -ln u in Q60 (at least 1); score = floor(stake * 2^64 / d).
struct ElectionScoreTerms {
  std::uint64_t word = 0;  // b after a zero word was raised to 1
  unsigned k = 0;
  u128 t = 0;
  u128 d = 0;
  U256 score;
};
ElectionScoreTerms election_score_terms(std::uint64_t word, u128 stake);

// election_score_terms over the leading word of election_hash(seed, validator_id).
U256 election_score(const Hash512& seed, const Hash512& validator_id, u128 stake);

// One eligible candidate during an election.
struct ElectionRecord {
  Hash512 election_hash;
  U256 score;
  const Candidate* candidate = nullptr;
};

// The election order: higher score first; equal scores by election hash, greater first; equal
// hashes by validator identifier, greater first (hashes and identifiers compared as 64 bytes, first
// byte most significant).
bool ranks_before(const ElectionRecord& a, const ElectionRecord& b);

// Eligible: Active with at least the minimum stake, taken in the given order. Fewer than 4 eligible
// is InsufficientValidators. The committee is the best min(eligible, max(size, 4)) in election
// order, each with weight floor(bonded / 10^22) (at least 1); the best score leads the member list.
// A list the validator set refuses (a key that does not bind its identifier, a duplicate) is
// InvalidEvidence carrying the set's error text.
std::expected<ValidatorSet, StakingError> elect_committee(std::span<const Candidate> candidates, const Hash512& seed,
                                                          std::uint64_t size);
// The same election over candidates the caller keeps elsewhere (no copy of every key).
std::expected<ValidatorSet, StakingError> elect_committee(std::span<const Candidate* const> candidates,
                                                          const Hash512& seed, std::uint64_t size);

}  // namespace veko
