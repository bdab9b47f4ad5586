/*
 * Exercises fri_prove and fri_verify: the proof shape at two parameter sets, determinism and
 * repeated indices, refused domain sizes, and each structural refusal of the verifier in the order
 * its checks run. It also checks that Merkle openings need exactly log2 siblings. prove_layers
 * builds proofs from layers the test picks but follows the real transcript order, so its openings
 * pass and only the verifier's fold and final checks can refuse them. verify_text reduces a result
 * to "ok" or the error text, so each case compares one string.
 */
#include "crypto-zk/stark/fri.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

namespace veko {
namespace {

// Evaluations on H_n of a random polynomial of degree < deg.
std::vector<FieldElement> low_degree_values(std::uint64_t n, std::uint64_t deg, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<FieldElement> coeffs(deg);
  for (auto& c : coeffs) c = gl_reduce(rng());
  // deg random coefficients, evaluated at all n points of the subgroup.
  return evaluate_on_subgroup(coeffs, n);
}

std::string verify_text(const FriProof& p, std::uint64_t d, std::uint64_t q) {
  auto r = fri_verify(p, d, q);
  if (r) return "ok";
  // Every refusal from fri_verify is expected to carry the range-proof kind.
  EXPECT_EQ(r.error().kind(), ZkError::Kind::kRangeProof);
  return r.error().text();
}

TEST(FriProve, ShapeAtTheSystemsParameters) {
  struct Case {
    std::uint64_t d, queries, layers, coeffs;
  };
  // 64 points with final_degree 8 fold to 32 and then 16: two layers and 16 coefficients. With
  // final_degree 4 they fold on to 8: three layers and 8 coefficients.
  for (const Case c : {Case{8, 24, 2, 16}, Case{4, 12, 3, 8}}) {
    SCOPED_TRACE(c.d);
    auto p = fri_prove(low_degree_values(64, 16, c.d), c.d, c.queries);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->domain_size, 64u);
    EXPECT_EQ(p->layer_roots.size(), c.layers);
    EXPECT_EQ(p->final_poly.size(), c.coeffs);
    ASSERT_EQ(p->queries.size(), c.queries);
    for (const auto& q : p->queries) {
      ASSERT_EQ(q.steps.size(), c.layers);
      std::uint64_t w = 64;
      for (const auto& s : q.steps) {
        EXPECT_LT(s.index, w / 2);
        // A path in a w-point tree has log2 w siblings: 6, then 5, then 4.
        EXPECT_EQ(s.proof_pos.size(), static_cast<std::size_t>(log2_exact(w)));
        w /= 2;
      }
    }
    EXPECT_EQ(verify_text(*p, c.d, c.queries), "ok");
    // The proof also survives a byte round trip unchanged.
    EXPECT_EQ(FriProof::decode(p->encode()).value(), *p);
  }
}

TEST(FriProve, IsDeterministicAndAnswersRepeatedIndices) {
  const auto values = low_degree_values(64, 10, 3);
  auto a = fri_prove(values, 8, 200);
  auto b = fri_prove(values, 8, 200);
  ASSERT_TRUE(a && b);
  // The same input gives the same bytes, because every challenge comes from the transcript.
  EXPECT_EQ(a->encode(), b->encode());
  // With 200 indices in [0, 32) some repeat; each is answered and verified.
  std::set<std::uint64_t> seen;
  for (const auto& q : a->queries) seen.insert(q.steps[0].index);
  EXPECT_LT(seen.size(), a->queries.size());
  EXPECT_EQ(verify_text(*a, 8, 200), "ok");
}

TEST(FriProve, RefusesDomainSizes) {
  // 48 is not a power of two, and 8 gives n/2 = 4, below final_degree 8.
  for (std::uint64_t n : {48, 8, 0}) {
    SCOPED_TRACE(n);
    auto p = fri_prove(std::vector<FieldElement>(n, 1), 8, 4);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "Tamaño de dominio FRI inválido");
  }
  // N = 2d proves with no layer, which the verifier refuses.
  auto p = fri_prove(std::vector<FieldElement>(16, 1), 8, 4);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->layer_roots.empty());
  EXPECT_EQ(verify_text(*p, 8, 4), "Estructura de prueba FRI inválida");
}

