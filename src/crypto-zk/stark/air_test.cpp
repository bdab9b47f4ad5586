/*
 * Tests the boundary and range AIRs end to end. Proofs built from prefix-sum traces at both
 * parameter sets must verify and round-trip through bytes. They must be refused when the public
 * value, a header field or any byte changes. verify_text turns a verdict into "ok" or the error
 * text, so cases can compare wording, and it asserts that every refusal carries the range-proof
 * kind. Golden files pin the prover's output byte for byte, and a case file of damaged goldens
 * checks this verifier against recorded verdicts.
 */
#include "crypto-zk/stark/air.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace veko {
namespace {

// A 16-row weight trace as the quorum-certificate proof builds it: prefix sums, then the total.
std::vector<FieldElement> prefix_trace(std::uint64_t n, std::vector<std::uint64_t> weights) {
  // Rows past the given weights repeat the running total, and weights past n are ignored. With n =
  // 16 and {5, 3, 2}, the rows are 5, 8, 10 and then 10 in every later row, so trace.back() is 10.
  // Each weight is reduced into the field before it is added.
  std::vector<FieldElement> t(n, 0);
  FieldElement acc = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i < weights.size()) acc = gl_add(acc, gl_reduce(weights[i]));
    t[i] = acc;
  }
  return t;
}

std::string verify_text(const AirQuotientProof& p, std::uint64_t d, std::uint64_t q, std::uint64_t m,
                        FieldElement v) {
  auto r = air_verify_boundary(p, d, q, m, v);
  if (r) return "ok";
  // The kind of every verifier refusal is asserted here, before its text is returned.
  EXPECT_EQ(r.error().kind(), ZkError::Kind::kRangeProof);
  return r.error().text();
}

struct Params {
  std::uint64_t d, queries;
};
// d is passed as final_degree and queries as query_count in every call.
constexpr Params kQcParams{8, 24}, kBalanceParams{4, 12};

TEST(AirBoundary, ProveVerifyRoundTripsAtTheSystemsParameters) {
  // Two parameter sets and two trace lengths, so the FRI domain has 64 or 256 points.
  for (const Params params : {kQcParams, kBalanceParams}) {
    for (std::uint64_t n : {16, 64}) {
      SCOPED_TRACE(testing::Message() << "d=" << params.d << " n=" << n);
      const auto trace = prefix_trace(n, {5, 3, 2, 40, 7, 1});
      const FieldElement v = trace.back();
      auto p = air_prove(trace, params.d, params.queries, n, v);
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(p->trace_len, n);
      EXPECT_EQ(p->fri.domain_size, 4 * n);
      ASSERT_EQ(p->openings.size(), params.queries);
      // The verifier pairs index i with i + 2n, so the first FRI index must stay below 2n for that
      // pair to lie within the 4n leaves.
      for (const auto& q : p->fri.queries) EXPECT_LT(q.steps.front().index, 2 * n);
      EXPECT_EQ(verify_text(*p, params.d, params.queries, n, v), "ok");
      auto decoded = AirQuotientProof::decode(p->encode());
      ASSERT_TRUE(decoded.has_value());
      // The defaulted operator== compares every field, nested ones included.
      EXPECT_EQ(*decoded, *p);
      // Only the public value changes, so the Merkle and combination checks still pass and the
      // refusal comes from the final identity check.
      EXPECT_EQ(verify_text(*p, params.d, params.queries, n, gl_add(v, 1)),
                "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida");
    }
  }
}

TEST(AirBoundary, TraceLengthMustBeAPowerOfTwoOfAtLeast16) {
  for (std::uint64_t n : {0, 8, 24}) {
    SCOPED_TRACE(n);
    // 0 and 8 are below the minimum and 24 is not a power of two. Selector size 16 is valid, so
    // the error comes from the trace length alone.
    auto p = air_prove(std::vector<FieldElement>(n, 0), 8, 24, 16, 0);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "Longitud de traza AIR inválida");
  }
}

