#pragma once
// What every RPC connection is given: the chain identifier, the pruning settings and references to
// the node's shared cells. Cloning copies the text and the settings and adds a reference to each
// cell; the guarded values are shared with the consensus worker and the daemon, never copied.

#include <functional>
#include <memory>
#include <string>

#include "common/cell.hpp"
#include "consensus-types/pruning_config.hpp"
#include "ledger/account_store.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
#include "staking/staking_pool.hpp"
#include "storage/data_dir.hpp"
#include "tx/transaction.hpp"

namespace veko {

// A spent-nullifier set of the kind UtxoState keeps for its shielded pool.
using SpentNullifierSet = decltype(UtxoState::spent_nullifiers);

// Hands a locally admitted transaction to the network. Called while the `utxo` and `mempool` cells
// are held, possibly from several threads at once, so it must take neither and must not wait.
using BroadcastTx = std::function<void(Transaction)>;

class TxAdmission;  // rpc/admission.hpp

struct RpcContext {
  std::string chain_id;  // the daemon sets "veko-mainnet-1"
  PruningConfig pruning;

  // Set by every node; a test context may leave out the cells its methods do not touch.
  SharedCell<Storage> storage;
  SharedCell<UtxoState> utxo;
  SharedCell<Mempool> mempool;
  SharedCell<StakingPool> staking;

  // Optional.
  std::shared_ptr<const BroadcastTx> broadcast_tx;
  SharedCell<AccountStore> accounts;             // when set, account balances come from here
  SharedCell<SpentNullifierSet> nullifiers;      // when set, nullifier checks ask this set, not `utxo`
  // The node's verified-signature cache (that of the live state in `utxo`): a submission verifies
  // its signatures through it before taking any cell. Unset: verified all the same, cached nowhere.
  SignatureCacheRef signature_cache;
  // The node's batched admission: a submission joins its queue, and is admitted alone (as without
  // one) only when the queue is full or stopped. The admission broadcasts what it admits.
  std::shared_ptr<TxAdmission> admission;
};

}  // namespace veko
