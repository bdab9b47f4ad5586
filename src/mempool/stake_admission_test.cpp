// The pool and the staking step: a deposit or an unbond signal the step would refuse leaves its coins
// at the staking address for nothing, so the pool refuses it before anything is paid; what the step
// takes, the pool takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ledger/staking_addresses.hpp"
#include "mempool/mempool.hpp"
#include "staking/staking_pool.hpp"
#include "testing/mempool_fixtures.hpp"

namespace veko {
namespace {

using testing::MempoolTestAccess;
using testing::SignedChain;
using Kind = StakePayment::Kind;

constexpr u128 kVeko = kBrenmarPerVeko;
constexpr u128 kFee = kVeko / 1000;  // far above any of these transfers' weight at 1 a byte

// The owner's standing in the committed staking pool; nothing: no candidate.
struct Standing {
  CandidateStatus status = CandidateStatus::active();
  u128 bonded = kMinStake;
};

// A committed staking pool of one committee member and, when given, the owner's record.
StakingPool pool_with(const testing::Wallet& owner, std::optional<Standing> standing) {
  const testing::Wallet& member = testing::wallet(9);
  ValidatorSet committee = validator_set_new({Validator::from_key(member.public_key, 1)}).value();
  std::vector<Candidate> candidates{Candidate{member.address, member.public_key, kMinStake, 0, CandidateStatus::active()}};
  if (standing) candidates.push_back(Candidate{owner.address, owner.public_key, standing->bonded, 5, standing->status});
  return StakingPool::from_snapshot(StakingSnapshot(std::move(candidates), 1000, 0, std::move(committee), 0));
}

// A transfer of the owner's paying `payments` to the staking addresses, in order, and the fee.
Transaction staking_tx(SignedChain& c, const std::vector<StakePayment>& payments) {
  std::vector<TxOutput> outputs;
  u128 total = kFee;
  for (const StakePayment& p : payments) {
    outputs.push_back(testing::pay(p.kind == Kind::kDeposit ? staking_reserve_address() : staking_unbond_address(), p.amount));
    total += p.amount;
  }
  return testing::build(c.state, {{c.coins(total), &c.owner}}, std::move(outputs));
}

std::string id_of(const testing::Wallet& w) { return w.address.to_hex(); }

TEST(StakeAdmission, RefusesWhatTheStakingStepWouldRefuseAndTakesTheRest) {
  SignedChain c;
  const std::string owner = id_of(c.owner);
  const StakePayment unbond{Kind::kUnbond, kVeko};
  auto deposit = [](u128 amount) { return StakePayment{Kind::kDeposit, amount}; };
  const struct {
    std::string_view name;
    std::optional<Standing> standing;
    std::vector<StakePayment> payments;
    std::string refusal;  // empty: taken
  } rows[] = {
      {"a new key below the minimum", std::nullopt, {deposit(2 * kVeko)}, "Stake insuficiente: 2.00 (mínimo requerido: 10000.00)"},
      {"a new key one base unit below the minimum", std::nullopt, {deposit(kMinStake - 1)},
       "Stake insuficiente: 9999.999999999999999999 (mínimo requerido: 10000.00)"},
      {"a new key at the minimum", std::nullopt, {deposit(kMinStake)}, ""},
      {"a new key in two halves of one transaction", std::nullopt, {deposit(kMinStake / 2), deposit(kMinStake / 2)},
       "Stake insuficiente: 5000.00 (mínimo requerido: 10000.00)"},
      {"a new key: the minimum, then a top-up in the same transaction", std::nullopt, {deposit(kMinStake), deposit(2 * kVeko)}, ""},
      {"a top-up of an active candidate: no minimum", Standing{}, {deposit(1)}, ""},
      {"a deposit of an unbonding candidate", Standing{CandidateStatus::unbonding(3605)}, {deposit(kMinStake)},
       "El candidato " + owner + " ya tiene un retiro en proceso"},
      {"a deposit of a slashed candidate", Standing{CandidateStatus::slashed(), 0}, {deposit(kMinStake)},
       "El candidato " + owner + " ha sido penalizado (slashed)"},
      {"an unbonded candidate registering again below the minimum", Standing{CandidateStatus::unbonded(), 0},
       {deposit(2 * kVeko)}, "Stake insuficiente: 2.00 (mínimo requerido: 10000.00)"},
      {"an unbonded candidate registering again at the minimum", Standing{CandidateStatus::unbonded(), 0},
       {deposit(kMinStake)}, ""},
      {"an unbond signal from no candidate", std::nullopt, {unbond}, "Candidato no encontrado: " + owner},
      {"an unbond signal from an unbonded candidate", Standing{CandidateStatus::unbonded(), 0}, {unbond},
       "El candidato " + owner + " no se encuentra en estado de retiro (unbonding)"},
      {"an unbond signal from an active candidate, of any amount", Standing{}, {StakePayment{Kind::kUnbond, 5 * kVeko}}, ""},
      {"an unbond signal, then a top-up in the same transaction", Standing{}, {unbond, deposit(kVeko)},
       "El candidato " + owner + " ya tiene un retiro en proceso"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Transaction tx = staking_tx(c, row.payments);
    // Without the staking rules (the pool before this check) every row is taken.
    Mempool before(MempoolConfig{});
    ASSERT_TRUE(before.insert(tx, c.state, 10, 100).has_value());

    const StakingPool staking = pool_with(c.owner, row.standing);
    Mempool pool(MempoolConfig{});
    auto got = pool.insert(tx, c.state, 10, 100, {}, stake_rules(staking));
    if (row.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(pool.size(), 1u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), MempoolError::Kind::kStakeRefused);
      EXPECT_EQ(got.error().message(), row.refusal);
      EXPECT_EQ(pool.size(), 0u);
    }
    EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");
  }
}

// Two payments of one key wait together only when every order the next blocks may take them in
// passes: deposits that each pass on their own. A top-up behind an uncommitted first deposit, or
// anything beside an unbond signal, waits for the first to be committed.
TEST(StakeAdmission, APaymentBesideAWaitingOneOfTheSameKeyIsTakenOnlyWhenEveryOrderPasses) {
  SignedChain c;
  Mempool pool(MempoolConfig{});
  const StakingPool fresh = pool_with(c.owner, std::nullopt);
  const Transaction first = staking_tx(c, {{Kind::kDeposit, kMinStake}});
  ASSERT_TRUE(pool.insert(first, c.state, 10, 100, {}, stake_rules(fresh)).has_value());

  // The top-up passes only once the first deposit is in: it waits for it, naming it.
  const Transaction top_up = staking_tx(c, {{Kind::kDeposit, 2 * kVeko}});
  auto waiting = pool.insert(top_up, c.state, 10, 100, {}, stake_rules(fresh));
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), MempoolError::stake_pending(tx_id(first)));
  EXPECT_EQ(waiting.error().message(), "Otra transacción de stake de la misma clave espera en mempool: " +
                                           tx_id(first).to_hex() + "; espere a que se confirme");
  // An unbond signal would pass after the first only.
  auto signal = pool.insert(staking_tx(c, {{Kind::kUnbond, kVeko}}), c.state, 10, 100, {}, stake_rules(fresh));
  ASSERT_FALSE(signal.has_value());
  EXPECT_EQ(signal.error().kind(), MempoolError::Kind::kStakePending);
  // A second full deposit passes in either order.
  const Transaction second = staking_tx(c, {{Kind::kDeposit, kMinStake}});
  ASSERT_TRUE(pool.insert(second, c.state, 10, 100, {}, stake_rules(fresh)).has_value());

