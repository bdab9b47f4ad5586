// The vector code paths against the portable one: the four-way sponge against four single sponges,
// the ML-DSA transforms integer for integer, and every ML-DSA-87 and ML-KEM-1024 operation over
// 10,000 derived seeds per path, output for output. (The known-answer files run on every path in
// the schemes' own tests.)
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "crypto-pqc/keccak/keccak.hpp"
#include "crypto-pqc/keccak/keccak_x4.hpp"
#include "crypto-pqc/mldsa/mldsa87.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"
#include "crypto-pqc/pqc_path_testutil.hpp"

namespace veko {
namespace {

using test_support::PqcPathTest;

class KeccakX4Paths : public PqcPathTest {};
VEKO_INSTANTIATE_PQC_PATHS(KeccakX4Paths);

TEST_P(KeccakX4Paths, FourStreamsEqualFourSingleSponges) {
  struct Case {
    std::size_t rate;
    std::size_t len;
  };
  // Empty, short, one byte either side of a block, and inputs spanning several blocks.
  const Case cases[] = {{168, 0}, {168, 34}, {168, 167}, {168, 168}, {168, 169}, {168, 400},
                        {136, 0}, {136, 33}, {136, 66}, {136, 135}, {136, 136}, {136, 137}, {136, 700}};
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.len));
    std::vector<std::uint8_t> in[4], out[4];
    for (int j = 0; j < 4; ++j) {
      in[j].resize(c.len + 1);
      for (auto& b : in[j]) b = static_cast<std::uint8_t>(rng());
      out[j].assign(3 * c.rate, 0);
    }
    KeccakX4 x4;
    const std::uint8_t* const ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
    std::uint8_t* const outs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    x4.absorb_once(c.rate, 0x1F, ins, c.len);
    x4.squeeze_blocks(outs, 1);
    std::uint8_t* const rest[4] = {outs[0] + c.rate, outs[1] + c.rate, outs[2] + c.rate, outs[3] + c.rate};
    x4.squeeze_blocks(rest, 2);
    for (int j = 0; j < 4; ++j) {
      KeccakSponge one(c.rate, 0x1F);
      one.absorb(ByteSpan(in[j].data(), c.len));
      Bytes want(3 * c.rate);
      one.squeeze(want);
      EXPECT_EQ(hex_encode(out[j]), hex_encode(want)) << "stream " << j;
    }
  }
}

TEST_P(KeccakX4Paths, EightStreamsEqualEightSingleSponges) {
  std::mt19937 rng(8);
  for (std::size_t rate : {std::size_t{168}, std::size_t{136}}) {
    for (std::size_t len : {std::size_t{34}, std::size_t{66}, rate + 5}) {
      SCOPED_TRACE(std::to_string(rate) + "/" + std::to_string(len));
      std::vector<std::uint8_t> in[8], out[8];
      const std::uint8_t* ins[8];
      std::uint8_t* outs[8];
      for (int j = 0; j < 8; ++j) {
        in[j].resize(len);
        for (auto& b : in[j]) b = static_cast<std::uint8_t>(rng());
        out[j].assign(3 * rate, 0);
        ins[j] = in[j].data();
        outs[j] = out[j].data();
      }
      KeccakX8 x8;
      x8.absorb_once(rate, 0x1F, ins, len);
      x8.squeeze_blocks(outs, 3);
      for (int j = 0; j < 8; ++j) {
        KeccakSponge one(rate, 0x1F);
        one.absorb(in[j]);
        Bytes want(3 * rate);
        one.squeeze(want);
        EXPECT_EQ(hex_encode(out[j]), hex_encode(want)) << "stream " << j;
      }
    }
  }
}

