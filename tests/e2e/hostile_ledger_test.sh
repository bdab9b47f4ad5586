#!/usr/bin/env bash
# The ledger's bindings tried with real coins: four validators as separate processes on loopback,
# their rewards paid to a wallet, and tests/e2e/hostile_peer from 127.0.0.2 sending transactions
# built from that wallet. First, once the rewards have matured, an output of one base unit carrying
# a PQC note commitment (note-output) is paid to a second wallet, the victim, before it holds
# anything else; no transparent input may spend it. Then:
#   wallet   the victim receives 2 VEKO through `wallet send` and sends 1 VEKO on: its send must go
#            through (the note is not among its spendable outputs) and be final on every node within
#            FINAL_FACTOR times the time the 2 VEKO took plus FINAL_SLACK_MS; its balance and its
#            listed outputs must leave the note out;
#   deposits one deposit of 1 VEKO to the staking reserve led by a confidential input that spends
#            the note's leaf, signed twice with the keys of validators 3 and 4 (one tx_id: the first
#            input's key and the balance proof are outside it), the first signing sent to validator
#            1 and the other to validators 2 to 4 (twin-deposits): every node must end with the
#            same candidates and stakes, and those of before, the deposit refused everywhere.
#
# Every node and every hostile_peer run is ended by its PID, on failure too. VEKO_HOSTILE_ONLY="wallet
# deposits" runs only the cases named.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

FINAL_FACTOR=2
FINAL_SLACK_MS=2000
DEPOSIT_BLOCKS=10  # blocks every node must pass after the deposits were sent (one or two hold it)
ONE='{"atomic":1000000000000000000,"formatted":"1.00"}'
LEFT='{"atomic":999000000000000000,"formatted":"0.999"}'
FIGURES=()

# utxos_file ADDRESS FILE: node 1's veko_getUtxos answer for ADDRESS.
utxos_file() { cl_rpc 1 veko_getUtxos "[\"$1\"]" >"$2"; }
# candidates J: node J's veko_getCandidates result.
candidates() { cl_rpc "$1" veko_getCandidates '[]' | sed -n 's/^{"jsonrpc":"2.0","result":\(.*\),"id":1}$/\1/p'; }

hostile_cluster_up
VICTIM="$CL_DIR/victim.veko"
VICTIM_PASSWORD=clave-de-la-victima
printf '%s\n' "$VICTIM_PASSWORD" | "$CL_BIN" wallet create "$VICTIM" mldsa >"$CL_DIR/logs/victim-create.out" 2>&1
VICTIM_ADDRESS=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/victim-create.out")
[ -n "$VICTIM_ADDRESS" ] || cl_die "wallet create no dio la dirección de la víctima"

case_name "nota de una unidad"
cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
utxos_file "$ADDRESS" "$CL_DIR/note-utxos.json"
CL_SENT_MS=$(cl_now_ms)
hostile_start note 1 note-output "$WALLET" "$PASSWORD" "$CL_DIR/note-utxos.json" "$VICTIM_ADDRESS"
hostile_wait 60
expect_summary note "$HP_OUT" enviadas -eq 1 "no se envió la nota"
expect_summary note "$HP_OUT" pong -eq 1 "el nodo 1 no leyó la nota"
note_tx=$(sed -n 's/^tx_id \([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/hostile-note.out")
cl_wait_final "$VICTIM_ADDRESS" "$note_tx" "" 120 >"$CL_DIR/logs/note.out"

if selected wallet; then
  case_name "wallet"
  cl_send "$WALLET" "$VICTIM_ADDRESS" 2.0 "$PASSWORD" 1 >"$CL_DIR/logs/funds.out"
  cl_wait_final "$VICTIM_ADDRESS" "$CL_TXID" "" 120 >>"$CL_DIR/logs/funds.out"
  usual_ms=$CL_LAST_LATENCY_MS
  cl_send "$VICTIM" "$DEST" 1.0 "$VICTIM_PASSWORD" 1 >"$CL_DIR/logs/victim-send.out"
  cl_wait_final "$DEST" "$CL_TXID" "$ONE" 120 >>"$CL_DIR/logs/victim-send.out"
  limit=$((FINAL_FACTOR * usual_ms + FINAL_SLACK_MS))
  [ "$CL_LAST_LATENCY_MS" -le "$limit" ] ||
    fail "el envío de la víctima tardó $CL_LAST_LATENCY_MS ms en ser final (el de sus fondos $usual_ms ms; límite $limit ms)"
  for j in 1 2 3 4; do
    [ "$(cl_balance "$j" "$VICTIM_ADDRESS")" = "$LEFT" ] ||
      fail "el nodo $j da a la víctima el saldo $(cl_balance "$j" "$VICTIM_ADDRESS") (se esperaba $LEFT, sin la nota)"
    listed=$(cl_rpc "$j" veko_getUtxos "[\"$VICTIM_ADDRESS\"]" | grep -o '"tx_id"' | wc -l)
    [ "$listed" = 1 ] || fail "el nodo $j lista $listed salidas de la víctima (se esperaba solo su cambio)"
  done
  FIGURES+=("wallet: envío de la víctima final en $CL_LAST_LATENCY_MS ms (el de sus fondos $usual_ms ms, límite $limit ms)")
fi

if selected deposits; then
  case_name "deposits"
  wait_level 120
  before=$(candidates 1)
  [ -n "$before" ] || cl_die "el nodo 1 no dio sus candidatos"
  utxos_file "$ADDRESS" "$CL_DIR/deposit-utxos.json"
  hostile_start deposits 1 twin-deposits "$WALLET" "$PASSWORD" "$CL_DIR/deposit-utxos.json" \
    "$CL_DIR/cluster/node3/validator.key" "$CL_DIR/cluster/node4/validator.key" "${CL_P2P[2]},${CL_P2P[3]},${CL_P2P[4]}"
  hostile_wait 60
  out="$CL_DIR/logs/hostile-deposits.out"
  expect_summary deposits "$out" enviadas -eq 1 "no se enviaron los depósitos gemelos"
  expect_summary deposits "$out" pong -eq 1 "los nodos no leyeron los depósitos gemelos"
  expect_summary deposits "$out" misma_txid -eq 1 "las dos copias del depósito no comparten tx_id"
  sample_heights
  for j in 1 2 3 4; do
    cl_wait_height "$j" $((SAMPLE_TOP + DEPOSIT_BLOCKS)) 120 || cl_die "el nodo $j no llegó a #$((SAMPLE_TOP + DEPOSIT_BLOCKS))"
  done
  same=1
  for j in 1 2 3 4; do
    now=$(candidates "$j")
    [ "$now" = "$before" ] || { same=0; fail "candidatos del nodo $j tras los depósitos gemelos: $now (antes, en el nodo 1: $before)"; }
  done
  [ "$same" = 0 ] || FIGURES+=("deposits: los cuatro nodos con los candidatos de antes $DEPOSIT_BLOCKS bloques después: $before")
fi

echo "Cifras:"
for line in "${FIGURES[@]}"; do echo "  $line"; done
e2e_done
