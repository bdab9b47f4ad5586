#pragma once
// The pool of transactions waiting for a block: admission against the committed ledger state,
// fee-rate order for block production, count and byte limits kept by evicting the cheapest
// entries, a fixed lifetime, removal of what a committed block spends, and the encrypted pool.
//
// No lock inside. The node keeps the pool in one mutex-guarded cell and holds it for a whole
// operation; a caller that also needs the UTXO state locks that first (docs/ARCHITECTURE.md).
// Nothing is written to disk: a restarted node starts with an empty pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "ledger/keyed_hash.hpp"
#include "ledger/staking_addresses.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/encrypted_pool.hpp"
#include "mempool/mempool_error.hpp"
#include "threshold/threshold.hpp"
#include "tx/transaction.hpp"

namespace veko {

// The most summed weight (Transaction::weight) of a block's regular transactions (the coinbase not
// counted). A weight is never below the transaction's encoded size, so a block within it is within
// this many bytes of transactions too, whichever valid copies a node holds.
inline constexpr std::uint64_t kBlockWeightLimit = 4'194'304;

// The most bytes the signature hashes of one transaction may hash together before the pool takes
// it (a rule of the pool, not of blocks). Each input's hash covers nearly the whole transaction, so
// the work grows with the inputs times the size; a signature per input keeps a 2,000,000-byte
// transaction to about 1,500 inputs, whose hashes are a few hundred MB at most. 256 MiB is about 50
// ms of hashing and more than any transfer a wallet makes needs (1,500 Falcon-signed inputs: 175 MB).
// Checked before anything is hashed, so whatever a peer sends, its signature hashes cost a node no
// more than that.
inline constexpr std::uint64_t kMaxSignatureHashBytes = 256ull * 1024 * 1024;

// Fixed when the pool is built. The defaults are the values the daemon and the `run` command use.
struct MempoolConfig {
  u128 min_fee_rate = 1;                               // base units per byte
  std::uint64_t max_txs = 50'000;                      // both pools together
  std::uint64_t max_total_weight = 104'857'600;        // bytes, both pools together
  std::uint64_t max_block_weight = kBlockWeightLimit;  // carried along; selection takes its own limit
  std::uint64_t ttl_secs = 86'400;
};

// One admitted plain transaction. The transaction is shared and immutable: a compact block being
// rebuilt holds its pooled transactions by reference, so naming one pooled transaction many times
// costs a pointer each, never a copy; never null.
struct MempoolEntry {
  std::shared_ptr<const Transaction> tx;
  Hash512 txid;
  u128 fee = 0;
  u128 fee_rate = 0;  // fee / weight, remainder dropped
  // What the entry reserves, in input order: the outpoint of every input without a nullifier
  // (except the coinbase-shaped one), every nullifier, and the accumulator leaf of every input that
  // spends a shielded note (nullifier and branch).
  std::vector<OutPoint> spent_outpoints;
  std::vector<PqcNullifier> nullifiers;
  std::vector<std::uint64_t> leaf_indices;
  std::uint64_t weight = 1;   // Transaction::weight, at least 1
  std::uint64_t arrival = 0;  // the caller's clock at admission, Unix seconds
  bool pays_stake = false;    // stake_payments finds a deposit or an unbond signal in it
};

// What blocks not yet committed spend: their transactions' identifiers and the outpoints,
// nullifiers and accumulator leaves of their inputs, with the keys the pool reserves them under. An
// entry they cover is one that their commit will drop (remove_block_txs), so a leader building on
// them leaves it out of selection instead of spending block weight on a transaction that fails.
class BlockSpends {
 public:
  // The regular transactions of a block (the coinbase spends nothing).
  void add(const Transaction& tx);
  // The entry is one of the transactions added, or spends what one of them spends.
  [[nodiscard]] bool covers(const MempoolEntry& entry) const;
  bool empty() const { return txids_.empty(); }

 private:
  std::unordered_set<Hash512, ProcessKeyedHash> txids_;
  std::unordered_set<OutPoint, ProcessKeyedHash> outpoints_;
  std::unordered_set<PqcNullifier, ProcessKeyedHash> nullifiers_;
  std::unordered_set<std::uint64_t, ProcessKeyedHash> leaves_;
};

namespace testing {
struct MempoolTestAccess;
}

class Mempool {
 public:
  // Iteration follows admission order, so block contents and ties are reproducible.
  using PlainEntries = std::list<MempoolEntry>;
  using EncryptedEntries = std::list<std::pair<const Hash512, EncryptedEntry>>;

