/*
 * Maps JSON-RPC method names to handler functions and turns handler results into responses. A
 * request is looked up by exact name in a fixed table of twenty entries, and an unknown name
 * becomes a method-not-found error response under the request id. Handler failures split two ways:
 * a poisoned cell comes back as CellPoisoned instead of any response, while every other error
 * becomes an error response. Only raw-transaction submission can finish later: dispatch_rpc_call
 * hands back a PendingResponse holding its receiver, and finish_rpc_call later turns the received
 * outcome into a response.
 */
#include "rpc/dispatch.hpp"

#include <array>
#include <utility>

#include "rpc/methods.hpp"
#include "storage/chain_meta.hpp"

namespace veko {
namespace {

// The size must equal the number of entries; rpc_method_table exposes them in this order.
constexpr std::array<RpcMethod, 20> kMethods{{
    {"veko_chainId", rpc_chain_id},
    {"veko_blockNumber", rpc_block_number},
    {"veko_getBlockByHash", rpc_get_block_by_hash},
    {"veko_getBlockByNumber", rpc_get_block_by_number},
    {"veko_getLatestBlocks", rpc_get_latest_blocks},
    {"veko_getPruningStatus", rpc_get_pruning_status},
    {"veko_getNetworkInfo", rpc_get_network_info},
    {"veko_getBalance", rpc_get_balance},
    {"veko_getUtxos", rpc_get_utxos},
    {"veko_getAccountBalance", rpc_get_account_balance},
    {"veko_getAccountHistory", rpc_get_account_history},
    {"veko_checkNullifiers", rpc_check_nullifiers},
    {"veko_getStakeInfo", rpc_get_stake_info},
    {"veko_getStakingInfo", rpc_get_staking_info},
    {"veko_getEpochInfo", rpc_get_epoch_info},
    {"veko_getCandidates", rpc_get_candidates},
    {"veko_addStake", rpc_add_stake},
    {"veko_registerCandidate", rpc_register_candidate},
    {"veko_getLightProof", rpc_get_light_proof},
    {"veko_sendRawTransaction", rpc_send_raw_transaction},
}};

}  // namespace

std::span<const RpcMethod> rpc_method_table() { return kMethods; }

const RpcMethod* find_rpc_method(std::string_view name) {
  // Twenty entries: a linear scan of exact comparisons (length first) is all the lookup needs.
  for (const RpcMethod& method : kMethods) {
    // The first match wins, so a repeated name would hide any later entry.
    if (method.name == name) return &method;
  }
  return nullptr;
}

std::uint64_t chain_height_or_zero(const Storage& storage) {
  auto meta = load_chain_meta(storage.dir());
  // The outer check covers a failed load and the inner one a load that found no meta; both read as
  // height 0.
  return meta && *meta ? (*meta)->height : 0;
}

std::optional<std::uint64_t> last_pruned_or_none(const Storage& storage) {
  auto marker = load_last_pruned_height(storage.dir());
  // A failed read is folded into nullopt, the same as no marker at all.
  return marker ? *marker : std::nullopt;
}

MethodResult invalid_params(std::string_view detail) { return std::unexpected(invalid_params_error(detail)); }
MethodResult internal_failure(std::string_view detail) { return std::unexpected(internal_error(detail)); }

namespace {

std::expected<RpcResponse, CellPoisoned> response_of(std::uint64_t id, MethodResult result) {
  if (result) return rpc_result_response(id, std::move(*result));
  // A poisoned cell is not answered with any response; the caller receives CellPoisoned instead.
  if (result.error().poisoned()) return std::unexpected(CellPoisoned{});
  return rpc_error_response(id, result.error().error());
}

}  // namespace

std::expected<RpcResponse, CellPoisoned> dispatch_rpc_method(RpcRequest request, const RpcContext& ctx) {
  const RpcMethod* method = find_rpc_method(request.method);
  if (method == nullptr) return rpc_error_response(request.id, method_not_found_error(request.method));
  return response_of(request.id, method->handler(request.params, ctx));
}

std::expected<std::variant<RpcResponse, PendingResponse>, CellPoisoned> dispatch_rpc_call(RpcRequest request,
                                                                                         const RpcContext& ctx) {
  const RpcMethod* method = find_rpc_method(request.method);
  // The choice is made by handler pointer, not by name, so every other method takes the
  // synchronous path through dispatch_rpc_method.
  if (method == nullptr || method->handler != rpc_send_raw_transaction) {
    auto response = dispatch_rpc_method(std::move(request), ctx);
    if (!response) return std::unexpected(response.error());
    return std::move(*response);
  }
  auto submitted = rpc_submit_raw_transaction(request.params, ctx);
  // The submission either finished already, as a MethodResult, or left a receiver for the outcome
  // to come.
  if (auto* pending = std::get_if<OneShotReceiver<MethodResult>>(&submitted))
    return PendingResponse{request.id, std::move(*pending)};
  auto response = response_of(request.id, std::move(std::get<MethodResult>(submitted)));
  if (!response) return std::unexpected(response.error());
  return std::move(*response);
}

std::expected<RpcResponse, CellPoisoned> finish_rpc_call(std::uint64_t id, std::optional<MethodResult> outcome) {
  // An empty outcome, where the receiver got nothing, is treated as a poisoned cell.
  if (!outcome) return std::unexpected(CellPoisoned{});
  return response_of(id, std::move(*outcome));
}

}  // namespace veko
