/*
 * Builds the 344-byte hash preimage of a block header and the Merkle root over transaction ids,
 * and holds the structural rules that Block::create and has_valid_structure share. structure_fault
 * runs the rules in a fixed order and returns the text of the first one broken, so both entry
 * points always agree on what a sound block is.
 */
#include "consensus-types/block.hpp"

#include <utility>

#include "common/le_codec.hpp"
#include "crypto-hash/merkle.hpp"

namespace veko {

Bytes block_header_hash_preimage(const BlockHeader& h) {
  ByteWriter w(kBlockHeaderPreimageSize);
  w.raw(h.parent_hash).u64(h.height).u64(h.view).raw(h.tx_merkle_root).raw(h.state_root).u64(h.timestamp);
  w.raw(h.proposer).raw(h.justify_qc.vote_digest());
  return w.take();
}

Hash512 BlockHeader::hash() const { return hash512_tagged(kBlockHeaderTag, block_header_hash_preimage(*this)); }

Hash512 tx_merkle_root(std::span<const Transaction> transactions) {
  std::vector<Hash512> ids;
  ids.reserve(transactions.size());
  for (const Transaction& tx : transactions) ids.push_back(tx_id(tx));
  auto tree = merkle_build(ids);
  // When merkle_build yields no tree, the root is a default Hash512.
  return tree ? merkle_root(*tree) : Hash512{};
}

namespace {

// Takes the first input together with the input count, so a transaction with two copies of a
// coinbase input is still refused. Callers reach this only after txs.empty() has been ruled out.
bool coinbase_shaped(const Transaction& tx) { return TxInput::is_coinbase_input(tx.inputs().front(), tx.inputs().size()); }

// The first broken structural rule, as its text; nothing when the block is sound.
std::optional<std::string_view> structure_fault(const BlockHeader& header, const std::vector<Transaction>& txs) {
  if (txs.empty()) return "El bloque debe contener al menos la transacción Coinbase";
  if (!coinbase_shaped(txs.front())) return "La primera transacción del bloque debe ser de tipo Coinbase";
  for (std::size_t i = 1; i < txs.size(); ++i) {
    if (coinbase_shaped(txs[i])) return "No se permiten transacciones Coinbase adicionales fuera del índice 0";
  }
  // The root is compared last, so a misplaced or duplicated coinbase reports its own fault even
  // when the root also differs.
  if (tx_merkle_root(txs) != header.tx_merkle_root) return "La raíz de Merkle de las transacciones no coincide con la cabecera";
  return std::nullopt;
}

}  // namespace

std::expected<Block, ConsensusTypesError> Block::create(BlockHeader header, std::vector<Transaction> transactions) {
  // The same fault text becomes the error's detail, and the header and transactions are moved into
  // the block only when every rule holds.
  if (auto fault = structure_fault(header, transactions)) {
    return std::unexpected(ConsensusTypesError::invalid_block_structure(std::string(*fault)));
  }
  Block b;
  b.header_ = std::move(header);
  b.transactions_ = std::move(transactions);
  return b;
}

bool Block::has_valid_structure() const { return !structure_fault(header_, transactions_).has_value(); }

}  // namespace veko
