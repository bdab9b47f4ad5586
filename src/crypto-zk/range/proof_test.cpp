/*
 * Exercises range_proof_verify, verify_range_proofs and the balance proof end to end with proofs
 * from the test prover, reference files and hand-built traces. The range tests pin down the order
 * of the verifier's checks through the exact error text each stage returns. The batch tests check
 * that the first failure in list order decides, both below and above the thread hand-off size. The
 * balance tests check the binding preimage byte by byte, the reduction of the public value mod p
 * and that every failure is BalanceMismatch. The last test ties the maximum encoded sizes to the
 * longest proofs that verify.
 */
#include "crypto-zk/range/proof.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "testing/range_prover.hpp"

namespace veko {
namespace {

using testing::make_range_proof;

// Bytes are seed + i, so commitment(0) is 0, 1, ..., 63 as the reference files expect.
Commitment commitment(std::uint8_t seed) {
  Commitment c;
  for (std::size_t i = 0; i < c.bytes.size(); ++i) c.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return c;
}

// Collapses a result to "ok" or its error text. It also checks that every refusal is of kind
// kRangeProof.
std::string verify_text(const RangeProof& p, const Commitment& c) {
  auto r = range_proof_verify(p, c);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), ZkError::Kind::kRangeProof);
  return r.error().text();
}