  explicit Mempool(MempoolConfig config);
  // The reservation index holds positions in the entry lists: moves keep them valid, copies would not.
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;
  Mempool(Mempool&&) = default;
  Mempool& operator=(Mempool&&) = default;

  // Refused before any hashing: a transaction whose signature hashes would hash more than
  // kMaxSignatureHashBytes in all.
  [[nodiscard]] static std::expected<void, MempoolError> check_signature_hash_work(const Transaction& tx);
  // Refused before any hashing: a transaction heavier than kBlockWeightLimit. No block could take
  // it, and a high fee would otherwise keep it in the pool, pushing out what blocks can take.
  [[nodiscard]] static std::expected<void, MempoolError> check_weight(const Transaction& tx);

  // Admits a transaction checked against the committed state at `height` (lock times are judged
  // against it), after check_weight and check_signature_hash_work; then the pool's own rules: the
  // dust policy (check_dust at the pool's min_fee_rate, mempool/dust.hpp), the fee rate, room. `now`
  // is Unix seconds. On refusal the pool is unchanged except for the expiry that
  // opens every admission and for evictions made before `Full` was known.
  // `signature_checked`, when given, says which input signatures the caller has already verified
  // (preverify_input_signatures on this transaction, before taking the locks the pool lives under):
  // only those verifications are left out.
  // `stake_rules`, when given (the committed staking pool's, its cell held by the caller), judges
  // the transaction's deposits and unbond signals (ledger/staking_addresses.hpp) after the dust
  // policy: one the staking step would refuse were the transaction next in a block is StakeRefused
  // with the refusal's text, since its coins would stay at the staking address for nothing. While a
  // staking payment of the same key waits in the pool, a new one is taken only if neither carries
  // an unbond signal and it passes on its own, so that every order the next blocks may take them in
  // passes; otherwise StakePending, naming a waiting one. Without rules nothing is judged.
  [[nodiscard]] std::expected<Hash512, MempoolError> insert(Transaction tx, const UtxoState& utxo, std::uint64_t height,
                                                            std::uint64_t now,
                                                            std::span<const std::uint8_t> signature_checked = {},
                                                            const StakeRules& stake_rules = {});

  // Drops every waiting staking payment that `stake_rules` now refuses on its own (a block committed
  // since it came in changed its key's standing); how many. Called after each block's staking step.
  std::size_t drop_refused_stakes(const StakeRules& stake_rules);

  // Drops every entry of both pools whose arrival + ttl (saturating) <= now; how many.
  std::size_t expire(std::uint64_t now);

  // Whether an entry of `weight` and `fee_rate` would fit after evicting every entry strictly
  // cheaper than it. Scans both pools when the pool is at a limit.
  [[nodiscard]] bool can_make_room(std::uint64_t weight, u128 fee_rate) const;

  // Evicts the cheapest entry when it is strictly cheaper than `fee_rate`; on equal lowest rates a
  // plain entry goes before an encrypted one. One scan of both pools.
  bool evict_one_below(u128 fee_rate);

  // Takes a plain entry out with its reservations; nothing when it is not in the plain pool.
  std::optional<MempoolEntry> remove(const Hash512& txid);

  // Copies of the transactions for a block: fee rate descending, then earlier arrival, then
  // admission order; an entry that would pass the limit is skipped and the walk goes on. Entries
  // that `spent` covers (what the pending blocks below the new one spend) are passed over before
  // their weight counts. Only the selected transactions are copied. The encrypted pool is not used.
  [[nodiscard]] std::vector<Transaction> select_for_block(std::uint64_t weight_limit,
                                                          const BlockSpends& spent = {}) const;

  // Drops a committed block's transactions (the coinbase left out by the caller) and every entry
  // of either pool that reserves an outpoint, nullifier or accumulator leaf they spend.
  void remove_block_txs(std::span<const Transaction> txs);

  // Opens a ready encrypted entry and admits its transaction. The entry leaves the encrypted pool
  // once it has been opened, whether or not the admission succeeds; a failed opening leaves it.
  [[nodiscard]] std::expected<Hash512, MempoolError> decrypt_and_promote(const Hash512& id, const UtxoState& utxo,
                                                                         std::uint64_t height, std::uint64_t now,
                                                                         const ThresholdKeySet& key_set,
                                                                         const StakeRules& stake_rules = {});

