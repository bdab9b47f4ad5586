#!/usr/bin/env bash
# One transaction's copies in different sizes cannot stall the chain: four validators as separate
# processes on loopback, their rewards paid to a wallet, and tests/e2e/hostile_peer from 127.0.0.2
# as the holder of a Falcon-1024 wallet. A Falcon signature's length varies from one signing to the
# next and the tx_id leaves signatures out, so one owner can hand different validators copies of one
# transaction in different sizes; a block travels as short ids and each validator fills it from its
# own pool. The wallet gets OUTPUTS outputs (fan-out), then makes transfers of them (weight-twins:
# many-input ones and one-input ones), signs every input SIGNINGS times, and deals the short copies
# of the first half and the long copies of the second to validators 1 and 2, the reverse to
# validators 3 and 4, all at once: blocks' worth, so each leader fills a block to the weight limit
# with the half it holds short. Had a validator weighed a block by the copies it holds, the other
# pair would refuse every such block ("Peso de transacciones regulares del bloque ... excede el
# máximo permitido") and no view would reach a quorum. The nodes run at their usual block time (TICK_SECS): at the cluster's 1 s, blocks
# take the transfers as fast as the nodes admit them and none fills up. Checked over the
# ATTACK_SECONDS after the copies went out:
#   - the chain's pace is at least half the lower of its paces over LIVE_AFTER seconds just before
#     and just after (the control);
#   - every transfer of the attack is committed (the wallet's balance on every node is what they
#     leave), a block held at least FULL_BLOCK_TXS of them (blocks did fill up to the limit), and no
#     node logged a refusal for weight;
#   - a payment `wallet send` made as the copies went out (it pays the least per byte, so it waits
#     for the attack's blocks) is final on every node at most 10 s after the window.
#
# Every node and every hostile_peer run is ended by its PID, on failure too.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

# The attack's transfers: BIG of INPUTS Falcon-1024 inputs (164 kB each, 16 to a block once each
# signature counts at its longest, 2,048 B) and SMALL of one input (3.2 kB) that fill what room a
# block has left; each input signed SIGNINGS times. Either half fills a block with its short
# copies; many-input transfers go out first and reach the limit in few frames.
BIG=60
INPUTS=120
SMALL=400
SIGNINGS=3
TICK_SECS=4          # the nodes' usual block time: about one block a second
OUTPUTS=$((BIG * INPUTS + SMALL))
COIN_MILLIS=10       # each output of the fan-out: 0.01 VEKO
FEE_MILLIS=1         # the wallet's usual fee, paid per input by every transfer of the attack
FULL_BLOCK_TXS=15    # a block of at least this many transactions is full: 14 or more of the large ones
ATTACK_SECONDS=40
FIGURES=()

# weight_refusals: blocks refused for weight by all four nodes since W_MARKS.
weight_refusals() {
  local j n=0
  for j in 1 2 3 4; do
    n=$((n + $(tail -n +$((W_MARKS[j] + 1)) "$CL_DIR/logs/node$j.stdout" | grep -c 'excede el máximo permitido')))
  done
  echo "$n"
}

# slow_ticks: every node's block time set to TICK_SECS before the nodes start (HOSTILE_BEFORE_LAUNCH).
slow_ticks() { sed -i "s/^block_time_secs = 1\$/block_time_secs = $TICK_SECS/" "$CL_DIR"/cluster/node*/veko.conf; }

HOSTILE_BEFORE_LAUNCH=slow_ticks
hostile_cluster_up
FALCON="$CL_DIR/falcon.veko"
FALCON_PASSWORD=clave-del-atacante
printf '%s\n' "$FALCON_PASSWORD" | "$CL_BIN" wallet create "$FALCON" falcon >"$CL_DIR/logs/falcon-create.out" 2>&1
FALCON_ADDRESS=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/falcon-create.out")
[ -n "$FALCON_ADDRESS" ] || cl_die "wallet create no dio la dirección Falcon"

