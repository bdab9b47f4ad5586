#!/usr/bin/env bash
# Resident memory of four idle validators over time: `cluster-init` on free loopback ports,
# `block_time_secs = 1`, no transactions and no RPC calls beyond the height probes, and one sample of
# every node's VmRSS per minute. Prints one line per minute (minute, height, RSS MiB of each node) and
# at the end the growth over the last ten minutes, per node, in per cent, with the blocks made in
# those minutes and node 1's growth per block.
#
#   bench/cluster_memory.sh [VEKO_NODE] [MINUTES]     (defaults: build/src/node/veko-node, 30)
#
# Not part of CI: it runs for as many minutes as asked. Every node is ended by its PID on exit.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/lib/cluster.bash"
CL_BIN=$(readlink -f "${1:-$ROOT/build/src/node/veko-node}")
MINUTES=${2:-30}
CL_DIR=$(mktemp -d /tmp/veko-memory.XXXXXX)
finish() { cl_cleanup; rm -rf "$CL_DIR"; }
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo "-"; }

cl_layout free
cl_start_all
declare -A samples heights
printf '%-6s %-8s' minute height
for j in $(seq 1 "$CL_N"); do printf ' %9s' "node$j"; done
printf '\n'
for m in $(seq 0 "$MINUTES"); do
  [ "$m" -gt 0 ] && sleep 60
  h=$(cl_height 1 || true)
  heights[$m]=${h:-}
  printf '%-6s %-8s' "$m" "${h:--}"
  for j in $(seq 1 "$CL_N"); do
    cl_alive "$j" || cl_die "node$j ended"
    r=$(rss_mib "${CL_PIDS[j]}")
    samples[$m,$j]=$r
    printf ' %9s' "$r"
  done
  printf '\n'
done
if [ "$MINUTES" -ge 10 ]; then
  from=$((MINUTES - 10))
  printf 'growth over the last 10 minutes:'
  for j in $(seq 1 "$CL_N"); do
    awk -v a="${samples[$from,$j]}" -v b="${samples[$MINUTES,$j]}" 'BEGIN {printf " node%d %+.2f%%", '"$j"', (b - a) * 100 / a}'
  done
  if [ -n "${heights[$from]}" ] && [ -n "${heights[$MINUTES]}" ]; then
    printf ' (%d blocks, %.1f KiB of node1 per block)' "$((heights[$MINUTES] - heights[$from]))" \
      "$(awk -v a="${samples[$from,1]}" -v b="${samples[$MINUTES,1]}" -v n="$((heights[$MINUTES] - heights[$from]))" \
        'BEGIN {printf "%.1f", (n > 0 ? (b - a) * 1024 / n : 0)}')"
  fi
  printf '\n'
fi
cl_stop_all
