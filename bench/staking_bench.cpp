// The committee election runs once per epoch over every candidate: one election hash and one
// fixed-point score per candidate, a sort, and one validator set of the elected members.
#include <benchmark/benchmark.h>

#include <vector>

#include "staking/election.hpp"
#include "staking/staking_pool.hpp"

namespace veko {
namespace {

// ML-DSA-87 public keys are 2,592 bytes; the election copies only the elected members' keys.
constexpr std::size_t kKeySize = 2592;

std::vector<Candidate> make_candidates(std::size_t n) {
  std::vector<Candidate> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Bytes key(kKeySize);
    Hash512 fill = hash512(fmt::format("candidate {}", i));
    for (std::size_t j = 0; j < key.size(); ++j) key[j] = fill.bytes[j % 64] ^ static_cast<std::uint8_t>(j);
    // Bonds from 1 to 10 minimum stakes, plus an odd remainder.
    u128 bond = kMinStake * (1 + i % 10) + i;
    out.push_back(Candidate{hash512(key), std::move(key), bond, 0, CandidateStatus::active()});
  }
  return out;
}

void BM_ElectCommittee(benchmark::State& state) {
  const auto candidates = make_candidates(static_cast<std::size_t>(state.range(0)));
  const Hash512 seed = random_beacon_seed(1, {});
  for (auto _ : state) {
    auto set = elect_committee(candidates, seed, 64);
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ElectCommittee)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The whole transition as the post-commit step calls it: seed over an epoch of 1,000 header
// hashes, then the election over the pool's candidates. Epoch length 1, so every height elects.
void BM_TransitionEpoch(benchmark::State& state) {
  auto candidates = make_candidates(static_cast<std::size_t>(state.range(0)));
  std::vector<Validator> genesis;
  for (std::size_t i = 0; i < 4; ++i) genesis.push_back(Validator{candidates[i].public_key, candidates[i].validator_id, 1});
  StakingPool pool = StakingPool::from_snapshot({candidates, 1, 0, validator_set_new(genesis).value(), 0});
  std::vector<Hash512> headers;
  for (int i = 0; i < 1000; ++i) headers.push_back(hash512(fmt::format("header {}", i)));
  std::uint64_t height = 0;
  for (auto _ : state) {
    auto set = pool.transition_epoch(++height, headers, 64);
    if (!set || !set->has_value()) state.SkipWithError("no election");
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TransitionEpoch)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ElectionScore(benchmark::State& state) {
  const Hash512 seed = random_beacon_seed(1, {});
  Hash512 id = hash512("validator");
  for (auto _ : state) {
    benchmark::DoNotOptimize(election_score(seed, id, kMinStake));
    id.bytes[0]++;
  }
}
BENCHMARK(BM_ElectionScore);

}  // namespace
}  // namespace veko
BENCHMARK_MAIN();