TEST(AirBoundary, AWrongLastRowStillProvesButIsRefused) {
  auto trace = prefix_trace(16, {1, 2, 3});
  auto p = air_prove(trace, 8, 24, 16, 7);  // the last row is 6
  // air_prove never checks the public value; the proof is built anyway and only the verifier
  // notices.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(verify_text(*p, 8, 24, 16, 7), "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida");
}

TEST(AirBoundary, VerifierRefusesMalformedProofsInOrder) {
  const auto trace = prefix_trace(16, {9, 9});
  // The prefix sums are 9, 18, 18, ..., so 18 is the correct public value and good verifies.
  const auto good = air_prove(trace, 8, 24, 16, 18).value();
  struct Case {
    const char* name;
    std::function<void(AirQuotientProof&)> mutate;
    const char* text;
  };
  // Each case breaks one thing and expects the first check in air_verify_with's order that catches
  // it. A length of 8 or 24 fails before the domain check, and domain 32 fails against 4 * 16 =
  // 64. A changed value in opening 4 fails its Merkle path before the combination check sees it.
  const std::vector<Case> cases = {
      {"trace_len 8", [](AirQuotientProof& p) { p.trace_len = 8; }, "Longitud de traza AIR inválida"},
      {"trace_len 24", [](AirQuotientProof& p) { p.trace_len = 24; }, "Longitud de traza AIR inválida"},
      {"FRI domain 2n", [](AirQuotientProof& p) { p.fri.domain_size = 32; }, "Dominio FRI no coincide con traza AIR"},
      {"one opening more", [](AirQuotientProof& p) { p.openings.push_back(p.openings[0]); },
       "Cantidad de aperturas AIR inválida"},
      {"one opening fewer", [](AirQuotientProof& p) { p.openings.pop_back(); }, "Cantidad de aperturas AIR inválida"},
      {"FRI layer root changed", [](AirQuotientProof& p) { p.fri.layer_roots[0].bytes[0] ^= 1; },
       "Índice de consulta FRI manipulado"},
      {"trace root changed", [](AirQuotientProof& p) { p.trace_root.bytes[0] ^= 1; },
       "Verificación Merkle de traza/cociente AIR fallida"},
      {"quotient value changed", [](AirQuotientProof& p) { p.openings[4].quotient_neg ^= 1; },
       "Verificación Merkle de traza/cociente AIR fallida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so mutations do not accumulate.
    AirQuotientProof p = good;
    c.mutate(p);
    EXPECT_EQ(verify_text(p, 8, 24, 16, 18), c.text);
  }
  // The untouched proof still verifies, which shows the mutations, not the parameters, caused each
  // refusal.
  EXPECT_EQ(verify_text(good, 8, 24, 16, 18), "ok");
  // A selector over no subgroup is refused, not handed to the field code.
  EXPECT_EQ(verify_text(good, 8, 24, 0, 18), "Longitud de traza AIR inválida");
  EXPECT_EQ(verify_text(good, 8, 24, 12, 18), "Longitud de traza AIR inválida");
}

// Byte ranges [begin, end) of an encoded proof that together hold one of every kind of field: the
// header, the first and last opening, the FRI header, and the first and last FRI query. Openings and
// queries all share one layout, so flipping every byte of these covers every field of the format.
std::vector<std::pair<std::size_t, std::size_t>> structural_ranges(const AirQuotientProof& p) {
  // A hash vector takes a 4-byte count plus 64 bytes per hash, as decode_hash_vec reads it.
  auto hashes = [](const std::vector<Hash512>& v) { return 4 + 64 * v.size(); };
  std::vector<std::pair<std::size_t, std::size_t>> out{{0, 136}};
  std::size_t pos = 136;
  for (std::size_t k = 0; k < p.openings.size(); ++k) {
    const auto& o = p.openings[k];
    // The 32 bytes are the four 8-byte field values.
    const std::size_t len = 32 + hashes(o.trace_proof_pos) + hashes(o.trace_proof_neg) +
                            hashes(o.quotient_proof_pos) + hashes(o.quotient_proof_neg);
    if (k == 0 || k + 1 == p.openings.size()) out.emplace_back(pos, pos + len);
    pos += len;
  }
  // These counts follow the bytes written after the openings. If they drift from encode(), the
  // final position check fails rather than silently flipping the wrong bytes.
  const std::size_t fri_header = 4 + 8 + 64 * p.fri.layer_roots.size() + 4 + 8 * p.fri.final_poly.size() + 4;
  out.emplace_back(pos, pos + fri_header);
  pos += fri_header;
  for (std::size_t j = 0; j < p.fri.queries.size(); ++j) {
    std::size_t len = 4;
    // Each FRI step contributes 20 fixed bytes plus its two sibling vectors.
    for (const auto& s : p.fri.queries[j].steps) len += 20 + hashes(s.proof_pos) + hashes(s.proof_neg);
    if (j == 0 || j + 1 == p.fri.queries.size()) out.emplace_back(pos, pos + len);
    pos += len;
  }
  // The walk must end exactly at the encoded size, which shows every range above lines up with the
  // real layout.
  EXPECT_EQ(pos, p.encode().size());
  return out;
}

bool flipped_is_refused(const Bytes& bytes, std::size_t i, const Params& params, FieldElement v) {
  Bytes flipped = bytes;
  // Only the low bit of one byte changes. Either a decode failure or a verify failure counts as a
  // refusal.
  flipped[i] ^= 0x01;
  auto decoded = AirQuotientProof::decode(flipped);
  // The selector size is the decoded trace length, so a flipped length byte also changes the
  // selector.
  return !decoded || !air_verify_boundary(*decoded, params.d, params.queries, decoded->trace_len, v).has_value();
}

TEST(AirBoundary, EveryFlippedByteIsRefused) {
  for (const Params params : {kQcParams, kBalanceParams}) {
    SCOPED_TRACE(params.d);
    const auto trace = prefix_trace(16, {3, 4, 5});
    // 3 + 4 + 5 = 12 is the last row, the correct public value.
    const auto proof = air_prove(trace, params.d, params.queries, 16, 12).value();
    const Bytes bytes = proof.encode();
    std::size_t flips = 0;
    for (const auto& [begin, end] : structural_ranges(proof)) {
      for (std::size_t i = begin; i < end; ++i, ++flips) {
        ASSERT_TRUE(flipped_is_refused(bytes, i, params, 12)) << "byte " << i << " of " << bytes.size();
      }
    }
    // And a spread of positions over the whole proof.
    std::mt19937_64 rng(params.d);
    for (int n = 0; n < 300; ++n) {
      const std::size_t i = rng() % bytes.size();
      ASSERT_TRUE(flipped_is_refused(bytes, i, params, 12)) << "byte " << i << " of " << bytes.size();
    }
    // Guards against the ranges shrinking. The header, two openings, the FRI header and two
    // queries must add up to more than 4000 flipped bytes.
    EXPECT_GT(flips, 4000u);
  }
}

TEST(AirRange, ConstraintEdges) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20; ++i) {
    const FieldElement x = gl_reduce(rng()), t = gl_reduce(rng());
    // With bits at or above m no selector is summed, so the result is t*(t - 1) whatever x is. t =
    // 0 gives zero for any bits.
    EXPECT_EQ(range_air_constraint(x, t, 16, 16), gl_mul(t, gl_sub(t, 1)));
    EXPECT_EQ(range_air_constraint(x, t, 16, 32), gl_mul(t, gl_sub(t, 1)));
    EXPECT_EQ(range_air_constraint(x, 0, 16, 8), 0u);
  }
  // On the trace rows: bits below `bits` must be 0/1, rows above satisfy t*(t - 1 + K) = 0.
  const FieldElement w = goldilocks_root_of_unity(16);
  EXPECT_EQ(range_air_constraint(gl_pow(w, 3), 1, 16, 8), 0u);
  EXPECT_NE(range_air_constraint(gl_pow(w, 3), 2, 16, 8), 0u);
  EXPECT_EQ(range_air_constraint(gl_pow(w, 12), gl_sub(1, kRangeAirConstant), 16, 8), 0u);
  EXPECT_NE(range_air_constraint(gl_pow(w, 12), 1, 16, 8), 0u);
}

