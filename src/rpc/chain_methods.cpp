// Chain and block queries. Storage failures are never errors here: the chain height and the last
// pruned height read as 0, and a block that cannot be loaded is null or is left out.

#include <algorithm>

#include <fmt/format.h>

#include "crypto-hash/address.hpp"
#include "rpc/json_forms.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"
#include "storage/block_store.hpp"

namespace veko {
namespace {

// Used when param[0] is absent and also when it fails to parse, so a bad count is never an error.
constexpr std::uint64_t kDefaultLatestBlocks = 10;
constexpr std::uint64_t kMaxLatestBlocks = 50;
// Divisor for retention_days; integer division truncates, so 2 * 21'600 + 21'599 = 64'799 blocks
// reads as 2 days.
constexpr std::uint64_t kBlocksPerDay = 21'600;
// Reported only when the pruning mode is kUnset, together with
// PruningConfig::kDaemonRetentionBlocks.
constexpr std::uint64_t kUnsetRetentionDays = 31;

// Parameter 1 of the block methods: true when absent.
bool include_txs_param(RpcParams params) {
  auto flag = param_at(params, 1);
  // Only the parser decides a present flag: in the tests "1" and "true" give full transaction
  // objects, while "false", "0", "TRUE" and "yes" give quoted ids.
  return !flag || parse_include_txs_flag(*flag);
}

}  // namespace

MethodResult rpc_chain_id(RpcParams, const RpcContext& ctx) { return json_string(ctx.chain_id); }

MethodResult rpc_block_number(RpcParams, const RpcContext& ctx) {
  VEKO_TRY(auto storage, ctx.storage->lock());
  // A bare decimal, e.g. "103"; a missing or unreadable chain meta gives "0".
  return fmt::format("{}", chain_height_or_zero(*storage));
}

MethodResult rpc_get_block_by_hash(RpcParams params, const RpcContext& ctx) {
  auto text = param_at(params, 0);
  if (!text) return invalid_params("Se requiere block hash (param[0])");
  // The hash goes through the address parser; the tests show a "0X" prefix accepted and a short
  // value such as "0x1234" rejected.
  auto hash = parse_address(*text);
  if (!hash) return invalid_params("Hash512 inválido");
  const bool include_txs = include_txs_param(params);

  VEKO_TRY(auto storage, ctx.storage->lock());
  // No header fallback by hash: a pruned body is simply not there.
  auto block = load_block_by_hash(storage->dir(), *hash);
  // Every load failure, a pruned body included, gives the JSON literal null.
  if (!block) return std::string("null");
  return block_to_json(*block, include_txs);
}

MethodResult rpc_get_block_by_number(RpcParams params, const RpcContext& ctx) {
  auto text = param_at(params, 0);
  if (!text) return invalid_params("Se requiere altura de bloque (param[0])");
  auto height = parse_height_param(*text);
  // The parser's own text is passed on, e.g. "Altura hex inválida" for "0x".
  if (!height) return invalid_params(height.error());
  const bool include_txs = include_txs_param(params);

  VEKO_TRY(auto storage, ctx.storage->lock());
  auto block = load_block_by_height(storage->dir(), *height);
  if (block) return block_to_json(*block, include_txs);
  // Only a pruned body falls back to its header; any other failure, such as a height above the tip
  // or one without an index file, gives null.
  if (block.error().kind() != StorageError::Kind::kBlockPruned) return std::string("null");
  auto header = load_header_by_height(storage->dir(), *height);
  if (!header) return std::string("null");
  return pruned_block_to_json(*height, *header);
}

MethodResult rpc_get_latest_blocks(RpcParams params, const RpcContext& ctx) {
  std::uint64_t count = kDefaultLatestBlocks;
  // Unparsable text such as "-3", "2.5" or an overflowing number falls back to 10.
  if (auto text = param_at(params, 0)) count = parse_count_param(*text).value_or(kDefaultLatestBlocks);
  // Returns before any cell is locked, so it works even on a context without a storage cell.
  if (count == 0) return std::string("[]");
  count = std::min(count, kMaxLatestBlocks);

  std::uint64_t tip = 0;
  {
    // The tip is read under its own lock, which is released before the scan.
    VEKO_TRY(auto storage, ctx.storage->lock());
    tip = chain_height_or_zero(*storage);
  }
  // The guard keeps the subtraction from wrapping: tip 103 and count 50 give 54, while tip 0 and
  // count 10 give 0. count is at least 1 here, so count - 1 cannot wrap either.
  const std::uint64_t lowest = tip >= count - 1 ? tip - (count - 1) : 0;
  std::string out = "[";
  bool first = true;
  // The loop has no test in its header and stops at the break below, because h is unsigned: a
  // condition like h >= lowest with lowest 0 would never turn false.
  for (std::uint64_t h = tip;; --h) {
    // The storage cell for one block load at a time: the worker's commit waits for it.
    std::optional<Block> block;
    {
      VEKO_TRY(auto storage, ctx.storage->lock());
      // A block that fails to load is skipped without replacing it, so holes make the list shorter
      // than count.
      if (auto loaded = load_block_by_height(storage->dir(), h)) block = std::move(*loaded);
    }
    if (block) {
      if (!first) out += ',';
      first = false;
      // Listed blocks always carry transaction ids, never full objects.
      out += block_to_json(*block, false);
    }
    if (h == lowest) break;
  }
  out += ']';
  return out;
}

MethodResult rpc_get_pruning_status(RpcParams, const RpcContext& ctx) {
  const PruningConfig& p = ctx.pruning;
  std::uint64_t retention_days = kUnsetRetentionDays;
  std::uint64_t retention_blocks = PruningConfig::kDaemonRetentionBlocks;
  switch (p.mode) {
    case PruningMode::kPruning:
      retention_days = p.retention_blocks / kBlocksPerDay;
      retention_blocks = p.retention_blocks;
      break;
    case PruningMode::kArchival:
      // Archival reports 0 days but still passes on the configured block count.
      retention_days = 0;
      retention_blocks = p.retention_blocks;
      break;
    case PruningMode::kUnset:
      break;
  }

  VEKO_TRY(auto storage, ctx.storage->lock());
  const std::uint64_t height = chain_height_or_zero(*storage);
  // A missing or unreadable marker reads as 0.
  const std::uint64_t last_pruned = last_pruned_or_none(*storage).value_or(0);
  // If the marker is above the height, e.g. marker 1 with height 0 when chain meta is missing,
  // retained is the height instead of a wrapped difference; otherwise 103 - 1 gives 102.
  const std::uint64_t retained = last_pruned <= height ? height - last_pruned : height;
  // pruning_enabled is true for every mode except kArchival, kUnset included.
  return fmt::format(
      R"({{"pruning_enabled":{},"is_archival":{},"retention_days":{},"retention_blocks":{},"current_height":{},"last_pruned_height":{},"retained_blocks":{},"headers_permanently_preserved":true}})",
      p.mode != PruningMode::kArchival, p.mode == PruningMode::kArchival, retention_days, retention_blocks, height,
      last_pruned, retained);
}

MethodResult rpc_get_network_info(RpcParams, const RpcContext& ctx) {
  // Three cells one after another, never two at once: the readings are not one snapshot.
  std::uint64_t height = 0;
  {
    VEKO_TRY(auto storage, ctx.storage->lock());
    height = chain_height_or_zero(*storage);
  }
  std::size_t mempool_size = 0;
  {
    VEKO_TRY(auto mempool, ctx.mempool->lock());
    mempool_size = mempool->size();
  }
  u128 bonded = 0;
  std::size_t candidates = 0, committee = 0;
  std::uint64_t epoch = 0;
  {
    VEKO_TRY(auto staking, ctx.staking->lock());
    bonded = staking->total_bonded_stake();
    candidates = staking->candidates().size();
    committee = staking->committee().size();
    epoch = staking->current_epoch();
  }
  return fmt::format(
      R"({{"chain_id":{},"block_height":{},"mempool_size":{},"total_bonded_stake":{},"candidates_count":{},"committee_size":{},"epoch":{},"crypto_signature":"ML-DSA-87 + Falcon-1024","hash_algo":"BLAKE3-512","consensus":"2-Chain HotStuff BFT"}})",
      json_string(ctx.chain_id), height, mempool_size, format_u128(bonded), candidates, committee, epoch);
}

}  // namespace veko
