#!/usr/bin/env bash
# A stake deposit the staking step would refuse is refused before anything is paid: four validators
# as separate processes on loopback, every block reward paid to one wallet. Once FUNDS of it have
# matured, it pays a fresh wallet FUNDS. Then the fresh wallet's key, which is no candidate, sends to
# the staking reserve address (the one veko_registerCandidate names), with `wallet send` through
# node 1:
#   2.0      refused with the staking step's own text ("Stake insuficiente: 2.00 (mínimo requerido:
#            10000.00)"): `wallet send` prints it and ends with status 1, the wallet's balance is
#            the same on every node LATER_BLOCKS blocks later, and no node prints a deposit error;
#   10000.0  taken, final, and the key a candidate bonded with 10,000 on every node;
#   2.0      now a top-up of an active candidate (no minimum): taken, final, bonded 10,002.
#
# Every node is ended by its PID, on failure too. CTest gives this script 15 minutes; most of its
# four to six minutes are the rewards' maturity.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
trap cl_e2e_finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

FUNDS=10005
# Coinbases of 70.19 VEKO each (fees aside) must have matured for FUNDS and its fee: 143, and a margin.
REWARDS=150
LATER_BLOCKS=10
REFUSAL="Mempool rechazada: Stake insuficiente: 2.00 (mínimo requerido: 10000.00)"
DEPOSIT_ERROR="[Staking Deposit Error]"

