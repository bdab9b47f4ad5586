/*
 * Proves and checks that values on a power-of-two subgroup of the Goldilocks field come from a
 * low-degree polynomial, by repeated halving folds, and converts proofs to and from bytes.
 * fri_prove commits each layer as a Merkle tree of tagged leaf hashes. It absorbs that tree's root
 * into a running hash to draw the layer's challenge, and folds until at most 2 * final_degree
 * values are left, which it sends as coefficients. The coefficients are absorbed next, the same
 * running hash then yields the query indices, and each query opens a value and its pair in every
 * layer. fri_verify replays those steps in the same order (roots, then coefficients, then indices)
 * and checks every opening and fold, so a change to that order on one side alone breaks every
 * proof. decode checks each count against the bytes left before it reads or reserves anything.
 */
#include "crypto-zk/stark/fri.hpp"

#include <algorithm>
#include <cstring>

#include "common/le_codec.hpp"

namespace veko {

namespace {

// Copies Hash512::kSize bytes; decode calls this only after checking that that many bytes remain.
Hash512 read_hash(const std::uint8_t* in) {
  Hash512 h;
  std::memcpy(h.bytes.data(), in, Hash512::kSize);
  return h;
}

// Proving and verifying failures carry the range-proof kind and decoding failures the
// serialization kind; the tests match on both kinds.
ZkError fail(std::string_view text) { return ZkError::range_proof(std::string(text)); }
ZkError truncated(std::string_view text) { return ZkError::serialization(std::string(text)); }

// (a + b)/2 + beta * (a - b)/2 * x^-1: the fold of the even and odd parts at x and -x.
FieldElement fold_pair(FieldElement a, FieldElement b, FieldElement beta, FieldElement x_inv, FieldElement half) {
  // Worked example: a = 5, b = 3, x_inv = 1 gives even 4 and odd 1, so the result is 4 + beta.
  FieldElement even = gl_mul(gl_add(a, b), half);
  FieldElement odd = gl_mul(gl_mul(gl_sub(a, b), half), x_inv);
  return gl_add(even, gl_mul(beta, odd));
}

}  // namespace

void encode_hash_vec(Bytes& out, std::span<const Hash512> hashes) {
  // Only the low 32 bits of the count are written.
  append_le32(out, static_cast<std::uint32_t>(hashes.size()));
  for (const auto& h : hashes) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
}

// ---- leaves and openings ----

Hash512 fri_leaf_hash(FieldElement v) {
  // The value goes in as 8 little-endian bytes, hashed under kFriLeafTag, a different tag from the
  // one the transcript uses.
  std::uint8_t buf[8];
  store_le64(buf, v);
  return hash512_tagged(kFriLeafTag, ByteSpan(buf, 8));
}

std::vector<Hash512> fri_leaf_hashes(std::span<const FieldElement> values) {
  std::vector<Hash512> out;
  out.reserve(values.size());
  for (FieldElement v : values) out.push_back(fri_leaf_hash(v));
  return out;
}

std::expected<MerkleTree, ZkError> commit_fri_leaves(std::span<const FieldElement> values) {
  auto tree = merkle_build(fri_leaf_hashes(values));
  // An empty value list fails here; the Merkle message is kept after the FRI prefix.
  if (!tree) return std::unexpected(fail("Error Merkle FRI: " + tree.error().message()));
  return std::move(*tree);
}

std::vector<Hash512> merkle_siblings(const MerkleTree& tree, std::uint64_t index) {
  std::vector<Hash512> out;
  auto proof = merkle_proof(tree, index);
  // If merkle_proof refuses the index, the result is an empty list rather than an error, and
  // callers store it as it is.
  if (!proof) return out;
  out.reserve(proof->steps.size());
  for (const auto& step : proof->steps) out.push_back(step.sibling);
  return out;
}

bool verify_fri_leaf_opening(const Hash512& root, std::uint64_t leaf_count, std::uint64_t index,
                             FieldElement value, std::span<const Hash512> siblings) {
  // No tree of 64-bit size is deeper than 64 levels; a longer list cannot verify, so it is not copied.
  if (siblings.size() > 64) return false;
  MerkleProof proof;
  proof.leaf_index = index;
  proof.leaf_count = leaf_count;
  proof.steps.reserve(siblings.size());
  std::uint64_t bits = index;
  for (const auto& s : siblings) {
    // One side byte per level, lowest level first: 0 where the index bit is 1 and 1 where it is 0.
    // Index 5 (binary 101) gives 0, 1, 0.
    proof.steps.push_back({static_cast<std::uint8_t>((bits & 1) ? 0 : 1), s});
    bits >>= 1;
  }
  return merkle_proof_verify(proof, root, fri_leaf_hash(value));
}

// ---- transcript ----

Hash512 fri_transcript_start(std::uint64_t domain_size) {
  std::uint8_t buf[8];
  // Seeding with the domain size makes every later challenge depend on N.
  store_le64(buf, domain_size);
  return hash512_tagged(kFriTranscriptTag, ByteSpan(buf, 8));
}

FieldElement fri_transcript_absorb_root(Hash512& state, const Hash512& root) {
  std::uint8_t buf[128];
  std::memcpy(buf, state.bytes.data(), 64);
  std::memcpy(buf + 64, root.bytes.data(), 64);
  // The new state hashes the old state followed by the root, so each challenge depends on every
  // root absorbed before it.
  state = hash512_tagged(kFriTranscriptTag, ByteSpan(buf, sizeof(buf)));
  // The challenge is the first 8 state bytes, read little-endian and reduced into the field.
  return gl_reduce(load_le64(state.bytes.data()));
}

void fri_transcript_absorb_coefficient(Hash512& state, FieldElement c) {
  std::uint8_t buf[72];
  std::memcpy(buf, state.bytes.data(), 64);
  // Coefficients are chained into the state one at a time, each as 8 little-endian bytes.
  store_le64(buf + 64, c);
  state = hash512_tagged(kFriTranscriptTag, ByteSpan(buf, sizeof(buf)));
}

std::vector<std::uint64_t> fri_query_indices(Hash512& state, std::uint64_t domain_size, std::uint64_t count) {
  const std::uint64_t half = domain_size / 2;
  std::vector<std::uint64_t> out;
  out.reserve(count);
  std::uint8_t buf[72];
  for (std::uint64_t i = 0; i < count; ++i) {
    std::memcpy(buf, state.bytes.data(), 64);
    store_le64(buf + 64, i);
    // Each index hashes the state with its counter and keeps the result as the new state, so count
    // 3 and count 4 share their first three indices.
    state = hash512_tagged(kFriTranscriptTag, ByteSpan(buf, sizeof(buf)));
    // Reduced modulo N/2, so N = 64 gives indices in [0, 32); a domain below 2 gives 0 for every
    // index.
    out.push_back(half == 0 ? 0 : load_le64(state.bytes.data()) % half);
  }
  return out;
}

// ---- prover ----

std::expected<FriProof, ZkError> fri_prove(std::span<const FieldElement> values, std::uint64_t final_degree,
                                           std::uint64_t query_count) {
  const std::uint64_t n = values.size();
  // final_degree 0 would fold down to an empty layer; it is refused with the size error.
  if (final_degree == 0 || !is_power_of_two(n) || n > (std::uint64_t{1} << 32) || n / 2 < final_degree) {
    return std::unexpected(fail("Tamaño de dominio FRI inválido"));
  }
  Hash512 state = fri_transcript_start(n);
  std::vector<std::vector<FieldElement>> layers;
  std::vector<MerkleTree> trees;
  FriProof proof;
  proof.domain_size = n;

  std::vector<FieldElement> f(values.begin(), values.end());
  const FieldElement half_inv = gl_inv(2);
  // Halves until at most 2 * final_degree values remain: N = 64 with final_degree 8 commits layers
  // of 64 and 32 points and leaves 16 values.
  while (f.size() > 2 * final_degree) {
    const std::uint64_t h = f.size();
    auto tree = commit_fri_leaves(f);
    if (!tree) return std::unexpected(tree.error());
    const Hash512 root = merkle_root(*tree);
    // The root is absorbed before beta is drawn, so the layer is fixed before its challenge is
    // known.
    const FieldElement beta = fri_transcript_absorb_root(state, root);
    // x_inv steps through omega^-i for the h-point subgroup; f[i] and f[i + h/2] are the values at
    // x and -x, since omega^(h/2) is -1.
    const FieldElement omega_inv = gl_inv(goldilocks_root_of_unity(h));
    std::vector<FieldElement> next(h / 2);
    FieldElement x_inv = 1;
    for (std::uint64_t i = 0; i < h / 2; ++i) {
      next[i] = fold_pair(f[i], f[i + h / 2], beta, x_inv, half_inv);
      x_inv = gl_mul(x_inv, omega_inv);
    }
    proof.layer_roots.push_back(root);
    trees.push_back(std::move(*tree));
    // Each layer and its tree are kept, because the queries can only be drawn once every root and
    // the final coefficients are in the transcript.
    layers.push_back(std::move(f));
    f = std::move(next);
  }

  proof.final_poly = f;
  // The true flag turns the last layer into coefficients, which fri_verify turns back into values
  // with false.
  ntt_in_place(proof.final_poly, true);
  for (FieldElement c : proof.final_poly) fri_transcript_absorb_coefficient(state, c);

  // Indices are drawn below half the first layer and are reduced again at each smaller layer.
  const auto indices = fri_query_indices(state, n, query_count);
  proof.queries.reserve(indices.size());
  for (std::uint64_t start : indices) {
    FriQuery query;
    query.steps.reserve(layers.size());
    std::uint64_t q = start;
    for (std::size_t k = 0; k < layers.size(); ++k) {
      const std::uint64_t w = layers[k].size();
      // Reducing q at each layer follows the fold. Start 29 opens 29 and 61 in the 64-point layer,
      // then 13 and 29 in the 32-point layer, whose position 29 holds the fold of 29 and 61.
      q %= w / 2;
      FriStep step;
      step.index = q;
      step.value = layers[k][q];
      step.paired = layers[k][q + w / 2];
      // Both paths come from the same tree; a repeated index is opened again in full.
      step.proof_pos = merkle_siblings(trees[k], q);
      step.proof_neg = merkle_siblings(trees[k], q + w / 2);
      query.steps.push_back(std::move(step));
    }
    proof.queries.push_back(std::move(query));
  }
  return proof;
}

// ---- verifier ----

std::expected<void, ZkError> fri_verify(const FriProof& proof, std::uint64_t final_degree, std::uint64_t query_count) {
  // An empty root list is refused even with zero queries, and the number of queries must equal
  // what the caller expects.
  if (proof.layer_roots.empty() || proof.queries.size() != query_count) {
    return std::unexpected(fail("Estructura de prueba FRI inválida"));
  }
  // More than 2 * final_degree coefficients is over the bound; for example, 17 against
  // final_degree 8.
  if (proof.final_poly.size() > 2 * final_degree) return std::unexpected(fail("Polinomio final FRI excede grado"));
  // The shape checks below keep every size handed to the field code a power of two, and the layer
  // widths at least 2, whatever the proof claims.
  const std::uint64_t n = proof.domain_size;
  if (!is_power_of_two(n) || n > (std::uint64_t{1} << 32)) {
    return std::unexpected(fail("Tamaño de dominio FRI inválido"));
  }
  // N = 64 allows six layers, the last of 2 points; N = 2 with two layers is refused here.
  if (proof.layer_roots.size() > static_cast<std::uint64_t>(log2_exact(n))) {
    return std::unexpected(fail("Más capas FRI que el logaritmo del tamaño de dominio"));
  }
  // An empty list is refused too, so c below is at least 1 and q % c is defined.
  if (!is_power_of_two(proof.final_poly.size())) {
    return std::unexpected(fail("Longitud del polinomio final FRI no es potencia de dos"));
  }

  Hash512 state = fri_transcript_start(n);
  std::vector<FieldElement> betas;
  betas.reserve(proof.layer_roots.size());
  // Replays the prover's absorbs in the same order: every root, then every coefficient, then the
  // indices.
  for (const auto& root : proof.layer_roots) betas.push_back(fri_transcript_absorb_root(state, root));
  for (FieldElement c : proof.final_poly) fri_transcript_absorb_coefficient(state, c);
  const auto indices = fri_query_indices(state, n, query_count);

  std::vector<FieldElement> final_evals = proof.final_poly;
  // Values of the final polynomial on the c-point subgroup, for the last fold to be compared
  // against.
  ntt_in_place(final_evals, false);
  const std::uint64_t c = final_evals.size();
  const FieldElement half_inv = gl_inv(2);

  for (std::size_t j = 0; j < proof.queries.size(); ++j) {
    const auto& steps = proof.queries[j].steps;
    if (steps.size() != proof.layer_roots.size()) return std::unexpected(fail("Pasos de consulta FRI incompletos"));
    // q starts from the transcript's index, not from the proof, so the index in each step must
    // agree with it.
    std::uint64_t q = indices[j], w = n;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const FriStep& step = steps[k];
      q %= w / 2;
      // An index moved by w/2, such as q + 32 in the 64-point layer, no longer equals q and is
      // refused here.
      if (q != step.index) return std::unexpected(fail("Índice de consulta FRI manipulado"));
      // Both openings are checked against the layer's root as a tree of w leaves, one at q and one
      // at q + w/2.
      if (!verify_fri_leaf_opening(proof.layer_roots[k], w, q, step.value, step.proof_pos) ||
          !verify_fri_leaf_opening(proof.layer_roots[k], w, q + w / 2, step.paired, step.proof_neg)) {
        return std::unexpected(fail("Verificación Merkle BLAKE3-512 fallida en consulta FRI"));
      }
      // x = omega_w^q is the point holding step.value, and -x holds step.paired.
      const FieldElement x = gl_pow(goldilocks_root_of_unity(w), q);
      const FieldElement folded = fold_pair(step.value, step.paired, betas[k], gl_inv(x), half_inv);
      if (k + 1 < steps.size()) {
        const FriStep& next = steps[k + 1];
        // The fold lands at position q of the w/2-point layer, whose step index is q % (w/4). For
        // q below w/4 that position holds the opened value, otherwise the pair. For example, w =
        // 64 and q = 20: the 32-point layer opens 4 and 20, and 20 is its pair.
        if (folded != (q < w / 4 ? next.value : next.paired)) {
          return std::unexpected(fail("Consistencia de plegado FRI fallida"));
        }
      } else if (folded != final_evals[q % c]) {
        return std::unexpected(fail("Evaluación final FRI no coincide"));
      }
      // Each step's layer is half the size of the one before it.
      w /= 2;
    }
  }
  return {};
}

