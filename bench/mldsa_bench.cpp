// ML-DSA-87 key generation, signing and verification on every code path the processor has, each in
// the form callers use: signing from a decoded key and from the stored (encoded) key, decode
// included; verification from the encoded public key, as a vote or transfer arrives. Messages of
// 32 B, 64 B (a vote digest) and 1 KiB. Verification throughput on 1, 2, 4 and 8 threads, and a
// batch through check_all as certificates are checked.
//
// No repetition count is fixed here: pass --benchmark_repetitions (and pin a core with taskset) for
// medians. Names read <operation>/<path>[/<message bytes>].
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/parallel.hpp"
#include "crypto-pqc/mldsa/mldsa87.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/pqc_path.hpp"
#include "crypto-pqc/signature.hpp"

namespace {

using namespace veko;

bool pin(benchmark::State& state, PqcPath path) {
  if (pqc_force_path(path)) return true;
  state.SkipWithError("path not supported by this processor");
  return false;
}

// Fresh seeds across repetitions too: key generation and signing costs vary with the rejections a
// seed causes, so a fixed handful of seeds would measure those and not the average.
std::atomic<std::uint64_t> g_seed_counter{0};

void keygen(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  std::uint8_t xi[mldsa87::kSeedBytes] = {1, 2, 3};
  Bytes pk(mldsa87::kPublicKeyBytes), sk(mldsa87::kSecretKeyBytes);
  for (auto _ : state) {
    const std::uint64_t n = g_seed_counter.fetch_add(1, std::memory_order_relaxed);
    for (int b = 0; b < 8; ++b) xi[b] = static_cast<std::uint8_t>(n >> (8 * b));
    mldsa87::keygen_internal(xi, pk.data(), sk.data());
    benchmark::DoNotOptimize(pk.data());
  }
}

void sign_decoded(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  const Bytes msg(static_cast<std::size_t>(state.range(0)), 0xA7);
  auto kp = MlDsa87KeyPair::from_seed(to_bytes("bench"));
  for (auto _ : state) {
    auto sig = kp->sign(msg);
    benchmark::DoNotOptimize(sig);
  }
}

void sign_encoded(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  const Bytes msg(static_cast<std::size_t>(state.range(0)), 0xA7);
  auto kp = MlDsa87KeyPair::from_seed(to_bytes("bench"));
  const Bytes sk(kp->secret_key().bytes().begin(), kp->secret_key().bytes().end());
  for (auto _ : state) {
    auto key = MlDsa87SecretKey::from_bytes(sk);
    auto sig = key->sign(msg);
    benchmark::DoNotOptimize(sig);
  }
}

struct Signed {
  Bytes pk, sig, msg;
};

Signed make_signed(std::size_t msg_len, int key_index) {
  auto kp = MlDsa87KeyPair::from_seed(to_bytes("bench key " + std::to_string(key_index)));
  Signed s;
  s.msg.assign(msg_len, static_cast<std::uint8_t>(0xA7 + key_index));
  s.pk = kp->public_key().to_bytes();
  s.sig = *kp->sign(s.msg);
  return s;
}

void verify(benchmark::State& state, PqcPath path) {
  if (state.thread_index() == 0 && !pqc_force_path(path)) {
    state.SkipWithError("path not supported by this processor");
    return;
  }
  const Signed s = make_signed(static_cast<std::size_t>(state.range(0)), state.thread_index());
  for (auto _ : state) {
    auto ok = verify_pqc_signature(s.pk, s.sig, s.msg);
    if (!ok) state.SkipWithError("signature did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}

// A certificate's worth of votes at a time, distinct signers, through the shared pool.
void verify_check_all(benchmark::State& state, PqcPath path) {
  if (!pin(state, path)) return;
  constexpr int kBatch = 128;
  std::vector<Signed> batch;
  for (int i = 0; i < kBatch; ++i) batch.push_back(make_signed(64, i));
  for (auto _ : state) {
    auto r = check_all<PqcError>(batch.size(), [&](std::size_t i) {
      return verify_pqc_signature(batch[i].pk, batch[i].sig, batch[i].msg);
    });
    if (!r) state.SkipWithError("a signature did not verify");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["threads"] = static_cast<double>(parallel_check_width());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (PqcPath path : pqc_supported_paths()) {
    const std::string p = pqc_path_name(path);
    benchmark::RegisterBenchmark(("MlDsa87KeyGen/" + p).c_str(), keygen, path)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlDsa87SignDecodedKey/" + p).c_str(), sign_decoded, path)
        ->Arg(32)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlDsa87SignEncodedKey/" + p).c_str(), sign_encoded, path)
        ->Arg(32)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlDsa87Verify/" + p).c_str(), verify, path)
        ->Arg(32)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlDsa87VerifyThreads/" + p).c_str(), verify, path)
        ->Arg(64)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("MlDsa87VerifyCheckAll/" + p).c_str(), verify_check_all, path)
        ->UseRealTime()->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pqc_reset_path();
  return 0;
}