# bonded J ADDRESS: the bonded amount node J reports for ADDRESS's candidate, or nothing.
bonded() {
  cl_rpc "$1" veko_getCandidates '[]' | grep -o "\"validator_id\":\"$2\",\"bonded_amount\":[0-9]*" | cut -d: -f3
}
# wait_bonded AMOUNT SECONDS: until every node reports the staker bonded with AMOUNT base units.
wait_bonded() {
  local deadline=$(($(cl_now_ms) + $2 * 1000)) j ok
  while :; do
    ok=1
    for j in 1 2 3 4; do [ "$(bonded "$j" "$STAKER")" = "$1" ] || ok=0; done
    [ "$ok" = 1 ] && return 0
    [ "$(cl_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
# deposit_errors: the deposit error lines of all four nodes so far.
deposit_errors() { cat "$CL_DIR"/logs/node[1-4].stderr | grep -cF "$DEPOSIT_ERROR"; }

case_name "disposición, billeteras y fondos"
cl_layout free
cl_new_wallet rewards
REWARDS_ADDRESS=$NEW_ADDRESS
cl_new_wallet staker
STAKER=$NEW_ADDRESS
for j in 1 2 3 4; do cl_launch "$j" "$REWARDS_ADDRESS"; done
for j in 1 2 3 4; do cl_wait_rpc "$j"; done
RESERVE=$(cl_rpc 1 veko_registerCandidate '[]' | grep -o "reserva de staking '[0-9a-f]\{128\}'" | grep -o '[0-9a-f]\{128\}')
[ -n "$RESERVE" ] || cl_die "veko_registerCandidate no nombró la dirección de reserva"
cl_first_reward 1 "$REWARDS_ADDRESS" 120 || cl_die "la billetera de recompensas no recibió recompensa en 120 s"
target=$((CL_FIRST_REWARD + 100 + REWARDS))
echo "primera recompensa en #$CL_FIRST_REWARD; esperando #$target"
cl_wait_height 1 "$target" 900 progress || cl_die "el nodo 1 no llegó al bloque #$target"
cl_send "$CL_DIR/rewards.veko" "$STAKER" "$FUNDS.0" clave-rewards 1 >"$CL_DIR/logs/funds.out"
FUNDED="{\"atomic\":${FUNDS}000000000000000000,\"formatted\":\"$FUNDS.00\"}"
cl_wait_final "$STAKER" "$CL_TXID" "$FUNDED" 120 >>"$CL_DIR/logs/funds.out"

case_name "2.0 a la reserva desde una clave que no es candidata"
errors_before=$(deposit_errors)
rc=0
out=$(timeout 60 "$CL_BIN" wallet send "$CL_DIR/staker.veko" "$RESERVE" 2.0 clave-staker "127.0.0.1:${CL_RPC[1]}" \
  </dev/null 2>"$CL_DIR/logs/refused.err") || rc=$?
printf '%s\n' "$out" >"$CL_DIR/logs/refused.out"
[ "$rc" = 1 ] || fail "wallet send terminó con estado $rc (se esperaba 1)"
grep -qF "Respuesta del nodo RPC: " <<<"$out" && grep -qF "$REFUSAL" <<<"$out" ||
  fail "wallet send no mostró el rechazo: $(tail -n 3 <<<"$out")"
grep -qxF "¡Transacción transmitida exitosamente!" <<<"$out" && fail "wallet send dio el depósito por transmitido"
h=$(cl_height 1)
balances=()
cl_wait_height 1 $((h + LATER_BLOCKS)) 60 || fail "el nodo 1 no avanzó $LATER_BLOCKS bloques"
for j in 1 2 3 4; do
  cl_wait_height "$j" $((h + LATER_BLOCKS)) 30 || fail "el nodo $j no llegó a #$((h + LATER_BLOCKS))"
  got=$(cl_balance "$j" "$STAKER")
  balances+=("$got")
  [ "$got" = "$FUNDED" ] || fail "saldo en el nodo $j tras el rechazo: $got (antes $FUNDED)"
  [ -z "$(bonded "$j" "$STAKER")" ] || fail "el nodo $j lista la clave como candidata"
done
refused_errors=$(($(deposit_errors) - errors_before))
[ "$refused_errors" = 0 ] || fail "los nodos imprimieron $refused_errors líneas $DEPOSIT_ERROR"

case_name "primer depósito de 10000.0"
cl_send "$CL_DIR/staker.veko" "$RESERVE" 10000.0 clave-staker 1 >"$CL_DIR/logs/deposit.out"
cl_wait_final "$RESERVE" "$CL_TXID" "" 120 >>"$CL_DIR/logs/deposit.out"
first_ms=$CL_LAST_LATENCY_MS
wait_bonded 10000000000000000000000 30 || fail "no todos los nodos listan 10000 en stake: $(for j in 1 2 3 4; do printf '%s ' "$(bonded "$j" "$STAKER")"; done)"

case_name "2.0 más, ahora de una candidata activa"
cl_send "$CL_DIR/staker.veko" "$RESERVE" 2.0 clave-staker 1 >"$CL_DIR/logs/top-up.out"
cl_wait_final "$RESERVE" "$CL_TXID" "" 120 >>"$CL_DIR/logs/top-up.out"
top_up_ms=$CL_LAST_LATENCY_MS
wait_bonded 10002000000000000000000 30 || fail "no todos los nodos listan 10002 en stake: $(for j in 1 2 3 4; do printf '%s ' "$(bonded "$j" "$STAKER")"; done)"
[ "$(deposit_errors)" = "$errors_before" ] || fail "un nodo imprimió $DEPOSIT_ERROR"

echo "Cifras:"
printf '  2.0 sin ser candidata: estado de wallet send %s; %s; saldo antes %s, en los cuatro nodos %s bloques después: %s; líneas %s: %s\n' \
  "$rc" "$(grep -E '^(Respuesta del nodo RPC|¡Transacción)' "$CL_DIR/logs/refused.out" | head -n 1 | cut -c1-200)" "$FUNDED" \
  "$LATER_BLOCKS" "${balances[*]}" "$DEPOSIT_ERROR" "$refused_errors"
printf '  10000.0: final en %s ms; 2.0 más: final en %s ms; en stake en el nodo 1: %s; líneas %s en total: %s\n' \
  "$first_ms" "$top_up_ms" "$(bonded 1 "$STAKER")" "$DEPOSIT_ERROR" "$(deposit_errors)"
e2e_done
