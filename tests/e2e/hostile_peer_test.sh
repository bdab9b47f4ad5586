#!/usr/bin/env bash
# One hostile peer against four validators as separate processes on loopback. The peer
# (tests/e2e/hostile_peer) dials node 1, completes the anonymous handshake like any peer, and then
# runs one attack at a time:
#   get-block-txs   four GetBlockTxs asking 20,000 times for the first transaction of a stored block
#   compact-blocks  eight made-up compact blocks naming a transaction of node 1's mempool 19,999
#                   times and an unknown one once
#   cr-lists        64 GossipCrList of 16 MiB while a second connection reads at a few KiB/s
#   kex-flood       100 connections each declaring a 16 MiB key-exchange frame and never ending it
# Around each attack node 1's peak resident memory is reset (clear_refs) and read back (VmHWM); it
# must grow by less than 64 MiB, and node 1 must keep finalising blocks, agree with the other three,
# and answer JSON-RPC. Every attack's figures are printed; the other nodes' growth is printed too.
#
# Every node and every hostile_peer run is ended by its PID, on failure too. CTest gives this script
# 20 minutes. Most of a run is the wait for the first reward to mature and, while nodes relay every
# list they take, the cr-lists attack (two to five minutes here).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
HOSTILE=${VEKO_HOSTILE_PEER:-$VEKO_ROOT/build/tests/e2e/hostile_peer}
[ -x "$HOSTILE" ] || { echo "hostile_peer no encontrado en $HOSTILE" >&2; exit 2; }
HP_PID=
finish() {
  [ -n "$HP_PID" ] && { kill -KILL "$HP_PID" 2>/dev/null; wait "$HP_PID" 2>/dev/null; }
  [ "$E2E_FAILURES" -ne 0 ] && CL_FAILED=1
  cl_cleanup
  if [ "${VEKO_E2E_KEEP:-0}" = 1 ]; then echo "Carpeta conservada: $E2E_TMP" >&2; else rm -rf "$E2E_TMP"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

TARGET=1
LIMIT_MIB=64
ONE='{"atomic":1000000000000000000,"formatted":"1.00"}'
TWO='{"atomic":2000000000000000000,"formatted":"2.00"}'
SUMMARY=()
MB_BASE=()

# vm_kib PID FIELD: a VmRSS / VmHWM figure of /proc/PID/status in KiB.
vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB\$/\1/p" "/proc/$1/status" 2>/dev/null; }
mib() { echo $(($1 / 1024)); }

# hostile_start NAME ARGS...: hostile_peer against node TARGET in the background; its output goes to
# logs/hostile-NAME.out.
hostile_start() {
  HP_OUT="$CL_DIR/logs/hostile-$1.out"
  shift
  "$HOSTILE" "${CL_P2P[TARGET]}" "$GENESIS" "$@" >"$HP_OUT" 2>&1 &
  HP_PID=$!
}

# hostile_wait_line PREFIX SECONDS: waits until the tool prints a line starting with PREFIX.
hostile_wait_line() {
  local deadline=$(($(cl_now_ms) + $2 * 1000))
  until grep -q "^$1" "$HP_OUT"; do
    kill -0 "$HP_PID" 2>/dev/null && [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "hostile_peer no imprimió «$1»"
    sleep 0.05
  done
}

# hostile_wait SECONDS: waits for the tool to end (killed by its PID after SECONDS) and echoes its
# output. Sets HP_RC.
hostile_wait() {
  local deadline=$(($(cl_now_ms) + $1 * 1000))
  while kill -0 "$HP_PID" 2>/dev/null && [ "$(cl_now_ms)" -lt "$deadline" ]; do sleep 0.1; done
  if kill -0 "$HP_PID" 2>/dev/null; then
    kill -KILL "$HP_PID" 2>/dev/null
    wait "$HP_PID" 2>/dev/null
    HP_RC=124
  else
    HP_RC=0
    wait "$HP_PID" || HP_RC=$?
  fi
  HP_PID=
  sed 's/^/    hostile_peer: /' "$HP_OUT"
  [ "$HP_RC" = 0 ] || fail "hostile_peer terminó con estado $HP_RC"
}

# measure_begin: every node's peak reset to its current resident memory, which is kept as its base.
measure_begin() {
  local j
  for j in 1 2 3 4; do
    echo 5 >"/proc/${CL_PIDS[j]}/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo $j"
    MB_BASE[j]=$(vm_kib "${CL_PIDS[j]}" VmRSS)
  done
}

# measure_end NAME: node TARGET still finalises, agrees with the others and answers JSON-RPC, and
# its peak grew by less than LIMIT_MIB; the figures of every node are printed. The node handles
# network events one at a time, in order: three commits after the attack ended mean it has dealt with
# everything the attack sent before the peak is read.
measure_end() {
  local name=$1 j peak growth others="" h_end h1 ref
  cl_alive "$TARGET" || cl_die "el nodo $TARGET terminó durante el ataque $name"
  h_end=$(cl_height "$TARGET")
  if [ -n "$h_end" ] && cl_wait_height "$TARGET" $((h_end + 3)) 60; then
    h1=$(cl_height "$TARGET")
    ref=$(cl_hash_at "$TARGET" "$h1")
    for j in 1 2 3 4; do
      cl_wait_height "$j" "$h1" 30 || { fail "el nodo $j no llegó a #$h1"; continue; }
      [ "$(cl_hash_at "$j" "$h1")" = "$ref" ] || fail "el nodo $j tiene otro bloque en #$h1"
    done
  else
    fail "el nodo $TARGET no avanzó 3 bloques desde #${h_end:-?} en 60 s (altura $(cl_height "$TARGET"))"
  fi
  [ -n "$(cl_balance "$TARGET" "$dest")" ] || fail "el nodo $TARGET no respondió veko_getBalance"

  for j in 1 2 3 4; do
    peak=$(vm_kib "${CL_PIDS[j]}" VmHWM)
    growth=$(((peak - MB_BASE[j]) / 1024))
    if [ "$j" = "$TARGET" ]; then
      SUMMARY+=("$(printf '%-15s RSS base %5d MiB  pico %5d MiB  crecimiento %5d MiB  RSS al final %5d MiB' "$name" \
        "$(mib "${MB_BASE[j]}")" "$(mib "$peak")" "$growth" "$(mib "$(vm_kib "${CL_PIDS[j]}" VmRSS)")")")
      echo "ataque ${SUMMARY[-1]}"
      [ "$growth" -lt "$LIMIT_MIB" ] || fail "el pico de memoria del nodo $j creció $growth MiB (límite $LIMIT_MIB MiB)"
    else
      others+=" nodo $j +$growth MiB;"
    fi
  done
  echo "ataque $name, crecimiento de los demás:$others"
}

# attack NAME SECONDS ARGS...: measure_begin, hostile_peer ARGS... (at most SECONDS), measure_end.
attack() {
  case_name "ataque $1"
  measure_begin
  hostile_start "$1" "${@:3}"
  hostile_wait "$2"
  measure_end "$1"
}

# fresh_heap: a node that kept the memory of an attack (the allocator holds on to freed pages) would
# hide the next attack's growth behind pages it can reuse: node TARGET is restarted from its files
# and waited for until it has caught up with node 2.
fresh_heap() {
  local rss top deadline
  rss=$(vm_kib "${CL_PIDS[TARGET]}" VmRSS)
  [ "$rss" -gt $((START_RSS + LIMIT_MIB * 1024)) ] || return 0
  echo "el nodo $TARGET retiene $(mib "$rss") MiB (al principio $(mib "$START_RSS") MiB): se reinicia"
  cl_stop "$TARGET"
  cl_start "$TARGET" "$address"
  top=$(cl_height 2)
  deadline=$(($(cl_now_ms) + 60000))
  until [ "$(cl_height "$TARGET")" -ge "$top" ] 2>/dev/null && [ "$(cl_hash_at "$TARGET" "$top")" = "$(cl_hash_at 2 "$top")" ]; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "el nodo $TARGET no alcanzó #$top tras reiniciar"
    sleep 0.2
  done
}

case_name "disposición y billeteras"
cl_layout free
password=clave-del-cluster
wallet="$CL_DIR/w.veko"
printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
[ -n "$address" ] || cl_die "wallet create no dio una dirección"
dest=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
[ -n "$dest" ] || cl_die "keygen no dio una dirección"

case_name "transferencia"
cl_start_all "$address"
cl_first_reward 1 "$address" 120 || cl_die "la billetera no recibió recompensa en 120 s"
cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
cl_send "$wallet" "$dest" 1.0 "$password" "$TARGET"
cl_wait_final "$dest" "$CL_TXID" "$ONE" 120
stored_block=$(cl_hash_at "$TARGET" "$CL_TX_HEIGHT")
GENESIS=$(cl_hash_at "$TARGET" 0)
[[ $GENESIS =~ ^[0-9a-f]{128}$ ]] || cl_die "sin hash del bloque génesis por RPC"

START_RSS=$(vm_kib "${CL_PIDS[TARGET]}" VmRSS)
attack get-block-txs 90 get-block-txs "$stored_block"

# The compact blocks must find the transfer in node 1's mempool: the tool sends them as soon as node 1
# gossips it, and its block must not have committed before they were sent. The tool reports the
# highest height that node 1's own gossip (certificates and proposals, read in order on the same
# connection) showed committed by the end of the sending; an RPC read after the fact would count the
# blocks committed since.
fresh_heap
case_name "ataque compact-blocks"
measure_begin
hostile_start compact-blocks compact-blocks
hostile_wait_line listo 30
cl_send "$wallet" "$dest" 1.0 "$password" "$TARGET" >/dev/null
hostile_wait 120
measure_end compact-blocks
committed_before=$(sed -n 's/^confirmado antes del envío: #\([0-9]*\)$/\1/p' "$HP_OUT")
grep -q "^enviados .* la transacción $CL_TXID," "$HP_OUT" || fail "hostile_peer no usó la transferencia $CL_TXID"
cl_wait_final "$dest" "$CL_TXID" "$TWO" 120 >/dev/null
[ -n "$committed_before" ] && [ "$CL_TX_HEIGHT" -gt "$committed_before" ] ||
  fail "la transferencia se confirmó en #$CL_TX_HEIGHT, ya confirmado antes del envío (#${committed_before:-?}): no estaba en el mempool"

fresh_heap
attack cr-lists 480 cr-lists
fresh_heap
attack kex-flood 60 kex-flood

echo "memoria del nodo $TARGET por ataque:"
printf '  %s\n' "${SUMMARY[@]}"
e2e_done