  // The first is committed (the key is active) and leaves the pool: the top-up is judged on its own
  // and taken beside the second deposit.
  const StakingPool active = pool_with(c.owner, Standing{CandidateStatus::active(), kMinStake});
  pool.remove_block_txs(std::span<const Transaction>(&first, 1));
  ASSERT_TRUE(pool.insert(top_up, c.state, 10, 100, {}, stake_rules(active)).has_value());
  // Beside waiting top-ups an unbond signal waits: a block could take it first and refuse them.
  auto unbond = pool.insert(staking_tx(c, {{Kind::kUnbond, kVeko}}), c.state, 10, 100, {}, stake_rules(active));
  ASSERT_FALSE(unbond.has_value());
  EXPECT_EQ(unbond.error().kind(), MempoolError::Kind::kStakePending);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(MempoolTestAccess::inconsistency(pool), "");

  // And the other way round: beside a waiting signal, a top-up waits.
  Mempool other(MempoolConfig{});
  ASSERT_TRUE(other.insert(staking_tx(c, {{Kind::kUnbond, kVeko}}), c.state, 10, 100, {}, stake_rules(active)).has_value());
  auto behind = other.insert(staking_tx(c, {{Kind::kDeposit, kVeko}}), c.state, 10, 100, {}, stake_rules(active));
  ASSERT_FALSE(behind.has_value());
  EXPECT_EQ(behind.error().kind(), MempoolError::Kind::kStakePending);
  // Another key's payments are judged apart.
  const testing::Wallet& stranger = testing::wallet(2);
  const Transaction theirs =
      testing::build(c.state, {{testing::fund(c.state, stranger.address, kMinStake + kFee), &stranger}},
                     {testing::pay(staking_reserve_address(), kMinStake)});
  ASSERT_TRUE(other.insert(theirs, c.state, 10, 100, {}, stake_rules(active)).has_value());
  EXPECT_EQ(MempoolTestAccess::inconsistency(other), "");
}

