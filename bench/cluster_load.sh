#!/usr/bin/env bash
# `make bench-cluster`: transfers at a set rate through JSON-RPC into four validator processes on
# loopback, and what the chain made of them. Not part of CI.
#
#   bench/cluster_load.sh [BUILD_DIR] [--rate N] [--seconds N] [--threads N] [--max-conns N]
#                         [--drain-secs N] [--stall-secs N]
#
# cluster-init lays out four validators on free loopback ports with 1-second blocks (the layout of
# scripts/demo-cluster.sh); node 1 pays its rewards to a fresh ML-DSA-87 wallet. Once the first
# reward has matured (100 blocks), bench/cluster_load_tool takes over: it funds one output per
# transfer from that wallet (a split, then fan-outs of up to 2,000 outputs to keys of its own),
# pre-signs one transfer per output, submits RATE transfers a second for SECONDS seconds spread over
# the four nodes, each on a connection of its own from its own 127.1.x.y source address (so the
# node's limit of 120 connections per client address a minute does not decide the figures), and
# follows every node's new blocks every 100 ms. It prints the committed transfers per second (over
# the load window and until the backlog drained), transfers per block and empty blocks, finality
# latency p50/p99 (submission to the block seen on all four nodes), each node's peak resident memory
# (VmHWM), bytes written (/proc/PID/io) and CPU in cores over the measurement (/proc/PID/stat), and
# the load average of the machine meanwhile.
#
# Every node is ended by its PID, on failure too (cl_cleanup in the EXIT trap); after a clean run
# each must stop on SIGINT with its closing line. VEKO_BENCH_KEEP=1 keeps the cluster folder.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=build
if [ $# -gt 0 ] && [[ $1 != --* ]]; then build=$1; shift; fi
tool_args=()
rate=1250
seconds=60
while [ $# -gt 0 ]; do
  case $1 in
    --rate) rate=${2:-}; tool_args+=(--rate "${2:-}"); shift 2 ;;
    --seconds) seconds=${2:-}; tool_args+=(--seconds "${2:-}"); shift 2 ;;
    --threads | --max-conns | --drain-secs | --stall-secs) tool_args+=("$1" "${2:-}"); shift 2 ;;
    *) echo "uso: $0 [BUILD_DIR] [--rate N] [--seconds N] [--threads N] [--max-conns N] [--drain-secs N] [--stall-secs N]" >&2; exit 2 ;;
  esac
done

source "$root/scripts/lib/cluster.bash"
CL_BIN=$(cd "$(dirname "$build/src/node/veko-node")" 2>/dev/null && pwd)/veko-node
tool=$(cd "$build/bench" 2>/dev/null && pwd)/cluster_load_tool
[ -x "$CL_BIN" ] || { echo "veko-node no encontrado en $build/src/node/veko-node" >&2; exit 2; }
[ -x "$tool" ] || { echo "cluster_load_tool no encontrado en $build/bench (make bench-cluster lo compila)" >&2; exit 2; }
for t in curl ss; do
  command -v "$t" >/dev/null || { echo "falta la herramienta $t (scripts/deps.sh la instala)" >&2; exit 2; }
done

CL_DIR=$(mktemp -d "${TMPDIR:-/tmp}/veko-bench-cluster.XXXXXX")
finish() {
  cl_cleanup
  if [ "${VEKO_BENCH_KEEP:-0}" = 1 ]; then echo "Carpeta del clúster conservada: $CL_DIR"; else rm -rf "$CL_DIR"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP
exec </dev/null
started=$(date +%s)

RULE=$(printf -- '-%.0s' $(seq 80))
echo "[Veko] Banco de carga: 4 validadores, $rate transferencias/s por JSON-RPC durante $seconds s"
echo "$RULE"
echo "  Carpeta: $CL_DIR   Carga media al empezar: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) núcleos)"

cl_layout free
echo "  • Puertos P2P: ${CL_P2P[*]:1}   RPC: ${CL_RPC[*]:1}"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
wallet="$CL_DIR/rewards.veko"
printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
[ -n "$address" ] || { cat "$CL_DIR/logs/wallet-create.out" >&2; cl_die "wallet create no dio una dirección"; }

echo ">> Arrancando los 4 nodos (block_time_secs = 1; recompensas del nodo 1 a $address)"
cl_start_all "$address"
cl_first_reward 1 "$address" 120 || cl_die "la billetera no recibió recompensa en 120 s"
target=$((CL_FIRST_REWARD + 101))
echo ">> Primera recompensa en el bloque #$CL_FIRST_REWARD; esperando su madurez (bloque #$target)..."
cl_wait_height 1 "$target" 600 progress || cl_die "el nodo 1 no llegó al bloque #$target"

ports=$(IFS=,; echo "${CL_RPC[*]:1}")
pids=$(IFS=,; echo "${CL_PIDS[*]:1}")
rc=0
printf '%s\n' "$password" | "$tool" --wallet "$wallet" --rpc "$ports" --pids "$pids" "${tool_args[@]}" || rc=$?
for j in 1 2 3 4; do cl_alive "$j" || cl_die "el nodo $j terminó durante la carga"; done
[ "$rc" = 0 ] || cl_die "cluster_load_tool terminó con estado $rc"

echo ">> Deteniendo los nodos con SIGINT..."
cl_stop_all
echo "$RULE"
echo "[Veko] Banco de carga completado en $(($(date +%s) - started)) s."
