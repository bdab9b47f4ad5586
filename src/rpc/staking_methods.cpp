// Staking queries and the two staking operations the RPC refuses.

#include "rpc/methods.hpp"

namespace veko {

MethodResult rpc_get_stake_info(RpcParams, const RpcContext&) { return method_unavailable("veko_getStakeInfo"); }
MethodResult rpc_get_staking_info(RpcParams, const RpcContext&) { return method_unavailable("veko_getStakingInfo"); }
MethodResult rpc_get_epoch_info(RpcParams, const RpcContext&) { return method_unavailable("veko_getEpochInfo"); }
MethodResult rpc_get_candidates(RpcParams, const RpcContext&) { return method_unavailable("veko_getCandidates"); }
MethodResult rpc_add_stake(RpcParams, const RpcContext&) { return method_unavailable("veko_addStake"); }
MethodResult rpc_register_candidate(RpcParams, const RpcContext&) {
  return method_unavailable("veko_registerCandidate");
}

}  // namespace veko
