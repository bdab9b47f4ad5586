#!/usr/bin/env bash
# The ledger's bindings and a wallet's reach tried with real coins: four validators as separate
# processes on loopback, validator 4 run from veko-node-dust-taker (a member whose pool takes the
# dust every honest pool refuses, so its blocks carry it), their rewards paid to a wallet, and
# tests/e2e/hostile_peer from 127.0.0.2 sending transactions built from that wallet. First, once the
# rewards have matured, an output of 3 VEKO carrying a PQC note commitment (note-output) is paid to
# a second wallet, the victim, before it holds anything else; no transparent input may spend it.
# Then:
#   wallet   the victim receives 2 VEKO through `wallet send` and sends 1 VEKO on: its send must go
#            through (the note is not among its spendable outputs) and be final on every node within
#            FINAL_FACTOR times the time the 2 VEKO took plus FINAL_SLACK_MS; its balance and its
#            listed outputs must leave the note out;
#   dust     a stranger pays a fresh wallet 4,096 outputs of one base unit in five transactions
#            (pay-outputs, at the pools' lowest fee rate): validator 1's pool must refuse them, and
#            validator 4's takes them into its blocks; then the wallet receives 2 VEKO and sends 1
#            VEKO on, final on every node within the same bound, and its listed outputs must start
#            with its change;
#   inputs   a fresh wallet paid 1,000 outputs of 0.001 VEKO sends 0.95 VEKO: more inputs than one
#            transfer may spend, so the send is either taken or refused with an amount to send to
#            itself, and that consolidation must be taken and final on every node;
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

[ -x "${VEKO_DUST_NODE:-}" ] || { echo "VEKO_DUST_NODE no apunta a veko-node-dust-taker" >&2; exit 1; }
CL_BINS[4]=$VEKO_DUST_NODE

# submit J HEX: node J's answer to veko_sendRawTransaction of HEX. The body goes from a file: a
# transaction's hexadecimal form can be longer than one command-line argument may be.
submit() {
  local body="$CL_DIR/submit.json"
  printf '{"jsonrpc":"2.0","method":"veko_sendRawTransaction","params":["%s"],"id":1}' "$2" >"$body"
  curl -s --max-time 30 --interface "127.77.$((RANDOM % 256)).$((RANDOM % 254 + 1))" -H 'Content-Type: application/json' \
    --data-binary "@$body" "http://127.0.0.1:${CL_RPC[$1]}/" 2>/dev/null || true
}
# receive_then_send NAME ADDRESS TO: the rewards' wallet pays ADDRESS (wallet NAME of cl_new_wallet) 2
# VEKO, then that wallet sends 1 VEKO on to TO, which must be final on every node within
# FINAL_FACTOR times the time the 2 VEKO took plus FINAL_SLACK_MS. Sets USUAL_MS and LIMIT_MS.
receive_then_send() {
  cl_send "$WALLET" "$2" 2.0 "$PASSWORD" 1 >"$CL_DIR/logs/$1-funds.out"
  cl_wait_final "$2" "$CL_TXID" "" 120 >>"$CL_DIR/logs/$1-funds.out"
  USUAL_MS=$CL_LAST_LATENCY_MS
  cl_send "$CL_DIR/$1.veko" "$3" 1.0 "clave-$1" 1 >"$CL_DIR/logs/$1-send.out"
  cl_wait_final "$3" "$CL_TXID" "$ONE" 120 >>"$CL_DIR/logs/$1-send.out"
  LIMIT_MS=$((FINAL_FACTOR * USUAL_MS + FINAL_SLACK_MS))
  [ "$CL_LAST_LATENCY_MS" -le "$LIMIT_MS" ] ||
    fail "el envío de $1 tardó $CL_LAST_LATENCY_MS ms en ser final (el de sus fondos $USUAL_MS ms; límite $LIMIT_MS ms)"
}
# pay_outputs NAME TO COUNT AMOUNT PER_TX: pay-outputs from the rewards' wallet once the chain is
# level (its list then holds no output a transfer just spent); the hex forms in PAID_HEX, the
# transactions' ids in PAID_IDS, the tool's output in HP_OUT.
pay_outputs() {
  wait_level 120
  utxos_file "$ADDRESS" "$CL_DIR/$1-utxos.json"
  hostile_start "$1" 1 pay-outputs "$WALLET" "$PASSWORD" "$CL_DIR/$1-utxos.json" "$2" "$3" "$4" "$5" "$CL_DIR/$1.hex"
  hostile_wait 60
  mapfile -t PAID_HEX <"$CL_DIR/$1.hex"
  mapfile -t PAID_IDS < <(sed -n 's/^tx_id \([0-9a-f]\{128\}\)$/\1/p' "$HP_OUT")
  [ "${#PAID_HEX[@]}" -gt 0 ] && [ "${#PAID_HEX[@]}" = "${#PAID_IDS[@]}" ] || cl_die "pay-outputs no dio sus transacciones"
}

hostile_cluster_up
cl_new_wallet victim
VICTIM_ADDRESS=$NEW_ADDRESS

