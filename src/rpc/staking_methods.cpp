// Staking queries, and the two stake operations that the RPC refuses: stake moves only on chain,
// through a transaction paying the staking reserve address.

#include <fmt/format.h>

#include "rpc/json_forms.hpp"
#include "rpc/methods.hpp"
#include "staking/params.hpp"

namespace veko {
namespace {

// Eligible only when the status is active and at least kMinStake is bonded. An active candidate
// one brenmar short is not eligible, and neither is an unbonding candidate with five times the
// minimum.
bool eligible(const Candidate& c) { return c.status == CandidateStatus::active() && c.bonded >= kMinStake; }

}  // namespace

MethodResult rpc_get_stake_info(RpcParams, const RpcContext& ctx) {
  VEKO_TRY(auto staking, ctx.staking->lock());
  // The u128 totals go through format_u128 and are written here as bare JSON numbers, whereas
  // rpc_get_staking_info quotes them as strings.
  return fmt::format(R"({{"total_staked":{},"candidates_count":{},"active_committee_size":{},"epoch":{}}})",
                     format_u128(staking->total_bonded_stake()), staking->candidates().size(),
                     staking->committee().size(), staking->current_epoch());
}

MethodResult rpc_get_staking_info(RpcParams, const RpcContext& ctx) {
  VEKO_TRY(auto staking, ctx.staking->lock());
  std::string candidates;
  for (const Candidate& c : staking->candidates()) {
    // A comma goes only before the second and later items, since the string is still empty for the
    // first one.
    if (!candidates.empty()) candidates += ',';
    candidates += candidates_to_json(c);
  }
  return fmt::format(
      R"({{"epoch":{},"committee_size":{},"total_bonded_stake":"{}","total_slashed":"{}","candidates":[{}]}})",
      staking->current_epoch(), staking->committee().size(), format_u128(staking->total_bonded_stake()),
      format_u128(staking->total_slashed()), candidates);
}

MethodResult rpc_get_epoch_info(RpcParams, const RpcContext& ctx) {
  VEKO_TRY(auto staking, ctx.staking->lock());
  // Only the epoch is read from the pool; the status is always the literal "Active".
  return fmt::format(R"({{"current_epoch":{},"status":"Active"}})", staking->current_epoch());
}

MethodResult rpc_get_candidates(RpcParams, const RpcContext& ctx) {
  VEKO_TRY(auto staking, ctx.staking->lock());
  std::string out = "[";
  for (const Candidate& c : staking->candidates()) {
    // A size above 1 means something already follows '['. This gives one comma between objects,
    // and "[]" when there are no candidates.
    if (out.size() > 1) out += ',';
    fmt::format_to(std::back_inserter(out),
                   R"({{"validator_id":"{}","bonded_amount":{},"registered_at_block":{},"eligible":{}}})",
                   c.validator_id, format_u128(c.bonded), c.registered_at_block, eligible(c));
  }
  out += ']';
  return out;
}

// Reads neither params nor context, so it refuses even when there is no staking cell. Only the
// address returned by staking_reserve_address varies in the message.
MethodResult rpc_add_stake(RpcParams, const RpcContext&) {
  return invalid_params(fmt::format(
      "Operación rechazada: El incremento de stake requiere una transacción on-chain enviando fondos a la dirección "
      "de reserva de staking '{}' a través de veko_sendRawTransaction.",
      staking_reserve_address()));
}

// The brenmar amount is kMinStake as printed by format_u128, placed next to the fixed VEKO figure
// in the text.
MethodResult rpc_register_candidate(RpcParams, const RpcContext&) {
  return invalid_params(fmt::format(
      "Operación rechazada: El registro de candidatos a validador no admite mutación directa vía RPC. Debe emitirse "
      "mediante una transacción on-chain enviando al menos 10.000 VEKO ({} Brenmar) a la dirección de reserva de "
      "staking '{}' a través de veko_sendRawTransaction.",
      format_u128(kMinStake), staking_reserve_address()));
}

}  // namespace veko
