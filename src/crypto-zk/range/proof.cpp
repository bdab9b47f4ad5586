/*
 * Encodes, decodes and verifies range proofs and balance proofs (ExcessSignature), each a binding
 * hash plus an AIR quotient proof. A range proof on the wire is a 32-bit little-endian bit width,
 * the 64-byte binding, a 32-bit little-endian length and then the inner proof. An ExcessSignature
 * has the same form without the bit width. Each verifier first recomputes the binding from the
 * caller's commitment data and compares it, and only then runs the AIR verifier with the fixed
 * final degree and query count for its kind of proof.
 */
#include "crypto-zk/range/proof.hpp"

#include <cstring>

#include "common/le_codec.hpp"
#include "common/parallel.hpp"

namespace veko {

namespace {

// Both helpers wrap a message in its error kind: decoding failures are serialization errors,
// verification failures are range-proof errors.
ZkError truncated(std::string_view text) { return ZkError::serialization(std::string(text)); }
ZkError fail(std::string_view text) { return ZkError::range_proof(std::string(text)); }

}  // namespace

// ---- RangeProof ----

Bytes RangeProof::encode() const {
  Bytes out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

void RangeProof::encode_to(Bytes& out) const {
  // Layout is bits (4) + binding (64) + inner length (4) + inner proof, which is the 72-byte
  // header counted by encoded_size().
  append_le32(out, static_cast<std::uint32_t>(bits));
  out.insert(out.end(), binding.bytes.begin(), binding.bytes.end());
  append_le32(out, static_cast<std::uint32_t>(proof.encoded_size()));
  proof.encode_to(out);
}

std::expected<RangeProof, ZkError> RangeProof::decode(ByteSpan bytes) {
  // 72 is the fixed header. Passing this check is what makes the `bytes.size() - 72` below unable
  // to wrap.
  if (bytes.size() < 72) return std::unexpected(truncated("Longitud insuficiente para RangeProof STARK"));
  RangeProof p;
  p.bits = load_le32(bytes.data());
  std::memcpy(p.binding.bytes.data(), bytes.data() + 4, 64);
  const std::uint64_t n = load_le32(bytes.data() + 68);
  // The subtraction form compares without overflow even when n is near 2^32-1. Bytes after the
  // declared n are left unread.
  if (bytes.size() - 72 < n) return std::unexpected(truncated("AirQuotientProof truncado en RangeProof"));
  // VEKO_TRY assigns the decoded inner proof or returns its error. Its own truncation messages
  // therefore reach the caller unchanged.
  VEKO_TRY(p.proof, AirQuotientProof::decode(bytes.subspan(72, n)));
  return p;
}

// ---- ExcessSignature ----

Bytes ExcessSignature::encode() const {
  Bytes out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

void ExcessSignature::encode_to(Bytes& out) const {
  // Layout is binding (64) + inner length (4) + inner proof: the 68-byte header of encoded_size().
  out.insert(out.end(), binding.bytes.begin(), binding.bytes.end());
  append_le32(out, static_cast<std::uint32_t>(proof.encoded_size()));
  proof.encode_to(out);
}

std::expected<ExcessSignature, ZkError> ExcessSignature::decode(ByteSpan bytes) {
  if (bytes.size() < 68) return std::unexpected(truncated("ExcessSignature STARK truncado"));
  ExcessSignature s;
  std::memcpy(s.binding.bytes.data(), bytes.data(), 64);
  const std::uint64_t n = load_le32(bytes.data() + 64);
  // Same overflow-free length check as RangeProof::decode, with a 68-byte header.
  if (bytes.size() - 68 < n) return std::unexpected(truncated("AirQuotientProof truncado en ExcessSignature"));
  VEKO_TRY(s.proof, AirQuotientProof::decode(bytes.subspan(68, n)));
  return s;
}

}  // namespace veko

namespace veko {

// ---- verification ----

Hash512 range_proof_binding(const Commitment& commitment, std::uint32_t bits, const Hash512& trace_root) {
  // Preimage of 132 bytes: commitment (64), bits as LE32 (4), trace root (64). Hashing the trace
  // root and bits ties the proof to this commitment and width, so relabelling either changes the
  // binding.
  std::uint8_t buf[132];
  std::memcpy(buf, commitment.bytes.data(), 64);
  store_le32(buf + 64, bits);
  std::memcpy(buf + 68, trace_root.bytes.data(), 64);
  return hash512_tagged(kRangeBindingTag, ByteSpan(buf, sizeof(buf)));
}

std::expected<void, ZkError> range_proof_verify(const RangeProof& p, const Commitment& commitment) {
  // Only these five widths pass. Any other value, including 0 or 12, is refused before any
  // hashing.
  if (p.bits != 8 && p.bits != 16 && p.bits != 32 && p.bits != 64 && p.bits != 128) {
    return std::unexpected(fail("Rango de bits fuera de límites"));
  }
  // The trace must have exactly range_trace_len(bits) rows: 8 bits needs 16, 64 bits needs 64. A
  // 32-row proof claimed as 64 bits stops here.
  const std::uint64_t m = range_trace_len(p.bits);
  if (p.proof.trace_len != m) return std::unexpected(fail("Longitud de traza RangeProof inválida"));
  // Checked before the costly AIR work. A proof for another commitment, or with a swapped trace
  // root, fails here.
  if (range_proof_binding(commitment, p.bits, p.proof.trace_root) != p.binding) {
    return std::unexpected(fail("Vinculación de compromiso no coincide con RangeProof STARK"));
  }
  // The bit width and trace length are passed on so the AIR checks the bit constraints against the
  // claimed width.
  return air_verify_range(p.proof, kRangeFinalDegree, kRangeQueries, m, p.bits);
}

std::expected<void, ZkError> verify_range_proofs(std::span<const RangeProofItem> items) {
  // Three or fewer are cheaper on this thread than any hand-off; above that the shared pool spreads
  // them over the cores. A sender picks the item count, so it never picks the thread count.
  auto result = check_all<ZkError>(items.size(), [&](std::size_t i) {
    return range_proof_verify(items[i].proof, items[i].commitment);
  });
  // No error at all means every item verified.
  if (result.has_value()) return {};
  // An error that carries a ZkError is the first proof failure in list order, returned as it
  // stands.
  if (result.error().error.has_value()) return std::unexpected(std::move(*result.error().error));
  // An error with no ZkError comes from the thread machinery rather than from any proof.
  return std::unexpected(fail("Fallo de hilo en batch_verify"));
}

Hash512 balance_proof_binding(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                              u128 public_value, ByteSpan message) {
  Hash512Hasher hasher = hash512_begin_tagged(kBalanceBindingTag);
  // Counts are written as their low 32 bits, little-endian.
  auto put_u32 = [&](std::uint64_t v) {
    std::uint8_t b[4];
    store_le32(b, static_cast<std::uint32_t>(v));
    hasher.update(ByteSpan(b, 4));
  };
  // Each list is prefixed by its count, so moving a commitment from inputs to outputs changes the
  // preimage. Order inside a list also matters.
  put_u32(inputs.size());
  for (const auto& c : inputs) hasher.update(c.span());
  put_u32(outputs.size());
  for (const auto& c : outputs) hasher.update(c.span());
  std::uint8_t v[16];
  // public_value as 16 bytes, least significant first.
  for (int i = 0; i < 16; ++i) v[i] = static_cast<std::uint8_t>(public_value >> (8 * i));
  hasher.update(ByteSpan(v, 16));
  // The message goes last with no length prefix.
  hasher.update(message);
  return hasher.finalize();
}

std::expected<void, ZkError> ExcessSignature::verify(std::span<const Commitment> inputs,
                                                     std::span<const Commitment> outputs, u128 public_value,
                                                     ByteSpan message) const {
  // Binding mismatch and AIR failure both map to the same balance_mismatch. A caller cannot tell
  // which check refused.
  if (balance_proof_binding(inputs, outputs, public_value, message) != binding) {
    return std::unexpected(ZkError::balance_mismatch());
  }
  // The u128 value is reduced into the field. For example, public_value equal to kGoldilocksP
  // enters the AIR as 0.
  const auto v = static_cast<FieldElement>(public_value % kGoldilocksP);
  // The proof's own trace_len is passed through, so its length is whatever the prover chose. The
  // boundary value v is what the AIR checks against.
  if (!air_verify_boundary(proof, kBalanceFinalDegree, kBalanceQueries, proof.trace_len, v)) {
    return std::unexpected(ZkError::balance_mismatch());
  }
  return {};
}

}  // namespace veko
