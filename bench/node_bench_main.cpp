// The main of the benchmarks that measure the node: the node's allocator policy first, as veko-node
// sets it, so that the figures are those of the node.

#include <benchmark/benchmark.h>

#include "common/allocator_policy.hpp"

int main(int argc, char** argv) {
  veko::apply_allocator_policy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
