#include "tx/transaction.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "common/le_codec.hpp"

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

bool output_is_well_formed(const TxOutput& o) {
  if (o.commitment.has_value() != o.range_proof.has_value()) return false;
  if ((o.kem_ciphertext || o.encrypted_payload) && !(o.kem_ciphertext && o.pqc_commitment && o.encrypted_payload)) {
    return false;
  }
  // A pqc_commitment alone does not hide the amount.
  bool confidential = o.commitment.has_value() || o.kem_ciphertext.has_value();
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
      if (inputs[i].public_key.empty()) inputs[i].public_key = inputs[0].public_key;
    }
  }
  Transaction tx;
  tx.version_ = version;
  tx.inputs_ = std::move(inputs);
  tx.outputs_ = std::move(outputs);
  tx.lock_time_ = lock_time;
  tx.excess_signature_ = std::move(excess_signature);
  return tx;
}

std::expected<Transaction, TxError> Transaction::create_coinbase(std::uint32_t version, TxInput input,
                                                                 std::vector<TxOutput> outputs,
                                                                 std::uint64_t lock_time) {
  if (!input.prev_tx_id.is_zero() || input.output_index != kCoinbaseOutputIndex || input.nullifier.has_value()) {
    return std::unexpected(TxError::serialization("La entrada suministrada no es de tipo Coinbase"));
  }
  if (outputs.empty()) return std::unexpected(TxError::empty_outputs());
  Transaction tx;
  tx.version_ = version;
  tx.inputs_.push_back(std::move(input));
  tx.outputs_ = std::move(outputs);
  tx.lock_time_ = lock_time;
  return tx;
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
// Wire form

namespace {

constexpr std::uint32_t kKeyBackReference = 0x80000000;
constexpr std::size_t kMinTxLen = 21;
constexpr std::size_t kMinInputLen = 83;
constexpr std::size_t kMinOutputLen = 85;
constexpr std::uint32_t kMaxListCount = 20000;
constexpr std::size_t kMaxReserve = 512;
// Back-references and the input-0 fill give every input a deep copy of a key while costing the sender
// as little as an 83-byte input, so a long key referenced by thousands of inputs would decode into
// memory quadratic in the input length. Keys held across all inputs are bounded to this multiple of
// the input length: no real key (4,386 bytes at most) on a real input (83 bytes at least) needs more.
constexpr std::uint64_t kMaxKeyExpansion = 64;

void put_optional_hash(ByteWriter& w, const std::optional<Hash512>& h) {
  w.u8(h ? 1 : 0);
  if (h) w.raw(*h);
}

void put_optional_bytes(ByteWriter& w, const std::optional<Bytes>& b) {
  w.u8(b ? 1 : 0);
  if (b) w.var_bytes(*b);
}

std::string_view key_view(const Bytes& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace

Bytes Transaction::to_bytes() const {
  ByteWriter w;
  w.u32(version_).u32(static_cast<std::uint32_t>(inputs_.size()));
  // Lowest input index carrying each key seen so far; repeats become 4-byte back-references. An
  // ordered map keeps the cost bounded whatever keys a peer chose.
  std::map<std::string_view, std::uint32_t> first_with_key;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    const TxInput& in = inputs_[i];
    w.raw(in.prev_tx_id).u32(in.output_index).var_bytes(in.signature);
    if (in.public_key.empty()) {
      w.u32(0);
    } else {
      auto [it, fresh] = first_with_key.try_emplace(key_view(in.public_key), static_cast<std::uint32_t>(i));
      if (i > 0 && !fresh) {
        w.u32(kKeyBackReference | it->second);
      } else {
        w.var_bytes(in.public_key);
      }
    }
    w.u32(in.sequence);
    w.u8(in.nullifier ? 1 : 0);
    if (in.nullifier) w.raw(in.nullifier->span());
    put_optional_hash(w, in.anchor_root);
    w.u8(in.merkle_branch ? 1 : 0);
    if (in.merkle_branch) w.var_bytes(in.merkle_branch->encode());
  }
  w.u32(static_cast<std::uint32_t>(outputs_.size()));
  for (const TxOutput& o : outputs_) {
    w.u128v(o.amount.brenmar).raw(o.recipient);
    w.u8(o.commitment ? 1 : 0);
    if (o.commitment) w.raw(o.commitment->span());
    w.u8(o.range_proof ? 1 : 0);
    if (o.range_proof) w.var_bytes(o.range_proof->encode());
    put_optional_bytes(w, o.kem_ciphertext);
    put_optional_hash(w, o.pqc_commitment);
    put_optional_bytes(w, o.encrypted_payload);
  }
  w.u64(lock_time_);
  w.u8(excess_signature_ ? 1 : 0);
  if (excess_signature_) w.var_bytes(excess_signature_->encode());
  return w.take();
}

std::uint64_t Transaction::encoded_len() const { return to_bytes().size(); }

namespace {

// Reads over the input with checks of the form "need <= left", so no position arithmetic can overflow.
class TxReader {
 public:
  explicit TxReader(ByteSpan in) : in_(in) {}
  std::size_t pos() const { return p_; }
  std::size_t left() const { return in_.size() - p_; }
  bool has(std::size_t n) const { return n <= left(); }

  std::uint32_t u32() {
    std::uint32_t v = load_le32(in_.data() + p_);
    p_ += 4;
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t v = load_le64(in_.data() + p_);
    p_ += 8;
    return v;
  }
  u128 u128v() {
    u128 lo = u64(), hi = u64();
    return lo | hi << 64;
  }
  template <std::size_t N>
  ByteArray<N> array() {
    ByteArray<N> a;
    std::memcpy(a.data(), in_.data() + p_, N);
    p_ += N;
    return a;
  }
  ByteSpan take(std::size_t n) {
    ByteSpan s = in_.subspan(p_, n);
    p_ += n;
    return s;
  }

  // Presence byte: 0 absent, 1 present, anything else refused.
  [[nodiscard]] std::expected<bool, TxError> presence(std::string_view label) {
    if (!has(1)) return std::unexpected(TxError::serialization(fmt::format("Falta tag de {}", label)));
    std::uint8_t b = in_[p_];
    if (b > 1) return std::unexpected(TxError::serialization(fmt::format("Tag booleano inválido ({}) para {}", b, label)));
    ++p_;
    return b == 1;
  }

  // A u32 length and that many bytes, each with its own truncation text.
  [[nodiscard]] std::expected<ByteSpan, TxError> var_bytes(std::string_view len_text, std::string_view bytes_text) {
    if (!has(4)) return std::unexpected(TxError::serialization(std::string(len_text)));
    std::uint32_t n = u32();
    if (!has(n)) return std::unexpected(TxError::serialization(std::string(bytes_text)));
    return take(n);
  }

 private:
  ByteSpan in_;
  std::size_t p_ = 0;
};

TxError serial(std::string text) { return TxError::serialization(std::move(text)); }
TxError zk_failure(const ZkError& e) { return TxError::serialization(e.message()); }

[[nodiscard]] std::expected<TxInput, TxError> read_input(TxReader& r, std::size_t i, const std::vector<TxInput>& earlier) {
  TxInput in;
  if (!r.has(72)) return std::unexpected(serial("Entrada de transacción truncada"));
  in.prev_tx_id.bytes = r.array<64>();
  in.output_index = r.u32();
  std::uint32_t sig_len = r.u32();
  if (static_cast<std::uint64_t>(sig_len) + 4 > r.left()) return std::unexpected(serial("Firma de entrada truncada"));
  ByteSpan sig = r.take(sig_len);
  in.signature.assign(sig.begin(), sig.end());

  std::uint32_t k = r.u32();
  if (k & kKeyBackReference) {
    std::uint32_t j = k & ~kKeyBackReference;
    if (j >= i) {
      return std::unexpected(
          serial(fmt::format("Índice de referencia deduplicada de clave pública fuera de rango: {} >= {}", j, i)));
    }
    if (earlier[j].public_key.empty()) {
      return std::unexpected(serial(fmt::format("La entrada referenciada {} no posee una clave pública válida", j)));
    }
    in.public_key = earlier[j].public_key;
  } else if (k > 0) {
    if (!r.has(k)) return std::unexpected(serial("Clave pública de entrada truncada"));
    ByteSpan key = r.take(k);
    in.public_key.assign(key.begin(), key.end());
  } else if (i >= 1 && !in.prev_tx_id.is_zero()) {
    in.public_key = earlier[0].public_key;
  }

  if (!r.has(4)) return std::unexpected(serial("Secuencia de entrada truncada"));
  in.sequence = r.u32();

  VEKO_TRY(bool has_nullifier, r.presence("Nullifier"));
  if (has_nullifier) {
    if (!r.has(64)) return std::unexpected(serial("Nullifier de entrada truncado"));
    in.nullifier = PqcNullifier{r.array<64>()};
  }
  VEKO_TRY(bool has_anchor, r.presence("raíz de ancla"));
  if (has_anchor) {
    if (!r.has(64)) return std::unexpected(serial("Raíz de ancla de entrada truncada"));
    in.anchor_root = Hash512{r.array<64>()};
  }
  VEKO_TRY(bool has_branch, r.presence("MerkleBranch"));
  if (has_branch) {
    VEKO_TRY(ByteSpan raw, r.var_bytes("Longitud de MerkleBranch truncada", "Bytes de MerkleBranch truncados"));
    VEKO_TRY_MAP(in.merkle_branch, MerkleBranch::decode(raw), zk_failure);
  }
  return in;
}

[[nodiscard]] std::expected<TxOutput, TxError> read_output(TxReader& r) {
  TxOutput o;
  if (!r.has(81)) return std::unexpected(serial("Salida de transacción truncada"));
  o.amount = Amount(r.u128v());
  o.recipient.bytes = r.array<64>();
  VEKO_TRY(bool has_commitment, r.presence("commitment"));
  if (has_commitment) {
    if (!r.has(64)) return std::unexpected(serial("Compromiso ZK truncado"));
    o.commitment = Commitment{r.array<64>()};
  }
  VEKO_TRY(bool has_range, r.presence("RangeProof"));
  if (has_range) {
    VEKO_TRY(ByteSpan raw, r.var_bytes("Longitud de RangeProof truncada", "Bytes de RangeProof truncados"));
    VEKO_TRY_MAP(o.range_proof, RangeProof::decode(raw), zk_failure);
  }
  VEKO_TRY(bool has_kem, r.presence("kem_ciphertext"));
  if (has_kem) {
    VEKO_TRY(ByteSpan raw, r.var_bytes("Longitud de kem_ciphertext truncada", "Bytes de kem_ciphertext truncados"));
    o.kem_ciphertext = Bytes(raw.begin(), raw.end());
  }
  VEKO_TRY(bool has_pqc, r.presence("pqc_commitment"));
  if (has_pqc) {
    if (!r.has(64)) return std::unexpected(serial("pqc_commitment truncado"));
    o.pqc_commitment = Hash512{r.array<64>()};
  }
  VEKO_TRY(bool has_payload, r.presence("encrypted_payload"));
  if (has_payload) {
    VEKO_TRY(ByteSpan raw,
             r.var_bytes("Longitud de encrypted_payload truncada", "Bytes de encrypted_payload truncados"));
    o.encrypted_payload = Bytes(raw.begin(), raw.end());
  }
  return o;
}

}  // namespace

std::expected<std::pair<Transaction, std::size_t>, TxError> Transaction::from_bytes(ByteSpan bytes) {
  if (bytes.size() < kMinTxLen) return std::unexpected(serial("Longitud insuficiente para transacción"));
  TxReader r(bytes);
  std::uint32_t version = r.u32();
  std::uint32_t n = r.u32();
  std::size_t limit = (bytes.size() - 8) / kMinInputLen;
  if (n > kMaxListCount || n > limit) {
    return std::unexpected(
        serial(fmt::format("Conteo de entradas ({}) excede el límite físico restante ({})", n, limit)));
  }
  std::vector<TxInput> inputs;
  inputs.reserve(std::min<std::size_t>(n, kMaxReserve));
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

  if (!r.has(4)) return std::unexpected(serial("Falta conteo de salidas"));
  std::uint32_t m = r.u32();
  std::size_t out_limit = r.left() / kMinOutputLen;
  if (m > kMaxListCount || m > out_limit) {
    return std::unexpected(
        serial(fmt::format("Conteo de salidas ({}) excede el límite físico restante ({})", m, out_limit)));
  }
  std::vector<TxOutput> outputs;
  outputs.reserve(std::min<std::size_t>(m, kMaxReserve));
  for (std::size_t i = 0; i < m; ++i) {
    VEKO_TRY(TxOutput o, read_output(r));
    outputs.push_back(std::move(o));
  }

  if (!r.has(8)) return std::unexpected(serial("Lock time truncado"));
  std::uint64_t lock_time = r.u64();

  std::optional<ExcessSignature> excess;
  VEKO_TRY(bool has_excess, r.presence("ExcessSignature"));
  if (has_excess) {
    VEKO_TRY(ByteSpan raw, r.var_bytes("Longitud de ExcessSignature truncada", "ExcessSignature truncada"));
    VEKO_TRY_MAP(excess, ExcessSignature::decode(raw), zk_failure);
  }
  const std::size_t consumed = r.pos();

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
  w.u32(tx.version()).u32(static_cast<std::uint32_t>(tx.inputs().size()));
  for (const TxInput& in : tx.inputs()) {
    w.raw(in.prev_tx_id).u32(in.output_index).u32(in.sequence);
    w.u8(in.nullifier ? 1 : 0);
    if (in.nullifier) w.raw(in.nullifier->span());
    put_optional_hash(w, in.anchor_root);
    w.u8(in.merkle_branch ? 1 : 0);
    if (in.merkle_branch) w.var_bytes(in.merkle_branch->encode());
  }
  w.u32(static_cast<std::uint32_t>(tx.outputs().size()));
  for (const TxOutput& o : tx.outputs()) {
    w.u128v(o.amount.brenmar).raw(o.recipient);
    w.u8(o.commitment ? 1 : 0);
    if (o.commitment) w.raw(o.commitment->span());
    put_optional_bytes(w, o.kem_ciphertext);
    put_optional_hash(w, o.pqc_commitment);
    put_optional_bytes(w, o.encrypted_payload);
  }
  w.u64(tx.lock_time());
  return w.take();
}

Hash512 tx_id(const Transaction& tx) { return hash512_tagged(kTxTag, tx_id_preimage(tx)); }

std::expected<Hash512, TxError> tx_sighash(std::uint32_t version, const std::vector<TxInput>& inputs,
                                           const std::vector<TxOutput>& outputs, std::uint64_t lock_time,
                                           std::uint64_t index) {
  if (index >= inputs.size()) return std::unexpected(TxError::input_index_out_of_range(index, inputs.size()));
  ByteWriter w;
  w.u32(version).u32(static_cast<std::uint32_t>(inputs.size()));
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const TxInput& in = inputs[j];
    w.raw(in.prev_tx_id).u32(in.output_index).u32(in.sequence);
    w.u8(in.nullifier ? 1 : 0);
    if (in.nullifier) w.raw(in.nullifier->span());
    put_optional_hash(w, in.anchor_root);
    if (j == index) {
      // Same fill as the constructor: a later input without a key signs with input 0's.
      const Bytes& key = in.public_key.empty() ? inputs[0].public_key : in.public_key;
      w.var_bytes(key);
    } else {
      w.u32(0);
    }
  }
  w.u32(static_cast<std::uint32_t>(outputs.size()));
  for (const TxOutput& o : outputs) {
    w.u128v(o.amount.brenmar).raw(o.recipient);
    w.u8(o.commitment ? 1 : 0);
    if (o.commitment) w.raw(o.commitment->span());
    w.u8(o.range_proof ? 1 : 0);
    if (o.range_proof) w.var_bytes(o.range_proof->encode());
    put_optional_hash(w, o.pqc_commitment);
    put_optional_bytes(w, o.kem_ciphertext);
    put_optional_bytes(w, o.encrypted_payload);
  }
  w.u64(lock_time).u32(static_cast<std::uint32_t>(index));
  return hash512_tagged(kTxTag, w.bytes());
}

std::expected<Hash512, TxError> Transaction::sighash(std::uint64_t index) const {
  return tx_sighash(version_, inputs_, outputs_, lock_time_, index);
}

bool Transaction::is_confidential() const {
  if (excess_signature_) return true;
  return std::any_of(outputs_.begin(), outputs_.end(), [](const TxOutput& o) {
    return o.commitment.has_value() || (o.kem_ciphertext.has_value() && o.pqc_commitment.has_value());
  });
}

}  // namespace veko
