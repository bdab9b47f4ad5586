#!/usr/bin/env bash
# `make demo`, second half: four validators on this machine finalise a wallet transfer.
#
# cluster-init lays out four nodes in a fresh temporary folder (P2P ports checked free, RPC on
# 127.0.0.1:8545..8548 when free), each node is switched to 1-second blocks and to listening on
# loopback only, node 1 pays its block rewards to a new wallet, and once the first reward has matured
# (100 blocks) the wallet sends 1 VEKO to a fresh address. The transfer is followed until all four
# nodes hold it in the same block, then the nodes are stopped with SIGINT and each must close cleanly.
# Node logs stay in the temporary folder while the demo runs (VEKO_DEMO_KEEP=1 keeps the folder).
set -uo pipefail
build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/cluster.bash"
CL_BIN=$(cd "$(dirname "$build/src/node/veko-node")" && pwd)/veko-node
[ -x "$CL_BIN" ] || { echo "veko-node no encontrado en $build/src/node/veko-node" >&2; exit 2; }
for tool in curl ss; do
  command -v "$tool" >/dev/null || { echo "falta la herramienta $tool (scripts/deps.sh la instala)" >&2; exit 2; }
done

CL_DIR=$(mktemp -d "${TMPDIR:-/tmp}/veko-demo-cluster.XXXXXX")
finish() {
  cl_cleanup
  if [ "${VEKO_DEMO_KEEP:-0}" = 1 ]; then echo "Carpeta del clúster conservada: $CL_DIR"; else rm -rf "$CL_DIR"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP
exec </dev/null

RULE=$(printf -- '-%.0s' $(seq 80))
echo
echo "[Veko] Demo de clúster: 4 validadores locales y una transferencia finalizada por BFT"
echo "$RULE"
echo "  Tarda entre 1,5 y 3 minutos: la recompensa de bloque que financia la transferencia madura tras"
echo "  100 bloques (block_time_secs = 1). Todo el tráfico queda en 127.0.0.1. Carpeta: $CL_DIR"
echo "$RULE"

cl_layout default
echo "  • Puertos P2P:  ${CL_P2P[*]:1}   RPC: ${CL_RPC[*]:1}"

# The wallet that receives node 1's rewards; its password goes on standard input, never on the
# command line (where other users could read it in the process list).
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
wallet="$CL_DIR/demo.veko"
printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
[ -n "$address" ] || { cat "$CL_DIR/logs/wallet-create.out" >&2; cl_die "wallet create no dio una dirección"; }
dest=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
[ -n "$dest" ] || cl_die "keygen no dio una dirección"
echo "  • Billetera (recompensas del nodo 1): $address"
echo "  • Destino (keygen):                   $dest"

echo ">> Arrancando los 4 nodos (TOR_CONTROL_ADDR=127.0.0.1:$CL_TORCTL, donde nada escucha)..."
cl_start_all "$address"
cl_first_reward 1 "$address" 120 || cl_die "la billetera no recibió recompensa en 120 s"
target=$((CL_FIRST_REWARD + 101))
echo ">> Primera recompensa en el bloque #$CL_FIRST_REWARD; esperando su madurez (bloque #$target)..."
cl_wait_height 1 "$target" 600 progress || cl_die "el nodo 1 no llegó al bloque #$target"

echo ">> wallet send $wallet $dest 1.0 (contraseña por la entrada estándar)"
cl_send "$wallet" "$dest" 1.0 "$password" 1
echo ">> Esperando el bloque de la transferencia en los 4 nodos (sondeo RPC cada 100 ms)..."
cl_wait_final "$dest" "$CL_TXID" '{"atomic":1000000000000000000,"formatted":"1.00"}' 120
grep -F "[BFT Finalidad] Bloque #$CL_TX_HEIGHT " "$CL_DIR/logs/node1.stdout" | tail -n 1 | sed 's/^ */  nodo 1: /'
cl_check_loopback 6

echo ">> Deteniendo los nodos con SIGINT..."
for j in 1 2 3 4; do
  cl_stop "$j"
  echo "  • Nodo $j: cierre limpio (estado 0)"
done
echo "$RULE"
echo "[Veko] Demo de clúster completada: transferencia $CL_TXID finalizada en #$CL_TX_HEIGHT."
echo "$RULE"
