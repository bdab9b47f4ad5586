#!/usr/bin/env bash
# Runs build/src/crypto-pqc/pqc_ct_check under Valgrind's memcheck for each operation on the portable
# and the AVX2 path, and fails when the AVX2 path reports a secret-dependent branch or address at a
# source line the portable path does not (see src/crypto-pqc/ct_check_main.cpp). Reports from the
# rejection sampling of the public matrix are left out: its seed rho comes from the secret seed in
# key generation but is published in the public key.
# Usage: scripts/pqc-ct-check.sh [build directory, default build]
set -euo pipefail
build="${1:-build}"
bin="$build/src/crypto-pqc/pqc_ct_check"
[ -x "$bin" ] || { echo "falta $bin (cmake --build $build --target pqc_ct_check)"; exit 2; }
status=0
for op in mldsa-keygen mldsa-sign mlkem; do
  for path in portable avx2; do
    # "file:line" of the innermost frame of every report outside the public-matrix samplers
    valgrind -q --error-limit=no "$bin" "$op" "$path" 2>&1 | awk '
      /^==[0-9]+== *$/ { if (block != "" && block !~ /rej_uniform|parse_uniform|uniform_lanes|sample_uniform|rej_ntt|parse_ntt|ntt_lanes|sample_ntt/) print first; block = ""; first = ""; next }
      /^==[0-9]+== +at 0x/ { if (first == "") { first = $0; sub(/.*\(/, "", first); sub(/\)$/, "", first) } }
      { block = block "\n" $0 }
      END { if (block != "" && block !~ /rej_uniform|parse_uniform|uniform_lanes|sample_uniform|rej_ntt|parse_ntt|ntt_lanes|sample_ntt/) print first }' \
      | sort -u >"/tmp/pqc-ct-$op-$path.txt" || true
  done
  extra=$(comm -13 "/tmp/pqc-ct-$op-portable.txt" "/tmp/pqc-ct-$op-avx2.txt")
  if [ -n "$extra" ]; then
    echo "$op: la ruta AVX2 depende de secretos en líneas que la portable no tiene:"
    echo "$extra"
    status=1
  else
    echo "$op: ninguna línea nueva ($(wc -l <"/tmp/pqc-ct-$op-portable.txt") en la ruta portable)"
  fi
done
exit $status
