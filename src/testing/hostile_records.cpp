/*
 * Hand-writes the wire bytes of transactions and block records with ByteWriter instead of building
 * Transaction values. key_amplified_tx lays out inputs that all take input 0's key.
 * key_amplified_tx_within and max_shared_key_len size the key and the input count against the
 * decoder's 64x expansion limit, and the block builders wrap such transactions behind a default
 * header. encode_transaction_as re-encodes a real Transaction field by field, choosing at each
 * lenient point (key back-references, fills, padding after proofs, unreduced coefficients) as
 * TxEncoding directs.
 */
#include "testing/hostile_records.hpp"

#include <algorithm>
#include <optional>

#include "common/le_codec.hpp"
#include "consensus-types/block_records.hpp"

namespace veko::testing {

namespace {

// 83 = 64-byte prev id + 4 index + 4 signature length + 4 key field + 4 sequence + 3 presence
// bytes.
constexpr std::size_t kInputLen = 83;    // a back-referenced input with an empty signature
// 106 = 4 version + 4 input count + 4 output count + 85-byte output + 8 lock time + 1 presence
// byte.
constexpr std::size_t kTxOverhead = 106;  // counts, one output, lock time, presence byte
constexpr std::size_t kMaxInputs = 20000;
constexpr std::uint64_t kBackstop = 64;  // the decoder's key-expansion refusal limit

// Example: 20,000 inputs with an empty key give 1,660,106 bytes.
std::size_t tx_len(std::size_t inputs, std::size_t key_len) { return kInputLen * inputs + key_len + kTxOverhead; }

}  // namespace

std::size_t max_shared_key_len(std::size_t inputs) {
  // inputs * k <= 64 * (83 * inputs + k + 106), solved for k.
  if (inputs <= kBackstop) return 0x7FFFFFFF;
  // Example: 20,000 inputs give 64 * 1,660,106 / 19,936 = 5,329 (integer division); at 64 inputs
  // or fewer the inequality holds for any k.
  return static_cast<std::size_t>(kBackstop * (kInputLen * inputs + kTxOverhead) / (inputs - kBackstop));
}

Bytes key_amplified_tx(std::size_t inputs, std::size_t key_len, bool fill) {
  // Reserves exactly the computed length up front.
  ByteWriter w(tx_len(inputs, key_len));
  w.u32(1).u32(static_cast<std::uint32_t>(inputs));
  for (std::size_t i = 0; i < inputs; ++i) {
    Hash512 prev;
    prev.bytes.fill(0x5A);
    // The first four bytes carry i little-endian over a 0x5A fill, so every outpoint is distinct.
    store_le32(prev.bytes.data(), static_cast<std::uint32_t>(i));
    w.raw(prev).u32(static_cast<std::uint32_t>(i)).u32(0);  // outpoint, empty signature
    if (i == 0) {
      Bytes key(key_len, 0xC3);
      if (!key.empty()) key[0] = 3;  // looks like a tagged hybrid key; the decoder does not look inside
      w.var_bytes(key);
    } else {
      // 0x80000000 is a back-reference to input 0 (top bit plus index 0), the same form
      // encode_transaction_as writes; 0 is an empty key field.
      w.u32(fill ? 0 : 0x80000000);
    }
    w.u32(0xFFFFFFFF).u8(0).u8(0).u8(0);  // sequence, no nullifier, anchor or branch
  }
  // One output follows the inputs.
  w.u32(1);
  Hash512 recipient;
  recipient.bytes.fill(0x77);
  // Amount 1, the recipient, then absent flags for commitment, range proof, ciphertext, note
  // commitment and payload, in encoder order.
  w.u128v(1).raw(recipient).u8(0).u8(0).u8(0).u8(0).u8(0);
  // Lock time 0 and no balance proof.
  w.u64(0).u8(0);
  return w.take();
}

Bytes key_amplified_tx_within(std::size_t target_len, bool fill) {
  // Starts from as many minimal inputs as the target could hold, capped at 20,000.
  std::size_t inputs = std::min<std::size_t>(kMaxInputs, target_len / kInputLen);
  while (inputs > 1) {
    // The cap only bites at 64 inputs or fewer, where max_shared_key_len returns 0x7FFFFFFF.
    const std::size_t key = std::min<std::size_t>(max_shared_key_len(inputs), 0x7FFFFFFF);
    if (tx_len(inputs, key) <= target_len) return key_amplified_tx(inputs, key, fill);
    // Fewer inputs leave room for the key: step down by what the key over-runs.
    const std::size_t over = tx_len(inputs, key) - target_len;
    // Example: target 100,000 starts at 1,204 inputs with key 5,616, length 105,654; over 5,654
    // drops 69 inputs to 1,135, key 5,635, length 99,946, which fits.
    inputs -= std::max<std::size_t>(1, (over + kInputLen - 1) / kInputLen);
  }
  // Falls back to one input with a one-byte key (190 bytes), whatever target_len is.
  return key_amplified_tx(1, 1, fill);
}

Bytes key_amplified_block(std::size_t target_len) {
  const Bytes header = encode_block_header(BlockHeader{});
  const Bytes full = key_amplified_tx(kMaxInputs, max_shared_key_len(kMaxInputs));
  // 4-byte header length prefix, the header, then the 4-byte transaction count.
  std::size_t used = 4 + header.size() + 4;
  std::vector<Bytes> txs;
  // Each transaction costs its 4-byte length prefix plus its bytes.
  while (used + 4 + full.size() <= target_len) {
    txs.push_back(full);
    used += 4 + full.size();
  }
  // A last transaction of at least a few hundred inputs, when that much room is left.
  if (target_len > used + 4 + 100 * kInputLen) {
    txs.push_back(key_amplified_tx_within(target_len - used - 4));
    used += 4 + txs.back().size();
  }
  // used now equals the exact record length.
  ByteWriter w(used);
  w.var_bytes(header).u32(static_cast<std::uint32_t>(txs.size()));
  for (const Bytes& tx : txs) w.var_bytes(tx);
  return w.take();
}

Bytes many_outputs_tx(std::size_t outputs) {
  Bytes tx = key_amplified_tx(1, 0);
  // Drop the one output, lock time and presence byte (its last 94 bytes and the count before them).
  tx.resize(tx.size() - 98);
  ByteWriter w;
  w.raw(tx).u32(static_cast<std::uint32_t>(outputs));
  Hash512 recipient;
  recipient.bytes.fill(0x78);
  // Amounts 1 + i make every output differ.
  for (std::size_t i = 0; i < outputs; ++i) w.u128v(1 + i).raw(recipient).u8(0).u8(0).u8(0).u8(0).u8(0);
  w.u64(0).u8(0);
  return w.take();
}

Bytes smallest_tx_block(std::size_t count) {
  const Bytes header = encode_block_header(BlockHeader{});
  const Bytes tx = key_amplified_tx(1, 0);
  // 8 bytes are the header length prefix and the transaction count.
  ByteWriter w(8 + header.size() + count * (4 + tx.size()));
  w.var_bytes(header).u32(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) w.var_bytes(tx);
  return w.take();
}

namespace {

constexpr std::uint64_t kP = 0xFFFFFFFF00000001ULL;  // the Goldilocks prime, congruent to 0

// Writes a count followed by each raw hash.
void hashes(ByteWriter& w, const std::vector<Hash512>& v) {
  w.u32(static_cast<std::uint32_t>(v.size()));
  for (const Hash512& h : v) w.raw(h);
}

Bytes fri_as(const FriProof& p, const TxEncoding& how) {
  ByteWriter w;
  w.u32(static_cast<std::uint32_t>(p.domain_size));
  hashes(w, p.layer_roots);
  w.u32(static_cast<std::uint32_t>(p.final_poly.size()));
  // Only zero coefficients change; any other value is written as it is.
  for (FieldElement c : p.final_poly) w.u64(how.unreduced_coefficient && c == 0 ? kP : c);
  w.u32(static_cast<std::uint32_t>(p.queries.size()));
  for (const FriQuery& q : p.queries) {
    w.u32(static_cast<std::uint32_t>(q.steps.size()));
    for (const FriStep& s : q.steps) {
      w.u32(static_cast<std::uint32_t>(s.index)).u64(s.value).u64(s.paired);
      hashes(w, s.proof_pos);
      hashes(w, s.proof_neg);
    }
  }
  // Padding sits after the last query, inside the FRI blob.
  w.raw(Bytes(how.fri_pad, 0xEE));
  return w.take();
}

Bytes air_as(const AirQuotientProof& p, const TxEncoding& how) {
  ByteWriter w;
  w.u32(static_cast<std::uint32_t>(p.trace_len)).raw(p.trace_root).raw(p.quotient_root);
  w.u32(static_cast<std::uint32_t>(p.openings.size()));
  for (const AirQueryOpening& o : p.openings) {
    w.u64(o.trace_pos).u64(o.trace_neg);
    hashes(w, o.trace_proof_pos);
    hashes(w, o.trace_proof_neg);
    w.u64(o.quotient_pos).u64(o.quotient_neg);
    hashes(w, o.quotient_proof_pos);
    hashes(w, o.quotient_proof_neg);
  }
  // The FRI proof is nested as a length-prefixed blob, so its padding stays inside its own length.
  w.var_bytes(fri_as(p.fri, how));
  // AIR padding follows the FRI blob inside the AIR blob.
  w.raw(Bytes(how.air_pad, 0xDD));
  return w.take();
}

}  // namespace

// Writes fields in the decoder's order; at each key it chooses between empty, fill, back-reference
// and full key, with the earlier branches taking precedence.
Bytes encode_transaction_as(const Transaction& tx, const TxEncoding& how) {
  const auto& inputs = tx.inputs();
  ByteWriter w;
  w.u32(tx.version()).u32(static_cast<std::uint32_t>(inputs.size()));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const TxInput& in = inputs[i];
    w.raw(in.prev_tx_id).u32(in.output_index).var_bytes(in.signature);
    const ByteSpan key = in.public_key;
    const ByteSpan key0 = inputs[0].public_key;
    std::optional<std::size_t> earlier;
    // Finds the first earlier input with an equal key; the search is skipped entirely when
    // full_keys is set.
    for (std::size_t j = 0; j < i && !how.full_keys; ++j) {
      const ByteSpan other = inputs[j].public_key;
      if (std::equal(key.begin(), key.end(), other.begin(), other.end())) {
        earlier = j;
        break;
      }
    }
    if (key.empty()) {
      w.u32(0);
    } else if (i > 0 && how.zero_key_fill && !in.prev_tx_id.is_zero() &&
               std::equal(key.begin(), key.end(), key0.begin(), key0.end())) {
      // The fill form applies only after input 0, with a non-zero prev id and a key equal to input
      // 0's.
      w.u32(0);
    } else if (i > 0 && earlier) {
      // Example: if inputs 0 and 2 share a key, input 2 writes 0x80000000 | 0.
      w.u32(0x80000000 | static_cast<std::uint32_t>(*earlier));
    } else {
      w.var_bytes(key);
    }
    w.u32(in.sequence);
    // Each optional field is a presence byte followed by the field when present.
    w.u8(in.nullifier ? 1 : 0);
    if (in.nullifier) w.raw(in.nullifier->span());
    w.u8(in.anchor_root ? 1 : 0);
    if (in.anchor_root) w.raw(*in.anchor_root);
    w.u8(in.merkle_branch ? 1 : 0);
    if (in.merkle_branch) w.var_bytes(in.merkle_branch->encode());
  }
  w.u32(static_cast<std::uint32_t>(tx.outputs().size()));
  for (const TxOutput& o : tx.outputs()) {
    w.u128v(o.amount.brenmar).raw(o.recipient);
    w.u8(o.commitment() ? 1 : 0);
    if (o.commitment()) w.raw(o.commitment()->span());
    w.u8(o.range_proof() ? 1 : 0);
    if (o.range_proof()) {
      ByteWriter rp;
      // Range-proof blob: bit count, binding, the AIR proof as its own blob, then the range-proof
      // padding.
      rp.u32(o.range_proof()->bits).raw(o.range_proof()->binding).var_bytes(air_as(o.range_proof()->proof, how));
      rp.raw(Bytes(how.range_proof_pad, 0xCC));
      w.var_bytes(rp.bytes());
    }
    w.u8(o.kem_ciphertext() ? 1 : 0);
    if (o.kem_ciphertext()) w.var_bytes(*o.kem_ciphertext());
    w.u8(o.pqc_commitment() ? 1 : 0);
    if (o.pqc_commitment()) w.raw(*o.pqc_commitment());
    w.u8(o.encrypted_payload() ? 1 : 0);
    if (o.encrypted_payload()) w.var_bytes(*o.encrypted_payload());
  }
  w.u64(tx.lock_time());
  w.u8(tx.excess_signature() ? 1 : 0);
  if (tx.excess_signature()) {
    ByteWriter es;
    // Balance-proof blob: binding, AIR proof blob, then its padding.
    es.raw(tx.excess_signature()->binding).var_bytes(air_as(tx.excess_signature()->proof, how));
    es.raw(Bytes(how.excess_pad, 0xBB));
    w.var_bytes(es.bytes());
  }
  return w.take();
}

}  // namespace veko::testing