case_name "nota de 3 VEKO"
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
  receive_then_send victim "$VICTIM_ADDRESS" "$DEST"
  for j in 1 2 3 4; do
    [ "$(cl_balance "$j" "$VICTIM_ADDRESS")" = "$LEFT" ] ||
      fail "el nodo $j da a la víctima el saldo $(cl_balance "$j" "$VICTIM_ADDRESS") (se esperaba $LEFT, sin la nota)"
    listed=$(cl_rpc "$j" veko_getUtxos "[\"$VICTIM_ADDRESS\"]" | grep -o '"tx_id"' | wc -l)
    [ "$listed" = 1 ] || fail "el nodo $j lista $listed salidas de la víctima (se esperaba solo su cambio)"
  done
  FIGURES+=("wallet: envío de la víctima final en $CL_LAST_LATENCY_MS ms (el de sus fondos $USUAL_MS ms, límite $LIMIT_MS ms)")
fi

if selected dust; then
  case_name "dust"
  cl_new_wallet owner
  OWNER=$NEW_ADDRESS
  pay_outputs dust "$OWNER" 4096 1 820
  dust_fee=$(summary_value "$HP_OUT" comision)
  answer=$(submit 1 "${PAID_HEX[0]}")
  grep -qF "por debajo del umbral de polvo" <<<"$answer" ||
    fail "el nodo 1 no rechazó el polvo por su umbral: ${answer:0:300}"
  # Taken, or held already (a pool without the dust rule took it from node 1): either way named.
  for k in "${!PAID_HEX[@]}"; do
    answer=$(submit 4 "${PAID_HEX[k]}")
    grep -qF "${PAID_IDS[k]}" <<<"$answer" || cl_die "el nodo 4 no tomó el polvo $k: ${answer:0:300}"
  done
  CL_SENT_MS=$(cl_now_ms)
  cl_wait_final "$OWNER" "${PAID_IDS[-1]}" '{"atomic":4096,"formatted":"0.000000000000004096"}' 120 >"$CL_DIR/logs/dust.out"
  dust_height=$CL_TX_HEIGHT
  receive_then_send owner "$OWNER" "$BULK"
  for j in 1 2 3 4; do
    left=$(cl_balance "$j" "$OWNER")
    [ "$left" = '{"atomic":999000000000004096,"formatted":"0.999000000000004096"}' ] ||
      fail "el nodo $j da al dueño el saldo $left (se esperaba 0.999 y el polvo)"
    first=$(cl_rpc "$j" veko_getUtxos "[\"$OWNER\"]" | grep -o '"amount_str":"[0-9]*"' | head -n 1)
    [ "$first" = '"amount_str":"999000000000000000"' ] || fail "el nodo $j no lista primero el cambio del dueño: $first"
  done
  FIGURES+=("dust: 4096 salidas de 1 en ${#PAID_HEX[@]} transacciones ($dust_fee de comisión), finales en #$dust_height; envío del dueño final en $CL_LAST_LATENCY_MS ms (el de sus fondos $USUAL_MS ms, límite $LIMIT_MS ms)")
fi

if selected inputs; then
  case_name "inputs"
  cl_new_wallet many
  MANY=$NEW_ADDRESS
  pay_outputs many "$MANY" 1000 1000000000000000 1000
  answer=$(submit 1 "${PAID_HEX[0]}")
  grep -qF "\"result\":\"${PAID_IDS[0]}\"" <<<"$answer" || cl_die "el nodo 1 no tomó las 1000 salidas: ${answer:0:300}"
  CL_SENT_MS=$(cl_now_ms)
  cl_wait_final "$MANY" "${PAID_IDS[0]}" "$ONE" 120 >"$CL_DIR/logs/many.out"
  out=$(timeout 60 "$CL_BIN" wallet send "$CL_DIR/many.veko" "$DEST" 0.95 clave-many "127.0.0.1:${CL_RPC[1]}" </dev/null 2>&1)
  printf '%s\n' "$out" >"$CL_DIR/logs/many-send.out"
  if grep -qxF "¡Transacción transmitida exitosamente!" <<<"$out"; then
    CL_TXID=$(sed -n 's/^  • TxID: *\([0-9a-f]\{128\}\)$/\1/p' <<<"$out")
    CL_SENT_MS=$(cl_now_ms)
    cl_wait_final "$DEST" "$CL_TXID" "" 120 >>"$CL_DIR/logs/many-send.out"
    FIGURES+=("inputs: 0.95 de 1000 salidas enviado, final en $CL_LAST_LATENCY_MS ms")
  else
    advised=$(sed -n 's/.*Envía como mucho \([0-9.]*\) o consolida.*/\1/p' <<<"$out")
    [ -n "$advised" ] || cl_die "el envío de 0.95 no se hizo ni aconsejó una consolidación: $out"
    cl_send "$CL_DIR/many.veko" "$MANY" "$advised" clave-many 1 >"$CL_DIR/logs/many-consolidation.out"
    cl_wait_final "$MANY" "$CL_TXID" "" 120 >>"$CL_DIR/logs/many-consolidation.out"
    inputs=$(sed -n 's/^  • Entradas firmadas: \([0-9]*\)$/\1/p' "$CL_DIR/logs/many-consolidation.out")
    FIGURES+=("inputs: 0.95 pide más entradas de las que caben; la consolidación aconsejada de $advised ($inputs entradas) final en $CL_LAST_LATENCY_MS ms")
  fi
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
