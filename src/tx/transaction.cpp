#include "tx/transaction.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <span>
#include <string_view>
#include <utility>

#include "common/le_codec.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {

std::string TxError::message() const {
  switch (kind_) {
    case Kind::kEmptyInputs:
      return "La transacción regular debe contener al menos una entrada";
    case Kind::kEmptyOutputs:
      return "La transacción debe contener al menos una salida";
    case Kind::kInputIndexOutOfRange:
      return fmt::format("Índice de entrada {} fuera de rango (total: {})", index_, total_);
    case Kind::kInvalidOutputAmount:
      return "El monto de la salida es inválido o excede el límite";
    case Kind::kSerialization:
      return fmt::format("Fallo en la serialización de transacción: {}", text_);
  }
  return {};
}

std::string OutPoint::to_string() const { return fmt::format("{}:{}", tx_id, index); }

bool TxInput::is_coinbase_input(const TxInput& first, std::size_t input_count) {
  return input_count == 1 && first.prev_tx_id.is_zero() && first.output_index == kCoinbaseOutputIndex &&
         !first.nullifier.has_value();
}

TxOutput::Rare& TxOutput::own_fields() {
  if (!rare_) {
    rare_ = std::make_shared<Rare>();
  } else if (rare_.use_count() != 1) {
    // Shared with a copy: that copy keeps the block as it is.
    rare_ = std::make_shared<Rare>(*rare_);
  } else {
    // Only this output names the block, so the count cannot grow meanwhile (copying an output while
    // it changes is the caller's race). A copy released on another thread read the block before its
    // release; this orders those reads before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *rare_;
}

void TxOutput::settle() {
  if (rare_ && rare_->empty()) rare_.reset();
}

// The plain output's whole cost: the amount, the recipient and one pointer.
static_assert(sizeof(TxOutput) <= 96);

template <typename T>
TxOutput& TxOutput::set_field(std::optional<T> Rare::*field, std::optional<T> v) {
  if (v || rare_) own_fields().*field = std::move(v);
  settle();
  return *this;
}

TxOutput& TxOutput::set_commitment(std::optional<Commitment> v) { return set_field(&Rare::commitment, std::move(v)); }
TxOutput& TxOutput::set_kem_ciphertext(std::optional<Bytes> v) { return set_field(&Rare::kem_ciphertext, std::move(v)); }
TxOutput& TxOutput::set_pqc_commitment(std::optional<Hash512> v) {
  return set_field(&Rare::pqc_commitment, std::move(v));
}
TxOutput& TxOutput::set_encrypted_payload(std::optional<Bytes> v) {
  return set_field(&Rare::encrypted_payload, std::move(v));
}

TxOutput& TxOutput::set_range_proof(std::optional<RangeProof> v) {
  if (v || rare_) {
    own_fields().range_proof = v ? std::make_shared<const std::optional<RangeProof>>(std::move(v)) : nullptr;
  }
  settle();
  return *this;
}

bool TxOutput::operator==(const TxOutput& other) const {
  if (amount != other.amount || recipient != other.recipient) return false;
  if (rare_ == other.rare_) return true;
  return commitment() == other.commitment() && range_proof() == other.range_proof() &&
         kem_ciphertext() == other.kem_ciphertext() && pqc_commitment() == other.pqc_commitment() &&
         encrypted_payload() == other.encrypted_payload();
}

bool output_is_well_formed(const TxOutput& o) {
  if (o.commitment().has_value() != o.range_proof().has_value()) return false;
  if ((o.kem_ciphertext() || o.encrypted_payload()) &&
      !(o.kem_ciphertext() && o.pqc_commitment() && o.encrypted_payload())) {
    return false;
  }
  // A pqc_commitment alone does not hide the amount.
  bool confidential = o.commitment().has_value() || o.kem_ciphertext().has_value();
  return confidential ? o.amount.brenmar == 0 : o.amount.brenmar > 0;
}

std::expected<Transaction, TxError> Transaction::create(std::uint32_t version, std::vector<TxInput> inputs,
                                                        std::vector<TxOutput> outputs, std::uint64_t lock_time,
                                                        std::optional<ExcessSignature> excess_signature) {
  if (inputs.empty()) return std::unexpected(TxError::empty_inputs());
  if (outputs.empty()) return std::unexpected(TxError::empty_outputs());
  for (const TxOutput& o : outputs) {
    if (!output_is_well_formed(o)) return std::unexpected(TxError::invalid_output_amount());
  }
  if (inputs.size() > 1 && !inputs[0].public_key.empty()) {
    for (std::size_t i = 1; i < inputs.size(); ++i) {
      if (inputs[i].public_key.empty()) inputs[i].public_key = inputs[0].public_key;  // the same buffer
    }
  }
  auto body = std::make_shared<Body>();
  body->version = version;
  body->inputs = std::move(inputs);
  body->outputs = std::move(outputs);
  body->lock_time = lock_time;
  body->excess_signature = std::move(excess_signature);
  return Transaction(std::move(body));
}

std::expected<Transaction, TxError> Transaction::create_coinbase(std::uint32_t version, TxInput input,
                                                                 std::vector<TxOutput> outputs,
                                                                 std::uint64_t lock_time) {
  if (!input.prev_tx_id.is_zero() || input.output_index != kCoinbaseOutputIndex || input.nullifier.has_value()) {
    return std::unexpected(TxError::serialization("La entrada suministrada no es de tipo Coinbase"));
  }
  if (outputs.empty()) return std::unexpected(TxError::empty_outputs());
  auto body = std::make_shared<Body>();
  body->version = version;
  body->inputs.push_back(std::move(input));
  body->outputs = std::move(outputs);
  body->lock_time = lock_time;
  return Transaction(std::move(body));
}

std::shared_ptr<const Transaction::Body> Transaction::empty_body() {
  static const std::shared_ptr<const Body> empty = std::make_shared<Body>();
  return empty;
}

bool Transaction::operator==(const Transaction& other) const {
  if (body_ == other.body_) return true;
  const Body& a = *body_;
  const Body& b = *other.body_;
  return a.version == b.version && a.inputs == b.inputs && a.outputs == b.outputs && a.lock_time == b.lock_time &&
         a.excess_signature == b.excess_signature;
}

std::expected<Transaction, TxError> Transaction::coinbase(std::uint64_t height, Amount amount,
                                                          const Hash512& recipient, ByteSpan extra) {
  TxInput in;
  in.prev_tx_id = Hash512::zero();
  in.output_index = kCoinbaseOutputIndex;
  in.sequence = kCoinbaseSequence;
  ByteWriter sig(8 + extra.size());
  sig.u64(height).raw(extra);
  in.signature = sig.take();
  TxOutput out;
  out.amount = amount;
  out.recipient = recipient;
  std::vector<TxOutput> outputs;
  outputs.push_back(std::move(out));
  return create_coinbase(1, std::move(in), std::move(outputs), height);
}

// ---------------------------------------------------------------------------------------------
// Byte layouts
//
// One field walk writes the three layouts of a transaction: the wire form (to_bytes; also what
// disk and RPC hold), the identifier preimage and the signature-hash preimage. Inputs and outputs
// take their fields in one order in all three, and the layouts differ in what they leave out:
//
//   wire        input   prev_tx_id, output_index, signature, key, sequence, nullifier, anchor, branch
//               output  amount, recipient, commitment, range proof, kem_ciphertext, pqc_commitment,
//                       encrypted_payload
//               then lock_time and the balance proof
//   identifier  the same without signature and key (input), range proof (output) and balance
//               proof, so that neither signing nor proving changes it
//   sighash     input   prev_tx_id, output_index, sequence, nullifier, anchor; on an input with a
//                       nullifier, then the branch's presence byte and its leaf index; then the
//                       key slot: the signing input's key, a zero length for every other input
//               output  as on the wire but for one swap: pqc_commitment BEFORE kem_ciphertext
//               then lock_time and the signing input's index (u32)
//
// The swap is not an accident to tidy away: the signature hash is what every wallet signs, and a
// signature made over one order does not verify over the other, so this order stays as long as
// signatures made with it may be presented. put_output holds it as its one layout-dependent branch.
//
// The identifier covers a note input's branch, so the signature must fix it too, or whoever relays
// a transfer could swap the branch for another valid one and give the same payment another name.
// For a given anchor (signed) and leaf (its index, signed) only one branch verifies, so signing the
// index fixes every branch byte at the cost of nine bytes, not the branch's 2,056 in every input's
// hash. An input without a nullifier may carry no branch at all (validation refuses one), which
// keeps the signature hash of every transparent input, and so every wallet's signatures, as they were.

namespace {

constexpr std::uint32_t kKeyBackReference = 0x80000000;
constexpr std::size_t kMinTxLen = 21;
constexpr std::size_t kMinInputLen = 83;
constexpr std::size_t kMinOutputLen = 85;
constexpr std::uint32_t kMaxListCount = 20000;
// Back-references and the input-0 fill let an 83-byte input name a key of any length. The inputs
// share the key's one buffer, so decoding costs no memory for it; but verification reads each
// input's key (its address and its signature hash), so the key bytes the inputs name add up to
// work. Their sum is bounded to this multiple of the transaction's length: no real key (4,386
// bytes at most) on a real input (83 bytes at least) needs more.
constexpr std::uint64_t kMaxKeyExpansion = 64;

enum class Layout : std::uint8_t { kWire, kId, kSighash };

// Takes the writes of a ByteWriter and keeps only their length: the wire length of a transaction
// without a copy of its proofs.
class ByteCounter {
 public:
  ByteCounter& u8(std::uint8_t) { return add(1); }
  ByteCounter& u32(std::uint32_t) { return add(4); }
  ByteCounter& u64(std::uint64_t) { return add(8); }
  ByteCounter& u128v(u128) { return add(16); }
  ByteCounter& raw(ByteSpan bytes) { return add(bytes.size()); }
  ByteCounter& var_bytes(ByteSpan bytes) { return add(4 + bytes.size()); }
  ByteCounter& length_prefixed(std::size_t n) { return add(4 + n); }  // var_bytes of n bytes
  template <typename Record>
  ByteCounter& var_record(const Record& r) {
    return add(4 + r.encoded_size());
  }
  std::size_t size() const { return n_; }

 private:
  ByteCounter& add(std::size_t n) {
    n_ += n;
    return *this;
  }
  std::size_t n_ = 0;
};

// Presence byte (0 or 1), then the value when present.
template <typename Sink, typename Fixed>
void put_optional_fixed(Sink& w, const std::optional<Fixed>& v) {
  w.u8(v ? 1 : 0);
  if (v) w.raw(v->span());
}

template <typename Sink>
void put_optional_bytes(Sink& w, const std::optional<Bytes>& b) {
  w.u8(b ? 1 : 0);
  if (b) w.var_bytes(*b);
}

// A nested record (proof, branch) behind its u32 length, written in place.
template <typename Sink, typename Record>
void put_optional_record(Sink& w, const std::optional<Record>& r) {
  w.u8(r ? 1 : 0);
  if (!r) return;
  w.var_record(*r);
}

// `put_key(w)` writes the key field: on the wire after the signature, in the signature hash as the
// input's last field; the identifier has none.
template <typename Sink, typename PutKey>
void put_input(Sink& w, Layout layout, const TxInput& in, PutKey&& put_key) {
  w.raw(in.prev_tx_id).u32(in.output_index);
  if (layout == Layout::kWire) {
    w.var_bytes(in.signature);
    put_key(w);
  }
  w.u32(in.sequence);
  put_optional_fixed(w, in.nullifier);
  put_optional_fixed(w, in.anchor_root);
  if (layout == Layout::kSighash) {
    if (in.nullifier) {
      w.u8(in.merkle_branch ? 1 : 0);
      if (in.merkle_branch) w.u64(in.merkle_branch->leaf_index);
    }
    put_key(w);
  } else {
    put_optional_record(w, in.merkle_branch);
  }
}

template <typename Sink>
void put_output(Sink& w, Layout layout, const TxOutput& o) {
  w.u128v(o.amount.brenmar).raw(o.recipient);
  put_optional_fixed(w, o.commitment());
  if (layout != Layout::kId) put_optional_record(w, o.range_proof());
  if (layout == Layout::kSighash) {
    // The signed order: see the layout comment above.
    put_optional_fixed(w, o.pqc_commitment());
    put_optional_bytes(w, o.kem_ciphertext());
  } else {
    put_optional_bytes(w, o.kem_ciphertext());
    put_optional_fixed(w, o.pqc_commitment());
  }
  put_optional_bytes(w, o.encrypted_payload());
}

// Version, inputs, outputs and lock time; `put_key(w, i)` writes input i's key field.
template <typename Sink, typename PutKey>
void put_body(Sink& w, Layout layout, std::uint32_t version, std::span<const TxInput> inputs,
              std::span<const TxOutput> outputs, std::uint64_t lock_time, PutKey&& put_key) {
  w.u32(version).u32(static_cast<std::uint32_t>(inputs.size()));
  for (std::size_t i = 0; i < inputs.size(); ++i) put_input(w, layout, inputs[i], [&](Sink& s) { put_key(s, i); });
  w.u32(static_cast<std::uint32_t>(outputs.size()));
  for (const TxOutput& o : outputs) put_output(w, layout, o);
  w.u64(lock_time);
}

std::string_view key_view(ByteSpan key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

template <typename Sink>
void put_wire(Sink& w, const Transaction& tx) {
  const auto& inputs = tx.inputs();
  // Lowest input index carrying each key seen so far; repeats become 4-byte back-references. An
  // ordered map keeps the cost bounded whatever keys a peer chose.
  std::map<std::string_view, std::uint32_t> first_with_key;
  put_body(w, Layout::kWire, tx.version(), inputs, tx.outputs(), tx.lock_time(), [&](Sink& s, std::size_t i) {
    const SharedBytes& key = inputs[i].public_key;
    if (key.empty()) {
      s.u32(0);
      return;
    }
    auto [it, fresh] = first_with_key.try_emplace(key_view(key), static_cast<std::uint32_t>(i));
    if (i > 0 && !fresh) {
      s.u32(kKeyBackReference | it->second);
    } else {
      s.var_bytes(key);
    }
  });
  put_optional_record(w, tx.excess_signature());
}

}  // namespace

Bytes Transaction::to_bytes() const {
  ByteWriter w(encoded_len());
  put_wire(w, *this);
  return w.take();
}

void Transaction::write_to(ByteWriter& w) const { put_wire(w, *this); }

std::uint64_t Transaction::encoded_len() const {
  const Body& b = *body_;
  std::call_once(b.len_once, [&] {
    ByteCounter c;
    put_wire(c, *this);
    b.len = c.size();
  });
  return b.len;
}

namespace {

constexpr std::size_t kLongestHybridSignature = kHybridSignatureHeaderBytes + kMlDsa87SignatureBytes + kFalcon1024MaxSignatureBytes;
// A key may carry its scheme's tag byte in front.
constexpr std::size_t kLongestPublicKey = kHybridPublicKeyBytes + 1;

// The longest signature a key of `scheme` verifies.
std::size_t longest_signature(PqcScheme scheme) {
  switch (scheme) {
    case PqcScheme::MlDsa87:
      return kMlDsa87SignatureBytes;
    case PqcScheme::Falcon1024:
      return kFalcon1024MaxSignatureBytes;
    case PqcScheme::Hybrid:
      return kLongestHybridSignature;
  }
  return kLongestHybridSignature;
}

}  // namespace

std::uint64_t Transaction::weight() const {
  const Body& b = *body_;
  std::call_once(b.weight_once, [&] {
    // The wire form is the identifier's fields plus, per input, the signature and key fields, per
    // output the range-proof field, and the balance-proof field.
    ByteCounter c;
    put_body(c, Layout::kId, b.version, b.inputs, b.outputs, b.lock_time, [](ByteCounter&, std::size_t) {});
    // Back-references as the wire writes them, but never to a note input's key: whether another
    // input's key repeats it is the signer's choice.
    std::map<std::string_view, std::uint32_t> first_with_key;
    for (std::size_t i = 0; i < b.inputs.size(); ++i) {
      const TxInput& in = b.inputs[i];
      const SharedBytes& key = in.public_key;
      const auto scheme = PqcScheme::from_public_key(key);
      if (in.nullifier && scheme) {
        c.length_prefixed(kLongestHybridSignature).length_prefixed(kLongestPublicKey);
        continue;
      }
      c.length_prefixed(scheme ? longest_signature(*scheme) : in.signature.size());
      if (!key.empty() && first_with_key.try_emplace(key_view(key), static_cast<std::uint32_t>(i)).second) {
        c.var_bytes(key);
      } else {
        c.u32(0);  // no key, or a back-reference
      }
    }
    // Every proof at the longest that verifies: the proofs' lengths are the prover's choice, and
    // whether a proof is there is not (a range proof goes with its output's commitment, a balance
    // proof with a transaction that hides amounts).
    auto proof_field = [&c](bool present, std::size_t longest) {
      c.u8(0);
      if (present) c.length_prefixed(longest);
    };
    for (const TxOutput& o : b.outputs) proof_field(o.range_proof().has_value(), kRangeProofMaxEncodedSize);
    proof_field(b.excess_signature.has_value(), kBalanceProofMaxEncodedSize);
    b.weight = c.size();
  });
  return b.weight;
}

namespace {

TxError serial(std::string text) { return TxError::serialization(std::move(text)); }
TxError zk_failure(const ZkError& e) { return TxError::serialization(e.message()); }

// Every read below follows a check of the bytes left that names what is missing, so the reads
// themselves cannot fail; these keep that in one place.
std::uint32_t rd_u32(ByteReader& r) { return *r.u32(); }
std::uint64_t rd_u64(ByteReader& r) { return *r.u64(); }
ByteArray<64> rd_64(ByteReader& r) { return *r.array<64>("64 bytes"); }
ByteSpan rd_take(ByteReader& r, std::size_t n) { return *r.take(n); }

// Presence byte: 0 absent, 1 present, anything else refused.
[[nodiscard]] std::expected<bool, TxError> read_presence(ByteReader& r, std::string_view label) {
  if (r.remaining() < 1) return std::unexpected(serial(fmt::format("Falta tag de {}", label)));
  const std::uint8_t b = *r.u8();
  if (b > 1) return std::unexpected(serial(fmt::format("Tag booleano inválido ({}) para {}", b, label)));
  return b == 1;
}

// A u32 length and that many bytes, each with its own truncation text.
[[nodiscard]] std::expected<ByteSpan, TxError> read_var_bytes(ByteReader& r, std::string_view len_text,
                                                             std::string_view bytes_text) {
  if (r.remaining() < 4) return std::unexpected(serial(std::string(len_text)));
  const std::uint32_t n = rd_u32(r);
  if (r.remaining() < n) return std::unexpected(serial(std::string(bytes_text)));
  return rd_take(r, n);
}

[[nodiscard]] std::expected<TxInput, TxError> read_input(ByteReader& r, std::size_t i, const std::vector<TxInput>& earlier) {
  TxInput in;
  if (r.remaining() < 72) return std::unexpected(serial("Entrada de transacción truncada"));
  in.prev_tx_id.bytes = rd_64(r);
  in.output_index = rd_u32(r);
  const std::uint32_t sig_len = rd_u32(r);
  // The signature and the key field after it.
  if (static_cast<std::uint64_t>(sig_len) + 4 > r.remaining()) return std::unexpected(serial("Firma de entrada truncada"));
  in.signature = to_bytes(rd_take(r, sig_len));

  const std::uint32_t k = rd_u32(r);
  if (k & kKeyBackReference) {
    const std::uint32_t j = k & ~kKeyBackReference;
    if (j >= i) {
      return std::unexpected(
          serial(fmt::format("Índice de referencia deduplicada de clave pública fuera de rango: {} >= {}", j, i)));
    }
    if (earlier[j].public_key.empty()) {
      return std::unexpected(serial(fmt::format("La entrada referenciada {} no posee una clave pública válida", j)));
    }
    in.public_key = earlier[j].public_key;  // the same buffer, not a copy
  } else if (k > 0) {
    if (r.remaining() < k) return std::unexpected(serial("Clave pública de entrada truncada"));
    in.public_key = SharedBytes(rd_take(r, k));
  } else if (i >= 1 && !in.prev_tx_id.is_zero()) {
    in.public_key = earlier[0].public_key;  // the same buffer, not a copy
  }

  if (r.remaining() < 4) return std::unexpected(serial("Secuencia de entrada truncada"));
  in.sequence = rd_u32(r);

  VEKO_TRY(bool has_nullifier, read_presence(r, "Nullifier"));
  if (has_nullifier) {
    if (r.remaining() < 64) return std::unexpected(serial("Nullifier de entrada truncado"));
    in.nullifier = PqcNullifier{rd_64(r)};
  }
  VEKO_TRY(bool has_anchor, read_presence(r, "raíz de ancla"));
  if (has_anchor) {
    if (r.remaining() < 64) return std::unexpected(serial("Raíz de ancla de entrada truncada"));
    in.anchor_root = Hash512{rd_64(r)};
  }
  VEKO_TRY(bool has_branch, read_presence(r, "MerkleBranch"));
  if (has_branch) {
    VEKO_TRY(ByteSpan raw, read_var_bytes(r, "Longitud de MerkleBranch truncada", "Bytes de MerkleBranch truncados"));
    VEKO_TRY_MAP(in.merkle_branch, MerkleBranch::decode(raw), zk_failure);
  }
  return in;
}

[[nodiscard]] std::expected<TxOutput, TxError> read_output(ByteReader& r) {
  TxOutput o;
  if (r.remaining() < 81) return std::unexpected(serial("Salida de transacción truncada"));
  o.amount = Amount(*r.u128v());
  o.recipient.bytes = rd_64(r);
  VEKO_TRY(bool has_commitment, read_presence(r, "commitment"));
  if (has_commitment) {
    if (r.remaining() < 64) return std::unexpected(serial("Compromiso ZK truncado"));
    o.set_commitment(Commitment{rd_64(r)});
  }
  VEKO_TRY(bool has_range, read_presence(r, "RangeProof"));
  if (has_range) {
    VEKO_TRY(ByteSpan raw, read_var_bytes(r, "Longitud de RangeProof truncada", "Bytes de RangeProof truncados"));
    VEKO_TRY_MAP(RangeProof proof, RangeProof::decode(raw), zk_failure);
    o.set_range_proof(std::move(proof));
  }
  VEKO_TRY(bool has_kem, read_presence(r, "kem_ciphertext"));
  if (has_kem) {
    VEKO_TRY(ByteSpan raw,
             read_var_bytes(r, "Longitud de kem_ciphertext truncada", "Bytes de kem_ciphertext truncados"));
    o.set_kem_ciphertext(to_bytes(raw));
  }
  VEKO_TRY(bool has_pqc, read_presence(r, "pqc_commitment"));
  if (has_pqc) {
    if (r.remaining() < 64) return std::unexpected(serial("pqc_commitment truncado"));
    o.set_pqc_commitment(Hash512{rd_64(r)});
  }
  VEKO_TRY(bool has_payload, read_presence(r, "encrypted_payload"));
  if (has_payload) {
    VEKO_TRY(ByteSpan raw,
             read_var_bytes(r, "Longitud de encrypted_payload truncada", "Bytes de encrypted_payload truncados"));
    o.set_encrypted_payload(to_bytes(raw));
  }
  return o;
}

}  // namespace

std::expected<std::pair<Transaction, std::size_t>, TxError> Transaction::from_bytes(ByteSpan bytes) {
  if (bytes.size() < kMinTxLen) return std::unexpected(serial("Longitud insuficiente para transacción"));
  ByteReader r(bytes);
  const std::uint32_t version = rd_u32(r);
  const std::uint32_t n = rd_u32(r);
  std::size_t limit = (bytes.size() - 8) / kMinInputLen;
  if (n > kMaxListCount || n > limit) {
    return std::unexpected(
        serial(fmt::format("Conteo de entradas ({}) excede el límite físico restante ({})", n, limit)));
  }
  // The count is at most the bytes left over the smallest record, so room for all of it costs at
  // most sizeof(TxInput) / 83 times the input: a list grown by doubling instead keeps up to three
  // times its final size in use while it moves, which decoding a peer's record cannot afford.
  std::vector<TxInput> inputs;
  inputs.reserve(n);
  const std::uint64_t key_budget = kMaxKeyExpansion * bytes.size();
  std::uint64_t key_bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    VEKO_TRY(TxInput in, read_input(r, i, inputs));
    // An empty key on a later input is filled with input 0's key when the transaction is assembled.
    key_bytes += in.public_key.empty() && i > 0 ? inputs[0].public_key.size() : in.public_key.size();
    if (key_bytes > key_budget) {
      return std::unexpected(serial(fmt::format(
          "Claves públicas de las entradas ({} bytes) exceden el límite de expansión ({} bytes)", key_bytes, key_budget)));
    }
    inputs.push_back(std::move(in));
  }

  if (r.remaining() < 4) return std::unexpected(serial("Falta conteo de salidas"));
  const std::uint32_t m = rd_u32(r);
  std::size_t out_limit = r.remaining() / kMinOutputLen;
  if (m > kMaxListCount || m > out_limit) {
    return std::unexpected(
        serial(fmt::format("Conteo de salidas ({}) excede el límite físico restante ({})", m, out_limit)));
  }
  std::vector<TxOutput> outputs;
  outputs.reserve(m);  // bounded by the bytes left, as the inputs above
  for (std::size_t i = 0; i < m; ++i) {
    VEKO_TRY(TxOutput o, read_output(r));
    outputs.push_back(std::move(o));
  }

  if (r.remaining() < 8) return std::unexpected(serial("Lock time truncado"));
  const std::uint64_t lock_time = rd_u64(r);

  std::optional<ExcessSignature> excess;
  VEKO_TRY(bool has_excess, read_presence(r, "ExcessSignature"));
  if (has_excess) {
    VEKO_TRY(ByteSpan raw, read_var_bytes(r, "Longitud de ExcessSignature truncada", "ExcessSignature truncada"));
    VEKO_TRY_MAP(excess, ExcessSignature::decode(raw), zk_failure);
  }
  const std::size_t consumed = r.offset();

  const bool coinbase_shaped = n == 1 && TxInput::is_coinbase_input(inputs[0], 1);
  if (coinbase_shaped && excess) {
    return std::unexpected(serial("Una transacción Coinbase no puede contener ExcessSignature"));
  }
  auto tx = coinbase_shaped ? create_coinbase(version, std::move(inputs[0]), std::move(outputs), lock_time)
                            : create(version, std::move(inputs), std::move(outputs), lock_time, std::move(excess));
  if (!tx) return std::unexpected(std::move(tx).error());
  return std::pair<Transaction, std::size_t>{std::move(*tx), consumed};
}

// ---------------------------------------------------------------------------------------------
// Digests

Bytes tx_id_preimage(const Transaction& tx) {
  ByteWriter w;
  put_body(w, Layout::kId, tx.version(), tx.inputs(), tx.outputs(), tx.lock_time(), [](ByteWriter&, std::size_t) {});
  return w.take();
}

const Hash512& Transaction::id() const {
  const Body& b = *body_;
  std::call_once(b.id_once, [&] { b.id = hash512_tagged(kTxTag, tx_id_preimage(*this)); });
  return b.id;
}

namespace {

TxInputDigests digests_of(const TxInput& in, const Hash512& sighash) {
  TxInputDigests d;
  d.sighash = sighash;
  d.key_hash = hash512(in.public_key);
  d.check_key = signature_check_key(d.sighash.span(), in.public_key, in.signature);
  return d;
}

}  // namespace

// The inputs asked for so far, and the hasher that carries the shared part of their preimages.
struct Transaction::PartialDigests {
  explicit PartialDigests(const Transaction& tx) : hasher(tx), done(tx.inputs().size()) {}
  TxSighasher hasher;
  std::vector<std::optional<TxInputDigests>> done;
  std::size_t count = 0;
};

std::span<const TxInputDigests> Transaction::input_digests() const {
  const Body& b = *body_;
  if (b.digests_ready.load(std::memory_order_acquire)) return b.digests;
  std::lock_guard lock(b.digests_mu);
  if (!b.digests_ready.load(std::memory_order_relaxed)) {
    std::vector<TxInputDigests> digests;
    digests.reserve(b.inputs.size());
    // The inputs asked for one at a time already have a hasher with the shared preimage laid out.
    std::optional<TxSighasher> own;
    TxSighasher& sighashes = b.partial ? b.partial->hasher : own.emplace(*this);
    for (std::size_t j = 0; j < b.inputs.size(); ++j) {
      if (b.partial && b.partial->done[j]) {
        digests.push_back(*b.partial->done[j]);
        continue;
      }
      digests.push_back(digests_of(b.inputs[j], *sighashes.sighash(j)));  // j is in range: it cannot fail
    }
    b.digests = std::move(digests);
    b.partial.reset();
    b.digests_ready.store(true, std::memory_order_release);
  }
  return b.digests;
}

TxInputDigests Transaction::signature_digest(std::size_t index) const {
  const Body& b = *body_;
  if (b.digests_ready.load(std::memory_order_acquire)) return b.digests[index];
  std::lock_guard lock(b.digests_mu);
  if (b.digests_ready.load(std::memory_order_relaxed)) return b.digests[index];
  if (!b.partial) b.partial = std::make_shared<PartialDigests>(*this);
  PartialDigests& p = *b.partial;
  if (!p.done[index]) {
    p.done[index] = digests_of(b.inputs[index], *p.hasher.sighash(index));  // index is in range
    ++p.count;
  }
  const TxInputDigests d = *p.done[index];
  if (p.count == b.inputs.size()) {
    // Every input asked for: the whole list is ready, and the hasher's copy of the preimage goes.
    std::vector<TxInputDigests> digests;
    digests.reserve(p.done.size());
    for (const auto& one : p.done) digests.push_back(*one);
    b.digests = std::move(digests);
    b.partial.reset();
    b.digests_ready.store(true, std::memory_order_release);
  }
  return d;
}

std::uint64_t Transaction::signature_hash_bytes() const {
  const Body& b = *body_;
  ByteCounter size;
  put_body(size, Layout::kSighash, b.version, b.inputs, b.outputs, b.lock_time, [](ByteCounter& s, std::size_t) { s.u32(0); });
  const std::uint64_t shared = size.size() + 4;  // every key slot empty, then the index
  std::uint64_t total = 0;
  for (const TxInput& in : b.inputs) {
    const std::uint64_t key = in.public_key.empty() ? b.inputs[0].public_key.size() : in.public_key.size();
    total += shared + key;
  }
  return total;
}

Hash512 signature_check_key(ByteSpan sighash, ByteSpan public_key, ByteSpan signature) {
  std::uint8_t lengths[24];
  store_le64(lengths, sighash.size());
  store_le64(lengths + 8, public_key.size());
  store_le64(lengths + 16, signature.size());
  return hash512_begin_tagged(kSignatureCheckTag)
      .update(ByteSpan(lengths, sizeof(lengths)))
      .update(sighash)
      .update(public_key)
      .update(signature)
      .finalize();
}

TxSighasher::TxSighasher(std::uint32_t version, std::span<const TxInput> inputs, std::span<const TxOutput> outputs,
                         std::uint64_t lock_time)
    : inputs_(inputs) {
  ByteCounter size;
  put_body(size, Layout::kSighash, version, inputs, outputs, lock_time, [](ByteCounter& s, std::size_t) { s.u32(0); });
  ByteWriter w(size.size());
  key_slots_.reserve(inputs.size());
  put_body(w, Layout::kSighash, version, inputs, outputs, lock_time, [&](ByteWriter& s, std::size_t) {
    key_slots_.push_back(s.size());
    s.u32(0);
  });
  shared_ = w.take();
}

std::expected<Hash512, TxError> TxSighasher::sighash(std::uint64_t index) {
  if (index >= inputs_.size()) return std::unexpected(TxError::input_index_out_of_range(index, inputs_.size()));
  // Same fill as the constructor: a later input without a key signs with input 0's.
  const SharedBytes& key = inputs_[index].public_key.empty() ? inputs_[0].public_key : inputs_[index].public_key;
  const std::size_t slot = key_slots_[index];
  if (slot < prefix_end_) {
    prefix_ = hash512_begin_tagged(kTxTag);
    prefix_end_ = 0;
  }
  prefix_.update(ByteSpan(shared_).subspan(prefix_end_, slot - prefix_end_));
  prefix_end_ = slot;
  std::uint8_t le[4];
  Hash512Hasher h = prefix_;
  store_le32(le, static_cast<std::uint32_t>(key.size()));
  h.update(ByteSpan(le, 4)).update(key.span());
  h.update(ByteSpan(shared_).subspan(slot + 4));
  store_le32(le, static_cast<std::uint32_t>(index));
  h.update(ByteSpan(le, 4));
  return h.finalize();
}

std::expected<Hash512, TxError> tx_sighash(std::uint32_t version, const std::vector<TxInput>& inputs,
                                           const std::vector<TxOutput>& outputs, std::uint64_t lock_time,
                                           std::uint64_t index) {
  if (index >= inputs.size()) return std::unexpected(TxError::input_index_out_of_range(index, inputs.size()));
  // One input: the preimage written out whole, its key in place.
  auto put_key = [&](auto& s, std::size_t i) {
    if (i != index) {
      s.u32(0);
    } else {
      s.var_bytes(inputs[i].public_key.empty() ? inputs[0].public_key : inputs[i].public_key);
    }
  };
  ByteCounter size;
  put_body(size, Layout::kSighash, version, inputs, outputs, lock_time, put_key);
  ByteWriter w(size.size() + 4);
  put_body(w, Layout::kSighash, version, inputs, outputs, lock_time, put_key);
  w.u32(static_cast<std::uint32_t>(index));
  return hash512_tagged(kTxTag, w.bytes());
}

std::expected<Hash512, TxError> Transaction::sighash(std::uint64_t index) const {
  return tx_sighash(body_->version, body_->inputs, body_->outputs, body_->lock_time, index);
}

bool output_hides_amount(const TxOutput& o) {
  return o.commitment().has_value() || (o.kem_ciphertext().has_value() && o.pqc_commitment().has_value());
}

bool Transaction::is_confidential() const {
  return body_->excess_signature || std::any_of(body_->outputs.begin(), body_->outputs.end(), output_hides_amount);
}

}  // namespace veko
