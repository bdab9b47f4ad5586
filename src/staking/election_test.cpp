/*
 * Tests pin the fixed-point election arithmetic and committee selection: rows of
 * election_score_terms with exact k, t, d and score values, golden hashes and scores from an
 * independent script, and elect_committee tables for size rounding, eligibility, weights,
 * tie-breaks and a refused validator set. Candidates come from a helper whose identifier is the
 * hash of its key, so the validator set accepts them unless a test breaks that binding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "staking/election.hpp"
#include "staking/params.hpp"
#include "staking/staking_pool.hpp"

namespace veko {
namespace {

U256 dec(std::string_view text) { return *U256::from_decimal(text); }

Hash512 filled(std::uint8_t byte) {
  Hash512 h;
  h.bytes.fill(byte);
  return h;
}

// Key i is 40 + i bytes of value i, so that identifiers are bound to their keys.
Candidate candidate(std::uint8_t i, u128 bonded, CandidateStatus status = CandidateStatus::active()) {
  // Distinct lengths keep every key, and so every identifier, distinct; the identifier is the
  // key's hash, which validator_set_new checks.
  Bytes key(40 + i, i);
  return Candidate{hash512(key), key, bonded, 0, status};
}

TEST(ElectionScore, FixedPointRowsForTheMinimumStake) {
  struct Row {
    std::uint64_t b;
    unsigned k;
    u128 t;
    u128 d;
    std::string_view score;
  };
  // kD1 is d for b = 1: k = 0 and t = 0 leave ln b = 0, so d is the whole 64 ln 2 constant and the
  // score is the smallest this stake can get.
  const u128 kD1 = static_cast<u128>(51'143'071'274ULL) * 1'000'000'000ULL + 483'643'840ULL;
  const u128 kD4 = static_cast<u128>(40'281'829'820ULL) * 1'000'000'000ULL + 431'429'177ULL;
  // For b = 2^63, m = 1 gives t = 0, so d = 64 ln 2 − 63 ln 2, exactly kLn2Q60. For b = 3·2^62, t
  // = 2^62·2^60 / (5·2^62), one fifth in Q60. For the all-ones word the truncated ln b reaches the
  // 64 ln 2 constant, d clamps to 1 and the score is stake·2^64.
  const Row rows[] = {
      {1, 0, 0, kD1, "3606890164008007282402"},
      {1ULL << 63, 63, 0, 799'110'488'663'806'935ULL, "230840970496512466073758"},
      {3ULL << 62, 63, 230'584'300'921'369'395ULL, 331'641'046'158'348'577ULL, "556226205633840293724595"},
      {12'345, 13, 233'144'227'912'170'009ULL, kD4, "4579420586388838989074"},
      {~0ULL, 63, 384'307'168'202'282'325ULL, 1, "184467440737095516160000000000000000000000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.b);
    // Every row uses the minimum stake, so the scores differ only through d.
    ElectionScoreTerms got = election_score_terms(r.b, kMinStake);
    EXPECT_EQ(got.k, r.k);
    EXPECT_TRUE(got.t == r.t) << format_u128(got.t);
    EXPECT_TRUE(got.d == r.d) << format_u128(got.d);
    EXPECT_EQ(got.score, dec(r.score));
  }
  // A zero word counts as 1.
  EXPECT_EQ(election_score_terms(0, kMinStake).score, dec("3606890164008007282402"));
  // The largest stake at the largest score needs all 192 bits of the product.
  EXPECT_EQ(election_score_terms(~0ULL, kU128Max).score, U256(kU128Max) << 64);
}

// Values from testdata/staking/election_golden.py (b3sum and Python integers).
TEST(ElectionGolden, AddressesSeedsHashesAndScores) {
  // The expected hex comes from the outside script; any change to a tag, the little-endian epoch
  // encoding or the order in which header hashes are fed changes these strings.
  EXPECT_EQ(staking_reserve_address().to_hex(),
            "cdf4994e51996d28c04e0b57ea6a8982cedc22f213382b453a5704235e104194da134c1b9e3a50224945ae3f53cfeafedf6c007c0dd"
            "d853529aacb143caf5887");
  EXPECT_EQ(staking_unbond_address().to_hex(),
            "4b79521cc2413b97bbdc36e90a9d43142408fbd8a688897d9a385d181f2197b49afb9192211c79036b4ceaf169198d097a60510db77"
            "b4af9a60c722232ed3b43");
  EXPECT_EQ(random_beacon_seed(0, {}).to_hex(),
            "cf88b39e10b1442a7fc7e89010ca392cb0372c95483583f48b9845fbdc184ecc89860884c97b37775af98c64055b744527ae2fc5721"
            "b701d0168ba433a3a6bb9");
  const Hash512 hashes[] = {filled(0x11), filled(0x22)};
  const Hash512 seed = random_beacon_seed(7, hashes);
  EXPECT_EQ(seed.to_hex(),
            "dde32985b4a0a1896821b57caa518ed704cf9af61cc7c429998bdf557858aed61ccd1e3ad304979d4bbbbd854062ef8e688e0d7b21a"
            "dce770285cf8b2dcc703c");
  EXPECT_EQ(election_hash(seed, filled(0x33)).to_hex(),
            "1f28542b9c14c28ba385434f49b4b84a568f4e21f3265d9ea1824ae682d430c79608285853278e5029b0ecb074617ad4d16eb6a432b"
            "a0453244d70dcd3643295");
  // The same election hash at 2.5 minimum stakes keeps d, so the score is floor(2.5·10^22·2^64 /
  // d), about 2.5 times the one above.
  EXPECT_EQ(election_score(seed, filled(0x33), kMinStake), dec("264360184797921413261877"));
  EXPECT_EQ(election_score(seed, filled(0x33), 25 * kMinStake / 10), dec("660900461994803533154694"));
}

TEST(ElectionGolden, TenCandidatesSizeSevenElectTheSevenBestInScoreOrder) {
  const Hash512 hashes[] = {filled(0x11), filled(0x22)};
  const Hash512 seed = random_beacon_seed(7, hashes);
  std::vector<Candidate> list;
  // A bond of (i + 1)·10^22 − i sits just below i + 1 minimum stakes, so candidate i gets weight
  // i, which the expected pairs confirm.
  for (std::uint8_t i = 1; i <= 10; ++i) list.push_back(candidate(i, (i + 1) * kMinStake - i));
  // (key byte, weight) in committee order, from the independent script.
  const std::pair<std::uint8_t, std::uint64_t> want[] = {{8, 8}, {9, 9}, {7, 7}, {5, 5}, {10, 10}, {4, 4}, {6, 6}};
  // The input order does not matter.
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto set = elect_committee(list, seed, 7);
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_EQ(set->size(), 7u);
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_EQ(set->validators()[j].public_key, Bytes(40 + want[j].first, want[j].first));
      EXPECT_EQ(set->validators()[j].weight, want[j].second);
    }
    // Pass 0 uses the built order, pass 1 its reverse, pass 2 the original rotated by three. The
    // committee must match each time because ranks_before orders candidates with distinct
    // identifiers totally, whatever their input positions.
    std::reverse(list.begin(), list.end());
    if (pass == 1) std::rotate(list.begin(), list.begin() + 3, list.end());
  }
}

TEST(ElectCommittee, SizeAndEligibilityTable) {
  const Hash512 seed = filled(0x5A);
  const CandidateStatus unbonding = CandidateStatus::unbonding(99);
  struct Row {
    std::string_view name;
    std::vector<Candidate> candidates;
    std::uint64_t size;
    std::size_t elected;  // 0: InsufficientValidators
    std::string error;
  };
  std::vector<Row> rows;
  // With four eligible, a size below 4 is raised to kMinCommittee.
  rows.push_back({"4 eligible, size 2 raised to 4",
                  {candidate(1, kMinStake), candidate(2, kMinStake), candidate(3, kMinStake), candidate(4, kMinStake)},
                  2, 4, ""});
  rows.push_back({"size 0 raised to 4",
                  {candidate(1, kMinStake), candidate(2, kMinStake), candidate(3, kMinStake), candidate(4, kMinStake),
                   candidate(5, kMinStake)},
                  0, 4, ""});
  // The unbonding candidate and the one a unit below the minimum are skipped, leaving four, so
  // size 64 yields min(4, 64) = 4.
  rows.push_back({"size above the eligible count takes all eligible",
                  {candidate(1, kMinStake), candidate(2, kMinStake), candidate(3, kMinStake), candidate(4, kMinStake),
                   candidate(5, kMinStake, unbonding), candidate(6, kMinStake - 1)},
                  64, 4, ""});
  // Only candidates 1 to 3 are Active with the minimum stake; the large bond of the unbonding one
  // does not make it eligible.
  rows.push_back({"3 eligible beside unbonding, below-minimum, unbonded and slashed candidates",
                  {candidate(1, kMinStake), candidate(2, 5 * kMinStake), candidate(3, kMinStake),
                   candidate(4, 9 * kMinStake, unbonding), candidate(5, kMinStake - 1),
                   candidate(6, 0, CandidateStatus::unbonded()), candidate(7, 0, CandidateStatus::slashed())},
                  4, 0, "Validadores activos insuficientes: 3 (mínimo requerido: 4)"});
  rows.push_back({"no candidates", {}, 4, 0, "Validadores activos insuficientes: 0 (mínimo requerido: 4)"});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = elect_committee(r.candidates, seed, r.size);
    if (r.elected == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), StakingError::Kind::kInsufficientValidators);
      EXPECT_EQ(got.error().message(), r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), r.elected);
    // Each elected member must map back to an Active candidate with at least the minimum stake.
    for (const Validator& v : got->validators()) {
      auto it = std::find_if(r.candidates.begin(), r.candidates.end(),
                             [&](const Candidate& c) { return c.validator_id == v.validator_id; });
      ASSERT_NE(it, r.candidates.end());
      EXPECT_EQ(it->status, CandidateStatus::active());
      EXPECT_TRUE(it->bonded >= kMinStake);
    }
  }
}

TEST(ElectCommittee, WeightIsTheBondInWholeMinimumStakes) {
  // 3·10^22 − 1 floors to 2; the largest bond gives kU128Max / 10^22, which fits in 64 bits.
  const std::pair<u128, std::uint64_t> rows[] = {
      {kMinStake, 1},
      {25 * kMinStake / 10, 2},
      {3 * kMinStake - 1, 2},
      {kU128Max, static_cast<std::uint64_t>(kU128Max / kMinStake)},
  };
  std::vector<Candidate> list;
  for (std::uint8_t i = 0; i < 4; ++i) list.push_back(candidate(i + 1, rows[i].first));
  // Four eligible at size 4 elects all of them, so each is looked up by identifier rather than by
  // position.
  auto set = elect_committee(list, filled(1), 4);
  ASSERT_TRUE(set) << set.error().message();
  for (std::uint8_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(int{i});
    EXPECT_EQ(set->get(list[i].validator_id)->weight, rows[i].second);
  }
}

TEST(ElectCommittee, EqualScoresAreOrderedByElectionHashThenIdentifier) {
  // With stake = d * 10^6 every score is exactly 10^6 * 2^64, so only the tie-breaks order them.
  const Hash512 seed = filled(0xC3);
  std::vector<Candidate> list;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    Candidate c = candidate(i, 0);
    std::uint64_t word = load_le64(election_hash(seed, c.validator_id).bytes.data());
    // With stake d·10^6 the score floor(d·10^6·2^64 / d) is exactly 10^6·2^64 for every candidate;
    // the assert keeps d·10^6 at or above 10^22 so all stay eligible.
    c.bonded = election_score_terms(word, 1).d * 1'000'000;
    ASSERT_TRUE(c.bonded >= kMinStake);
    list.push_back(c);
  }
  const U256 same = election_score(seed, list[0].validator_id, list[0].bonded);
  for (const Candidate& c : list) ASSERT_EQ(election_score(seed, c.validator_id, c.bonded), same);

  auto set = elect_committee(list, seed, 6);
  ASSERT_TRUE(set) << set.error().message();
  std::vector<Hash512> hashes;
  for (const Validator& v : set->validators()) hashes.push_back(election_hash(seed, v.validator_id));
  // With equal scores the order falls to the election hash, greatest first.
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end(), std::greater<>()));

  // Equal scores and equal hashes cannot come from distinct identifiers through the hash, so the
  // last tie-break is checked on the order itself.
  Candidate low = candidate(1, kMinStake), high = candidate(2, kMinStake);
  // low must carry the smaller identifier for the last case to expect b first.
  if (high.validator_id < low.validator_id) std::swap(low, high);
  struct Case {
    std::string_view name;
    ElectionRecord a, b;
    bool a_first;
  };
  const Case cases[] = {
      {"higher score first", {filled(0), U256(2), &low}, {filled(9), U256(1), &high}, true},
      {"equal score, greater hash first", {filled(3), U256(1), &low}, {filled(2), U256(1), &high}, true},
      {"equal score and hash, greater id first", {filled(3), U256(1), &low}, {filled(3), U256(1), &high}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranks_before(c.a, c.b), c.a_first);
    // The reversed call checks that the comparison is strict both ways, as std::stable_sort
    // requires.
    EXPECT_EQ(ranks_before(c.b, c.a), !c.a_first);
  }
}

TEST(ElectCommittee, AKeyThatDoesNotBindItsIdentifierFailsWithTheSetText) {
  std::vector<Candidate> list;
  for (std::uint8_t i = 1; i <= 4; ++i) list.push_back(candidate(i, kMinStake));
  // Seven bytes of 0xEE hash to something other than the stored identifier, so the set refuses the
  // list.
  list[2].public_key = Bytes(7, 0xEE);  // stored identifier no longer the key's hash
  auto got = elect_committee(list, filled(2), 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StakingError::Kind::kInvalidEvidence);
  auto direct = validator_set_new({Validator{list[2].public_key, list[2].validator_id, 1}});
  ASSERT_FALSE(direct);
  // The election puts the set's own error text after the InvalidEvidence prefix.
  EXPECT_EQ(got.error().message(), "Prueba de equivocación inválida: " + direct.error().message());
}

}  // namespace
}  // namespace veko