// ---- byte form ----

void FriProof::encode_to(Bytes& out) const {
  // Only the low 32 bits of domain_size and of each index are written.
  append_le32(out, static_cast<std::uint32_t>(domain_size));
  append_le32(out, static_cast<std::uint32_t>(layer_roots.size()));
  for (const auto& r : layer_roots) out.insert(out.end(), r.bytes.begin(), r.bytes.end());
  append_le32(out, static_cast<std::uint32_t>(final_poly.size()));
  for (FieldElement c : final_poly) append_le64(out, c);
  append_le32(out, static_cast<std::uint32_t>(queries.size()));
  for (const auto& q : queries) {
    append_le32(out, static_cast<std::uint32_t>(q.steps.size()));
    for (const auto& s : q.steps) {
      append_le32(out, static_cast<std::uint32_t>(s.index));
      append_le64(out, s.value);
      append_le64(out, s.paired);
      encode_hash_vec(out, s.proof_pos);
      encode_hash_vec(out, s.proof_neg);
    }
  }
}

std::size_t FriProof::encoded_size() const {
  // Four 4-byte counts plus roots and coefficients; each query adds 4 bytes and each step 28 bytes
  // plus 64 per sibling. For example, two roots, four coefficients and one query with one step of
  // three siblings give 16 + 128 + 32 + 4 + 28 + 192 = 400.
  std::size_t n = 4 + 4 + 64 * layer_roots.size() + 4 + 8 * final_poly.size() + 4;
  for (const auto& q : queries) {
    n += 4;
    for (const auto& s : q.steps) n += 4 + 8 + 8 + 4 + 64 * s.proof_pos.size() + 4 + 64 * s.proof_neg.size();
  }
  return n;
}