// Range proofs arrive from wallets that this node did not build. These were written by the
// independent Python prover (testdata/stark/reference_prover.py) over the commitment 0, 1, ..., 63;
// the node must accept them, and the test prover here must make the same bytes from the same trace.
TEST(RangeProofVerify, AcceptsAndReproducesIndependentReferenceProofs) {
  const Commitment c = commitment(0);
  // 1 - K is the second padding value a range trace may hold besides 0.
  const FieldElement k_pad = gl_sub(1, kRangeAirConstant);
  // Rows 0..bits-1 hold the value's bits, least significant first. The rest, up to
  // range_trace_len(bits), is pad. For 8 bits and 200 (11001000b), rows 3, 6 and 7 are 1 and rows
  // 8..15 are pad. A 64-bit trace has no pad rows.
  auto bit_trace = [](std::uint32_t bits, u128 value, FieldElement pad) {
    std::vector<FieldElement> t(range_trace_len(bits), pad);
    for (std::uint32_t i = 0; i < bits; ++i) t[i] = static_cast<FieldElement>((value >> i) & 1);
    return t;
  };
  struct Case {
    const char* file;
    std::uint32_t bits;
    std::vector<FieldElement> trace;
  };
  const std::vector<Case> cases = {
      {"testdata/stark/range_bits8_value200_zero_pad.bin", 8, bit_trace(8, 200, 0)},
      {"testdata/stark/range_bits8_value77_k_pad.bin", 8, bit_trace(8, 77, k_pad)},
      {"testdata/stark/range_bits64_value.bin", 64, bit_trace(64, 0xFEDCBA9876543210, 0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    std::ifstream in(k.file, std::ios::binary);
    const Bytes reference(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(reference.empty());
    auto decoded = RangeProof::decode(reference);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(verify_text(*decoded, c), "ok");
    // The same bytes against another commitment fail only at the binding.
    EXPECT_EQ(verify_text(*decoded, commitment(1)), "Vinculación de compromiso no coincide con RangeProof STARK");
    auto made = testing::make_range_proof_from_trace(c, k.bits, k.trace);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // The test prover must reproduce the reference bytes exactly from the same trace.
    EXPECT_EQ(made->encode(), reference);
  }
}

TEST(RangeProofVerify, ProofsFromTheTestProverVerify) {
  const Commitment c = commitment(1);
  for (std::uint32_t bits : {8u, 16u, 32u, 64u, 128u}) {
    SCOPED_TRACE(bits);
    // 2^(bits-1) + 5 sets the top bit of each width, for example 133 for 8 bits. For 128 bits it
    // still fits in u128.
    auto p = make_range_proof(c, bits, (u128{1} << (bits - 1)) + 5);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->proof.trace_len, range_trace_len(bits));
    EXPECT_EQ(verify_text(*p, c), "ok");
    auto decoded = RangeProof::decode(p->encode());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(verify_text(*decoded, c), "ok");
  }
  EXPECT_EQ(range_trace_len(8), 16u);
  EXPECT_EQ(range_trace_len(64), 64u);
}

TEST(RangeProofVerify, RefusesInTheOrderOfItsChecks) {
  const Commitment c = commitment(1);
  const RangeProof p8 = make_range_proof(c, 8, 200).value();
  const RangeProof p32 = make_range_proof(c, 32, 7).value();
  struct Case {
    const char* name;
    RangeProof proof;
    Commitment commitment;
    const char* text;
  };
  auto with = [](RangeProof p, auto f) {
    f(p);
    return p;
  };
  Commitment other = c;
  other.bytes[10] ^= 1;
  std::vector<Case> cases;
  // None of these is one of the five accepted widths. 1 << 31 also checks that large values do not
  // slip through.
  for (std::uint32_t bits : {0u, 4u, 12u, 256u, 1u << 31}) {
    cases.push_back({"bad bits", with(p8, [bits](RangeProof& p) { p.bits = bits; }), c, "Rango de bits fuera de límites"});
  }
  cases.push_back({"32-row proof claimed as 64 bits", with(p32, [](RangeProof& p) { p.bits = 64; }), c,
                   "Longitud de traza RangeProof inválida"});
  cases.push_back({"other commitment", p8, other, "Vinculación de compromiso no coincide con RangeProof STARK"});
  cases.push_back({"trace root changed", with(p8, [](RangeProof& p) { p.proof.trace_root.bytes[3] ^= 1; }), c,
                   "Vinculación de compromiso no coincide con RangeProof STARK"});
  // range_trace_len(16) is 16, the same as for 8 bits, so this passes the length check and fails
  // only because bits is hashed into the binding.
  cases.push_back({"8 bits relabelled 16", with(p8, [](RangeProof& p) { p.bits = 16; }), c,
                   "Vinculación de compromiso no coincide con RangeProof STARK"});
  // Binding and length are untouched, so this is the first case to reach the AIR verifier.
  cases.push_back({"opening changed", with(p8, [](RangeProof& p) { p.proof.openings[2].trace_pos ^= 1; }), c,
                   "Verificación Merkle de traza/cociente AIR fallida"});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(verify_text(k.proof, k.commitment), k.text);
  }
}

// An all-zero 16-row trace is a valid 8-bit proof of 0 with zero padding. Each step below breaks
// one row.
TEST(RangeProofVerify, ATraceOutsideTheRangeIsRefused) {
  const Commitment c = commitment(2);
  std::vector<FieldElement> trace(16, 0);
  trace[3] = 2;  // not a bit
  // The test prover still builds a proof from a bad trace. Only the verifier refuses it.
  auto p = testing::make_range_proof_from_trace(c, 8, trace);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(verify_text(*p, c), "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida");
  trace[3] = 1;
  trace[12] = 1;  // a padding row must be 0 or 1 - K
  p = testing::make_range_proof_from_trace(c, 8, trace);
  EXPECT_EQ(verify_text(*p, c), "Identidad del polinomio cociente AIR C(x) = Q(x)*Z_H(x) fallida");
  trace[12] = gl_sub(1, kRangeAirConstant);
  p = testing::make_range_proof_from_trace(c, 8, trace);
  EXPECT_EQ(verify_text(*p, c), "ok");
}

// The valid proof is built once per suite and freed in TearDownTestSuite. Every other kind is
// derived from a copy of it.
class RangeBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new RangeProof(make_range_proof(commitment(1), 8, 77).value());
  }
  static void TearDownTestSuite() { delete good_; }

  // kind 0: valid; 1: bad bits; 2: wrong commitment; 3: tampered opening.
  static RangeProof proof_of_kind(int kind) {
    RangeProof p = *good_;
    if (kind == 1) p.bits = 12;
    if (kind == 3) p.proof.openings[0].quotient_pos ^= 1;
    return p;
  }
  static std::string expected_text(int kind) {
    switch (kind) {
      case 1: return "Rango de bits fuera de límites";
      case 2: return "Vinculación de compromiso no coincide con RangeProof STARK";
      case 3: return "Verificación Merkle de traza/cociente AIR fallida";
    }
    return "ok";
  }
  static std::string batch_text(const std::vector<int>& kinds) {
    std::vector<RangeProof> proofs;
    std::vector<Commitment> commitments;
    proofs.reserve(kinds.size());
    for (int k : kinds) {
      proofs.push_back(proof_of_kind(k));
      commitments.push_back(k == 2 ? commitment(9) : commitment(1));
    }
    std::vector<RangeProofItem> items;
    // Items hold references into proofs and commitments. Both are fully built before this loop and
    // outlive the call.
    for (std::size_t i = 0; i < kinds.size(); ++i) items.push_back({proofs[i], commitments[i]});
    auto r = verify_range_proofs(items);
    return r ? "ok" : r.error().text();
  }
  static RangeProof* good_;
};
RangeProof* RangeBatch::good_ = nullptr;