case_name "fondos del atacante"
cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 300 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
cl_rpc 1 veko_getUtxos "[\"$ADDRESS\"]" >"$CL_DIR/fund-utxos.json"
CL_SENT_MS=$(cl_now_ms)
hostile_start fund 1 fan-out "$WALLET" "$PASSWORD" "$CL_DIR/fund-utxos.json" "$FALCON_ADDRESS" "$OUTPUTS" "$COIN_MILLIS"
hostile_wait 60
expect_summary fund "$HP_OUT" pong -eq 1 "el nodo 1 no leyó el reparto"
fund_tx=$(sed -n 's/^tx_id \([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/hostile-fund.out")
[ -n "$fund_tx" ] || cl_die "fan-out no dio su tx_id"
cl_wait_final "$FALCON_ADDRESS" "$fund_tx" "" 120 >"$CL_DIR/logs/fund.out"

case_name "ritmo de control"
wait_level 120
window_watch after_window
before=$W_RATE

case_name "copias de distinto tamaño"
hostile_start twins 1 weight-twins "$FALCON" "$FALCON_PASSWORD" "$fund_tx" "$COIN_MILLIS" "$BIG" "$INPUTS" "$SMALL" "$SIGNINGS" \
  "${CL_P2P[2]}" "${CL_P2P[3]},${CL_P2P[4]}"
hostile_wait_line "copias de" 300
cl_send "$WALLET" "$DEST" 1.0 "$PASSWORD" 1 >"$CL_DIR/logs/payment.out"
payment=$CL_TXID
window_watch "for_seconds $ATTACK_SECONDS"
h0=$W_H0 h1=$W_H1 during=$W_RATE
refusals=$(weight_refusals)
echo "con las copias: $(rate "$during") bloques/s (#$h0 a #$h1; antes $(rate "$before")); rechazos por peso: $refusals"
hostile_wait 60
expect_summary twins "$CL_DIR/logs/hostile-twins.out" enviadas -eq $((BIG + SMALL)) "no se repartieron todas las copias"
expect_summary twins "$CL_DIR/logs/hostile-twins.out" pong -eq 1 "los nodos no leyeron sus copias"
expect_summary twins "$CL_DIR/logs/hostile-twins.out" distintas -ge $(((BIG + SMALL) / 2)) "pocas copias de tamaños distintos"
shorter=$(summary_value "$CL_DIR/logs/hostile-twins.out" corta_total)
longer=$(summary_value "$CL_DIR/logs/hostile-twins.out" larga_total)

# In a block on every node by now, or within 10 s.
cl_wait_final "$DEST" "$payment" "" 10 >>"$CL_DIR/logs/payment.out"
latency=$CL_LAST_LATENCY_MS
left="$((OUTPUTS * (COIN_MILLIS - FEE_MILLIS)))000000000000000"
for j in 1 2 3 4; do
  balance=$(cl_balance "$j" "$FALCON_ADDRESS")
  [[ $balance == "{\"atomic\":$left,"* ]] ||
    fail "el nodo $j da a la billetera del atacante $balance: no se confirmaron todas sus transferencias ($left)"
done
most=0
for ((h = h0; h <= h1; h++)); do
  n=$(tx_count "$h" 1)
  [ -n "$n" ] && [ "$n" -gt "$most" ] && most=$n
done
[ "$most" -ge "$FULL_BLOCK_TXS" ] || fail "ningún bloque de #$h0 a #$h1 llevó $FULL_BLOCK_TXS transacciones (el mayor $most)"
[ "$refusals" = 0 ] || fail "los nodos rechazaron $refusals bloques por su peso"

window_watch after_window
after=$W_RATE
lower=$after
[ "$before" -lt "$lower" ] && lower=$before
[ "$during" -ge $((lower / 2)) ] ||
  fail "con las copias la cadena fue a $(rate "$during") bloques/s, menos de la mitad de $(rate "$lower") (la menor de antes y después)"
FIGURES+=("copias de $(sed -n 's/^copias de //p' "$CL_DIR/logs/hostile-twins.out"), $((shorter / 1024)) KiB las cortas y $((longer / 1024)) KiB las largas")
FIGURES+=("ritmo: antes $(rate "$before"), con las copias $(rate "$during") (#$h0 a #$h1 en $ATTACK_SECONDS s), después $(rate "$after") bloques/s")
FIGURES+=("bloque más lleno: $most transacciones; rechazos por peso: $refusals; pago final en $latency ms")

echo "Cifras:"
for line in "${FIGURES[@]}"; do echo "  $line"; done
e2e_done
