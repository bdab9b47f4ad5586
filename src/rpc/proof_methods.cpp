// Merkle light proofs: the path from a transaction id up to its block header's transaction root,
// for clients that keep headers only.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "crypto-hash/address.hpp"
#include "crypto-hash/merkle.hpp"
#include "rpc/json_forms.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"
#include "storage/block_store.hpp"

namespace veko {
namespace {

// A search by id alone looks at the tip and the 200 heights below it.
constexpr std::uint64_t kProofSearchDepth = 200;

std::string_view direction_text(std::uint8_t flag) {
  switch (static_cast<MerkleFlag>(flag)) {
    case MerkleFlag::kSiblingLeft:
      return "left";
    case MerkleFlag::kSiblingRight:
      return "right";
    case MerkleFlag::kPromoted:
      break;
  }
  return "promoted";
}

bool holds_tx(const Block& block, const Hash512& target) {
  for (const Transaction& tx : block.transactions()) {
    if (tx_id(tx) == target) return true;
  }
  return false;
}

// One block, the storage cell held for this load alone.
std::expected<std::expected<Block, StorageError>, CellPoisoned> load_block_alone(const RpcContext& ctx,
                                                                                 std::uint64_t height) {
  VEKO_TRY(auto storage, ctx.storage->lock());
  return load_block_by_height(storage->dir(), height);
}

}  // namespace

MethodResult rpc_get_light_proof(RpcParams params, const RpcContext& ctx) {
  auto first = param_at(params, 0);
  if (!first) return invalid_params("Se requiere altura o tx_id en param[0]");

  // The storage cell is held for one block load at a time: the consensus worker's commit takes it
  // too, and a search by id may load 201 blocks.
  std::optional<Block> block;
  std::optional<Hash512> target;
  // Parameter 0 is a height whenever it reads as one; only other texts are transaction ids.
  if (auto height = parse_height_param(*first)) {
    VEKO_TRY(auto loaded, load_block_alone(ctx, *height));
    if (!loaded) return internal_failure(fmt::format("No se pudo cargar bloque #{}: {}", *height, loaded.error()));
    block = std::move(*loaded);
    if (auto second = param_at(params, 1)) {
      auto id = parse_address(*second);
      if (!id) return invalid_params("tx_id inválido en param[1]");
      target = *id;
    }
  } else {
    auto id = parse_address(*first);
    if (!id) return invalid_params("param[0] debe ser altura o tx_id Hash512");
    target = *id;
    std::uint64_t tip = 0;
    {
      VEKO_TRY(auto storage, ctx.storage->lock());
      tip = chain_height_or_zero(*storage);
    }
    const std::uint64_t lowest = tip >= kProofSearchDepth ? tip - kProofSearchDepth : 0;
    for (std::uint64_t h = tip;; --h) {
      VEKO_TRY(auto loaded, load_block_alone(ctx, h));
      if (loaded && holds_tx(*loaded, *target)) {
        block = std::move(*loaded);
        break;
      }
      if (h == lowest) break;
    }
    if (!block) return invalid_params("Transacción no encontrada en bloques recientes");
  }

  std::vector<Hash512> ids;
  ids.reserve(block->transactions().size());
  for (const Transaction& tx : block->transactions()) ids.push_back(tx_id(tx));
  std::uint64_t index = 0;
  if (target) {
    auto it = std::find(ids.begin(), ids.end(), *target);
    if (it == ids.end()) return invalid_params("tx_id no pertenece al bloque indicado");
    index = static_cast<std::uint64_t>(it - ids.begin());
  }

  auto tree = merkle_build(ids);
  if (!tree) return internal_failure(fmt::format("Error Merkle: {}", tree.error()));
  auto proof = merkle_proof(*tree, index);
  if (!proof) return internal_failure(fmt::format("Error generando prueba: {}", proof.error()));

  std::string steps;
  for (const MerkleStep& step : proof->steps) {
    if (!steps.empty()) steps += ',';
    fmt::format_to(std::back_inserter(steps), R"({{"direction":"{}","sibling_hash":"{}"}})", direction_text(step.flag),
                   step.sibling);
  }
  return fmt::format(
      R"({{"header":{},"tx_id":"{}","tx_index":{},"total_leaves":{},"tx_merkle_root":"{}","proof_steps":[{}]}})",
      header_to_json(block->header()), ids[index], proof->leaf_index, proof->leaf_count,
      block->header().tx_merkle_root, steps);
}

}  // namespace veko
