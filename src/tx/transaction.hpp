#pragma once
// The transaction record, its one byte form (wire, disk, RPC), its identifier and per-input
// signature hash, and the block-reward (coinbase) builder.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/shared_bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/accumulator/tree.hpp"
#include "crypto-zk/range/proof.hpp"
#include "crypto-zk/zk_error.hpp"
#include "types/amount.hpp"

namespace veko {

class ByteWriter;

class TxError {
 public:
  enum class Kind : std::uint8_t { kEmptyInputs, kEmptyOutputs, kInputIndexOutOfRange, kInvalidOutputAmount, kSerialization };

  static TxError empty_inputs() { return TxError(Kind::kEmptyInputs); }
  static TxError empty_outputs() { return TxError(Kind::kEmptyOutputs); }
  static TxError input_index_out_of_range(std::uint64_t index, std::uint64_t total) {
    TxError e(Kind::kInputIndexOutOfRange);
    e.index_ = index;
    e.total_ = total;
    return e;
  }
  static TxError invalid_output_amount() { return TxError(Kind::kInvalidOutputAmount); }
  static TxError serialization(std::string text) {
    TxError e(Kind::kSerialization);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  std::uint64_t index() const { return index_; }  // InputIndexOutOfRange
  std::uint64_t total() const { return total_; }  // InputIndexOutOfRange
  const std::string& text() const { return text_; }  // Serialization
  std::string message() const;
  bool operator==(const TxError&) const = default;

 private:
  explicit TxError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint64_t index_ = 0, total_ = 0;
  std::string text_;
};

// One output of an earlier transaction; the key of the UTXO map.
struct OutPoint {
  Hash512 tx_id;
  std::uint32_t index = 0;

  std::string to_string() const;  // 128 hex digits, ':', index in decimal
  auto operator<=>(const OutPoint&) const = default;
  bool operator==(const OutPoint&) const = default;
};

inline constexpr std::uint32_t kCoinbaseOutputIndex = 0xFFFFFFFF;
inline constexpr std::uint32_t kCoinbaseSequence = 0xFFFFFFFF;

struct TxInput {
  Hash512 prev_tx_id;
  std::uint32_t output_index = 0;
  Bytes signature;   // in a coinbase: height (u64 LE) followed by extra data
  // May be empty; empty in a coinbase. Shared, immutable: inputs that name one key (back-references,
  // the input-0 fill, copies of the transaction) hold one buffer, so a transaction costs memory in
  // proportion to its length however many inputs repeat a long key. Compared by content.
  SharedBytes public_key;
  std::uint32_t sequence = 0;
  std::optional<PqcNullifier> nullifier;
  std::optional<Hash512> anchor_root;
  std::optional<MerkleBranch> merkle_branch;

  OutPoint outpoint() const { return OutPoint{prev_tx_id, output_index}; }
  // Exactly one input, zero previous identifier, output index 0xFFFFFFFF and no nullifier; sequence,
  // signature and key are not looked at.
  static bool is_coinbase_input(const TxInput& first, std::size_t input_count);
  bool operator==(const TxInput&) const = default;
};

namespace detail {
template <typename T>
inline const std::optional<T> kAbsent{};
}  // namespace detail

// One new output. Nearly every output is an amount and a recipient (85 bytes on the wire); the
// fields that hide an amount or carry a note (commitment, range proof, ciphertext, note commitment,
// payload) sit in one block behind a pointer, made only when one of them is present. So a plain
// output takes sizeof(TxOutput) (96 bytes) and a transaction of many small outputs holds about its
// length in memory, where room for every field inline took 608 bytes an output whatever it held.
//
// The block is shared by the output's copies (a copy into the UTXO state, a block, a reply costs a
// reference count) and never changes while shared: a setter on a copy that shares it gives that copy
// a block of its own first, so no copy ever sees another's change. The range proof, the one field of
// kilobytes, has an allocation of its own inside the block, so giving a copy its own block never
// copies a proof. Reads return the field, or an empty optional that lives as long as the program.
// Setters take any values; Transaction::create still refuses outputs that break the output rules
// (output_is_well_formed), whichever way they were made.
struct TxOutput {
  Amount amount;
  Hash512 recipient;