TEST(FriVerify, RefusesMalformedShapesInOrder) {
  // Every mutation starts from this verifiable proof, with final_degree 8 and 24 queries.
  const auto good = fri_prove(low_degree_values(64, 16, 5), 8, 24).value();
  struct Case {
    const char* name;
    std::function<void(FriProof&)> mutate;
    std::uint64_t queries;
    const char* text;
  };
  // Each case trips the first check fri_verify reaches. "query count differs" only changes the
  // expected count to 23. "domain 2 with two layers" passes the power-of-two test but fails the
  // layer bound (2 > log2 2 = 1). "more layers than log2 N" has 7 roots against 6.
  const std::vector<Case> cases = {
      {"query count differs", [](FriProof&) {}, 23, "Estructura de prueba FRI inválida"},
      {"no layers", [](FriProof& p) { p.layer_roots.clear(); }, 24, "Estructura de prueba FRI inválida"},
      {"17 final coefficients", [](FriProof& p) { p.final_poly.resize(17); }, 24,
       "Polinomio final FRI excede grado"},
      {"domain not a power of two", [](FriProof& p) { p.domain_size = 48; }, 24, "Tamaño de dominio FRI inválido"},
      {"domain zero", [](FriProof& p) { p.domain_size = 0; }, 24, "Tamaño de dominio FRI inválido"},
      {"domain above 2^32", [](FriProof& p) { p.domain_size = std::uint64_t{1} << 33; }, 24,
       "Tamaño de dominio FRI inválido"},
      {"more layers than log2 N", [](FriProof& p) { p.layer_roots.resize(7); }, 24,
       "Más capas FRI que el logaritmo del tamaño de dominio"},
      {"domain 2 with two layers", [](FriProof& p) { p.domain_size = 2; }, 24,
       "Más capas FRI que el logaritmo del tamaño de dominio"},
      {"final poly of 3", [](FriProof& p) { p.final_poly.resize(3); }, 24,
       "Longitud del polinomio final FRI no es potencia de dos"},
      {"final poly empty", [](FriProof& p) { p.final_poly.clear(); }, 24,
       "Longitud del polinomio final FRI no es potencia de dos"},
      {"step missing", [](FriProof& p) { p.queries[5].steps.pop_back(); }, 24, "Pasos de consulta FRI incompletos"},
      {"index moved to its pair",
       [](FriProof& p) {
         auto& s = p.queries[0].steps[0];
         // Adding 32 to a first-layer index gives the pair's position, which no longer matches the
         // recomputed q.
         s.index += 32;
       },
       24, "Índice de consulta FRI manipulado"},
      {"value changed", [](FriProof& p) { p.queries[3].steps[1].value ^= 1; }, 24,
       "Verificación Merkle BLAKE3-512 fallida en consulta FRI"},
      {"sibling dropped", [](FriProof& p) { p.queries[3].steps[0].proof_neg.pop_back(); }, 24,
       "Verificación Merkle BLAKE3-512 fallida en consulta FRI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FriProof p = good;
    c.mutate(p);
    EXPECT_EQ(verify_text(p, 8, c.queries), c.text);
  }
  // With no queries only the structure and the transcript are checked.
  auto none = fri_prove(low_degree_values(64, 16, 5), 8, 0).value();
  EXPECT_EQ(verify_text(none, 8, 0), "ok");
}

// A dishonest prover: commits the given layers as they are and answers the transcript's queries, so
// that the verifier's own folding and final checks are what must catch it.
FriProof prove_layers(const std::vector<std::vector<FieldElement>>& layers, std::vector<FieldElement> final_poly,
                      std::uint64_t count) {
  FriProof p;
  p.domain_size = layers.front().size();
  Hash512 state = fri_transcript_start(p.domain_size);
  std::vector<MerkleTree> trees;
  for (const auto& l : layers) {
    trees.push_back(commit_fri_leaves(l).value());
    p.layer_roots.push_back(merkle_root(trees.back()));
    fri_transcript_absorb_root(state, p.layer_roots.back());
  }
  p.final_poly = std::move(final_poly);
  for (auto c : p.final_poly) fri_transcript_absorb_coefficient(state, c);
  // q is a copy for each query and is reduced at each layer, as in fri_prove.
  for (std::uint64_t q : fri_query_indices(state, p.domain_size, count)) {
    FriQuery query;
    for (std::size_t k = 0; k < layers.size(); ++k) {
      const std::uint64_t w = layers[k].size();
      q %= w / 2;
      query.steps.push_back(FriStep{q, layers[k][q], layers[k][q + w / 2], merkle_siblings(trees[k], q),
                                    merkle_siblings(trees[k], q + w / 2)});
    }
    p.queries.push_back(std::move(query));
  }
  return p;
}

TEST(FriVerify, CatchesLayersThatAreNotFoldsAndAWrongFinalPolynomial) {
  const auto honest = fri_prove(low_degree_values(64, 16, 9), 8, 24).value();
  auto layer0 = low_degree_values(64, 16, 9);
  std::vector<FieldElement> junk(32);
  std::mt19937_64 rng(1);
  for (auto& v : junk) v = gl_reduce(rng());
  // The random second layer is no fold of the first, so the first step's fold check fails before
  // the final check is reached.
  auto bad_fold = prove_layers({layer0, junk}, std::vector<FieldElement>(16, 0), 24);
  EXPECT_EQ(verify_text(bad_fold, 8, 24), "Consistencia de plegado FRI fallida");

  // A single layer whose fold does not match the final polynomial.
  auto bad_final = prove_layers({low_degree_values(32, 16, 2)}, std::vector<FieldElement>(16, 5), 24);
  EXPECT_EQ(verify_text(bad_final, 8, 24), "Evaluación final FRI no coincide");
  EXPECT_EQ(verify_text(honest, 8, 24), "ok");
}

TEST(FriLeafOpening, NeedsExactlyLog2Siblings) {
  // Eight leaves, so each path has three siblings.
  std::vector<FieldElement> values{1, 2, 3, 4, 5, 6, 7, 8};
  auto tree = commit_fri_leaves(values).value();
  const Hash512 root = merkle_root(tree);
  for (std::uint64_t i = 0; i < 8; ++i) {
    auto sib = merkle_siblings(tree, i);
    EXPECT_TRUE(verify_fri_leaf_opening(root, 8, i, values[i], sib));
    EXPECT_FALSE(verify_fri_leaf_opening(root, 8, i, values[i] + 1, sib));
    // Index i + 8 lies outside an 8-leaf tree and is refused with the same path.
    EXPECT_FALSE(verify_fri_leaf_opening(root, 8, i + 8, values[i], sib));
    // One extra sibling makes the path too long to verify.
    sib.push_back(root);
    EXPECT_FALSE(verify_fri_leaf_opening(root, 8, i, values[i], sib));
  }
  // An empty value list fails when the tree is built.
  EXPECT_EQ(commit_fri_leaves({}).error().text(), "Error Merkle FRI: No se puede construir un árbol de Merkle sin hojas");
}

}  // namespace
}  // namespace veko
