#!/usr/bin/env bash
# What peers that ask for blocks and then stop reading cost a validator: four validator processes on
# loopback (free ports, 1-second blocks, the layout of scripts/demo-cluster.sh), blocks filled with
# transfers, then one run of tests/e2e/hostile_peer's stalled readers against node 2 per count N of
# --counts: N connections from min(N, 12) loopback hosts (at most 4 per host, the most a host may
# hold), each sending eight GetBlocks for the 50 blocks from the first full one (several MiB an
# answer) and a GetStateSnapshot, then reading nothing, dialling again whenever node 2 closes one.
# Each run comes from hosts of its own (127.0.K.2 on for the K-th run: a host's budgets outlive its
# sessions) after a pause of --pause seconds. Prints, per run, node 2's resident memory at its start
# and its peak over the run (VmHWM, reset just before it), the peak less each of the run's start and
# the first run's start (a run starts with what the one before left until the node's next periodic
# release, so the second figure is the one that compares runs), the chain's rate before and during
# it, and what the attacker's connections saw. Not part of CI.
#
#   bench/stalled_readers.sh [BUILD_DIR] [--node PATH] [--counts "N ..."] [--seconds N] [--pause N]
#                            [--load-rate N --load-secs N]
#
# Defaults: counts 4 12 24 48, 45 s each, 20 s apart; the load 100 transfers a second for 20 s
# (bench/cluster_load_tool, funded by node 1's rewards once the first has matured: about 2,000
# transfers of about 7 KB, so a 50-block answer is several MiB). --node runs another build's
# veko-node (an older commit's, for a before-and-after) with this build's attacker and load tool.
# Every node and every attacker is ended by its PID, on failure too.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build
if [ $# -gt 0 ] && [[ $1 != --* ]]; then build=$1; shift; fi
node=
counts="4 12 24 48"
seconds=45
pause=20
load_rate=100
load_secs=20
usage="uso: $0 [BUILD_DIR] [--node RUTA] [--counts \"N ...\"] [--seconds N] [--pause N] [--load-rate N --load-secs N]"
while [ $# -gt 0 ]; do
  case $1 in
    --node) node=${2:-}; shift 2 ;;
    --counts) counts=${2:-}; shift 2 ;;
    --seconds) seconds=${2:-}; shift 2 ;;
    --pause) pause=${2:-}; shift 2 ;;
    --load-rate) load_rate=${2:-}; shift 2 ;;
    --load-secs) load_secs=${2:-}; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
