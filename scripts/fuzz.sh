#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang-16 (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build-fuzz/ and runs each one for FUZZ_SECONDS seconds, starting from its seed
# corpus in testdata/fuzz/<target>/. New inputs the fuzzer keeps go to build-fuzz/fuzz-corpus/;
# a crash, leak, timeout or broken property leaves its input in build-fuzz/fuzz-findings/<target>/
# and makes the script fail. Copy a finding into testdata/fuzz/<target>/ once it is fixed, and the
# corpus replay of `make test` keeps it as a regression test.
#
#   FUZZ_SECONDS  seconds per target (60)
#   FUZZ_TARGETS  space-separated target names (all)
#   FUZZ_JOBS     targets run at the same time (1)
#   FUZZ_BUILD    build directory (build-fuzz)
#   JOBS          compile jobs (nproc)
#   VEKO_WERROR   ON: warnings are errors (`make fuzz` sets it), OFF by default
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_JOBS:-1}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEKO_FUZZ=ON -DVEKO_BUILD_BENCH=OFF -DVEKO_WERROR="${VEKO_WERROR:-OFF}" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target fuzz_targets

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  mapfile -t targets < <(find "$build/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' -printf '%f\n' |
    sed 's/^fuzz_//' | sort)
fi

logs="$build/fuzz-logs"
mkdir -p "$logs"

run_one() {
  local name=$1
  local corpus="$build/fuzz-corpus/$name" findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  # -timeout: one input taking longer than this is a hang; -rss_limit_mb: a decode that balloons.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$root/testdata/fuzz/$name" >"$logs/$name.log" 2>&1; then
    echo ok >"$logs/$name.status"
  else
    echo FINDING >"$logs/$name.status"
  fi
}

running=0
for name in "${targets[@]}"; do
  [ -d "$root/testdata/fuzz/$name" ] || { echo "no seed corpus for $name (testdata/fuzz/$name)"; exit 1; }
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
printf '%-18s %10s %8s %6s %7s  %s\n' target runs exec/s cov corpus result
for name in "${targets[@]}"; do
  log="$logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(find "$build/fuzz-corpus/$name" -type f | wc -l)
  status=$(cat "$logs/$name.status")
  [ "$status" = ok ] || failed=1
  printf '%-18s %10s %8s %6s %7s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" "$corpus" "$status"
done
if [ "$failed" -ne 0 ]; then
  echo "Findings: see $logs/<target>.log and $build/fuzz-findings/"
  exit 1
fi
