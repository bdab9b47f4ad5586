/*
 * Builds the chain's first block and its ledger state from constants alone, and writes them into a
 * data directory once. build_genesis makes a zero-amount coinbase to genesis_recipient and applies
 * it to an empty UtxoState to get the state root. It takes the Merkle root over that single
 * transaction id and puts both roots in a height-0 header whose hash becomes the genesis hash.
 * create_genesis first consults the chain metadata: a recorded genesis hash is returned with
 * nothing written. Otherwise it persists block, UTXO snapshot, account snapshot and finally
 * metadata, stopping at the first store that fails.
 */
#include "node/cluster/files/genesis.hpp"

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-hash/merkle.hpp"
#include "ledger/account_store.hpp"
#include "storage/account_store.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/utxo_store.hpp"
#include "tx/transaction.hpp"

namespace veko {
namespace {

// Metadata for a chain holding only genesis: the genesis quorum certificate as highest, with
// height and view at 0. Once this is on disk, later calls of create_genesis return its hash and
// write nothing.
ChainMeta genesis_chain_meta(const Hash512& genesis_hash) {
  ChainMeta meta;
  meta.highest_qc = QuorumCertificate::genesis();
  meta.genesis_hash = genesis_hash;
  meta.height = 0;
  meta.view = 0;
  return meta;
}

}  // namespace

Hash512 genesis_recipient() { return hash512(as_bytes(kGenesisRecipientText)); }

std::expected<GenesisState, std::string> build_genesis() {
  const Hash512 recipient = genesis_recipient();

  auto coinbase = Transaction::coinbase(0, Amount{0}, recipient, as_bytes(kGenesisExtraData));
  if (!coinbase) return std::unexpected(fmt::format("Error al construir Coinbase de Génesis: {}", coinbase.error()));

  UtxoState utxos;
  // Applying the coinbase at height 0 leaves one output in the set, and the root computed from it
  // is the one the header records.
  utxos.apply_coinbase(*coinbase, 0);
  const Hash512 state_root = utxos.state_root();

  const Hash512 leaves[] = {tx_id(*coinbase)};
  auto tree = merkle_build(leaves);
  if (!tree) return std::unexpected(fmt::format("Error en Árbol Merkle Génesis: {}", tree.error()));
  // The root is the front of the last tree level; if the tree came back with no levels, the root
  // stays all-zero.
  Hash512 tx_root{};
  if (!tree->levels.empty() && !tree->levels.back().empty()) tx_root = tree->levels.back().front();

  BlockHeader header;
  header.justify_qc = QuorumCertificate::genesis();
  header.parent_hash = Hash512{};
  header.height = 0;
  header.view = 0;
  header.tx_merkle_root = tx_root;
  header.state_root = state_root;
  header.timestamp = kGenesisTimestamp;
  header.proposer = recipient;

  std::vector<Transaction> txs;
  txs.push_back(std::move(*coinbase));
  auto block = Block::create(header, std::move(txs));
  if (!block) return std::unexpected(fmt::format("Bloque Génesis inválido: {}", block.error()));

  const Hash512 hash = header.hash();
  return GenesisState{std::move(*block), std::move(utxos), hash};
}

std::string format_genesis_accounts_error(const StorageError& e) {
  return fmt::format("Fallo al persistir estado consolidado de cuentas Génesis: {}", e);
}

std::string format_genesis_metadata_error(const StorageError& e) {
  return fmt::format("Fallo al persistir metadatos Génesis: {}", e);
}

std::expected<Hash512, std::string> create_genesis(const Storage& storage) {
  const DataDir& dir = storage.dir();

  // Three outcomes are told apart: an error means unreadable or corrupt metadata, an empty
  // optional means none, and a value means an existing chain. Only the empty case goes on to build
  // genesis, so a damaged directory is reported rather than overwritten.
  auto existing = load_chain_meta(dir);
  if (!existing) {
    return std::unexpected(
        fmt::format("Metadatos de cadena existentes ilegibles o corruptos; no se reemplaza el estado por Génesis: {}",
                    existing.error()));
  }
  // The stored hash is returned as it is, without comparing it to the genesis this code would
  // build.
  if (existing->has_value()) return (*existing)->genesis_hash;

  auto genesis = build_genesis();
  if (!genesis) return std::unexpected(std::move(genesis.error()));

  // Chain metadata is written only after these three stores succeed. A failure here leaves no
  // metadata, so the next call takes the directory as fresh and rewrites every store.
  if (auto r = store_block(dir, genesis->block); !r)
    return std::unexpected(fmt::format("Fallo al persistir Bloque Génesis: {}", r.error()));
  if (auto r = save_utxo_snapshot(dir, genesis->utxos, 0); !r)
    return std::unexpected(fmt::format("Fallo al persistir estado UTXO Génesis: {}", r.error()));

  // The account snapshot is derived from the genesis UTXO set at height 0 rather than built on its
  // own.
  AccountStore accounts;
  accounts.rebuild_from_utxos(genesis->utxos, 0);
  if (auto r = save_accounts_snapshot(dir, accounts.accounts()); !r)
    return std::unexpected(format_genesis_accounts_error(r.error()));

  if (auto r = save_chain_meta(dir, genesis_chain_meta(genesis->hash)); !r)
    return std::unexpected(format_genesis_metadata_error(r.error()));

  return genesis->hash;
}

}  // namespace veko