// A block that changes a key's standing makes its waiting payments refusable: they leave the pool at
// that commit, before a leader can put them in a block; the rest stay.
TEST(StakeAdmission, WaitingPaymentsTheNewStandingRefusesLeaveThePool) {
  SignedChain c;
  const testing::Wallet& stranger = testing::wallet(2);
  const StakingPool active = pool_with(c.owner, Standing{});
  Mempool pool(MempoolConfig{});
  const Transaction top_up = staking_tx(c, {{Kind::kDeposit, kVeko}});
  const Transaction theirs =
      testing::build(c.state, {{testing::fund(c.state, stranger.address, kMinStake + kFee), &stranger}},
                     {testing::pay(staking_reserve_address(), kMinStake)});
  const Transaction transfer = c.at_rate(2);
  for (const Transaction* tx : {&top_up, &theirs, &transfer}) {
    ASSERT_TRUE(pool.insert(*tx, c.state, 10, 100, {}, stake_rules(active)).has_value());
  }
  // Nothing changed: nothing leaves.
  EXPECT_EQ(pool.drop_refused_stakes(stake_rules(active)), 0u);

  for (const CandidateStatus status : {CandidateStatus::slashed(), CandidateStatus::unbonding(3605)}) {
    SCOPED_TRACE(status.kind() == CandidateStatus::Kind::kSlashed ? "slashed" : "unbonding");
    Mempool copy(MempoolConfig{});
    for (const Transaction* tx : {&top_up, &theirs, &transfer}) {
      ASSERT_TRUE(copy.insert(*tx, c.state, 10, 100, {}, stake_rules(active)).has_value());
    }
    const StakingPool changed = pool_with(c.owner, Standing{status, kMinStake});
    EXPECT_EQ(copy.drop_refused_stakes(stake_rules(changed)), 1u);
    EXPECT_FALSE(copy.contains(tx_id(top_up)));
    EXPECT_TRUE(copy.contains(tx_id(theirs)));
    EXPECT_TRUE(copy.contains(tx_id(transfer)));
    EXPECT_EQ(MempoolTestAccess::inconsistency(copy), "");
    // With its waiting payment gone, the key's next one is judged on its own.
    auto again = copy.insert(staking_tx(c, {{Kind::kDeposit, kVeko}}), c.state, 10, 100, {}, stake_rules(changed));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), MempoolError::Kind::kStakeRefused);
  }
}

}  // namespace
}  // namespace veko
