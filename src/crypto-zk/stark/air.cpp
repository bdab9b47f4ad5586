/*
 * Builds and checks AIR quotient proofs for a one-column trace, and gives them a byte form. The
 * prover interpolates the trace into T and divides the constraint C by x^n - 1 on a shifted coset
 * to get Q. It commits T and Q on the 4n-point subgroup and runs one FRI proof over T + beta*Q.
 * The verifier derives the same beta from the two roots and runs FRI. It then opens T and Q at
 * each query's first FRI index and at its negation, and checks there both the linear combination
 * and C(x) = (x^n - 1)*Q(x). Constraints are passed as functions, so the boundary and range AIRs
 * share the prove and verify steps.
 */
#include "crypto-zk/stark/air.hpp"

#include <algorithm>
#include <cstring>

#include "common/le_codec.hpp"

namespace veko {

namespace {

// Every refusal from proving or verifying carries the range-proof error kind, which the tests
// assert. Decode failures use truncated instead, so they carry the serialization kind.
ZkError fail(std::string_view text) { return ZkError::range_proof(std::string(text)); }
ZkError truncated(std::string_view text) { return ZkError::serialization(std::string(text)); }

// Accepts only powers of two from kAirMinTraceLen to kAirMaxTraceLen: 0, 8 and 24 are refused,
// while 16 and 64 pass.
bool valid_trace_len(std::uint64_t n) { return n >= kAirMinTraceLen && is_power_of_two(n) && n <= kAirMaxTraceLen; }

// The combination challenge binds both commitments before the FRI proof is made.
FieldElement air_beta(const Hash512& trace_root, const Hash512& quotient_root) {
  // The trace root is hashed under the AIR tag. That 64-byte seed, followed by the 64-byte
  // quotient root, is hashed again under the FRI transcript tag. The first 8 bytes of that result,
  // read little-endian and reduced, become beta. Prover and verifier both call this with the roots
  // stored in the proof, so they derive the same beta only from the same two roots.
  const Hash512 seed = hash512_tagged(kAirQuotientTag, trace_root.bytes);
  std::uint8_t buf[128];
  std::memcpy(buf, seed.bytes.data(), 64);
  std::memcpy(buf + 64, quotient_root.bytes.data(), 64);
  const Hash512 s = hash512_tagged(kFriTranscriptTag, ByteSpan(buf, sizeof(buf)));
  return gl_reduce(load_le64(s.bytes.data()));
}

AirConstraint boundary_constraint(std::uint64_t m, FieldElement v) {
  // C(x) = lagrange_basis_eval(x, m, m-1) * (t - v). The tests prove with m = n and v =
  // trace.back(), and they see any other v refused.
  return [m, v](FieldElement x, FieldElement t) { return gl_mul(lagrange_basis_eval(x, m, m - 1), gl_sub(t, v)); };
}

// A selector over H_0 does not exist; a zero selector size leaves nothing to select.
bool valid_selector(std::uint64_t m) { return is_power_of_two(m) && m <= (std::uint64_t{1} << 32); }

}  // namespace

// Returns t*(t - 1) + t*K*S, where S sums lagrange_basis_eval for indices bits..m-1, at a cost of
// m - bits evaluations per call. When bits >= m the loop is empty, S is 0, and only t in {0, 1}
// gives zero for any x. On a 16-point subgroup with bits = 8, the tests find that row 3 needs t in
// {0, 1}, and row 12 is zero at t = 1 - K.
FieldElement range_air_constraint(FieldElement x, FieldElement t, std::uint64_t m, std::uint64_t bits) {
  FieldElement sum = 0;
  for (std::uint64_t i = bits; i < m; ++i) sum = gl_add(sum, lagrange_basis_eval(x, m, i));
  return gl_add(gl_mul(t, gl_sub(t, 1)), gl_mul(t, gl_mul(kRangeAirConstant, sum)));
}

std::expected<AirQuotientProof, ZkError> air_prove_with(std::span<const FieldElement> trace,
                                                        std::uint64_t final_degree, std::uint64_t query_count,
                                                        const AirConstraint& constraint) {
  const std::uint64_t n = trace.size();
  // Checked here too, because range proofs in the tests reach this function directly and not
  // through air_prove.
  if (!valid_trace_len(n)) return std::unexpected(fail("Longitud de traza AIR inválida"));
  // big = 4n; for a 16-row trace that is 64 points. The Merkle trees, the FRI domain and the query
  // indices all use this size.
  const std::uint64_t big = kAirBlowup * n;

  std::vector<FieldElement> t_coeffs(trace.begin(), trace.end());
  // Transforms the n trace values in place, so that t_coeffs holds the coefficients of T used
  // below on both the coset and H_4n.
  ntt_in_place(t_coeffs, true);

  // The quotient is computed on the coset 7*H_4n, where x^n - 1 never vanishes.
  const auto t_coset = coset_evaluate(t_coeffs, big, kAirCosetShift);
  // omega generates H_4n. The loop pairs t_coset[j] with x = 7*omega^j by multiplying x by omega
  // each step.
  const FieldElement omega = goldilocks_root_of_unity(big);
  std::vector<FieldElement> q_coset(big);
  FieldElement x = kAirCosetShift;
  for (std::uint64_t j = 0; j < big; ++j) {
    const FieldElement zh = gl_sub(gl_pow(x, n), 1);
    q_coset[j] = gl_mul(constraint(x, t_coset[j]), gl_inv(zh));
    x = gl_mul(x, omega);
  }
  auto q_coeffs = coset_interpolate(q_coset, kAirCosetShift);
  // Only the low n coefficients of Q are kept. When the constraint fails on some row, the prover
  // still returns a proof built from this truncated Q, and the verifier's identity check refuses
  // it, as the wrong-last-row test shows.
  q_coeffs.resize(n);

  // The commitments are made on H_4n itself, not on the coset, because FRI and the verifier's x =
  // omega^i both use the subgroup points.
  const auto t4 = evaluate_on_subgroup(t_coeffs, big);
  const auto q4 = evaluate_on_subgroup(q_coeffs, big);
  auto trace_tree = commit_fri_leaves(t4);
  if (!trace_tree) return std::unexpected(trace_tree.error());
  auto quotient_tree = commit_fri_leaves(q4);
  if (!quotient_tree) return std::unexpected(quotient_tree.error());

  AirQuotientProof proof;
  proof.trace_len = n;
  proof.trace_root = merkle_root(*trace_tree);
  proof.quotient_root = merkle_root(*quotient_tree);
  // Both roots must already be stored in proof before beta is taken. The verifier rebuilds beta
  // from exactly these two fields.
  const FieldElement beta = air_beta(proof.trace_root, proof.quotient_root);

  std::vector<FieldElement> combined(big);
  // combined[j] = T(omega^j) + beta*Q(omega^j). The verifier ties FRI's low-degree result on this
  // vector back to T and Q through the opening checks.
  for (std::uint64_t j = 0; j < big; ++j) combined[j] = gl_add(t4[j], gl_mul(beta, q4[j]));
  auto fri = fri_prove(combined, final_degree, query_count);
  if (!fri) return std::unexpected(fri.error());
  // Openings hang off the first FRI step; parameters that leave FRI without a layer cannot be opened.
  if (fri->layer_roots.empty()) return std::unexpected(fail("Estructura de prueba FRI inválida"));

  proof.openings.reserve(fri->queries.size());
  for (const auto& query : fri->queries) {
    // Because omega^(2n) = -1, i2 = i + big/2 is the point -x paired with x in FRI's first fold;
    // for n = 16, i = 5 pairs with 37. The round-trip test checks that the first index stays below
    // 2n, so i2 stays within the 4n leaves.
    const std::uint64_t i = query.steps.front().index, i2 = i + big / 2;
    AirQueryOpening o;
    o.trace_pos = t4[i];
    o.trace_neg = t4[i2];
    // Each opening holds four Merkle paths, one for each tree at each point, in the order
    // encode_to writes them.
    o.trace_proof_pos = merkle_siblings(*trace_tree, i);
    o.trace_proof_neg = merkle_siblings(*trace_tree, i2);
    o.quotient_pos = q4[i];
    o.quotient_neg = q4[i2];
    o.quotient_proof_pos = merkle_siblings(*quotient_tree, i);
    o.quotient_proof_neg = merkle_siblings(*quotient_tree, i2);
    proof.openings.push_back(std::move(o));
  }
  // openings follows fri->queries position by position, which air_verify_with relies on when it
  // pairs openings[k] with queries[k].
  proof.fri = std::move(*fri);
  return proof;
}

std::expected<AirQuotientProof, ZkError> air_prove(std::span<const FieldElement> trace, std::uint64_t final_degree,
                                                   std::uint64_t query_count, std::uint64_t selector_size,
                                                   FieldElement public_value) {
  // Checked before boundary_constraint is built. A bad selector size reuses the trace-length
  // wording, which the tests expect for sizes 0 and 12.
  if (!valid_trace_len(trace.size())) return std::unexpected(fail("Longitud de traza AIR inválida"));
  if (!valid_selector(selector_size)) return std::unexpected(fail("Longitud de traza AIR inválida"));
  return air_prove_with(trace, final_degree, query_count, boundary_constraint(selector_size, public_value));
}

std::expected<void, ZkError> air_verify_with(const AirQuotientProof& proof, std::uint64_t final_degree,
                                             std::uint64_t query_count, const AirConstraint& constraint) {
  // The order of these checks decides which error a malformed proof reports, and a test pins that
  // order. Header fields are checked first, then FRI, then each opening.
  const std::uint64_t n = proof.trace_len;
  if (!valid_trace_len(n)) return std::unexpected(fail("Longitud de traza AIR inválida"));
  const std::uint64_t big = kAirBlowup * n;
  if (proof.fri.domain_size != big) return std::unexpected(fail("Dominio FRI no coincide con traza AIR"));
  // Both counts must equal query_count before the loop, because openings[k] is paired with
  // fri.queries[k] by position. A shorter list would be indexed past its end.
  if (proof.openings.size() != query_count || proof.fri.queries.size() != query_count) {
    return std::unexpected(fail("Cantidad de aperturas AIR inválida"));
  }
  // fri_verify's error is passed on unchanged, such as the FRI wording the tests expect when a
  // layer root changes.
  if (auto ok = fri_verify(proof.fri, final_degree, query_count); !ok) return std::unexpected(ok.error());
  // fri_verify has accepted a domain of at most 2^32 points and given every query one step per layer.
  const FieldElement beta = air_beta(proof.trace_root, proof.quotient_root);
  const FieldElement omega = goldilocks_root_of_unity(big);

  for (std::size_t k = 0; k < proof.openings.size(); ++k) {
    const AirQueryOpening& o = proof.openings[k];
    const FriStep& first = proof.fri.queries[k].steps.front();
    // i comes from FRI's own first step, not from the opening, so an opening cannot choose its own
    // point.
    const std::uint64_t i = first.index, i2 = i + big / 2;
    // Each leaf is checked against the root the proof claims, with the domain size big, for T and
    // Q at x and at -x.
    if (!verify_fri_leaf_opening(proof.trace_root, big, i, o.trace_pos, o.trace_proof_pos) ||
        !verify_fri_leaf_opening(proof.trace_root, big, i2, o.trace_neg, o.trace_proof_neg) ||
        !verify_fri_leaf_opening(proof.quotient_root, big, i, o.quotient_pos, o.quotient_proof_pos) ||
        !verify_fri_leaf_opening(proof.quotient_root, big, i2, o.quotient_neg, o.quotient_proof_neg)) {
      return std::unexpected(fail("Verificación Merkle de traza/cociente AIR fallida"));
    }
    // The opened values, combined with this beta, must reproduce FRI's first-layer value at x and
    // its paired value at -x. This is what ties the FRI result to the committed T and Q.
    if (gl_add(o.trace_pos, gl_mul(beta, o.quotient_pos)) != first.value ||
        gl_add(o.trace_neg, gl_mul(beta, o.quotient_neg)) != first.paired) {
      return std::unexpected(fail("Combinación lineal T(x)+beta*Q(x) inconsistente con FRI"));
    }
    // y = -x. When i is a multiple of 4, x lies in H_n, so for an honest proof both sides of the
    // identity below are zero there.
    const FieldElement x = gl_pow(omega, i), y = gl_pow(omega, i2);
    // This identity is checked last. A wrong public value passes the Merkle and combination checks
    // and fails only here, as the v+1 case in the round-trip test shows.
    if (constraint(x, o.trace_pos) != gl_mul(gl_sub(gl_pow(x, n), 1), o.quotient_pos) ||
        constraint(y, o.trace_neg) != gl_mul(gl_sub(gl_pow(y, n), 1), o.quotient_neg)) {
      return std::unexpected(fail("Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida"));
    }
  }
  return {};
}

std::expected<void, ZkError> air_verify_boundary(const AirQuotientProof& proof, std::uint64_t final_degree,
                                                 std::uint64_t query_count, std::uint64_t selector_size,
                                                 FieldElement public_value) {
  // Callers pass the proof's own trace length or a fixed one; a selector size that is not a power of
  // two has no subgroup and is refused rather than handed to the field code.
  if (!valid_selector(selector_size)) return std::unexpected(fail("Longitud de traza AIR inválida"));
  return air_verify_with(proof, final_degree, query_count, boundary_constraint(selector_size, public_value));
}

std::expected<void, ZkError> air_verify_range(const AirQuotientProof& proof, std::uint64_t final_degree,
                                              std::uint64_t query_count, std::uint64_t selector_size,
                                              std::uint64_t bits) {
  if (!valid_selector(selector_size)) return std::unexpected(fail("Longitud de traza AIR inválida"));
  // This uses the same shared verifier as the boundary AIR; with bits >= selector_size, the
  // constraint is plain t*(t - 1).
  return air_verify_with(proof, final_degree, query_count, [selector_size, bits](FieldElement x, FieldElement t) {
    return range_air_constraint(x, t, selector_size, bits);
  });
}

// ---- byte form ----

std::size_t AirQuotientProof::encoded_size() const {
  // The header is a 4-byte trace length, two 64-byte roots and a 4-byte opening count. Each term
  // here mirrors one append in encode_to, so the two functions must change together.
  std::size_t n = 4 + 64 + 64 + 4;
  for (const auto& o : openings) {
    // Each opening holds two 8-byte values, then a 4-byte count plus 64 bytes per hash for each
    // path. With six hashes per path this comes to 2*(16 + 2*(4 + 384)) = 1584 bytes.
    n += 8 + 8 + 4 + 64 * o.trace_proof_pos.size() + 4 + 64 * o.trace_proof_neg.size();
    n += 8 + 8 + 4 + 64 * o.quotient_proof_pos.size() + 4 + 64 * o.quotient_proof_neg.size();
  }
  // The extra 4 bytes are the length prefix written before the FRI bytes.
  return n + 4 + fri.encoded_size();
}

Bytes AirQuotientProof::encode() const {
  Bytes out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

void AirQuotientProof::encode_to(Bytes& out) const {
  // trace_len is written as 32 bits, which holds any value up to kAirMaxTraceLen, and decode reads
  // it back at the same width.
  append_le32(out, static_cast<std::uint32_t>(trace_len));
  out.insert(out.end(), trace_root.bytes.begin(), trace_root.bytes.end());
  out.insert(out.end(), quotient_root.bytes.begin(), quotient_root.bytes.end());
  append_le32(out, static_cast<std::uint32_t>(openings.size()));
  for (const auto& o : openings) {
    append_le64(out, o.trace_pos);
    append_le64(out, o.trace_neg);
    encode_hash_vec(out, o.trace_proof_pos);
    encode_hash_vec(out, o.trace_proof_neg);
    append_le64(out, o.quotient_pos);
    append_le64(out, o.quotient_neg);
    encode_hash_vec(out, o.quotient_proof_pos);
    encode_hash_vec(out, o.quotient_proof_neg);
  }
  // The length prefix lets decode cut out exactly the FRI bytes and ignore anything after them.
  append_le32(out, static_cast<std::uint32_t>(fri.encoded_size()));
  fri.encode_to(out);
}

std::expected<std::vector<Hash512>, ZkError> decode_hash_vec(ByteSpan bytes, std::size_t& pos) {
  const std::uint64_t size = bytes.size();
  // The check pos > size guards the subtraction. The count c is read from 32 bits, so 4 + 64c fits
  // in 64 bits and the size test cannot wrap. With 70 bytes left, c = 1 passes (68 needed) and c =
  // 2 fails. On failure, pos is left unchanged.
  if (pos > size || size - pos < 4) return std::unexpected(truncated("Vector de hashes truncado"));
  const std::uint64_t c = load_le32(bytes.data() + pos);
  if (size - pos < 4 + 64 * c) return std::unexpected(truncated("Contenido de hashes truncado"));
  pos += 4;
  std::vector<Hash512> out(c);
  for (auto& h : out) {
    std::memcpy(h.bytes.data(), bytes.data() + pos, 64);
    pos += 64;
  }
  return out;
}

std::expected<AirQuotientProof, ZkError> AirQuotientProof::decode(ByteSpan bytes) {
  // 48 bytes is the smallest possible opening: four 8-byte values and four 4-byte counts of empty
  // paths. It caps the reserve, so a huge declared count cannot allocate more openings than the
  // remaining bytes could hold.
  constexpr std::uint64_t kMinOpening = 48;
  const std::uint8_t* d = bytes.data();
  const std::uint64_t size = bytes.size();
  // 140 is the 136-byte header (length, two roots, count) plus the 4-byte FRI length that every
  // encoding ends with.
  if (size < 140) return std::unexpected(truncated("AirQuotientProof truncado"));
  AirQuotientProof p;
  p.trace_len = load_le32(d);
  std::memcpy(p.trace_root.bytes.data(), d + 4, 64);
  std::memcpy(p.quotient_root.bytes.data(), d + 68, 64);
  const std::uint64_t k = load_le32(d + 132);
  std::size_t pos = 136;
  p.openings.reserve(std::min(k, (size - pos) / kMinOpening));
  for (std::uint64_t i = 0; i < k; ++i) {
    AirQueryOpening o;
    // Every read is preceded by a size - pos check, and pos never passes size, so these
    // subtractions do not wrap.
    if (size - pos < 16) return std::unexpected(truncated("AirQueryOpening truncado"));
    o.trace_pos = gl_reduce(load_le64(d + pos));
    o.trace_neg = gl_reduce(load_le64(d + pos + 8));
    pos += 16;
    VEKO_TRY(o.trace_proof_pos, decode_hash_vec(bytes, pos));
    VEKO_TRY(o.trace_proof_neg, decode_hash_vec(bytes, pos));
    if (size - pos < 16) return std::unexpected(truncated("AirQueryOpening Q truncado"));
    o.quotient_pos = gl_reduce(load_le64(d + pos));
    o.quotient_neg = gl_reduce(load_le64(d + pos + 8));
    pos += 16;
    VEKO_TRY(o.quotient_proof_pos, decode_hash_vec(bytes, pos));
    VEKO_TRY(o.quotient_proof_neg, decode_hash_vec(bytes, pos));
    p.openings.push_back(std::move(o));
  }
  if (size - pos < 4) return std::unexpected(truncated("Longitud FRI faltante en AirQuotientProof"));
  const std::uint64_t len = load_le32(d + pos);
  pos += 4;
  // len was read from 32 bits and is compared with the remaining bytes before the subspan is
  // taken.
  if (size - pos < len) return std::unexpected(truncated("FriProof truncado en AirQuotientProof"));
  VEKO_TRY(p.fri, FriProof::decode(bytes.subspan(pos, len)));
  return p;
}

}  // namespace veko