TEST_F(RangeBatch, FirstFailureInListOrderDecides) {
  struct Case {
    std::vector<int> kinds;
    int want;
  };
  // The cases cover the empty list and three or fewer items on the calling thread. Longer lists go
  // to the pool, where a later failure must not win over an earlier one: {0, 1, 0, 2, 0} reports
  // kind 1, and the 17-item list reports the 3 at index 3.
  const std::vector<Case> cases = {
      {{}, 0},
      {{0}, 0},
      {{0, 3, 1}, 3},                 // on the calling thread; the third is never reached
      {{0, 0, 0}, 0},
      {{0, 1, 0, 2, 0}, 1},           // the pool: the second item's error, not the fourth's
      {{0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0, 0, 0, 0, 0, 0, 0, 0, 3}, 3},
      {{2, 3, 1, 3, 2, 1, 0, 0}, 2},
      {{0, 0, 0, 3, 1, 2, 1, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kinds.size() << " items");
    EXPECT_EQ(batch_text(c.kinds), expected_text(c.want));
  }
}

// The little-endian four-byte form that balance_proof_binding writes for counts.
Bytes le32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

TEST(BalanceProof, BindingPreimageLayout) {
  const Commitment a = commitment(1), b = commitment(2), c = commitment(3);
  const Bytes message{9, 8, 7};
  // The preimage is rebuilt by hand: input count 0, output count 2, a, b, the value's 16 bytes and
  // then the message.
  Bytes pre = le32(0);  // no inputs: four zero bytes first
  Bytes outs = le32(2);
  append(outs, a.span());
  append(outs, b.span());
  append(pre, outs);
  // Every byte of v differs, so any mistake in byte order shows up as a different hash.
  const u128 v = (u128{0x0102030405060708} << 64) | 0x1112131415161718;
  for (int i = 0; i < 16; ++i) pre.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  append(pre, message);
  const std::vector<Commitment> none, both{a, b};
  EXPECT_EQ(balance_proof_binding(none, both, v, message), hash512_tagged(kBalanceBindingTag, pre));
  const std::vector<Commitment> one{c};
  // Adding one input changes the binding.
  EXPECT_NE(balance_proof_binding(one, both, v, message), balance_proof_binding(none, both, v, message));
}

// The boundary is the last row, while the binding is built from v alone. Passing a last_row that
// differs from v mod p gives a correct binding over a wrong AIR.
ExcessSignature make_excess(std::span<const Commitment> ins, std::span<const Commitment> outs, u128 v,
                            ByteSpan message, FieldElement last_row) {
  std::vector<FieldElement> trace(16, 0);
  trace[15] = last_row;
  trace[0] = 12345;
  ExcessSignature s;
  s.proof = air_prove(trace, kBalanceFinalDegree, kBalanceQueries, 16, last_row).value();
  s.binding = balance_proof_binding(ins, outs, v, message);
  return s;
}

TEST(BalanceProof, VerifiesAndEveryFailureIsBalanceMismatch) {
  const std::vector<Commitment> ins{commitment(1)}, outs{commitment(2), commitment(3)};
  const Bytes message(64, 0xEE);
  const u128 v = 5000;
  const ExcessSignature s = make_excess(ins, outs, v, message, 5000);
  EXPECT_TRUE(s.verify(ins, outs, v, message).has_value());
  auto decoded = ExcessSignature::decode(s.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->verify(ins, outs, v, message).has_value());

  Bytes other_message = message;
  other_message[63] ^= 1;
  ExcessSignature tampered = s;
  tampered.proof.openings[1].trace_neg ^= 1;
  ExcessSignature wrong_value = make_excess(ins, outs, v, message, 4999);  // binding right, AIR wrong
  // Same commitments in reversed order. The binding is order-sensitive.
  const std::vector<Commitment> swapped{outs[1], outs[0]};
  // The first three fail at the binding. The tampered opening and the proof of 4999 fail in the
  // AIR. All must yield the same error.
  const std::vector<std::pair<const char*, std::expected<void, ZkError>>> failures = {
      {"v + 1", s.verify(ins, outs, v + 1, message)},
      {"message byte", s.verify(ins, outs, v, other_message)},
      {"outputs swapped", s.verify(ins, swapped, v, message)},
      {"tampered proof", tampered.verify(ins, outs, v, message)},
      {"proof of another value", wrong_value.verify(ins, outs, v, message)},
  };
  for (const auto& [name, r] : failures) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ZkError::balance_mismatch());
  }
}

