// Submission of a signed transaction.

#include "rpc/methods.hpp"

namespace veko {

MethodResult rpc_send_raw_transaction(RpcParams, const RpcContext&) {
  return method_unavailable("veko_sendRawTransaction");
}

}  // namespace veko
