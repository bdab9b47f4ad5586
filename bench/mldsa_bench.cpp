// ML-DSA-87 key generation, signing and verification, each in the form callers use and in the form
// that starts from encoded keys (decode included), which is what a key stored on disk costs.
#include <benchmark/benchmark.h>

#include "crypto-pqc/mldsa/mldsa87.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace {

using namespace veko;

const Bytes kMessage(64, 0xA7);  // a vote digest

void BM_KeyGenInternal(benchmark::State& state) {
  std::uint8_t xi[mldsa87::kSeedBytes] = {1, 2, 3};
  Bytes pk(mldsa87::kPublicKeyBytes), sk(mldsa87::kSecretKeyBytes);
  for (auto _ : state) {
    ++xi[0];
    mldsa87::keygen_internal(xi, pk.data(), sk.data());
    benchmark::DoNotOptimize(pk.data());
  }
}

void BM_KeyPairFromSeed(benchmark::State& state) {
  Bytes seed(64, 9);
  for (auto _ : state) {
    ++seed[0];
    auto kp = MlDsa87KeyPair::from_seed(seed);
    benchmark::DoNotOptimize(kp);
  }
}

void BM_Sign(benchmark::State& state) {
  auto kp = MlDsa87KeyPair::from_seed(to_bytes("bench"));
  for (auto _ : state) {
    auto sig = kp->sign(kMessage);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_SignFromEncodedKey(benchmark::State& state) {
  auto kp = MlDsa87KeyPair::from_seed(to_bytes("bench"));
  Bytes sk(kp->secret_key().bytes().begin(), kp->secret_key().bytes().end());
  for (auto _ : state) {
    auto key = MlDsa87SecretKey::from_bytes(sk);
    auto sig = key->sign(kMessage);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_Verify(benchmark::State& state) {
  auto kp = MlDsa87KeyPair::from_seed(to_bytes("bench"));
  Bytes pk = kp->public_key().to_bytes();
  Bytes sig = *kp->sign(kMessage);
  for (auto _ : state) {
    auto ok = verify_pqc_signature(pk, sig, kMessage);
    if (!ok) state.SkipWithError("signature did not verify");
  }
}

BENCHMARK(BM_KeyGenInternal)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_KeyPairFromSeed)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_SignFromEncodedKey)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