for n in $counts; do
  [[ $n =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 48 ] || { echo "$usage (1 a 48 conexiones)" >&2; exit 2; }
done

source "$root/scripts/lib/cluster.bash"
[ -n "$node" ] || node=$build/src/node/veko-node
CL_BIN=$(cd "$(dirname "$node")" 2>/dev/null && pwd)/$(basename "$node")
hostile=$(cd "$build/tests/e2e" 2>/dev/null && pwd)/hostile_peer
tool=$(cd "$build/bench" 2>/dev/null && pwd)/cluster_load_tool
[ -x "$CL_BIN" ] || { echo "veko-node no encontrado en $node" >&2; exit 2; }
[ -x "$hostile" ] || { echo "hostile_peer no encontrado en $build/tests/e2e" >&2; exit 2; }
[ -x "$tool" ] || { echo "cluster_load_tool no encontrado en $build/bench" >&2; exit 2; }

CL_DIR=$(mktemp -d "${TMPDIR:-/tmp}/veko-stalled-readers.XXXXXX")
hp_pid=
finish() {
  if [ -n "$hp_pid" ]; then
    kill -KILL "$hp_pid" 2>/dev/null
    wait "$hp_pid" 2>/dev/null
  fi
  cl_cleanup
  if [ "${VEKO_BENCH_KEEP:-0}" = 1 ]; then echo "Carpeta conservada: $CL_DIR" >&2; else rm -rf "$CL_DIR"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB\$/\1/p" "/proc/$1/status" 2>/dev/null; }
# top_height: the highest height any node reports.
top_height() {
  local j h top=0
  for j in 1 2 3 4; do
    h=$(cl_height "$j")
    [ -n "$h" ] && [ "$h" -gt "$top" ] && top=$h
  done
  echo "$top"
}
tx_count() { cl_rpc 1 veko_getBlockByNumber "[$1,false]" | sed -n 's/.*"tx_count":\([0-9]*\).*/\1/p' | head -n 1; }
rate() { awk -v b="$1" -v ms="$2" 'BEGIN {printf "%.2f", (ms > 0 ? b * 1000 / ms : 0)}'; }

exec </dev/null
cl_layout free
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
wallet="$CL_DIR/rewards.veko"
printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
[ -n "$address" ] || cl_die "wallet create no dio una dirección"
cl_start_all "$address"
genesis=$(cl_hash_at 1 0)
[[ $genesis =~ ^[0-9a-f]{128}$ ]] || cl_die "sin hash del bloque génesis por RPC"
cl_first_reward 1 "$address" 120 || cl_die "la billetera no recibió recompensa en 120 s"
cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 || cl_die "la primera recompensa no maduró"
ports=$(IFS=,; echo "${CL_RPC[*]:1}")
h0=$(cl_height 1)
printf '%s\n' "$password" | "$tool" --wallet "$wallet" --rpc "$ports" --rate "$load_rate" --seconds "$load_secs" \
  >"$CL_DIR/logs/load.out" 2>&1 || cl_die "cluster_load_tool falló (logs/load.out)"
h1=$(cl_height 1)
from=
for ((h = h0; h <= h1; h++)); do
  n=$(tx_count "$h")
  [ -n "$n" ] && [ "$n" -gt 20 ] && { from=$h; break; }
done
[ -n "$from" ] || cl_die "la carga no llenó ningún bloque (#$h0 a #$h1)"
txs=0
for ((h = from; h < from + 50; h++)); do txs=$((txs + $(tx_count "$h"))); done
echo "carga: $(grep -m1 'Confirmadas:' "$CL_DIR/logs/load.out" | sed 's/^ *//')"
echo "bloques pedidos: 50 desde #$from, $txs transacciones"

pid=${CL_PIDS[2]}
idle=
k=0
lines=()
for n in $counts; do
  k=$((k + 1))
  hosts=$((n < 12 ? n : 12))
  sleep "$pause"
  ha=$(top_height) ta=$(cl_now_ms)
  sleep 10
  hb=$(top_height) tb=$(cl_now_ms)
  echo 5 >"/proc/$pid/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo 2"
  base=$(vm_kib "$pid" VmRSS)
  [ -n "$idle" ] || idle=$base
  out="$CL_DIR/logs/stalled-$n.out"
  "$hostile" --from "127.0.$k.2" --hosts "$hosts" "${CL_P2P[2]}" "$genesis" stalled-readers-from "$n" "$seconds" "$from" \
    >"$out" 2>&1 &
  hp_pid=$!
  wait "$hp_pid"
  hp_pid=
  hc=$(top_height) tc=$(cl_now_ms)
  cl_alive 2 || cl_die "el nodo 2 terminó durante el ataque"
  peak=$(vm_kib "$pid" VmHWM)
  lines+=("$(printf '%2d conexiones de %2d hosts: RSS al empezar %4d MiB, pico %4d MiB (+%d sobre el RSS al empezar, +%d sobre el del primer ataque); cadena %s bloques/s antes, %s durante; %s' \
    "$n" "$hosts" "$((base / 1024))" "$((peak / 1024))" "$(((peak - base) / 1024))" "$(((peak - idle) / 1024))" \
    "$(rate $((hb - ha)) $((tb - ta)))" "$(rate $((hc - hb)) $((tc - tb)))" "$(grep -m1 '^resumen:' "$out")")")
  echo "${lines[-1]}"
done
echo "nodo 2 ($CL_BIN), $seconds s por ataque:"
printf '  %s\n' "${lines[@]}"
cl_stop_all