TEST(BalanceProof, PublicValueIsReducedModP) {
  const std::vector<Commitment> ins, outs{commitment(4)};
  const Bytes message{1};
  // kGoldilocksP mod p is 0, so a proof with boundary 0 verifies.
  const u128 v = kGoldilocksP;  // enters the AIR as 0
  EXPECT_TRUE(make_excess(ins, outs, v, message, 0).verify(ins, outs, v, message).has_value());
  // 2^100 + 3 exceeds the field, so the boundary must be its reduction mod p.
  const u128 big = (u128{1} << 100) + 3;
  const auto reduced = static_cast<FieldElement>(big % kGoldilocksP);
  EXPECT_TRUE(make_excess(ins, outs, big, message, reduced).verify(ins, outs, big, message).has_value());
}

// A proof's length is its prover's choice within what the verifiers take, and transactions are
// weighed with the longest. The bounds, worked out by hand from the byte forms: a range proof of
// 128 rows (domain 512: 9 layers, 9-sibling paths, 16 final coefficients, 24 queries) is
// 72 + 136 + 24 * 2,352 + 4 + 720 + 24 * 6,016 bytes; a balance proof of 2^29 rows (domain 2^31:
// 31 layers, 8 coefficients, 12 queries) is 68 + 136 + 12 * 7,984 + 4 + 2,064 + 12 * 64,360. The
// longest shapes verify at exactly those lengths, and one more of anything the length counts is
// refused.
TEST(ProofLength, TheLongestValidProofsMeetTheBounds) {
  EXPECT_EQ(kRangeProofMaxEncodedSize, 201'764u);
  EXPECT_EQ(kBalanceProofMaxEncodedSize, 870'400u);

  const Commitment c = commitment(3);
  const RangeProof longest = testing::longest_range_proof(c);
  EXPECT_EQ(verify_text(longest, c), "ok");
  EXPECT_EQ(longest.encode().size(), kRangeProofMaxEncodedSize);
  const std::vector<Commitment> ins{commitment(1)}, outs{commitment(2)};
  const Bytes message{1, 2, 3};
  const ExcessSignature balance = testing::longest_balance_proof(ins, outs, 5, message, kAirMaxTraceLen);
  EXPECT_EQ(balance.encode().size(), kBalanceProofMaxEncodedSize);
  auto decoded = ExcessSignature::decode(balance.encode());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->verify(ins, outs, 5, message).has_value());

  // Copies the longest range proof, grows one counted part by a single element and returns the
  // verifier's text. Each growth must be refused at its own check.
  auto longer = [&](std::function<void(AirQuotientProof&)> grow) {
    RangeProof p = longest;
    grow(p.proof);
    return verify_text(p, c);
  };
  // One coefficient more than the final degree allows.
  EXPECT_EQ(longer([](AirQuotientProof& p) { p.fri.final_poly.push_back(0); }), "Polinomio final FRI excede grado");
  // One layer more than log2 of the domain.
  EXPECT_EQ(longer([](AirQuotientProof& p) { p.fri.layer_roots.push_back(p.fri.layer_roots.back()); }),
            "Más capas FRI que el logaritmo del tamaño de dominio");
  // One sibling more in an FRI query's Merkle path.
  EXPECT_EQ(longer([](AirQuotientProof& p) { p.fri.queries[0].steps[0].proof_pos.push_back(Hash512{}); }),
            "Verificación Merkle BLAKE3-512 fallida en consulta FRI");
  // One sibling more in a trace/quotient opening path.
  EXPECT_EQ(longer([](AirQuotientProof& p) { p.openings[0].quotient_proof_neg.push_back(Hash512{}); }),
            "Verificación Merkle de traza/cociente AIR fallida");
  // Twice the longest trace: its domain of 2^32 points is written as 0 on the wire, and the verifier
  // refuses it in memory as well.
  const ExcessSignature doubled = testing::longest_balance_proof(ins, outs, 5, message, 2 * kAirMaxTraceLen);
  EXPECT_EQ(doubled.verify(ins, outs, 5, message), std::unexpected(ZkError::balance_mismatch()));
  EXPECT_EQ(ExcessSignature::decode(doubled.encode())->verify(ins, outs, 5, message),
            std::unexpected(ZkError::balance_mismatch()));
}

}  // namespace
}  // namespace veko
