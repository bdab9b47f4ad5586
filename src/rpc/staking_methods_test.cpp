// Staking views and the two refused stake operations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "rpc/rpc_testutil.hpp"
#include "staking/params.hpp"

namespace veko {
namespace {

using testing::call;

// The staking reserve address from outside the code: BLAKE3, 64 bytes of output, over LE64(23) ||
// "VEKO-STAKING-RESERVE-V1" || "staking_reserve_vault" (`b3sum --length 64`).
constexpr std::string_view kReserveAddress =
    "cdf4994e51996d28c04e0b57ea6a8982cedc22f213382b453a5704235e104194da134c1b9e3a50224945ae3f53cfeafedf6c007c0ddd853529aacb143caf5887";

// A pool in every state: candidates 0x01 .. 0x05 (the pool orders them by identifier).
RpcContext staking_context() {
  const auto& w = testing::wallet(1);
  // A committee of one validator from wallet 1, so the views report a committee size of 1.
  ValidatorSet committee = validator_set_new({Validator{w.public_key, w.address, 1}}).value();
  auto candidate = [](std::uint8_t id, u128 bonded, std::uint64_t at, CandidateStatus status) {
    return Candidate{testing::address_of(id), Bytes{id}, bonded, at, status};
  };
  // The candidates are listed out of identifier order (0x03 first) to show the views sort by id.
  // 0x01 is active at the minimum and is the only eligible one; 0x02 is active one short; 0x03 is
  // unbonding with five times the minimum; 0x04 and 0x05 have nothing bonded.
  std::vector<Candidate> candidates{candidate(0x03, 5 * kMinStake, 9, CandidateStatus::unbonding(7200)),
                                     candidate(0x01, kMinStake, 0, CandidateStatus::active()),
                                     candidate(0x02, kMinStake - 1, 4, CandidateStatus::active()),
                                     candidate(0x04, 0, 5, CandidateStatus::unbonded()),
                                     candidate(0x05, 0, 6, CandidateStatus::slashed())};
  // The slashed total (1 << 80) + 3 = 1208925819614629174706179 is above 64 bits, so the output
  // checks that format_u128 prints the full width. The 4 is the epoch the views report.
  StakingSnapshot s(std::move(candidates), 1000, 4, std::move(committee), (u128{1} << 80) + 3);
  RpcContext ctx;
  ctx.staking = make_shared_cell<StakingPool>(StakingPool::from_snapshot(s));
  return ctx;
}

TEST(StakingViews, EveryCandidateStateAndTotal) {
  const RpcContext ctx = staking_context();
  // A validator id is the hex of the candidate's address.
  const auto id = [](std::uint8_t b) { return testing::address_of(b).to_hex(); };
  EXPECT_EQ(call(ctx, "veko_getStakeInfo"),
            std::string(R"({"total_staked":10000000000000000000000,"candidates_count":5,"active_committee_size":1,"epoch":4})"));
  EXPECT_EQ(call(ctx, "veko_getEpochInfo"), std::string(R"({"current_epoch":4,"status":"Active"})"));
  // The x raw-string delimiter is needed because "unbonding(7200)" contains `)"`, which would end
  // a plain raw string.
  EXPECT_EQ(call(ctx, "veko_getStakingInfo"),
            fmt::format(R"({{"epoch":4,"committee_size":1,"total_bonded_stake":"10000000000000000000000",)"
                        R"("total_slashed":"1208925819614629174706179","candidates":[)"
                        R"({{"validator_id":"{}","bonded_brenmar":"10000000000000000000000","status":"active"}},)"
                        R"({{"validator_id":"{}","bonded_brenmar":"9999999999999999999999","status":"active"}},)"
                        R"x({{"validator_id":"{}","bonded_brenmar":"50000000000000000000000","status":"unbonding(7200)"}},)x"
                        R"({{"validator_id":"{}","bonded_brenmar":"0","status":"unbonded"}},)"
                        R"({{"validator_id":"{}","bonded_brenmar":"0","status":"slashed"}}]}})",
                        id(1), id(2), id(3), id(4), id(5)));
  // Only 0x01 shows eligible true: 0x02 is one brenmar short, and 0x03 is unbonding despite
  // holding five times the minimum.
  EXPECT_EQ(call(ctx, "veko_getCandidates"),
            fmt::format(R"([{{"validator_id":"{}","bonded_amount":10000000000000000000000,"registered_at_block":0,"eligible":true}},)"
                        R"({{"validator_id":"{}","bonded_amount":9999999999999999999999,"registered_at_block":4,"eligible":false}},)"
                        R"({{"validator_id":"{}","bonded_amount":50000000000000000000000,"registered_at_block":9,"eligible":false}},)"
                        R"({{"validator_id":"{}","bonded_amount":0,"registered_at_block":5,"eligible":false}},)"
                        R"({{"validator_id":"{}","bonded_amount":0,"registered_at_block":6,"eligible":false}}])",
                        id(1), id(2), id(3), id(4), id(5)));
}

TEST(StakingViews, FreshChainMembersAreBondedAtTheMinimum) {
  // The shared chain's miner is the single candidate, bonded at exactly the minimum from block 0
  // and therefore eligible.
  const RpcContext ctx = testing::shared_rpc_chain().context();
  EXPECT_EQ(call(ctx, "veko_getCandidates"),
            fmt::format(R"([{{"validator_id":"{}","bonded_amount":10000000000000000000000,"registered_at_block":0,"eligible":true}}])",
                        testing::shared_rpc_chain().miner->address));
}

TEST(StakingOperations, AreAlwaysRefusedWithTheReserveAddress) {
  RpcContext bare;  // no cell at all: nothing is looked at
  const std::string add = fmt::format(
      "Invalid params: Operación rechazada: El incremento de stake requiere una transacción on-chain enviando fondos a "
      "la dirección de reserva de staking '{}' a través de veko_sendRawTransaction.",
      kReserveAddress);
  // 10000000000000000000000 is kMinStake as format_u128 prints it.
  const std::string reg = fmt::format(
      "Invalid params: Operación rechazada: El registro de candidatos a validador no admite mutación directa vía RPC. "
      "Debe emitirse mediante una transacción on-chain enviando al menos 10.000 VEKO (10000000000000000000000 Brenmar) "
      "a la dirección de reserva de staking '{}' a través de veko_sendRawTransaction.",
      kReserveAddress);
  // An empty parameter list and a junk one get the same reply, so parameters are never read.
  for (const std::vector<std::string>& params : {std::vector<std::string>{}, {"1", "x"}}) {
    // The error code is -32602, and the message is the refusal text prefixed with "Invalid params:
    // ".
    EXPECT_EQ(call(bare, "veko_addStake", params), std::unexpected(RpcError{-32602, add}));
    EXPECT_EQ(call(bare, "veko_registerCandidate", params), std::unexpected(RpcError{-32602, reg}));
  }
}

}  // namespace
}  // namespace veko