// Golden proofs: proving is deterministic, so these bytes must come out again exactly. They were
// written by this prover when the format was fixed; VEKO_WRITE_GOLDEN=1 rewrites them.
struct Golden {
  const char* file;
  std::vector<std::uint64_t> weights;
  std::uint64_t n;
  Params params;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields empty bytes, which the golden test refuses through its
  // non-empty assertion.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

const std::vector<Golden>& goldens() {
  static const std::vector<Golden> table = {
      {"testdata/stark/boundary_n16_d8_q24.bin", {5, 3, 2}, 16, kQcParams},
      {"testdata/stark/boundary_n16_d4_q12.bin", {1000, 2000, 0, 7}, 16, kBalanceParams},
      {"testdata/stark/boundary_n64_d8_q24.bin", std::vector<std::uint64_t>(33, 0xFFFFFFFFFFFFFFFF), 64, kQcParams},
  };
  return table;
}

// The goldens also match the independent Python prover (testdata/stark/reference_prover.py --check).
TEST(AirGolden, ProofsReproduceByteForByte) {
  const bool write = std::getenv("VEKO_WRITE_GOLDEN") != nullptr;
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.file);
    const auto trace = prefix_trace(g.n, g.weights);
    // Each golden is proved with selector size n and the last row as the public value.
    const Bytes bytes = air_prove(trace, g.params.d, g.params.queries, g.n, trace.back()).value().encode();
    if (write) {
      std::filesystem::create_directories("testdata/stark");
      // In write mode the file is rewritten before it is read back, so that run compares the
      // prover with its own fresh output. Only a later run without the variable checks anything.
      std::ofstream(g.file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    const Bytes golden = read_file(g.file);
    ASSERT_FALSE(golden.empty());
    // Byte equality catches any change in proving, hashing, FRI or the encoding order.
    EXPECT_EQ(bytes, golden);
    auto decoded = AirQuotientProof::decode(golden);
    ASSERT_TRUE(decoded.has_value());
    // Re-encoding the decoded golden must give the same bytes, so decode and encode agree on this
    // layout.
    EXPECT_EQ(decoded->encode(), golden);
    EXPECT_EQ(verify_text(*decoded, g.params.d, g.params.queries, g.n, trace.back()), "ok");
  }
}

// Every node must accept and refuse the same proofs. testdata/stark/verifier_cases.txt holds damaged
// goldens with the answer of the independent Python verifier (reference_prover.py --write-cases):
// one line per case, "<golden> <change> <a> <b> <ok | decode TEXT | verify TEXT>". The change is a
// byte flip (offset a, xor b), a cut to a bytes, 5 appended zero bytes, or a named change to the
// decoded proof; "verify *" is a refusal whose wording is each implementation's own.
TEST(AirGolden, DamagedProofsGetTheReferenceVerdict) {
  using Mutation = std::function<void(AirQuotientProof&)>;
  // Named changes are applied after decoding. "v+1" leaves the proof alone and raises the public
  // value further down.
  const std::map<std::string, Mutation> mutations = {
      {"none", [](AirQuotientProof&) {}},
      {"v+1", [](AirQuotientProof&) {}},
      {"drop_opening", [](AirQuotientProof& p) { p.openings.pop_back(); }},
      {"drop_query", [](AirQuotientProof& p) { p.fri.queries.pop_back(); }},
      {"drop_opening_and_query",
       [](AirQuotientProof& p) {
         p.openings.pop_back();
         p.fri.queries.pop_back();
       }},
      {"drop_last_root", [](AirQuotientProof& p) { p.fri.layer_roots.pop_back(); }},
      {"drop_last_step", [](AirQuotientProof& p) { p.fri.queries[0].steps.pop_back(); }},
      {"no_layers",
       [](AirQuotientProof& p) {
         p.fri.layer_roots.clear();
         for (auto& q : p.fri.queries) q.steps.clear();
       }},
      {"final_poly_plus_zero", [](AirQuotientProof& p) { p.fri.final_poly.push_back(0); }},
      {"final_poly_minus_last", [](AirQuotientProof& p) { p.fri.final_poly.pop_back(); }},
      {"final_poly_empty", [](AirQuotientProof& p) { p.fri.final_poly.clear(); }},
      {"swap_first_queries",
       [](AirQuotientProof& p) {
         std::swap(p.fri.queries[0], p.fri.queries[1]);
         std::swap(p.openings[0], p.openings[1]);
       }},
      {"domain_size_x2", [](AirQuotientProof& p) { p.fri.domain_size *= 2; }},
      {"trace_len_x2", [](AirQuotientProof& p) { p.trace_len *= 2; }},
  };
  std::map<std::string, const Golden*> by_name;
  std::map<std::string, Bytes> bytes_of;
  // Each golden is loaded once, keyed by the bare file name that the case lines use.
  for (const auto& g : goldens()) {
    const std::string name = std::filesystem::path(g.file).filename();
    by_name[name] = &g;
    bytes_of[name] = read_file(g.file);
  }
  // If the case file is missing, the loop reads nothing and the count check at the end fails.
  std::ifstream in("testdata/stark/verifier_cases.txt");
  std::string line;
  std::size_t cases = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    SCOPED_TRACE(line);
    std::istringstream fields(line);
    std::string file, change, kind;
    std::size_t a = 0, b = 0;
    fields >> file >> change >> a >> b >> kind;
    std::string text;
    // text is the rest of the line after the kind, which may be several words or "*".
    std::getline(fields >> std::ws, text);
    ASSERT_TRUE(by_name.contains(file));
    const Golden& g = *by_name[file];
    Bytes data = bytes_of[file];
    if (change == "flip") {
      ASSERT_LT(a, data.size());
      // Only the low 8 bits of b are used as the xor mask.
      data[a] ^= static_cast<std::uint8_t>(b);
    } else if (change == "cut") {
      data.resize(a);
    } else if (change == "append") {
      // Five zero bytes land after the FRI proof, where decode ignores them.
      data.resize(data.size() + 5, 0);
    }
    ++cases;
    auto decoded = AirQuotientProof::decode(data);
    if (kind == "decode") {
      ASSERT_FALSE(decoded.has_value());
      // A decode refusal must carry the serialization kind and the reference's exact wording.
      EXPECT_EQ(decoded.error().kind(), ZkError::Kind::kSerializationError);
      EXPECT_EQ(decoded.error().text(), text);
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // A change that is neither a byte change nor a key of mutations leaves the data as read.
    if (mutations.contains(change)) mutations.at(change)(*decoded);
    FieldElement v = prefix_trace(g.n, g.weights).back();
    if (change == "v+1") v = gl_add(v, 1);
    // As in flipped_is_refused, the decoded trace length serves as the selector size.
    auto verdict = air_verify_boundary(*decoded, g.params.d, g.params.queries, decoded->trace_len, v);
    if (kind == "ok") {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().message();
      continue;
    }
    ASSERT_EQ(kind, "verify");
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().kind(), ZkError::Kind::kRangeProof);
    // "*" means the reference also refused but with its own wording, so only the kind is compared.
    if (text != "*") {
      EXPECT_EQ(verdict.error().text(), text);
    }
  }
  // Guards against an empty or cut-short case file.
  EXPECT_GT(cases, 400u);
}

}  // namespace
}  // namespace veko