  const PlainEntries& iter_entries() const { return plain_; }
  const EncryptedEntries& iter_encrypted() const { return encrypted_; }
  [[nodiscard]] const MempoolEntry* find(const Hash512& txid) const;
  bool contains(const Hash512& txid) const { return plain_index_.contains(txid); }
  std::size_t size() const { return plain_.size(); }
  std::size_t encrypted_size() const { return encrypted_.size(); }
  std::uint64_t total_weight() const { return total_weight_; }
  const MempoolConfig& config() const { return config_; }

 private:
  friend struct testing::MempoolTestAccess;

  using Deadlines = std::multimap<std::uint64_t, Hash512>;  // arrival + ttl -> identifier
  struct PlainSlot {
    PlainEntries::iterator entry;
    Deadlines::iterator deadline;
  };
  struct EncryptedSlot {
    EncryptedEntries::iterator entry;
    Deadlines::iterator deadline;
  };

  std::size_t count() const { return plain_.size() + encrypted_.size(); }
  // Duplicate and reservation tests of admission (steps 2 and 3).
  [[nodiscard]] std::expected<void, MempoolError> check_unreserved(const Transaction& tx, const Hash512& txid) const;
  // The staking judgement of insert, on the transaction's payments.
  [[nodiscard]] std::expected<void, MempoolError> check_stake(const StakePayments& stake,
                                                              const StakeRules& stake_rules) const;
  // Admission after ledger validation: fee rate, room, reservations (steps 5 to 9). `stake`: the
  // transaction's staking payments, if any.
  [[nodiscard]] std::expected<Hash512, MempoolError> admit(Transaction tx, const Hash512& txid, u128 fee,
                                                           std::uint64_t now, const std::optional<StakePayments>& stake);
  void hold_stake(const StakePayments& stake, const Hash512& txid);
  void release_stake(const MempoolEntry& entry);
  // Refuses with Full or evicts strictly cheaper entries until one of `weight` fits (steps 7, 8).
  [[nodiscard]] std::expected<void, MempoolError> make_room(std::uint64_t weight, u128 fee_rate);
  // The one way into the encrypted pool; only test support reaches it today. Checks what plain
  // admission checks that applies to a hidden transaction: identifier, declared outpoints, room.
  [[nodiscard]] std::expected<void, MempoolError> add_encrypted(const Hash512& id, EncryptedEntry entry);
  bool remove_encrypted(const Hash512& id);
  std::uint64_t deadline(std::uint64_t arrival) const;
  // The lowest fee rate of both pools (nothing when empty). Kept between scans: an entry coming in
  // can only lower it, and only an entry leaving at that rate makes the next call look at every
  // entry again. So a full pool refuses an entry no dearer than its cheapest without a scan.
  std::optional<u128> lowest_fee_rate() const;
  void note_entry_in(u128 fee_rate);
  void note_entry_out(u128 fee_rate);

  MempoolConfig config_;
  PlainEntries plain_;
  EncryptedEntries encrypted_;
  std::unordered_map<Hash512, PlainSlot, ProcessKeyedHash> plain_index_;
  std::unordered_map<Hash512, EncryptedSlot, ProcessKeyedHash> encrypted_index_;
  // Expiry reads only the front of these, so admission does not scan the pool.
  Deadlines plain_deadlines_;
  Deadlines encrypted_deadlines_;
  // Every key is held by exactly one entry: plain entries reserve all three kinds, encrypted
  // entries only their declared outpoints.
  std::unordered_map<OutPoint, Hash512, ProcessKeyedHash> outpoint_owners_;
  std::unordered_map<PqcNullifier, Hash512, ProcessKeyedHash> nullifier_owners_;
  std::unordered_map<std::uint64_t, Hash512, ProcessKeyedHash> leaf_owners_;
  // The plain entries that pay stake, by the hash512 of their key (the candidate's identifier), and
  // how many of them carry an unbond signal.
  struct StakeHolds {
    std::unordered_set<Hash512, ProcessKeyedHash> txids;
    std::size_t unbonds = 0;
  };
  std::unordered_map<Hash512, StakeHolds, ProcessKeyedHash> stake_holds_;
  std::uint64_t total_weight_ = 0;  // both pools; decrements saturate at 0
  mutable std::optional<u128> lowest_rate_;  // valid while lowest_rate_known_
  mutable bool lowest_rate_known_ = true;
};

// The crList rule of proposal validation, over the block's regular transactions: every listed
// transaction that is neither in the block nor in conflict with it must have been left out for
// lack of room under `weight_limit`. The first violation, if any.
[[nodiscard]] std::expected<void, MempoolError> check_crlist(std::span<const Transaction> block_txs,
                                                             const std::vector<Transaction>& crlist,
                                                             std::uint64_t weight_limit);

}  // namespace veko
