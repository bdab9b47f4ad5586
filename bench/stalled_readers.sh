#!/usr/bin/env bash
# What peers that ask for blocks and then stop reading cost a validator: four validator processes on
# loopback (free ports, 1-second blocks, the layout of scripts/demo-cluster.sh), then PER_HOST runs
# of tests/e2e/hostile_peer's stalled-readers attack against node 2, each from the same HOSTS
# loopback hosts (127.0.0.2 on), so that node 2 sees PER_HOST connections from each of HOSTS hosts
# that each send eight GetBlocks (50 blocks from height 1) and a GetStateSnapshot and then read
# nothing, dialling again whenever node 2 closes one. Prints node 2's peak resident memory growth
# over the attack (VmHWM, reset just before it), the chain's rate in the SECONDS before and during
# the attack, and what the attacker's connections saw. Not part of CI.
#
#   bench/stalled_readers.sh [BUILD_DIR] [--hosts N] [--per-host N] [--seconds N] [--height N]
#                            [--load-rate N --load-secs N]
#
# Defaults: 12 hosts, 4 connections each (the most a host may hold), 90 s, and the attack starts
# once the chain is at height 120 (so that a 50-block answer is of full length). With --load-rate,
# node 1's rewards fund bench/cluster_load_tool first, which submits that many transfers a second
# for --load-secs: the state the snapshot answers carry then holds every output they made, so each
# answer the attackers pin is large. Every node and every attacker is ended by its PID, on failure
# too.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build
if [ $# -gt 0 ] && [[ $1 != --* ]]; then build=$1; shift; fi
hosts=12
per_host=4
seconds=90
height=120
load_rate=0
load_secs=30
while [ $# -gt 0 ]; do
  case $1 in
    --hosts) hosts=${2:-}; shift 2 ;;
    --per-host) per_host=${2:-}; shift 2 ;;
    --seconds) seconds=${2:-}; shift 2 ;;
    --height) height=${2:-}; shift 2 ;;
    --load-rate) load_rate=${2:-}; shift 2 ;;
    --load-secs) load_secs=${2:-}; shift 2 ;;
    *) echo "uso: $0 [BUILD_DIR] [--hosts N] [--per-host N] [--seconds N] [--height N] [--load-rate N --load-secs N]" >&2
       exit 2 ;;
  esac
done

source "$root/scripts/lib/cluster.bash"
CL_BIN=$(cd "$(dirname "$build/src/node/veko-node")" 2>/dev/null && pwd)/veko-node
hostile=$(cd "$build/tests/e2e" 2>/dev/null && pwd)/hostile_peer
[ -x "$CL_BIN" ] || { echo "veko-node no encontrado en $build/src/node/veko-node" >&2; exit 2; }
[ -x "$hostile" ] || { echo "hostile_peer no encontrado en $build/tests/e2e" >&2; exit 2; }
tool=$(cd "$build/bench" 2>/dev/null && pwd)/cluster_load_tool
[ "$load_rate" = 0 ] || [ -x "$tool" ] || { echo "cluster_load_tool no encontrado en $build/bench" >&2; exit 2; }

CL_DIR=$(mktemp -d "${TMPDIR:-/tmp}/veko-stalled-readers.XXXXXX")
hp_pids=()
finish() {
  local pid
  for pid in "${hp_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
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

exec </dev/null
cl_layout free
if [ "$load_rate" = 0 ]; then
  cl_start_all
else
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  wallet="$CL_DIR/rewards.veko"
  printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
  address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
  [ -n "$address" ] || cl_die "wallet create no dio una dirección"
  cl_start_all "$address"
  cl_first_reward 1 "$address" 120 || cl_die "la billetera no recibió recompensa en 120 s"
  cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 || cl_die "la primera recompensa no maduró"
  ports=$(IFS=,; echo "${CL_RPC[*]:1}")
  printf '%s\n' "$password" | "$tool" --wallet "$wallet" --rpc "$ports" --rate "$load_rate" --seconds "$load_secs" \
    >"$CL_DIR/logs/load.out" 2>&1 || cl_die "cluster_load_tool falló (logs/load.out)"
  echo "carga: $(grep -c . "$CL_DIR/logs/load.out") líneas; $(grep -m1 -i 'transferencias/s\|confirmadas' "$CL_DIR/logs/load.out")"
fi
cl_wait_height 1 "$height" $((height * 2 + 120)) || cl_die "la cadena no llegó a #$height"
genesis=$(cl_hash_at 1 0)
[[ $genesis =~ ^[0-9a-f]{128}$ ]] || cl_die "sin hash del bloque génesis por RPC"

h0=$(top_height) t0=$(cl_now_ms)
sleep "$seconds"
h1=$(top_height) t1=$(cl_now_ms)
pid=${CL_PIDS[2]}
echo 5 >"/proc/$pid/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo 2"
base=$(vm_kib "$pid" VmRSS)
for i in $(seq 1 "$per_host"); do
  "$hostile" --from 127.0.0.2 "${CL_P2P[2]}" "$genesis" stalled-readers "$hosts" "$seconds" \
    >"$CL_DIR/logs/stalled-$i.out" 2>&1 &
  hp_pids+=("$!")
done
for p in "${hp_pids[@]}"; do wait "$p"; done
hp_pids=()
h2=$(top_height) t2=$(cl_now_ms)
cl_alive 2 || cl_die "el nodo 2 terminó durante el ataque"
peak=$(vm_kib "$pid" VmHWM)

rate() { awk -v b="$1" -v ms="$2" 'BEGIN {printf "%.2f", (ms > 0 ? b * 1000 / ms : 0)}'; }
printf 'ataque: %d conexiones por host desde %d hosts contra el nodo 2 durante %d s, desde #%d\n' \
  "$per_host" "$hosts" "$seconds" "$h1"
printf 'nodo 2: RSS base %d MiB, pico %d MiB, crecimiento %d MiB\n' "$((base / 1024))" "$((peak / 1024))" \
  "$(((peak - base) / 1024))"
printf 'cadena: %s bloques/s antes, %s durante\n' "$(rate $((h1 - h0)) $((t1 - t0)))" "$(rate $((h2 - h1)) $((t2 - t1)))"
for i in $(seq 1 "$per_host"); do
  printf 'atacante %d: %s\n' "$i" "$(grep '^resumen:' "$CL_DIR/logs/stalled-$i.out" | head -n 1)"
done
cl_stop_all