  const std::optional<Commitment>& commitment() const {
    return rare_ ? rare_->commitment : detail::kAbsent<Commitment>;
  }
  const std::optional<RangeProof>& range_proof() const {
    return rare_ && rare_->range_proof ? *rare_->range_proof : detail::kAbsent<RangeProof>;
  }
  const std::optional<Bytes>& kem_ciphertext() const { return rare_ ? rare_->kem_ciphertext : detail::kAbsent<Bytes>; }
  const std::optional<Hash512>& pqc_commitment() const {
    return rare_ ? rare_->pqc_commitment : detail::kAbsent<Hash512>;
  }
  const std::optional<Bytes>& encrypted_payload() const {
    return rare_ ? rare_->encrypted_payload : detail::kAbsent<Bytes>;
  }

  TxOutput& set_commitment(std::optional<Commitment> v);
  TxOutput& set_range_proof(std::optional<RangeProof> v);
  TxOutput& set_kem_ciphertext(std::optional<Bytes> v);
  TxOutput& set_pqc_commitment(std::optional<Hash512> v);
  TxOutput& set_encrypted_payload(std::optional<Bytes> v);

  // Amount and recipient only: no block behind the pointer.
  bool is_plain() const { return rare_ == nullptr; }
  // Whether both name the same block of rare fields (two plain outputs do); equal fields in two
  // blocks do not.
  bool shares_fields_with(const TxOutput& other) const { return rare_ == other.rare_; }

  // By content, as if every field were inline.
  bool operator==(const TxOutput& other) const;

 private:
  struct Rare {
    std::optional<Commitment> commitment;
    std::optional<Hash512> pqc_commitment;
    std::optional<Bytes> kem_ciphertext;
    std::optional<Bytes> encrypted_payload;
    std::shared_ptr<const std::optional<RangeProof>> range_proof;  // null or engaged
    bool empty() const {
      return !commitment && !pqc_commitment && !kem_ciphertext && !encrypted_payload && !range_proof;
    }
  };
  template <typename T>
  TxOutput& set_field(std::optional<T> Rare::*field, std::optional<T> v);
  // The block this output alone holds, made or copied when needed, for a setter to change.
  Rare& own_fields();
  // Drops the block once a setter emptied it, so an output without rare fields is always plain.
  void settle();

  std::shared_ptr<Rare> rare_;  // null when no rare field is present; shared blocks are never changed
};

// What validation derives from one input of a transaction, in its cost order: each is a hash over
// kilobytes (the key, the signature), asked for at admission, in the proposal, in the simulation of
// the next proposal and at the commit. Transaction::input_digests computes them once.
struct TxInputDigests {
  Hash512 sighash;    // the input's signature hash (TxSighasher)
  Hash512 key_hash;   // hash512 of the input's own public key: the address it may spend from
  Hash512 check_key;  // signature_check_key(sighash, public key, signature)
};

inline constexpr std::string_view kSignatureCheckTag = "VEKO-VERIFIED-SIGNATURE-V1";

// Names one signature check: a tagged hash over the signature hash, the public key and the
// signature, each length-prefixed (without the lengths a key and a signature could trade bytes and
// name another check). Its result is a function of those three byte strings and nothing else, so
// a node may remember a check that passed under this name.
Hash512 signature_check_key(ByteSpan sighash, ByteSpan public_key, ByteSpan signature);

// A transaction is immutable once made: its fields sit in one shared body, so a copy (mempool entry,
// candidate list, block, block tree, commit) costs a reference count, not the kilobytes of keys and
// signatures, and every copy shares the digests the body computes on first use (identifier, input
// digests). The digests are filled by whichever thread asks first (the identifier and the length
// under once-flags, the input digests under the body's leaf mutex, one input at a time or all at
// once); the fields never change, so nothing ever invalidates them. A moved-from transaction is empty (no inputs, no
// outputs), as a moved-from vector is.
class Transaction {
 public:
  Transaction(const Transaction&) = default;
  Transaction& operator=(const Transaction&) = default;
  Transaction(Transaction&& other) noexcept : body_(std::exchange(other.body_, empty_body())) {}
  Transaction& operator=(Transaction&& other) noexcept {
    if (this != &other) body_ = std::exchange(other.body_, empty_body());
    return *this;
  }

