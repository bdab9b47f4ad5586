#!/usr/bin/env bash
# Transfers through a full node beside a junk-transaction stream: four validators as separate
# processes on loopback and a fifth node that is no validator (node 5, full_node_layout) whose only
# peer is validator 2; every `wallet send` goes through node 5's JSON-RPC, so each transfer reaches
# the committee through validator 2 alone. tests/e2e/hostile_peer (junk-big-txs) runs as an attacker
# would from JUNK_HOSTS addresses (127.0.0.3 and up, one connection each), streaming well-formed
# transactions of JUNK_INPUTS inputs that name outputs nobody has at validator 2.
#   usual      one transfer without the attacker: its time to be final on the four validators and
#              node 5 is the usual time;
#   stream     TRANSFERS transfers one after another while the stream runs: each is final on all
#              five within FINAL_FACTOR times the usual time plus FINAL_SLACK_MS, and none is lost
#              (not final within LOST_SECS); every junk connection is cut (a refusal for inputs
#              nobody has costs its sender) within STREAM_SECS of its start: the streams go on
#              after the transfers until their cut or STREAM_SECS, as a flooder would (a host's
#              charge grows only with the share of its junk the node checks, beside seven other
#              streams, and a fast run's transfers were over before most of the cuts). The slack
#              covers the first transfers, which meet the streams before their cut (1.3-4.6 s on an
#              idle machine with a usual time of 0.5 s); a transfer whose relay was dropped waits
#              for the pool's next relay round, 15 s later;
#   reconnect  a host of its own (RECONNECT_FROM) streams the same, alone, until the node cuts it,
#              and connects again the moment its tool sees the cut: it is cut after at most
#              RECONNECT_MOST transactions, its host still charged with what its first connection
#              sent (what the tool counts is mostly what the loopback socket buffers took before the
#              connection closed). A host's charge drains, a junk item every 4 s, and what stands
#              past its budget once it is cut is only what the node had charged by then: the first
#              stream host, begun again once the transfers were over (tens of seconds after its
#              cut, which the stream's tool sees late beside seven other streams), found most of its
#              budget again on a loaded machine (420 to 538 sent in 6 runs of 8).
#
# Every node and every hostile_peer run is ended by its PID, on failure too.
# VEKO_HOSTILE_ONLY="stream reconnect" runs only the parts named (usual always runs).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

FULL=$HOSTILE_FULL
ATTACKED=2
JUNK_HOSTS=8
JUNK_INPUTS=800
STREAM_SECS=240
TRANSFERS=8
FINAL_FACTOR=2
FINAL_SLACK_MS=7000
LOST_SECS=60
RECONNECT_SECS=20
RECONNECT_FROM=127.0.0.20  # a host the stream did not use
RECONNECT_MOST=400
MATURE_AT=110
FIGURES=()

full_node_up "$ATTACKED"

case_name "sin atacante"
full_node_transfer
usual=$FINAL_MS
[ -n "$usual" ] || cl_die "sin atacante la transferencia no fue final en $LOST_SECS s"
echo "sin atacante: final en los cinco nodos en $usual ms"
limit=$((FINAL_FACTOR * usual + FINAL_SLACK_MS))

if selected stream; then
  case_name "flujo basura"
  for k in $(seq 3 $((JUNK_HOSTS + 2))); do
    HP_FROM=127.0.0.$k hostile_start "junk-$k" "$ATTACKED" junk-big-txs "$JUNK_INPUTS" 1000000 "$STREAM_SECS"
  done
  sleep 5
  delivered=0 lost=0 times=() slow=0
  hostile_running || fail "hostile_peer terminó antes de la primera transferencia"
  for i in $(seq 1 "$TRANSFERS"); do
    full_node_transfer
    if [ -z "$FINAL_MS" ]; then
      lost=$((lost + 1))
      times+=(">${LOST_SECS}s")
      # A lost transfer keeps its outputs in node 5's pool: the next send would conflict with it.
      break
    fi
    delivered=$((delivered + 1))
    times+=("${FINAL_MS}ms")
    [ "$FINAL_MS" -le "$limit" ] || slow=$((slow + 1))
  done
  hostile_wait $((STREAM_SECS + 30))
  sent=0 bytes=0 cut=0
  for k in $(seq 3 $((JUNK_HOSTS + 2))); do
    out="$CL_DIR/logs/hostile-junk-$k.out"
    sent=$((sent + $(summary_value "$out" enviadas))) bytes=$((bytes + $(summary_value "$out" bytes)))
    [ "$(summary_value "$out" cortada)" = 1 ] && cut=$((cut + 1))
  done
  FIGURES+=("$(printf 'flujo: %d hosts, %d transacciones basura (%d bytes); transferencias finales %d de %d (%s; sin atacante %d ms, límite %d ms); conexiones basura cortadas %d de %d' \
    "$JUNK_HOSTS" "$sent" "$bytes" "$delivered" "$((delivered + lost))" "${times[*]}" "$usual" "$limit" "$cut" "$JUNK_HOSTS")")
  echo "ataque ${FIGURES[-1]}"
  [ "$lost" = 0 ] || fail "una transferencia por el nodo 5 no fue final en $LOST_SECS s: perdida"
  [ "$delivered" = "$TRANSFERS" ] || fail "solo $delivered de $TRANSFERS transferencias fueron finales"
  [ "$slow" = 0 ] || fail "$slow transferencias tardaron más de $limit ms en ser finales"
  [ "$cut" = "$JUNK_HOSTS" ] || fail "solo $cut de $JUNK_HOSTS conexiones basura fueron cortadas"
fi

if selected reconnect; then
  case_name "reconexión"
  HP_FROM=$RECONNECT_FROM hostile_start reconnect-first "$ATTACKED" junk-big-txs "$JUNK_INPUTS" 1000000 "$RECONNECT_SECS"
  first=$HP_OUT
  HP_FROM=$RECONNECT_FROM HP_AFTER=$first hostile_start reconnect "$ATTACKED" junk-big-txs "$JUNK_INPUTS" 1000000 "$RECONNECT_SECS"
  out=$HP_OUT
  hostile_wait $((2 * RECONNECT_SECS + 30))
  FIGURES+=("$(printf 'reconexión: %s transacciones basura hasta el primer corte, %s al volver (cortada %s)' \
    "$(summary_value "$first" enviadas)" "$(summary_value "$out" enviadas)" "$(summary_value "$out" cortada)")")
  echo "ataque ${FIGURES[-1]}"
  expect_summary reconnect-first "$first" cortada -eq 1 "el host no fue cortado en su primera conexión"
  expect_summary reconnect "$out" cortada -eq 1 "el host que volvió no fue cortado"
  expect_summary reconnect "$out" enviadas -le "$RECONNECT_MOST" "el host que volvió empezó sin cargo"
fi

echo "Cifras:"
for line in "${FIGURES[@]}"; do echo "  $line"; done
e2e_done
