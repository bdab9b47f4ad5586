#!/usr/bin/env bash
# A transfer keeps the identifier its owner was given: four validators as separate processes on
# loopback and a fifth node that is no validator (node 5, full_node_layout) whose only peer is
# validator 2; every `wallet send` goes through node 5's JSON-RPC. tests/e2e/hostile_peer (relabel)
# runs from 127.0.0.2 as any peer holding no key may: connected to node 5, it takes every transfer
# node 5 relays to it and forwards a re-labelled copy (a membership proof attached to its first
# input: the same payment under another identifier, 2,060 bytes longer) to validators 1, 3 and 4.
# TRANSFERS transfers one after another; for the second half validator 2 is held by SIGSTOP from
# before the send until every copy has been dealt with (THAW_SECS at most), as a slow link to it
# would, so the copies reach validators 1, 3 and 4 first. For every transfer: the TxID the wallet printed is final on all
# five nodes within LOST_SECS, and no node holds the copy's identifier in a block.
#
# Every node and every hostile_peer run is ended by its PID, on failure too.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

FULL=$HOSTILE_FULL
RELAY=2
TRANSFERS=8
LOST_SECS=60
THAW_SECS=10
MATURE_AT=110

# thaw_when_dealt: validator 2 let go once every copy of the transfer has been dealt with, or after
# THAW_SECS in any case (the hook of full_node_transfer).
thaw_when_dealt() {
  if [ -n "$HOSTILE_FROZEN" ] &&
    { grep -q "^entregada $CL_TXID\$" "$HP_OUT" || [ "$(cl_now_ms)" -ge $((CL_SENT_MS + THAW_SECS * 1000)) ]; }; then
    thaw
  fi
}

full_node_up "$RELAY"

case_name "reetiquetado"
hostile_start relabel "$FULL" relabel 600 "${CL_P2P[1]},${CL_P2P[3]},${CL_P2P[4]}"
hostile_wait_line escuchando 30
final=0 times=() copies=()
for i in $(seq 1 "$TRANSFERS"); do
  # The second half: validator 2 held until the copy of this transfer has reached the others.
  [ "$i" -gt $((TRANSFERS / 2)) ] && freeze "$RELAY"
  full_node_transfer thaw_when_dealt
  [ -n "$HOSTILE_FROZEN" ] && thaw
  copy=$(sed -n "s/^copia $CL_TXID \([0-9a-f]\{128\}\)\$/\1/p" "$HP_OUT")
  [ -n "$copy" ] || fail "transferencia $i ($CL_TXID): el relevo no recibió la transferencia o no hizo su copia"
  copies+=("$copy")
  if [ -z "$FINAL_MS" ]; then
    times+=(">${LOST_SECS}s")
    fail "transferencia $i: la TxID $CL_TXID que imprimió wallet send no fue final en los cinco nodos en $LOST_SECS s"
    break
  fi
  final=$((final + 1))
  times+=("${FINAL_MS}ms")
done
hostile_stop
out="$CL_DIR/logs/hostile-relabel.out"
held=0
for copy in "${copies[@]}"; do
  for j in 1 2 3 4 "$FULL"; do
    [ -z "$(cl_tx_height "$j" "$DEST" "$copy")" ] || { held=$((held + 1)); fail "el nodo $j tiene la copia $copy en un bloque"; }
  done
done
echo "Cifras:"
printf '  reetiquetado: TxID finales en los cinco nodos %d de %d (%s); copias entregadas a los nodos 1, 3 y 4: %s; copias en un bloque: %d\n' \
  "$final" "$TRANSFERS" "${times[*]}" "$(summary_value "$out" copias)" "$held"
expect_summary relabel "$out" copias -ge "$TRANSFERS" "el relevo no entregó todas sus copias: el ataque no se probó"
e2e_done