TEST_P(KeccakX4Paths, StreamsOfDifferentLengthsAndDomainsInStep) {
  // SHA3-256 of an encapsulation key beside SHAKE256 of z || c, as decapsulation runs them, and two
  // more lengths with the same number of whole blocks.
  const std::size_t lens[4] = {1568, 1600, 1496, 1631};
  const std::uint8_t domains[4] = {0x06, 0x1F, 0x1F, 0x06};
  std::vector<std::uint8_t> in[4];
  std::uint8_t out[4][136];
  for (int j = 0; j < 4; ++j) {
    in[j].resize(lens[j]);
    for (std::size_t i = 0; i < lens[j]; ++i) in[j][i] = static_cast<std::uint8_t>(i * 7 + j);
  }
  KeccakX4 x4;
  const std::uint8_t* const ins[4] = {in[0].data(), in[1].data(), in[2].data(), in[3].data()};
  std::uint8_t* const outs[4] = {out[0], out[1], out[2], out[3]};
  x4.absorb_once(136, domains, ins, lens);
  x4.squeeze_blocks(outs, 1);
  for (int j = 0; j < 4; ++j) {
    KeccakSponge one(136, domains[j]);
    one.absorb(in[j]);
    Bytes want(136);
    one.squeeze(want);
    EXPECT_EQ(hex_encode(ByteSpan(out[j], 136)), hex_encode(want)) << "stream " << j;
  }
}

// --- Each vector path against the portable one ------------------------------------------------------