  // The regular constructor: inputs and outputs present, every output well formed (see the rules in
  // the .cpp); later inputs with an empty key receive input 0's key.
  [[nodiscard]] static std::expected<Transaction, TxError> create(std::uint32_t version, std::vector<TxInput> inputs,
                                                                  std::vector<TxOutput> outputs, std::uint64_t lock_time,
                                                                  std::optional<ExcessSignature> excess_signature);
  [[nodiscard]] static std::expected<Transaction, TxError> create_transparent(std::uint32_t version, std::vector<TxInput> inputs,
                                                                              std::vector<TxOutput> outputs,
                                                                              std::uint64_t lock_time) {
    return create(version, std::move(inputs), std::move(outputs), lock_time, std::nullopt);
  }
  // One coinbase-shaped input; the output rules are left to block application.
  [[nodiscard]] static std::expected<Transaction, TxError> create_coinbase(std::uint32_t version, TxInput input,
                                                                           std::vector<TxOutput> outputs, std::uint64_t lock_time);
  // The block reward: version 1, lock_time = height, input signature = height LE || extra.
  [[nodiscard]] static std::expected<Transaction, TxError> coinbase(std::uint64_t height, Amount amount, const Hash512& recipient,
                                                                    ByteSpan extra);

  // The wire form. Never fails.
  Bytes to_bytes() const;
  // The wire form appended to `w` in place (encoded_len() bytes), for records that hold transactions.
  void write_to(ByteWriter& w) const;
  // Length of to_bytes(). Computed once for this transaction and its copies.
  std::uint64_t encoded_len() const;
  // The unit of block limits, pool room and fee rates: the wire length with every field the
  // identifier leaves out (keys, signatures, range proofs, the balance proof) counted at the most a
  // valid copy of this transaction can carry. Those fields vary between valid copies: a Falcon-1024
  // (or hybrid) signer signs one transfer at many lengths, the signer picks each range proof's bit
  // width, and anyone can make a balance proof of any trace length. So the owner, or for the balance
  // proof anyone, can hand different nodes copies of one identifier in different sizes; weighed by
  // its own bytes, one block would fit the limit on some nodes and not on others. So a signature
  // counts at the longest its key's scheme produces, and an input that spends a note (its key bound
  // to nothing the identifier names) counts the longest key and signature of any scheme; a
  // transparent input's key is fixed by the address of the output it spends. Each range proof, and
  // the balance proof, counts at the longest encoding that verifies (kRangeProofMaxEncodedSize,
  // kBalanceProofMaxEncodedSize). Whether they are there is fixed too: a range proof goes with its
  // output's commitment, and validation asks for a balance proof exactly on a transaction that hides
  // amounts. Every valid copy then has one weight, and no valid copy is longer than it. An input
  // whose key names no scheme counts as carried: it verifies nowhere, so no valid copy has it.
  // Computed once for this transaction and its copies.
  std::uint64_t weight() const;
  // One transaction from the front of `bytes`, and the number of bytes it took; the rest is the
  // caller's. Hostile input gives a Serialization error, never a crash or a large allocation.
  [[nodiscard]] static std::expected<std::pair<Transaction, std::size_t>, TxError> from_bytes(ByteSpan bytes);

  // Signature hash of input `index` over this transaction's own parts.
  [[nodiscard]] std::expected<Hash512, TxError> sighash(std::uint64_t index) const;
  // Any output with a commitment or with both kem_ciphertext and pqc_commitment, or a balance proof.
  bool is_confidential() const;
  bool is_coinbase() const { return TxInput::is_coinbase_input(body_->inputs.front(), body_->inputs.size()); }

  std::uint32_t version() const { return body_->version; }
  const std::vector<TxInput>& inputs() const { return body_->inputs; }    // never empty
  const std::vector<TxOutput>& outputs() const { return body_->outputs; }  // never empty
  std::uint64_t lock_time() const { return body_->lock_time; }
  const std::optional<ExcessSignature>& excess_signature() const { return body_->excess_signature; }

