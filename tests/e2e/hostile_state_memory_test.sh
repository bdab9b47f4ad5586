#!/usr/bin/env bash
# What the ledger state costs every node's memory, tried as a transaction author would: four
# validators as separate processes on loopback, their rewards paid to a wallet, and from that wallet
# ROUNDS rounds of TXS transactions of PER_TX outputs each, every output of the least the pools take
# (the dust threshold, pay-outputs "umbral") paid to one address at the pools' lowest fee rate, sent
# to node 1 by JSON-RPC; each round is waited for until every node reports the address's balance. Per
# node: its resident memory just before the rounds, its peak during them (VmHWM, reset at the start),
# and its resident memory RELEASE_WAIT seconds after the last round was final (past the node's
# periodic release). The growth from before the rounds to then may be at most RETAIN_MOST bytes per
# output on chain, and the peak's growth at most PEAK_FACTOR times that. A control of CONTROL_BLOCKS
# blocks without the rounds is measured first (a figure only).
#
# Every node and every hostile_peer run is ended by its PID, on failure too.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

ROUNDS=2
TXS=10
PER_TX=19999
RETAIN_MOST=600
PEAK_FACTOR=2
RELEASE_WAIT=70
CONTROL_BLOCKS=30
MATURE_AT=110

# submit J FILE: node J's answer to veko_sendRawTransaction of the hex form in FILE.
submit() {
  local body="$CL_DIR/submit.json"
  printf '{"jsonrpc":"2.0","method":"veko_sendRawTransaction","params":["%s"],"id":1}' "$(cat "$2")" >"$body"
  curl -s --max-time 60 -H 'Content-Type: application/json' --data-binary "@$body" "http://127.0.0.1:${CL_RPC[$1]}/" 2>/dev/null || true
}
rss_kib() { vm_kib "${CL_PIDS[$1]}" VmRSS; }
hwm_kib() { vm_kib "${CL_PIDS[$1]}" VmHWM; }

hostile_cluster_up
cl_wait_height 1 "$MATURE_AT" 300 progress || cl_die "el nodo 1 no llegó a #$MATURE_AT: sin recompensa madura"
wait_level 120

case_name "control"
declare -A C0
for j in 1 2 3 4; do C0[$j]=$(rss_kib "$j"); done
h0=$(cl_height 1)
cl_wait_height 1 $((h0 + CONTROL_BLOCKS)) 120 || cl_die "el nodo 1 no avanzó $CONTROL_BLOCKS bloques"
control=()
for j in 1 2 3 4; do control+=("nodo $j $(mib "${C0[$j]}") -> $(mib "$(rss_kib "$j")") MiB"); done
echo "control, $CONTROL_BLOCKS bloques sin las rondas: ${control[*]}"

case_name "rondas"
started=$(cl_now_ms)
declare -A BEFORE
for j in 1 2 3 4; do
  echo 5 >"/proc/${CL_PIDS[$j]}/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo $j"
  BEFORE[$j]=$(rss_kib "$j")
done
paid=0 amount=0
for round in $(seq 1 "$ROUNDS"); do
  wait_level 120
  cl_rpc 1 veko_getUtxos "[\"$ADDRESS\"]" >"$CL_DIR/round$round-utxos.json"
  hostile_start "round$round" 1 pay-outputs "$WALLET" "$PASSWORD" "$CL_DIR/round$round-utxos.json" "$BULK" \
    $((TXS * PER_TX)) umbral "$PER_TX" "$CL_DIR/round$round.hex"
  hostile_wait 300
  out="$CL_DIR/logs/hostile-round$round.out"
  expect_summary "round$round" "$out" transacciones -eq "$TXS" "pay-outputs no hizo sus transacciones"
  amount=$(summary_value "$out" monto)
  rm -f "$CL_DIR"/round$round-tx-*
  split -l 1 -d -a 2 "$CL_DIR/round$round.hex" "$CL_DIR/round$round-tx-"
  for f in "$CL_DIR"/round$round-tx-*; do
    answer=$(submit 1 "$f")
    grep -q '"result":"[0-9a-f]\{128\}"' <<<"$answer" || cl_die "el nodo 1 no tomó una transacción de la ronda $round: ${answer:0:300}"
  done
  paid=$((paid + TXS * PER_TX))
  # Final on every node once each reports the address's balance: every output of both rounds.
  want="{\"atomic\":$((paid * amount)),"
  deadline=$(($(cl_now_ms) + 300000))
  for j in 1 2 3 4; do
    until [[ "$(cl_balance "$j" "$BULK")" == "$want"* ]]; do
      [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "el nodo $j no dio a la dirección pagada $want... tras la ronda $round: $(cl_balance "$j" "$BULK")"
      sleep 0.5
    done
  done
  echo "ronda $round: $((TXS * PER_TX)) salidas de $amount, finales en los cuatro nodos en #$(cl_height 1)"
done
done_ms=$(cl_now_ms)

case_name "memoria"
declare -A PEAK
for j in 1 2 3 4; do PEAK[$j]=$(hwm_kib "$j"); done
sleep "$RELEASE_WAIT"
lines=()
for j in 1 2 3 4; do
  after=$(rss_kib "$j")
  kept=$(((after - BEFORE[$j]) * 1024 / paid))
  rose=$(((PEAK[$j] - BEFORE[$j]) * 1024 / paid))
  lines+=("$(printf 'nodo %d: antes %d MiB, pico %d MiB (+%d B por salida), %d s después %d MiB (+%d B por salida)' \
    "$j" "$(mib "${BEFORE[$j]}")" "$(mib "${PEAK[$j]}")" "$rose" "$RELEASE_WAIT" "$(mib "$after")" "$kept")")
  [ "$kept" -le "$RETAIN_MOST" ] ||
    fail "el nodo $j retuvo $kept B por salida en la cadena (límite $RETAIN_MOST)"
  [ "$rose" -le $((PEAK_FACTOR * RETAIN_MOST)) ] ||
    fail "el pico del nodo $j creció $rose B por salida en la cadena (límite $((PEAK_FACTOR * RETAIN_MOST)))"
done
echo "Cifras ($paid salidas de $amount en la cadena, $ROUNDS rondas en $(((done_ms - started) / 1000)) s; datos de cada nodo $(du -sm "$CL_DIR/cluster/node1" | cut -f1) MiB en disco el nodo 1):"
for line in "${lines[@]}"; do echo "  $line"; done
e2e_done
