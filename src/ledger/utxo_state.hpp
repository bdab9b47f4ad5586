#pragma once
// The ledger state: the unspent transparent outputs (with their owner index and leaf hashes, kept
// current by every mutator) and the shielded pool (commitment accumulator, leaf commitments, spent
// nullifiers and spent leaf indices). No lock inside: the owner holds it in a mutex-guarded cell.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_set>
#include <span>
#include <vector>

#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/accumulator/tree.hpp"
#include "ledger/keyed_hash.hpp"
#include "ledger/ledger_error.hpp"
#include "ledger/signature_cache.hpp"
#include "ledger/utxo_set.hpp"
#include "tx/transaction.hpp"

namespace veko {

inline constexpr std::string_view kStateCommitmentTag = "VEKO-STATE-COMMITMENT-V1";
inline constexpr std::string_view kHashCommitmentTag = "VEKO-ZK-HASH-COMMITMENT-V2";
inline constexpr std::string_view kNullifierSetRootTag = "VEKO-PQC-NULLIFIER-SET-ROOT-V1";
struct UtxoRecord {
  OutPoint outpoint;
  u128 amount = 0;
  bool operator==(const UtxoRecord&) const = default;
};

// hash512_tagged("VEKO-ZK-HASH-COMMITMENT-V2", amount LE16 || blinding); the preimage is wiped.
Hash512 hash_commitment(u128 amount, const ByteArray<32>& blinding);
// The commitment of a visible amount: zero blinding.
Hash512 public_amount_commitment(u128 amount);

// The UTXO leaf preimage (158 bytes, or 222 with a commitment) and its tagged hash.
Bytes utxo_leaf_preimage(const OutPoint& outpoint, const UtxoEntry& entry);
Hash512 utxo_leaf_hash(const OutPoint& outpoint, const UtxoEntry& entry);

// The root over spent nullifiers: 64 zero bytes when empty, else the tagged hash of the nullifiers
// in ascending byte order, concatenated.
template <typename Set>
Hash512 nullifier_set_root(const Set& nullifiers);

// One applied regular transaction, enough to take it back.
struct TxUndo {
  std::vector<std::pair<OutPoint, UtxoEntry>> spent;
  std::vector<PqcNullifier> nullifiers;
  std::vector<std::uint64_t> leaf_indices;
  std::vector<OutPoint> created;
};

// Everything a successful apply_block changed, to take the whole block back once it is applied
// (undo_block: its files did not reach the disk) or to follow it elsewhere (the account store):
// one record per regular transaction in block order, then one for the coinbase, whose `spent`
// holds any entry one of its outputs replaced. A caller that changes the state further for the
// same block (released stakes) appends records of its own; they are undone first.
struct BlockUndo {
  std::vector<TxUndo> records;
  std::uint64_t starting_leaf_count = 0;
  // The accumulator before the block, when the block appended to it (only then can its window
  // have lost roots that a truncation cannot bring back).
  std::optional<CommitmentTree::Mark> accumulator;
};

// Recorded outputs are those a regular transaction applies: anything but a fee output (all-zero
// recipient, no commitment, not shielded).
bool is_recorded_output(const TxOutput& o);
// Carries both kem_ciphertext and pqc_commitment: lives only in the accumulator, never as a UTXO.
bool is_shielded_output(const TxOutput& o);
bool is_fee_output(const TxOutput& o);
// Whether a transparent input (its owner's key and signature) may spend the output once it is a
// UTXO: not when it carries a PQC note commitment, which only a nullifier spends. Only these are
// in the owner's index (balance, the outputs listed to a wallet); the others stay in `utxos`, the
// leaf hashes and the state root all the same.
bool is_key_spendable(const TxOutput& o);

// Counts the deep copies of the ledger state made by the calling thread. The commit and sync paths
// never copy it (they apply a block to the live state and take it back with its undo record when
// its files fail to reach the disk), since a copy of a large state would dominate the cost of a
// commit; tests hold them to it. Moves are not counted.
class StateCopyTally {
 public:
  StateCopyTally() = default;
  StateCopyTally(const StateCopyTally&) noexcept { ++count(); }
  StateCopyTally& operator=(const StateCopyTally&) noexcept {
    ++count();
    return *this;
  }
  StateCopyTally(StateCopyTally&&) noexcept = default;
  StateCopyTally& operator=(StateCopyTally&&) noexcept = default;