// Instantiated for both vector paths whatever the processor. A path this processor cannot run is
// skipped with the reason: compared only with itself, the portable path would pass while nothing was
// checked, and the run would not show it.
class VectorPathTest : public ::testing::TestWithParam<PqcPath> {
 protected:
  void SetUp() override {
    if (!pqc_cpu_supports(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << pqc_path_name(GetParam())
                   << " path (CPUID or the saved register state), so it is not compared with the portable one";
    }
  }
  void TearDown() override { pqc_reset_path(); }

  // The portable path first, then the vector one under test.
  std::array<PqcPath, 2> portable_then_vector() const { return {PqcPath::kPortable, GetParam()}; }
};

#define VEKO_INSTANTIATE_VECTOR_PATHS(Suite)                                                        \
  INSTANTIATE_TEST_SUITE_P(VectorPaths, Suite, ::testing::Values(PqcPath::kAvx2, PqcPath::kAvx512), \
                           test_support::pqc_path_param_name)

// --- ML-DSA transforms, integer for integer ---------------------------------------------------------

class MlDsa87Transforms : public VectorPathTest {};
VEKO_INSTANTIATE_VECTOR_PATHS(MlDsa87Transforms);

TEST_P(MlDsa87Transforms, VectorPathComputesThePortableIntegers) {
  using namespace mldsa87::detail;
  const auto paths = portable_then_vector();
  std::mt19937 rng(11);
  for (int t = 0; t < 50; ++t) {
    // Inputs at the documented bounds: |a| < q into the forward transform, products of two
    // transforms into the inverse (as verification's accumulated rows are).
    Poly a, b, acc_in;
    for (int i = 0; i < kN; ++i) {
      a.c[i] = static_cast<std::int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
      b.c[i] = static_cast<std::int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
      acc_in.c[i] = static_cast<std::int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
    }
    if (t == 0) a.c.fill(kQ - 1), b.c.fill(-(kQ - 1));
    std::vector<std::array<Poly, 5>> results;
    for (PqcPath p : paths) {
      ASSERT_TRUE(pqc_force_path(p));
      std::array<Poly, 5> r{a, b, Poly{}, acc_in, Poly{}};
      ntt(r[0]);
      ntt(r[1]);
      pointwise_montgomery(r[2], r[0], r[1]);
      pointwise_acc_montgomery(r[3], r[0], r[1]);
      r[4] = r[3];
      invntt_tomont(r[4]);
      results.push_back(r);
    }
    pqc_reset_path();
    for (std::size_t k = 1; k < results.size(); ++k) {
      SCOPED_TRACE(pqc_path_name(paths[k]));
      for (int f = 0; f < 5; ++f) ASSERT_EQ(results[k][f].c, results[0][f].c) << "step " << f << " case " << t;
    }
  }
}

class MlDsa87Rounding : public VectorPathTest {};
VEKO_INSTANTIATE_VECTOR_PATHS(MlDsa87Rounding);

TEST_P(MlDsa87Rounding, VectorPathComputesThePortableIntegers) {
  using namespace mldsa87::detail;
  const auto paths = portable_then_vector();
  std::mt19937 rng(12);
  // Edges of the rounding intervals: the top interval folded to zero, its neighbours, and zero.
  const std::int32_t edges[] = {0, 1, kQ - 1, -(kQ - 1), kQ - 1 - kGamma2, kQ - kGamma2, kGamma2, kGamma2 + 1,
                                2 * kGamma2, -1, -kGamma2, 31 * kGamma2, 31 * kGamma2 + 1};
  for (int t = 0; t < 50; ++t) {
    Poly w, cs2, ct0, r;
    std::uint8_t h[kN];
    for (int i = 0; i < kN; ++i) {
      w.c[i] = t == 0 ? edges[i % std::size(edges)] : static_cast<std::int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
      cs2.c[i] = static_cast<std::int32_t>(rng() % (2 * kQ - 1)) - (kQ - 1);
      ct0.c[i] = static_cast<std::int32_t>(rng() % (2 * 60 * 4096 + 1)) - 60 * 4096;
      r.c[i] = static_cast<std::int32_t>(rng() % kQ);
      h[i] = static_cast<std::uint8_t>(rng() % 2);
    }
    struct Out {
      Poly w, w1, r, r0, used;
      std::uint8_t h[kN];
      std::uint32_t count;
    };
    std::vector<Out> outs;
    for (PqcPath p : paths) {
      ASSERT_TRUE(pqc_force_path(p));
      Out o{};
      o.w = w;
      poly_caddq_highbits(o.w, o.w1);
      poly_sub_lowbits(o.r, o.r0, w, cs2);
      o.count = poly_make_hint(o.h, r, ct0);
      poly_use_hint(o.used, w, h);
      outs.push_back(o);
    }
    pqc_reset_path();
    for (std::size_t k = 1; k < outs.size(); ++k) {
      SCOPED_TRACE(pqc_path_name(paths[k]));
      ASSERT_EQ(outs[k].w.c, outs[0].w.c) << t;
      ASSERT_EQ(outs[k].w1.c, outs[0].w1.c) << t;
      ASSERT_EQ(outs[k].r.c, outs[0].r.c) << t;
      ASSERT_EQ(outs[k].r0.c, outs[0].r0.c) << t;
      ASSERT_EQ(outs[k].used.c, outs[0].used.c) << t;
      ASSERT_EQ(0, std::memcmp(outs[k].h, outs[0].h, kN)) << t;
      ASSERT_EQ(outs[k].count, outs[0].count) << t;
    }
  }
}

// --- Whole operations over many seeds ----------------------------------------------------------------

// 10,000 seeds per operation; fewer under the sanitizers, whose build checks memory, not coverage.
// VEKO_PQC_CROSSCHECK_SEEDS overrides either.
unsigned seed_count() {
  if (const char* env = std::getenv("VEKO_PQC_CROSSCHECK_SEEDS")) return static_cast<unsigned>(std::strtoul(env, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__)
  return 200;
#else
  return 10000;
#endif
}

// One SHA3-256 digest per seed of everything the operations produced for it, computed over the seeds
// on several threads (each seed's work is independent).
template <typename PerSeed>
std::vector<ByteArray<32>> digests_per_seed(unsigned seeds, PerSeed per_seed) {
  std::vector<ByteArray<32>> out(seeds);
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (unsigned i = t; i < seeds; i += threads) out[i] = sha3_256(per_seed(i));
    });
  }
  for (auto& th : pool) th.join();
  return out;
}

