#pragma once
// The handlers behind the method table, grouped as their source files are: chain and block
// queries; balance, unspent-output and nullifier queries; staking queries; light proofs;
// transaction submission. Locks each one takes:
//
//   chainId, addStake, registerCandidate                  none
//   blockNumber, getBlockByHash, getBlockByNumber,
//   getPruningStatus, getAccountHistory, getLightProof    storage
//   getLatestBlocks                                       storage (none for a count of 0)
//   getNetworkInfo                                        storage, then mempool, then staking (one at a time)
//   getBalance, getUtxos                                  utxo
//   checkNullifiers                                       nullifiers when set, else utxo
//   getAccountBalance                                     accounts when set, else storage
//   getStakeInfo, getStakingInfo, getEpochInfo,
//   getCandidates                                         staking
//   sendRawTransaction                                    storage, then utxo and mempool together
//                                                         (utxo first, as every admission); none
//                                                         when the admission queue takes it

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/async/oneshot.hpp"

#include "rpc/dispatch.hpp"

namespace veko {

// Readings that a method answers without when the store cannot give them (caller holds `storage`).
// The committed height of chain.meta; 0 when the file is missing or cannot be read.
std::uint64_t chain_height_or_zero(const Storage& storage);
// The last pruned height; nothing when there is no marker or it cannot be read.
std::optional<std::uint64_t> last_pruned_or_none(const Storage& storage);

// -32602 around `detail`, as a handler's failure.
MethodResult invalid_params(std::string_view detail);
// -32603 around `detail`, as a handler's failure.
MethodResult internal_failure(std::string_view detail);

// chain_methods.cpp
MethodResult rpc_chain_id(RpcParams params, const RpcContext& ctx);
MethodResult rpc_block_number(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_block_by_hash(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_block_by_number(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_latest_blocks(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_pruning_status(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_network_info(RpcParams params, const RpcContext& ctx);

// account_methods.cpp
MethodResult rpc_get_balance(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_utxos(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_account_balance(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_account_history(RpcParams params, const RpcContext& ctx);
MethodResult rpc_check_nullifiers(RpcParams params, const RpcContext& ctx);

// staking_methods.cpp
MethodResult rpc_get_stake_info(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_staking_info(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_epoch_info(RpcParams params, const RpcContext& ctx);
MethodResult rpc_get_candidates(RpcParams params, const RpcContext& ctx);
MethodResult rpc_add_stake(RpcParams params, const RpcContext& ctx);
MethodResult rpc_register_candidate(RpcParams params, const RpcContext& ctx);

// proof_methods.cpp
MethodResult rpc_get_light_proof(RpcParams params, const RpcContext& ctx);

// submit_methods.cpp
MethodResult rpc_send_raw_transaction(RpcParams params, const RpcContext& ctx);
// The same for a caller that can wait without a thread: the outcome to await when the transaction
// joined the batched admission, else (a refusal, or admitted alone) the result itself.
std::variant<MethodResult, OneShotReceiver<MethodResult>> rpc_submit_raw_transaction(RpcParams params,
                                                                                    const RpcContext& ctx);

}  // namespace veko