Bytes FriProof::encode() const {
  Bytes out;
  encode_to(out);
  return out;
}

std::expected<FriProof, ZkError> FriProof::decode(ByteSpan bytes) {
  // Every count is checked against the bytes it needs before anything is read or reserved; the
  // arithmetic is 64-bit, where 64 * (2^32 - 1) cannot overflow.
  constexpr std::uint64_t kMinQuery = 4, kMinStep = 28;
  const std::uint8_t* d = bytes.data();
  const std::uint64_t size = bytes.size();
  if (size < 8) return std::unexpected(truncated("FriProof truncado"));
  FriProof p;
  p.domain_size = load_le32(d);
  const std::uint64_t r = load_le32(d + 4);
  // The 12 covers the 8 bytes already read plus the coefficient count that follows the roots.
  if (size < 12 + 64 * r) return std::unexpected(truncated("Raíces FriProof truncadas"));
  std::uint64_t pos = 8;
  p.layer_roots.reserve(r);
  for (std::uint64_t i = 0; i < r; ++i, pos += 64) p.layer_roots.push_back(read_hash(d + pos));
  const std::uint64_t c = load_le32(d + pos);
  pos += 4;
  // This check also covers the 4-byte query count read right after the coefficients.
  if (size < pos + 8 * c + 4) return std::unexpected(truncated("Polinomio final FriProof truncado"));
  p.final_poly.reserve(c);
  // Each coefficient is reduced, so p reads as 0.
  for (std::uint64_t i = 0; i < c; ++i, pos += 8) p.final_poly.push_back(gl_reduce(load_le64(d + pos)));
  const std::uint64_t m = load_le32(d + pos);
  pos += 4;
  // Reservation is capped by what the remaining bytes could hold, so a count of 2^32 - 1 with 10
  // bytes left reserves 2.
  p.queries.reserve(std::min(m, (size - pos) / kMinQuery));
  for (std::uint64_t qi = 0; qi < m; ++qi) {
    // pos never exceeds size after the checks above, so size - pos does not wrap.
    if (size - pos < 4) return std::unexpected(truncated("Query FriProof truncada"));
    const std::uint64_t s = load_le32(d + pos);
    pos += 4;
    FriQuery query;
    query.steps.reserve(std::min(s, (size - pos) / kMinStep));
    for (std::uint64_t si = 0; si < s; ++si) {
      // 24 bytes: index 4, value 8, paired 8 and proof_pos count 4.
      if (size - pos < 24) return std::unexpected(truncated("Step FriProof truncado"));
      FriStep step;
      step.index = load_le32(d + pos);
      step.value = gl_reduce(load_le64(d + pos + 4));
      step.paired = gl_reduce(load_le64(d + pos + 12));
      const std::uint64_t a = load_le32(d + pos + 20);
      // The extra 4 bytes cover the proof_neg count that is read after the siblings.
      if (size - pos < 24 + 64 * a + 4) return std::unexpected(truncated("proof_pos truncado"));
      pos += 24;
      step.proof_pos.reserve(a);
      for (std::uint64_t i = 0; i < a; ++i, pos += 64) step.proof_pos.push_back(read_hash(d + pos));
      const std::uint64_t b = load_le32(d + pos);
      // pos still points at the proof_neg count, hence 4 + 64 * b.
      if (size - pos < 4 + 64 * b) return std::unexpected(truncated("proof_neg truncado"));
      pos += 4;
      step.proof_neg.reserve(b);
      for (std::uint64_t i = 0; i < b; ++i, pos += 64) step.proof_neg.push_back(read_hash(d + pos));
      query.steps.push_back(std::move(step));
    }
    p.queries.push_back(std::move(query));
  }
  // Bytes after the last query are never looked at.
  return p;
}

}  // namespace veko