  static std::uint64_t copies_on_this_thread() { return count(); }

 private:
  static std::uint64_t& count();
};

// Fields are public because the snapshot loader rebuilds the shielded pool directly. `utxos` must
// only change through insert_utxo/remove_utxo (and what is built on them), which keep each output's
// leaf hash and its place in its owner's index (only the outputs is_key_spendable) current.
struct UtxoState {
  CommitmentTree accumulator;
  std::vector<Hash512> leaf_commitments;
  UtxoSet utxos;
  std::unordered_set<PqcNullifier, ProcessKeyedHash> spent_nullifiers;
  std::unordered_set<std::uint64_t, ProcessKeyedHash> spent_leaf_indices;
  [[no_unique_address]] StateCopyTally copy_tally;
  // The node's verified-signature cache (none: every signature is verified). Every copy of the
  // live state shares it, so admission, proposal checks, simulation and commit each find what the
  // others verified; it is not part of the state's value.
  SignatureCacheRef signature_cache;

  UtxoState() : accumulator(accumulator_new()) {}
  // Copies are deep: every container is a value.

  // --- queries -------------------------------------------------------------------------------
  // The entry rebuilt whole; find_utxo for its plain fields without the copy.
  std::optional<UtxoEntry> get_utxo(const OutPoint& outpoint) const;
  UtxoRef find_utxo(const OutPoint& outpoint) const { return utxos.find(outpoint); }
  u128 balance_of(const Hash512& address) const;
  // At most `limit` of the address's outputs in the index's order: the most valuable first, then the
  // oldest. With `height`, the coinbase outputs not yet mature at it come after every mature one
  // (still most valuable first), so that a wallet spending the first outputs that cover its amount
  // takes what it can spend; the walk then passes over at most `limit` immature outputs to find
  // mature ones, so it looks at no more than 2 x `limit` outputs of an address however many it has.
  std::vector<UtxoRecord> utxos_of(const Hash512& address, std::size_t limit = SIZE_MAX,
                                   std::optional<std::uint64_t> height = std::nullopt) const;
  bool is_nullifier_spent(const PqcNullifier& nullifier) const { return spent_nullifiers.contains(nullifier); }
  Hash512 state_root() const;
  Hash512 utxo_root() const;

  // --- small mutators ------------------------------------------------------------------------
  void insert_utxo(const OutPoint& outpoint, UtxoEntry entry);
  std::optional<UtxoEntry> remove_utxo(const OutPoint& outpoint);
  void mark_nullifier_spent(const PqcNullifier& nullifier) { spent_nullifiers.insert(nullifier); }
  void push_leaf_commitment(const Hash512& value) { leaf_commitments.push_back(value); }
  // Range proofs are not covered by the leaf hashes, so nothing else changes.
  void strip_range_proofs() { utxos.strip_range_proofs(); }

  // --- transactions and blocks ---------------------------------------------------------------
  // Read-only check of a regular transaction at `height`; its fee. `signature_checked[j]` != 0 says
  // that input j's signature over its signature hash was already verified (preverify_input_signatures
  // on this same transaction); only that verification is then left out, every other check runs.
  // Signatures go through the state's signature cache. The checks that hash nothing per signature
  // (check_before_signatures) come first; then the signatures input by input, each input's signature
  // hash computed when it is reached, the first failure ending the check; then the confidential
  // path's proofs.
  [[nodiscard]] std::expected<u128, LedgerError> validate_transaction(const Transaction& tx, std::uint64_t height,
                                                                      std::span<const std::uint8_t> signature_checked = {}) const;
  // What validate_transaction refuses before its first signature hash, refused the same way: shape,
  // outputs, a staking payment led by a confidential input, lock time, repeats, every input looked up (unspent output, or unspent nullifier with
  // its membership proof; maturity; key), and each signature of a length its key's scheme can
  // produce. Costs a look-up and a key hash per input.
  [[nodiscard]] std::expected<void, LedgerError> check_before_signatures(const Transaction& tx, std::uint64_t height) const;
  // The state's checks of one input, signature aside; `key_hash` is hash512 of the input's key.
  [[nodiscard]] std::expected<void, LedgerError> check_transparent_input(const Hash512& key_hash, const StoredUtxo& spent,
                                                                         std::uint64_t height) const;
  [[nodiscard]] std::expected<void, LedgerError> check_confidential_input(const TxInput& input) const;
  // Every input's signature not marked in `signature_checked`, in input order; the first that fails
  // ends the check, and no later input's signature hash is computed.
  [[nodiscard]] std::expected<void, LedgerError> check_input_signatures(const Transaction& tx,
                                                                        std::span<const std::uint8_t> signature_checked) const;

