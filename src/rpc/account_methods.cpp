// Balance, unspent-output and nullifier queries.

#include "rpc/methods.hpp"

namespace veko {

MethodResult rpc_get_balance(RpcParams, const RpcContext&) { return method_unavailable("veko_getBalance"); }
MethodResult rpc_get_utxos(RpcParams, const RpcContext&) { return method_unavailable("veko_getUtxos"); }
MethodResult rpc_get_account_balance(RpcParams, const RpcContext&) {
  return method_unavailable("veko_getAccountBalance");
}
MethodResult rpc_get_account_history(RpcParams, const RpcContext&) {
  return method_unavailable("veko_getAccountHistory");
}
MethodResult rpc_check_nullifiers(RpcParams, const RpcContext&) { return method_unavailable("veko_checkNullifiers"); }

}  // namespace veko