  // tx_id(*this), computed once for this transaction and its copies.
  const Hash512& id() const;
  // One entry per input, in input order, computed once for this transaction and its copies (every
  // input at the first call; a coinbase's are never asked for). The span stays valid while this
  // transaction or a copy of it lives.
  std::span<const TxInputDigests> input_digests() const;
  // Whether input_digests() is already computed (a call then costs no hashing).
  bool input_digests_ready() const { return body_->digests_ready.load(std::memory_order_acquire); }
  // Input `index`'s digests alone (index < number of inputs), computed on first use and shared with
  // the copies. Each signature hash covers nearly the whole transaction, so a check that goes input
  // by input and stops at the first failure pays for the inputs it reached, not for all of them.
  // Once every input has been asked for, input_digests() is ready and costs nothing more.
  TxInputDigests signature_digest(std::size_t index) const;
  // The bytes hashed for every input's signature hash together (each preimage with its input's key
  // and index), from the lengths alone: what checking all the signatures asks of the hash.
  std::uint64_t signature_hash_bytes() const;

  // By content: two transactions with the same fields are equal whatever their digests hold.
  bool operator==(const Transaction& other) const;

 private:
  struct PartialDigests;
  struct Body {
    std::uint32_t version = 0;
    std::vector<TxInput> inputs;
    std::vector<TxOutput> outputs;
    std::uint64_t lock_time = 0;
    std::optional<ExcessSignature> excess_signature;
    // Functions of the fields above, filled on first use.
    mutable std::once_flag id_once;
    mutable Hash512 id;
    mutable std::once_flag len_once;
    mutable std::uint64_t len = 0;
    mutable std::once_flag weight_once;
    mutable std::uint64_t weight = 0;
    mutable std::mutex digests_mu;  // a leaf: guards `partial` and the filling of `digests`
    mutable std::shared_ptr<PartialDigests> partial;  // inputs asked for one at a time, until all are
    mutable std::vector<TxInputDigests> digests;      // never changes once digests_ready
    mutable std::atomic<bool> digests_ready{false};
  };
  explicit Transaction(std::shared_ptr<const Body> body) : body_(std::move(body)) {}
  // The body of every moved-from transaction: no inputs, no outputs.
  static std::shared_ptr<const Body> empty_body();

  std::shared_ptr<const Body> body_;  // never null
};

// The output rules of the regular constructor; the ledger re-checks them before applying.
bool output_is_well_formed(const TxOutput& o);
// A commitment in place of the amount, or a note (kem_ciphertext with pqc_commitment).
bool output_hides_amount(const TxOutput& o);

inline constexpr std::string_view kTxTag = "VEKO-TX-V1";

// Everything but signatures, public keys, range proofs and the balance proof.
Bytes tx_id_preimage(const Transaction& tx);
// The tagged hash of tx_id_preimage; computed once per transaction (Transaction::id).
inline Hash512 tx_id(const Transaction& tx) { return tx.id(); }

// The signature hashes of one transaction's inputs. Every input's preimage is the same but for its
// key slot, so the shared bytes are laid out once and each hash adds only its input's key: checking
// n inputs serialises the transaction once, not n times. The hashes are those of tx_sighash. Holds
// a view of `inputs`, which must outlive it.
class TxSighasher {
 public:
  TxSighasher(std::uint32_t version, std::span<const TxInput> inputs, std::span<const TxOutput> outputs,
              std::uint64_t lock_time);
  explicit TxSighasher(const Transaction& tx)
      : TxSighasher(tx.version(), tx.inputs(), tx.outputs(), tx.lock_time()) {}

  // Cheapest in increasing index order, as validation asks: the part before an input's key slot is
  // hashed once for all of them and carried forward. Not for use by two threads at once.
  [[nodiscard]] std::expected<Hash512, TxError> sighash(std::uint64_t index);

 private:
  std::span<const TxInput> inputs_;
  Bytes shared_;                        // the preimage with a zero length in every key slot, no index
  std::vector<std::size_t> key_slots_;  // offset of input i's key slot in shared_
  Hash512Hasher prefix_ = hash512_begin_tagged(kTxTag);  // the tag and shared_[0, prefix_end_)
  std::size_t prefix_end_ = 0;
};

// Signature hash of input `index`, from the parts (the wallet signs before it assembles). Covers the
// signed input's key (input 0's key when its own is empty), every range proof, and the index.
[[nodiscard]] std::expected<Hash512, TxError> tx_sighash(std::uint32_t version, const std::vector<TxInput>& inputs,
                                                         const std::vector<TxOutput>& outputs, std::uint64_t lock_time,
                                                         std::uint64_t index);

}  // namespace veko

template <>
struct fmt::formatter<veko::OutPoint, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const veko::OutPoint& o, Ctx& ctx) const {
    std::string text = o.to_string();
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};