  // Validates, then applies; nothing changes on failure. The fee.
  [[nodiscard]] std::expected<u128, LedgerError> apply_transaction(const Transaction& tx, std::uint64_t height,
                                                                   std::span<const std::uint8_t> signature_checked = {});
  // No validation: the caller has checked or built the coinbase.
  void apply_coinbase(const Transaction& coinbase, std::uint64_t height);

  // Input signatures of `txs` (every input of every transaction, in order) verified on the shared
  // bounded pool, through the state's signature cache: result[t][j] is 1 when input j of txs[t]
  // carries a signature that verifies over its signature hash, else 0. Only a speed-up: validation
  // still runs every other check in order and verifies each input marked 0 itself, so its outcome
  // (the first failure in block order) does not change. With `stop_at_first_failure`, inputs after
  // the first failing one (in list order) are not looked at and stay 0.
  [[nodiscard]] std::vector<std::vector<std::uint8_t>> preverify_input_signatures(std::span<const Transaction> txs,
                                                                                  bool stop_at_first_failure) const;

  // All or nothing: on failure every container (the accumulator's anchor window included) is as it
  // was. The block's total fees; with `undo`, also what the block changed, for undo_block.
  [[nodiscard]] std::expected<u128, LedgerError> apply_block(const Transaction& coinbase, std::span<const Transaction> others,
                                                             std::uint64_t height, std::uint64_t emission_horizon,
                                                             BlockUndo* undo = nullptr);
  void rollback(std::span<const TxUndo> undo, std::uint64_t starting_leaf_count);
  // Takes back a block applied with apply_block (and the records appended after it), when nothing
  // else changed the state since: every container is then exactly as before the block.
  void undo_block(const BlockUndo& undo);
};

// UtxoState::preverify_input_signatures through `cache` (null: every signature is verified), with
// no state at hand: an admission verifies a transaction's signatures this way before it takes the
// cells of the state and the pool, and finds them in the verdicts (or the cache) once under them.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> preverify_input_signatures(SignatureCache* cache,
                                                                                std::span<const Transaction> txs,
                                                                                bool stop_at_first_failure);

// The same verdicts for transactions met one by one (admission), each checked input by input in
// input order on the shared pool, one transaction per item: the signature's length against its
// key's scheme, then that input's signature hash, then the cache or the verification. A
// transaction's first failing input ends its checks, so whatever it carries, a transaction whose
// first signature is bad costs at most one signature hash. Only transactions with `wanted[t]` != 0
// are looked at (every one when `wanted` is empty); the others keep 0 throughout.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> preverify_in_input_order(SignatureCache* cache,
                                                                              std::span<const Transaction> txs,
                                                                              std::span<const std::uint8_t> wanted = {});

template <typename Set>
Hash512 nullifier_set_root(const Set& nullifiers) {
  if (nullifiers.empty()) return Hash512::zero();
  std::vector<PqcNullifier> sorted(nullifiers.begin(), nullifiers.end());
  std::sort(sorted.begin(), sorted.end());
  Hash512Hasher h = hash512_begin_tagged(kNullifierSetRootTag);
  for (const PqcNullifier& n : sorted) h.update(n.span());
  return h.finalize();
}

}  // namespace veko