ByteArray<64> derive(std::string_view label, unsigned i) {
  Shake256 h;
  h.absorb(to_bytes(label));
  const std::uint8_t n[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
  h.absorb(ByteSpan(n, 4));
  ByteArray<64> out;
  h.squeeze(out);
  return out;
}

template <typename PerSeed>
void expect_path_agrees(PqcPath path, PerSeed per_seed) {
  const unsigned seeds = seed_count();
  ASSERT_TRUE(pqc_force_path(PqcPath::kPortable));
  const auto want = digests_per_seed(seeds, per_seed);
  ASSERT_TRUE(pqc_force_path(path));
  const auto got = digests_per_seed(seeds, per_seed);
  for (unsigned i = 0; i < seeds; ++i) ASSERT_EQ(hex_encode(got[i]), hex_encode(want[i])) << "seed " << i;
}

class PqcPathCrossCheck : public VectorPathTest {};
VEKO_INSTANTIATE_VECTOR_PATHS(PqcPathCrossCheck);

TEST_P(PqcPathCrossCheck, MlDsa87KeyGenSignVerify) {
  using namespace mldsa87;
  expect_path_agrees(GetParam(), [](unsigned i) {
    const ByteArray<64> s = derive("ml-dsa-87 cross-check", i);
    Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes), sig(kSignatureBytes);
    keygen_internal(s.data(), pk.data(), sk.data());
    // Sign from the encoded key, as a stored key is used; deterministic and hedged alternate, and
    // the message lengths of votes and transfers.
    auto sk_data = make_secret_key_data();
    if (!sk_decode(sk.data(), *sk_data)) return Bytes{};
    std::uint8_t rnd[kRndBytes] = {};
    if (i % 2 == 1) std::memcpy(rnd, s.data() + 32, kRndBytes);
    static constexpr std::size_t kLens[] = {32, 64, 1024, 0, 7};
    Bytes msg(kLens[i % 5], static_cast<std::uint8_t>(i));
    if (!sign(*sk_data, msg, {}, rnd, sig.data())) return Bytes{};
    auto pk_data = make_public_key_data();
    pk_decode(pk.data(), *pk_data);
    Bytes bad = sig;
    bad[(i * 131) % bad.size()] ^= 0x10;
    Bytes all = pk;
    all.insert(all.end(), sk.begin(), sk.end());
    all.insert(all.end(), sig.begin(), sig.end());
    all.push_back(verify(*pk_data, msg, {}, sig) ? 1 : 0);
    all.push_back(verify(*pk_data, msg, {}, bad) ? 1 : 0);
    return all;
  });
}

TEST_P(PqcPathCrossCheck, MlKem1024KeyGenEncapsDecaps) {
  expect_path_agrees(GetParam(), [](unsigned i) {
    const ByteArray<64> s = derive("ml-kem-1024 cross-check", i);
    const ByteArray<64> m = derive("ml-kem-1024 message", i);
    ByteArray<32> d, z, mm;
    std::memcpy(d.data(), s.data(), 32);
    std::memcpy(z.data(), s.data() + 32, 32);
    std::memcpy(mm.data(), m.data(), 32);
    auto kp = mlkem_keygen_derand(d, z);
    auto enc = mlkem_encaps_derand(kp.encaps_key, mm);
    if (!enc) return Bytes{};
    auto ss = mlkem_decaps(kp.decaps_key, enc->ciphertext);
    Bytes bad = enc->ciphertext;
    bad[(i * 97) % bad.size()] ^= 0x04;
    auto rejected = mlkem_decaps(kp.decaps_key, bad);
    if (!ss || !rejected) return Bytes{};
    Bytes all = kp.encaps_key;
    all.insert(all.end(), kp.decaps_key.span().begin(), kp.decaps_key.span().end());
    all.insert(all.end(), enc->ciphertext.begin(), enc->ciphertext.end());
    all.insert(all.end(), enc->shared_secret.span().begin(), enc->shared_secret.span().end());
    all.insert(all.end(), ss->span().begin(), ss->span().end());
    all.insert(all.end(), rejected->span().begin(), rejected->span().end());
    return all;
  });
}

TEST(PqcPath, ForcingRefusesWhatTheProcessorLacksAndResetAsksAgain) {
  for (PqcPath p : {PqcPath::kPortable, PqcPath::kAvx2, PqcPath::kAvx512}) {
    EXPECT_EQ(pqc_force_path(p), pqc_cpu_supports(p)) << pqc_path_name(p);
  }
  EXPECT_TRUE(pqc_force_path(PqcPath::kPortable));
  EXPECT_EQ(pqc_active_path(), PqcPath::kPortable);
  pqc_reset_path();
  EXPECT_EQ(pqc_active_path(), pqc_supported_paths().back());
  // AVX-512 builds on AVX2: a processor offering the first always offers the second.
  if (pqc_cpu_supports(PqcPath::kAvx512)) {
    EXPECT_TRUE(pqc_cpu_supports(PqcPath::kAvx2));
  }
}

}  // namespace
}  // namespace veko
