/*
 * Tests the staking pool and its error type: error texts and kind numbering, genesis, every
 * candidate state change and refusal, release order, slashing with real ML-DSA-87 signatures,
 * epoch transitions, the beacon window and snapshot round trips. Many tests build a pool from a
 * candidate list through pool_with, act on it, and compare whole candidate lists, so a side effect
 * on any other record shows up. Candidates mostly use synthetic keys from key_of. The Equivocation
 * fixture derives real key pairs because slash verifies signatures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "consensus-types/signature_check.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"
#include "staking/election.hpp"
#include "staking/staking_pool.hpp"

namespace veko {
namespace {

using Kind = StakingError::Kind;

// Key i is 40 + i bytes, all equal to i, so no two test keys are equal.
Bytes key_of(std::uint8_t i) { return Bytes(40 + i, i); }
Hash512 id_of(std::uint8_t i) { return hash512(key_of(i)); }

// The identifier is the hash of the key, so register and deposit checks accept the record.
Candidate candidate(std::uint8_t i, u128 bonded, CandidateStatus status, std::uint64_t registered = 0) {
  return Candidate{id_of(i), key_of(i), bonded, registered, status};
}

// value() is called on the result, so a set that validator_set_new refuses throws and fails the
// test.
ValidatorSet committee_of(std::initializer_list<std::uint8_t> keys, std::uint64_t weight = 1) {
  std::vector<Validator> members;
  for (std::uint8_t k : keys) members.push_back(Validator::from_key(key_of(k), weight));
  return validator_set_new(std::move(members)).value();
}

// The committee is always {200}, a key no candidate here uses, so tests can see whether a
// transition kept or replaced it. Total slashed starts at 0.
StakingPool pool_with(std::vector<Candidate> list, std::uint64_t epoch_length = 10, std::uint64_t epoch = 0) {
  return StakingPool::from_snapshot({std::move(list), epoch_length, epoch, committee_of({200}), 0});
}

std::string hex_of(std::uint8_t i) { return id_of(i).to_hex(); }

TEST(StakingError, DisplayTexts) {
  const Hash512 id = id_of(1);
  const std::string h = hex_of(1);
  // Rows are listed in Kind order, so the loop can check that row i has kind number i.
  const std::pair<StakingError, std::string> rows[] = {
      {StakingError::insufficient_stake(kMinStake - 1, kMinStake),
       "Stake insuficiente: 9999.999999999999999999 (mínimo requerido: 10000.00)"},
      {StakingError::already_registered(id), "Candidato ya registrado: " + h},
      {StakingError::not_found(id), "Candidato no encontrado: " + h},
      {StakingError::slashed(id), "El candidato " + h + " ha sido penalizado (slashed)"},
      {StakingError::already_unbonding(id), "El candidato " + h + " ya tiene un retiro en proceso"},
      {StakingError::not_unbonding(id), "El candidato " + h + " no se encuentra en estado de retiro (unbonding)"},
      {StakingError::unbonding_not_mature(3699, 3700),
       "Periodo de unbonding no maduro: bloque actual 3699, liberación en 3700"},
      {StakingError::invalid_evidence("x y"), "Prueba de equivocación inválida: x y"},
      {StakingError::insufficient_validators(3, 4), "Validadores activos insuficientes: 3 (mínimo requerido: 4)"},
      {StakingError::overflow(), "Desbordamiento aritmético en operación de stake"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(rows[i].first.kind()), i);  // variants keep their numbering
    EXPECT_EQ(rows[i].first.message(), rows[i].second);
    // Formatting through fmt must give the same text as message().
    EXPECT_EQ(fmt::format("{}", rows[i].first), rows[i].second);
  }
  EXPECT_EQ(fmt::format("{}", Epoch{3}), "Época #3");
}

TEST(StakingPoolGenesis, MembersBecomeActiveCandidatesWithTheMinimumStake) {
  // Weight 7 shows that genesis weight does not become the bond; each member still starts at
  // kMinStake.
  ValidatorSet genesis = committee_of({1, 2, 3}, 7);
  StakingPool pool = StakingPool::create(genesis, 1000);
  EXPECT_EQ(pool.epoch_length(), 1000u);
  EXPECT_EQ(pool.current_epoch(), 0u);
  EXPECT_TRUE(pool.total_slashed() == 0);
  EXPECT_EQ(pool.committee(), genesis);
  EXPECT_FALSE(pool.previous_committee());
  EXPECT_FALSE(pool.covered_height());
  ASSERT_EQ(pool.candidates().size(), 3u);
  for (std::uint8_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(*pool.find(id_of(i)), candidate(i, kMinStake, CandidateStatus::active()));
  }
  // Three Active members at kMinStake each total 3 * kMinStake.
  EXPECT_TRUE(pool.total_bonded_stake() == 3 * kMinStake);
}

// Every row of the candidate state table, each from a pool that holds the row's starting state.
TEST(CandidateLifecycle, TransitionTable) {
  // Each row gives a start list, an event run on a pool built from it, and candidate 1's expected
  // record afterwards.
  struct Row {
    std::string_view name;
    std::vector<Candidate> start;
    std::function<std::expected<void, StakingError>(StakingPool&)> event;
    std::optional<Candidate> want;  // nullopt: absent afterwards
  };
  // Watch the registration heights. A top-up keeps 5 despite depositing at 60, while
  // re-registration from Unbonded or after removal records the new height (4000, 4001, 77).
  const Row rows[] = {
      {"absent + deposit of exactly the minimum -> Active", {},
       [](StakingPool& p) { return p.deposit(key_of(1), kMinStake, 50); },
       candidate(1, kMinStake, CandidateStatus::active(), 50)},
      {"absent + registration -> Active", {},
       [](StakingPool& p) { return p.register_candidate(id_of(1), key_of(1), 2 * kMinStake, 51); },
       candidate(1, 2 * kMinStake, CandidateStatus::active(), 51)},
      {"Active + top-up of 1 -> Active, bond increased", {candidate(1, kMinStake, CandidateStatus::active(), 5)},
       [](StakingPool& p) { return p.deposit(key_of(1), 1, 60); },
       candidate(1, kMinStake + 1, CandidateStatus::active(), 5)},
      {"Active + unbonding at 100 -> Unbonding(3700)", {candidate(1, kMinStake, CandidateStatus::active(), 5)},
       [](StakingPool& p) { return p.begin_unbonding(id_of(1), 100); },
       candidate(1, kMinStake, CandidateStatus::unbonding(3700), 5)},
      {"Unbonding + release at the release block -> Unbonded, bond 0",
       {candidate(1, kMinStake, CandidateStatus::unbonding(3700), 5)},
       [](StakingPool& p) -> std::expected<void, StakingError> {
         // Release at exactly the release block pays the whole bond. The event then reports
         // success so that the loop checks the Unbonded record.
         EXPECT_EQ(p.release_matured(3700), (std::vector<StakeRelease>{{id_of(1), kMinStake}}));
         return {};
       },
       candidate(1, 0, CandidateStatus::unbonded(), 5)},
      {"Unbonded + deposit of the minimum -> fresh Active record", {candidate(1, 0, CandidateStatus::unbonded(), 5)},
       [](StakingPool& p) { return p.deposit(key_of(1), kMinStake + 7, 4000); },
       candidate(1, kMinStake + 7, CandidateStatus::active(), 4000)},
      {"Unbonded + registration -> fresh Active record", {candidate(1, 0, CandidateStatus::unbonded(), 5)},
       [](StakingPool& p) { return p.register_candidate(id_of(1), key_of(1), kMinStake, 4001); },
       candidate(1, kMinStake, CandidateStatus::active(), 4001)},
      {"Unbonded + removal -> absent", {candidate(1, 0, CandidateStatus::unbonded(), 5)},
       [](StakingPool& p) -> std::expected<void, StakingError> {
         // The removed record is returned whole, so its content is checked too.
         auto removed = p.remove_candidate(id_of(1));
         if (!removed) return std::unexpected(removed.error());
         EXPECT_EQ(*removed, candidate(1, 0, CandidateStatus::unbonded(), 5));
         return {};
       },
       std::nullopt},
      {"Slashed + removal -> absent", {candidate(1, 0, CandidateStatus::slashed(), 5)},
       [](StakingPool& p) -> std::expected<void, StakingError> {
         auto removed = p.remove_candidate(id_of(1));
         if (!removed) return std::unexpected(removed.error());
         return {};
       },
       std::nullopt},
      {"removed + deposit -> registered afresh", {candidate(1, 0, CandidateStatus::slashed(), 5)},
       [](StakingPool& p) -> std::expected<void, StakingError> {
         // Removing a Slashed candidate frees its identifier, so the same key can deposit again
         // and start over as Active.
         if (auto r = p.remove_candidate(id_of(1)); !r) return std::unexpected(r.error());
         return p.deposit(key_of(1), kMinStake, 77);
       },
       candidate(1, kMinStake, CandidateStatus::active(), 77)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh pool, so rows cannot affect each other.
    StakingPool pool = pool_with(r.start);
    auto got = r.event(pool);
    // The error text is streamed so that a refused row shows why it failed.
    ASSERT_TRUE(got) << got.error().message();
    const Candidate* now = pool.find(id_of(1));
    if (r.want) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(*now, *r.want);
    } else {
      // A nullopt want means candidate 1 must be gone.
      EXPECT_EQ(now, nullptr);
    }
  }
}

TEST(CandidateLifecycle, RefusalsCarryTheirTextAndChangeNothing) {
  const CandidateStatus active = CandidateStatus::active(), unbonding = CandidateStatus::unbonding(900),
                        unbonded = CandidateStatus::unbonded(), slashed = CandidateStatus::slashed();
  const std::string h = hex_of(1);
  const std::string key_text =
      "Prueba de equivocación inválida: La clave pública del candidato está vacía o no coincide con validator_id";
  // Empty votes suffice: every slash row below is refused on the candidate's status before any
  // vote is looked at.
  const EquivocationEvidence no_evidence{Vote{}, Vote{}, id_of(1)};
  struct Row {
    std::string_view name;
    std::optional<CandidateStatus> start;  // candidate 1, bonded 2 * minimum; nullopt: absent
    std::function<StakingError(StakingPool&)> event;
    std::string text;
  };
  // fails takes the error of any result; every row's operation is one the pool refuses.
  auto fails = [](auto result) { return result.error(); };
  // Some edge rows: the empty-key row passes hash512 of the empty key as the identifier, so only
  // the emptiness check refuses it. With a bond of 2 * kMinStake, kU128Max - 2 * kMinStake + 1 is
  // the smallest top-up that overflows.
  const Row rows[] = {
      {"first deposit one below the minimum", std::nullopt,
       [&](StakingPool& p) { return fails(p.deposit(key_of(1), kMinStake - 1, 1)); },
       "Stake insuficiente: 9999.999999999999999999 (mínimo requerido: 10000.00)"},
      {"registration below the minimum", std::nullopt,
       [&](StakingPool& p) { return fails(p.register_candidate(id_of(1), key_of(1), 0, 1)); },
       "Stake insuficiente: 0.00 (mínimo requerido: 10000.00)"},
      {"registration with another key", std::nullopt,
       [&](StakingPool& p) { return fails(p.register_candidate(id_of(1), key_of(2), kMinStake, 1)); }, key_text},
      {"registration with an empty key", std::nullopt,
       [&](StakingPool& p) { return fails(p.register_candidate(hash512(Bytes{}), Bytes{}, kMinStake, 1)); }, key_text},
      {"registration of an Active candidate", active,
       [&](StakingPool& p) { return fails(p.register_candidate(id_of(1), key_of(1), kMinStake, 1)); },
       "Candidato ya registrado: " + h},
      {"registration of an Unbonding candidate", unbonding,
       [&](StakingPool& p) { return fails(p.register_candidate(id_of(1), key_of(1), kMinStake, 1)); },
       "Candidato ya registrado: " + h},
      {"registration of a Slashed candidate", slashed,
       [&](StakingPool& p) { return fails(p.register_candidate(id_of(1), key_of(1), kMinStake, 1)); },
       "El candidato " + h + " ha sido penalizado (slashed)"},
      {"deposit to an Unbonding candidate", unbonding,
       [&](StakingPool& p) { return fails(p.deposit(key_of(1), kMinStake, 1)); },
       "El candidato " + h + " ya tiene un retiro en proceso"},
      {"deposit to a Slashed candidate", slashed,
       [&](StakingPool& p) { return fails(p.deposit(key_of(1), kMinStake, 1)); },
       "El candidato " + h + " ha sido penalizado (slashed)"},
      {"re-registration below the minimum", unbonded,
       [&](StakingPool& p) { return fails(p.deposit(key_of(1), kMinStake - 1, 1)); },
       "Stake insuficiente: 9999.999999999999999999 (mínimo requerido: 10000.00)"},
      {"top-up past 2^128 - 1", active,
       [&](StakingPool& p) { return fails(p.deposit(key_of(1), kU128Max - 2 * kMinStake + 1, 1)); },
       "Desbordamiento aritmético en operación de stake"},
      {"unbonding of an unknown candidate", std::nullopt,
       [&](StakingPool& p) { return fails(p.begin_unbonding(id_of(1), 1)); }, "Candidato no encontrado: " + h},
      {"second unbonding request", unbonding, [&](StakingPool& p) { return fails(p.begin_unbonding(id_of(1), 1)); },
       "El candidato " + h + " ya tiene un retiro en proceso"},
      {"unbonding of an Unbonded candidate", unbonded,
       [&](StakingPool& p) { return fails(p.begin_unbonding(id_of(1), 1)); },
       "El candidato " + h + " no se encuentra en estado de retiro (unbonding)"},
      {"unbonding of a Slashed candidate", slashed, [&](StakingPool& p) { return fails(p.begin_unbonding(id_of(1), 1)); },
       "El candidato " + h + " ha sido penalizado (slashed)"},
      {"removal of an unknown candidate", std::nullopt, [&](StakingPool& p) { return fails(p.remove_candidate(id_of(1))); },
       "Candidato no encontrado: " + h},
      {"removal of an Active candidate", active, [&](StakingPool& p) { return fails(p.remove_candidate(id_of(1))); },
       "El candidato " + h + " no se encuentra en estado de retiro (unbonding)"},
      {"removal of an Unbonding candidate", unbonding,
       [&](StakingPool& p) { return fails(p.remove_candidate(id_of(1))); },
       "El candidato " + h + " no se encuentra en estado de retiro (unbonding)"},
      {"slash of an unknown candidate", std::nullopt, [&](StakingPool& p) { return fails(p.slash(no_evidence)); },
       "Candidato no encontrado: " + h},
      {"slash of an Unbonded candidate", unbonded, [&](StakingPool& p) { return fails(p.slash(no_evidence)); },
       "El candidato " + h + " no se encuentra en estado de retiro (unbonding)"},
      {"slash of a Slashed candidate", slashed, [&](StakingPool& p) { return fails(p.slash(no_evidence)); },
       "El candidato " + h + " ha sido penalizado (slashed)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Candidate 9 is always present, so the comparison below also shows that a refusal for
    // candidate 1 leaves other records alone.
    std::vector<Candidate> start = {candidate(9, 3 * kMinStake, active, 3)};
    if (r.start) start.push_back(candidate(1, 2 * kMinStake, *r.start, 8));
    StakingPool pool = pool_with(start);
    EXPECT_EQ(r.event(pool).message(), r.text);
    // Comparing with a freshly built pool checks that nothing at all changed, not only candidate
    // 1.
    EXPECT_EQ(pool_with(start).candidates(), pool.candidates());
    EXPECT_TRUE(pool.total_slashed() == 0);
  }
}

TEST(CandidateLifecycle, UnbondingReleasesOnlyFromTheReleaseBlock) {
  StakingPool pool = pool_with({});
  // Unbonding at 100 releases at 100 + 3600 = 3700.
  ASSERT_TRUE(pool.deposit(key_of(1), kMinStake, 10));
  ASSERT_TRUE(pool.begin_unbonding(id_of(1), 100));
  EXPECT_EQ(pool.find(id_of(1))->status, CandidateStatus::unbonding(3700));
  // One block early, nothing is paid.
  EXPECT_TRUE(pool.release_matured(3699).empty());
  EXPECT_TRUE(pool.total_bonded_stake() == 0);  // unbonding stake is no longer counted
  EXPECT_EQ(pool.release_matured(3700), (std::vector<StakeRelease>{{id_of(1), kMinStake}}));
  EXPECT_TRUE(pool.release_matured(5000).empty());  // paid once

  // A request near the top of the height range saturates instead of wrapping into the past.
  ASSERT_TRUE(pool.deposit(key_of(2), kMinStake, 11));
  ASSERT_TRUE(pool.begin_unbonding(id_of(2), UINT64_MAX - 10));
  EXPECT_EQ(pool.find(id_of(2))->status.release_block(), UINT64_MAX);
  // Release needs height at or above the release block, so this stake can be paid only at
  // UINT64_MAX itself.
  EXPECT_TRUE(pool.release_matured(UINT64_MAX - 1).empty());
}

TEST(TotalBondedStake, CountsActiveBondsAtOrAboveTheMinimumAndSaturates) {
  StakingPool pool = pool_with({
      candidate(1, kMinStake, CandidateStatus::active()),
      candidate(2, 3 * kMinStake, CandidateStatus::active()),
      candidate(3, kMinStake - 1, CandidateStatus::active()),
      candidate(4, 5 * kMinStake, CandidateStatus::unbonding(9)),
      candidate(5, 7 * kMinStake, CandidateStatus::slashed()),
      candidate(6, 11 * kMinStake, CandidateStatus::unbonded()),
  });
  // Only candidates 1 and 2 count: 3 is below the minimum and 4 to 6 are not Active. Their bonds
  // of 1 and 3 minimums sum to 4 * kMinStake.
  EXPECT_TRUE(pool.total_bonded_stake() == 4 * kMinStake);
  // eligible_count uses the same filter, so it finds the same two.
  EXPECT_EQ(pool.eligible_count(), 2u);
  StakingPool huge = pool_with(
      {candidate(1, kU128Max - 5, CandidateStatus::active()), candidate(2, kMinStake, CandidateStatus::active())});
  // kU128Max - 5 plus kMinStake passes the top and saturates.
  EXPECT_TRUE(huge.total_bonded_stake() == kU128Max);
}

TEST(ReleaseOrder, SortedByIdentifierWhateverTheInsertionOrder) {
  // Three stakes maturing at the same height, plus one that matures later and one whose bond is 0.
  std::array<std::uint8_t, 3> keys = {3, 4, 5};  // identifier order 3, 5, 4
  std::vector<StakeRelease> want;
  // Stakes of k * kMinStake make the releases distinguishable by amount as well as identifier.
  for (std::uint8_t k : keys) want.push_back({id_of(k), k * kMinStake});
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.validator_id < b.validator_id; });
  // Confirms that key 5's identifier is the middle one; the skip-list check below relies on that.
  ASSERT_EQ(want[1].validator_id, id_of(5));

  // next_permutation from the sorted start {3,4,5} visits all 3! = 6 orders, and the count at the
  // end confirms it.
  int orders = 0;
  do {
    SCOPED_TRACE(fmt::format("{}{}{}", keys[0], keys[1], keys[2]));
    ++orders;
    // Built through the pool's own operations in this order, and from a snapshot list in this order.
    StakingPool live = pool_with({candidate(7, kMinStake, CandidateStatus::unbonding(4000)),
                                  candidate(8, 0, CandidateStatus::unbonding(10))});
    // Candidate 7 matures at 4000, after 3705, and candidate 8 has a zero bond, so neither may
    // appear in any release list.
    std::vector<Candidate> listed = live.candidates();
    for (std::uint8_t k : keys) {
      ASSERT_TRUE(live.deposit(key_of(k), k * kMinStake, k));
      // Unbonding at 100 + k releases at 3700 + k, so all three (3703 to 3705) have matured by
      // 3705.
      ASSERT_TRUE(live.begin_unbonding(id_of(k), 100 + k));
      listed.push_back(candidate(k, k * kMinStake, CandidateStatus::unbonding(3700 + k)));
    }
    StakingPool restored = pool_with(listed);
    for (StakingPool* pool : {&live, &restored}) {
      // The skip list below names want[1] and the not-yet-matured candidate 7; only want[1] drops
      // out, leaving want[0] and want[2].
      EXPECT_EQ(pool->matured_releases(3705), want);
      // Leaving out what the caller already paid.
      EXPECT_EQ(pool->matured_releases(3705, std::vector<Hash512>{want[1].validator_id, id_of(7)}),
                (std::vector<StakeRelease>{want[0], want[2]}));
      // The real release equals the preview. The next preview is empty because those records are
      // now Unbonded with bond 0.
      EXPECT_EQ(pool->release_matured(3705), want);
      EXPECT_TRUE(pool->matured_releases(3705).empty());
    }
  } while (std::next_permutation(keys.begin(), keys.end()));
  // Six runs means every insertion order was tried.
  EXPECT_EQ(orders, 6);
}

// Real ML-DSA-87 members: four in the committee, candidate i the holder of key i.
class Equivocation : public ::testing::Test {
 protected:
  // Key pairs come from fixed 32-byte seeds, so the members are the same on every run.
  static void SetUpTestSuite() {
    std::vector<Validator> members;
    for (std::uint8_t i = 0; i < 4; ++i) {
      auto kp = MlDsa87KeyPair::from_seed(Bytes(32, static_cast<std::uint8_t>(0x40 + i)));
      ASSERT_TRUE(kp.has_value());
      members.push_back(Validator::from_key(kp->public_key().to_bytes(), 1));
      keys_->push_back(std::move(*kp));
    }
    // Built once and shared by every test in the suite.
    set_ = new ValidatorSet(validator_set_new(members).value());
  }
  // The set is freed and the key list emptied; the keys_ pointer itself stays allocated.
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
    keys_->clear();
  }
  static const Validator& member(std::size_t i) { return set_->validators()[i]; }
  // The voter's identifier and the signer's key are chosen separately; giving them different
  // members is how tests make a vote with a wrong signature. The signature covers digest(), so it
  // is set after every other field.
  static Vote vote(std::size_t signer, std::uint8_t block, std::uint64_t view, std::size_t voter) {
    Vote v{hash512(Bytes(1, block)), view, 9, member(voter).validator_id, {}};
    v.signature = *(*keys_)[signer].sign(v.digest());
    return v;
  }
  // By default the voter signs its own vote in view 5.
  static Vote vote(std::size_t i, std::uint8_t block, std::uint64_t view = 5) { return vote(i, block, view, i); }
  // Member i is bonded (i + 2) * kMinStake. Member 0, the one given `status`, holds 2 * kMinStake,
  // which is the amount the slash tests expect to be taken.
  static StakingPool pool(CandidateStatus status, u128 slashed_so_far = 0) {
    std::vector<Candidate> list;
    for (std::size_t i = 0; i < 4; ++i) {
      list.push_back(Candidate{member(i).validator_id, member(i).public_key, (i + 2) * kMinStake, 0,
                               i == 0 ? status : CandidateStatus::active()});
    }
    return StakingPool::from_snapshot({list, 10, 0, *set_, slashed_so_far});
  }
  // The expected text comes from Vote::verify itself, so the tests do not fix the verifier's
  // wording.
  static std::string bad_signature_text(const Vote& v) { return v.verify(*set_).error().message(); }

  // Allocated once during static initialization and only ever cleared.
  static inline std::vector<MlDsa87KeyPair>* keys_ = new std::vector<MlDsa87KeyPair>();
  static inline ValidatorSet* set_ = nullptr;
};

TEST_F(Equivocation, ValidEvidenceSlashesTheWholeBondOfActiveAndUnbondingCandidates) {
  // Active and Unbonding are the two statuses a slash accepts; both must lose the whole bond.
  for (CandidateStatus status : {CandidateStatus::active(), CandidateStatus::unbonding(4000)}) {
    SCOPED_TRACE(status.to_string());
    auto evidence = EquivocationEvidence::create(vote(0, 1), vote(0, 2), *set_);
    ASSERT_TRUE(evidence) << evidence.error().message();
    EXPECT_EQ(evidence->offender, member(0).validator_id);
    // Starting from 5 already slashed shows that the slash adds to the existing total: 2 *
    // kMinStake + 5.
    StakingPool p = pool(status, 5);
    auto taken = p.slash(*evidence);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(*taken == 2 * kMinStake);
    EXPECT_TRUE(p.total_slashed() == 2 * kMinStake + 5);
    EXPECT_EQ(p.find(member(0).validator_id)->status, CandidateStatus::slashed());
    EXPECT_TRUE(p.find(member(0).validator_id)->bonded == 0);
    EXPECT_TRUE(p.matured_releases(UINT64_MAX).empty());  // nothing is paid out for a slash
    // The same evidence is refused a second time because the candidate is now Slashed, so the bond
    // cannot be taken twice.
    EXPECT_EQ(p.slash(*evidence).error().kind(), Kind::kSlashed);
  }
}

TEST_F(Equivocation, EvidenceRefusals) {
  // bad is member 0's vote for block 2 carrying member 1's signature over the same fields.
  // bad_first moves it to block 3, so it differs from vote(0, 1) and the signature check is the
  // first to fail.
  Vote bad = vote(0, 2);
  bad.signature = vote(1, 2, 5, 0).signature;  // signed by another member
  Vote bad_first = bad;
  bad_first.block_hash = hash512(Bytes(1, 3));
  struct Row {
    std::string_view name;
    Vote a, b;
    std::string text;
  };
  const std::string p = "Prueba de equivocación inválida: ";
  // Each row breaks one check while passing all the earlier ones, so the rows pin down the order
  // in which create checks.
  const Row rows[] = {
      {"different voters", vote(0, 1), vote(1, 2), p + "Los votos provienen de diferentes validadores"},
      {"different views", vote(0, 1, 5), vote(0, 2, 6),
       p + "Los votos pertenecen a vistas distintas; no constituye equivocación"},
      {"same block", vote(0, 1), vote(0, 1), p + "Ambos votos son para el mismo bloque; no hay contradicción"},
      {"bad first signature", bad_first, vote(0, 1),
       p + "Firma inválida en el primer voto (vote1): " + bad_signature_text(bad_first)},
      {"bad second signature", vote(0, 1), bad,
       p + "Firma inválida en el segundo voto (vote2): " + bad_signature_text(bad)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = EquivocationEvidence::create(r.a, r.b, *set_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.text);
  }
}

// The pool does not trust an evidence record: each check runs again against the candidate.
TEST_F(Equivocation, SlashChecksHandBuiltEvidenceAgainstTheCandidate) {
  // The rows build evidence records directly, bypassing create, so slash alone must reject them.
  const Hash512 offender = member(0).validator_id;
  Vote bad = vote(1, 2, 5, 0);  // member 0's vote signed with member 1's key
  Vote bad_first = bad;
  bad_first.block_hash = hash512(Bytes(1, 3));
  // The expected text comes from the same verifier slash calls, using member 0's key.
  auto verifier_text = [](const Vote& v) {
    return verify_signature(member(0).public_key, v.signature, v.digest().span()).error();
  };
  struct Row {
    std::string_view name;
    EquivocationEvidence evidence;
    std::string text;
  };
  const std::string p = "Prueba de equivocación inválida: ";
  // In the first row only vote2 belongs to another validator. In the second, both votes agree with
  // each other but not with the offender, and that is still refused.
  const Row rows[] = {
      {"second vote of another validator", {vote(0, 1), vote(1, 2), offender},
       p + "Los votos no pertenecen al candidato especificado"},
      {"both votes of another validator", {vote(1, 1), vote(1, 2), offender},
       p + "Los votos no pertenecen al candidato especificado"},
      {"different views", {vote(0, 1, 5), vote(0, 2, 6), offender},
       p + "Los votos pertenecen a vistas distintas; no constituye equivocación"},
      {"same block", {vote(0, 1), vote(0, 1), offender},
       p + "Ambos votos son para el mismo bloque; no hay contradicción"},
      {"bad vote1", {bad_first, vote(0, 1), offender}, p + "Firma inválida en vote1: " + verifier_text(bad_first)},
      {"bad vote2", {vote(0, 1), bad, offender}, p + "Firma inválida en vote2: " + verifier_text(bad)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StakingPool p0 = pool(CandidateStatus::active());
    auto got = p0.slash(r.evidence);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.text);
    // A refused slash leaves every record as it was.
    EXPECT_EQ(p0.candidates(), pool(CandidateStatus::active()).candidates());
  }

  // Evidence that holds against the committee but not against the key the pool stored for the
  // candidate slashes nothing.
  auto evidence = EquivocationEvidence::create(vote(0, 1), vote(0, 2), *set_);
  ASSERT_TRUE(evidence);
  // Same pool except that member 0's stored key is member 1's. The evidence still holds against
  // the committee but not against the stored key.
  std::vector<Candidate> list = pool(CandidateStatus::active()).candidates();
  for (Candidate& c : list) {
    if (c.validator_id == offender) c.public_key = member(1).public_key;
  }
  StakingPool other_key = StakingPool::from_snapshot({list, 10, 0, *set_, 0});
  auto got = other_key.slash(*evidence);
  ASSERT_FALSE(got);
  // Only the prefix is checked: vote1 is verified first and fails there.
  EXPECT_TRUE(got.error().message().starts_with(p + "Firma inválida en vote1: "));
}

// A slash whose slashed total would pass 2^128 - 1 is refused before the bond is touched, so the
// stake never disappears without being counted.
TEST_F(Equivocation, SlashedTotalOverflowChangesNothing) {
  auto evidence = EquivocationEvidence::create(vote(0, 1), vote(0, 2), *set_);
  ASSERT_TRUE(evidence);
  // A slashed total of kU128Max - kMinStake plus the bond of 2 * kMinStake would pass the top by
  // kMinStake.
  StakingPool p = pool(CandidateStatus::active(), kU128Max - kMinStake);
  auto got = p.slash(*evidence);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::kOverflow);
  // The offender keeps its bond of 2 * kMinStake and its Active status.
  EXPECT_EQ(p.candidates(), pool(CandidateStatus::active()).candidates());
  EXPECT_TRUE(p.total_slashed() == kU128Max - kMinStake);
}

// Candidate i is Active with i * kMinStake, so every one of them is eligible.
std::vector<Candidate> eligible(std::uint8_t count) {
  std::vector<Candidate> out;
  for (std::uint8_t i = 1; i <= count; ++i) out.push_back(candidate(i, i * kMinStake, CandidateStatus::active()));
  return out;
}

TEST(TransitionEpoch, HeightsThatElectNothingChangeNothing) {
  struct Row {
    std::string_view name;
    std::uint64_t epoch_length, current_epoch, height;
  };
  const Row rows[] = {
      {"height 0", 10, 0, 0},
      {"not a multiple of the epoch length", 10, 0, 15},
      {"epoch already entered (restart at the transition height)", 10, 2, 20},
      {"epoch below the current one", 10, 3, 20},
  };
  const Hash512 hashes[] = {id_of(50)};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Six eligible candidates and committee size 4 would elect if the height allowed it, so each
    // no-op comes from the height checks alone.
    StakingPool pool = pool_with(eligible(6), r.epoch_length, r.current_epoch);
    auto got = pool.transition_epoch(r.height, hashes, 4);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(pool.current_epoch(), r.current_epoch);
    EXPECT_EQ(pool.committee(), committee_of({200}));
    EXPECT_FALSE(pool.previous_committee());
  }
}

TEST(TransitionEpoch, SuccessEntersTheEpochAndKeepsTheReplacedCommittee) {
  const Hash512 hashes[] = {id_of(50), id_of(51)};
  StakingPool pool = pool_with(eligible(6), 10, 1);
  // Height 30 with length 10 is epoch 3, entered from epoch 1, skipping 2.
  auto got = pool.transition_epoch(30, hashes, 5);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // The expected committee is computed by calling elect_committee and random_beacon_seed directly
  // with epoch 3 and the same hashes.
  auto expected = elect_committee(eligible(6), random_beacon_seed(3, hashes), 5);
  ASSERT_TRUE(expected);
  EXPECT_EQ(**got, *expected);
  EXPECT_EQ(pool.committee(), *expected);
  EXPECT_EQ(pool.current_epoch(), 3u);
  // The {200} committee the pool was built with becomes the previous one.
  EXPECT_EQ(pool.previous_committee(), committee_of({200}));

  // An epoch length of 0 counts as 1: every height is a boundary.
  StakingPool every_block = pool_with(eligible(4), 0, 0);
  // With a length of 0 read as 1, height 1 is epoch 1 and elects even with no header hashes.
  auto one = every_block.transition_epoch(1, {}, 4);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ(every_block.current_epoch(), 1u);
}

TEST(TransitionEpoch, FailedElectionLeavesEpochAndCommittee) {
  // Only the three from eligible(3) count: 4 is Unbonding and 5 is below the minimum, so an
  // election needing 4 fails.
  std::vector<Candidate> list = eligible(3);
  list.push_back(candidate(4, 9 * kMinStake, CandidateStatus::unbonding(50)));
  list.push_back(candidate(5, kMinStake - 1, CandidateStatus::active()));
  StakingPool pool = pool_with(list, 10, 1);
  auto got = pool.transition_epoch(20, {}, 4);
  ASSERT_FALSE(got);
  // The error counts eligible candidates (3), not all five records.
  EXPECT_EQ(got.error().message(), "Validadores activos insuficientes: 3 (mínimo requerido: 4)");
  EXPECT_EQ(pool.current_epoch(), 1u);
  EXPECT_EQ(pool.committee(), committee_of({200}));
  EXPECT_FALSE(pool.previous_committee());
}

// One hash per height, distinct for each height.
Hash512 header_hash(std::uint64_t height) { return hash512(fmt::format("header {}", height)); }

// Runs the post-commit bookkeeping of the header-hash list as a node that never restarts keeps it
// (append each block; when shorter than E, refill from the last E stored headers; empty it after a
// successful election) and checks at every height from E - 1 on that the list is exactly
// beacon_window. One genesis member unbonds at E + 1, so the election at 2E fails; a new candidate
// deposits at 2E + 1, so the one at 3E succeeds.
struct WindowSeen {
  std::uint64_t height;
  std::uint64_t epoch_before;
  HeightRange window;
  bool elected;
};
std::vector<WindowSeen> simulate_uninterrupted_run(std::uint64_t e, std::uint64_t last_height) {
  std::vector<WindowSeen> transitions;
  // Four genesis members with committee size 4, so losing one member makes an election fail.
  StakingPool pool = StakingPool::create(committee_of({1, 2, 3, 4}), e);
  std::vector<std::uint64_t> list;  // heights whose header hashes the node holds, oldest first
  for (std::uint64_t h = 1; h <= last_height; ++h) {
    // Member 1 unbonds at E + 1, leaving 3 eligible, so the election at 2E fails.
    if (h == e + 1) {
      EXPECT_TRUE(pool.begin_unbonding(id_of(1), h));
    }
    // A new candidate at 2E + 1 brings the eligible count back to 4 for the election at 3E.
    if (h == 2 * e + 1) {
      EXPECT_TRUE(pool.deposit(key_of(5), kMinStake, h));
    }
    list.push_back(h);
    // When the list is shorter than E and at least E headers exist, it is refilled with heights h
    // + 1 - E to h. With E = 10: at 9, {1..9} becomes {0..9}; at 11 after the election, {11}
    // becomes {2..11}, matching the window's start of 2.
    if (list.size() < e && h + 1 >= e) {
      list.clear();
      for (std::uint64_t x = h + 1 - e; x <= h; ++x) list.push_back(x);
    }
    const HeightRange window = pool.beacon_window(h);
    // The comparison starts at E - 1, the first height at which the list has been refilled.
    if (h + 1 >= e) {
      std::vector<std::uint64_t> from_window;
      for (std::uint64_t x = window.lo; x <= window.hi; ++x) from_window.push_back(x);
      EXPECT_EQ(list, from_window) << "height " << h;
    }
    std::vector<Hash512> hashes;
    for (std::uint64_t x : list) hashes.push_back(header_hash(x));
    const std::uint64_t before = pool.current_epoch();
    auto got = pool.transition_epoch(h, hashes, 4);
    // Recorded at every multiple of E (0 taken as 1), whether or not the election succeeds.
    if (h % std::max<std::uint64_t>(e, 1) == 0) transitions.push_back({h, before, window, got.has_value() && got->has_value()});
    // Only a successful election empties the list. After the failure at 2E the node keeps
    // gathering, so the window at 3E still starts at 2.
    if (got && got->has_value()) list.clear();
  }
  return transitions;
}

TEST(BeaconWindow, EqualsTheListOfAnUninterruptedRun) {
  auto seen = simulate_uninterrupted_run(10, 45);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].epoch_before, 0u);  // epoch 0 at 10 -> 0..10
  EXPECT_EQ(seen[0].window, (HeightRange{0, 10}));
  EXPECT_TRUE(seen[0].elected);
  EXPECT_EQ(seen[1].epoch_before, 1u);  // epoch 1 at 20 -> 2..20, election fails
  EXPECT_EQ(seen[1].window, (HeightRange{2, 20}));
  EXPECT_FALSE(seen[1].elected);
  EXPECT_EQ(seen[2].epoch_before, 1u);  // still epoch 1 at 30 -> 2..30
  EXPECT_EQ(seen[2].window, (HeightRange{2, 30}));
  EXPECT_TRUE(seen[2].elected);
  EXPECT_EQ(seen[3].window, (HeightRange{22, 40}));  // epoch 3 after the jump
  // The same holds for very short epochs.
  for (std::uint64_t e : {0, 1, 2, 3}) {
    SCOPED_TRACE(e);
    // The lengths 0 to 3 cover the window starting from 1 when E is 1 and from 0 otherwise; the
    // assertions inside the run do the checking.
    simulate_uninterrupted_run(e, 12);
  }
}

TEST(StakingPoolSnapshot, FromSnapshotKeepsExactlyTheGivenValues) {
  ValidatorSet committee = committee_of({42});
  u128 slashed = static_cast<u128>(1) << 100;
  // Identifier 9 appears twice, and the later Slashed record wins, so kept holds list[1] and
  // list[2] in identifier order.
  std::vector<Candidate> list = {
      candidate(9, 10, CandidateStatus::active(), 9),
      candidate(2, 20, CandidateStatus::unbonding(77), 2),
      candidate(9, 30, CandidateStatus::slashed(), 9),  // replaces the first one with this identifier
  };
  std::vector<Candidate> kept = {list[1], list[2]};
  std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.validator_id < b.validator_id; });
  // Runs once without and once with the optional fields, so both absent and present values must
  // round-trip.
  for (bool progress : {false, true}) {
    SCOPED_TRACE(progress);
    StakingSnapshot in{list, 12, 5, committee, slashed};
    if (progress) {
      in.covered_height = 59;
      in.previous_committee = committee_of({1, 2});
    }
    StakingPool pool = StakingPool::from_snapshot(in);
    EXPECT_EQ(pool.epoch_length(), 12u);
    EXPECT_EQ(pool.current_epoch(), 5u);
    EXPECT_TRUE(pool.total_slashed() == slashed);
    EXPECT_EQ(pool.committee(), committee);
    EXPECT_EQ(pool.candidates(), kept);
    EXPECT_EQ(pool.covered_height(), in.covered_height);
    EXPECT_EQ(pool.previous_committee(), in.previous_committee);

    // What the pool hands the store is the same pool again, candidates ordered and unique.
    StakingSnapshot out = pool.to_snapshot();
    // The returned snapshot differs from the input only in having its candidates deduplicated and
    // sorted.
    in.candidates = kept;
    EXPECT_EQ(out, in);
    // A second round trip gives back the same record.
    EXPECT_EQ(StakingPool::from_snapshot(out).to_snapshot(), out);
  }

  // An election and a staking step show up in the record.
  StakingPool pool = pool_with(eligible(4), 10, 0);
  // Height 10 with length 10 enters epoch 1 and replaces committee {200}.
  ASSERT_TRUE(pool.transition_epoch(10, {}, 4));
  // covered_height is set only by this call, standing for the post-commit step.
  pool.set_covered_height(10);
  StakingSnapshot out = pool.to_snapshot();
  EXPECT_EQ(out.current_epoch, 1u);
  EXPECT_EQ(out.covered_height, 10u);
  EXPECT_EQ(out.previous_committee, committee_of({200}));
}

}  // namespace
}  // namespace veko
