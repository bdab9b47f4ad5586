// Merkle light proofs of a transaction's inclusion in a block.

#include "rpc/methods.hpp"

namespace veko {

MethodResult rpc_get_light_proof(RpcParams, const RpcContext&) { return method_unavailable("veko_getLightProof"); }

}  // namespace veko
