// Chain and block queries.

#include <nlohmann/json.hpp>

#include "rpc/methods.hpp"

namespace veko {

MethodResult rpc_chain_id(RpcParams, const RpcContext& ctx) {
  return nlohmann::json(ctx.chain_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MethodResult rpc_block_number(RpcParams, const RpcContext&) { return method_unavailable("veko_blockNumber"); }
MethodResult rpc_get_block_by_hash(RpcParams, const RpcContext&) { return method_unavailable("veko_getBlockByHash"); }
MethodResult rpc_get_block_by_number(RpcParams, const RpcContext&) {
  return method_unavailable("veko_getBlockByNumber");
}
MethodResult rpc_get_latest_blocks(RpcParams, const RpcContext&) { return method_unavailable("veko_getLatestBlocks"); }
MethodResult rpc_get_pruning_status(RpcParams, const RpcContext&) {
  return method_unavailable("veko_getPruningStatus");
}
MethodResult rpc_get_network_info(RpcParams, const RpcContext&) { return method_unavailable("veko_getNetworkInfo"); }

}  // namespace veko
