#!/usr/bin/env bash
# What junk transactions from an anonymous host cost the validators: four validators as separate
# processes on loopback, and tests/e2e/hostile_peer (junk-big-txs) run as an attacker would from
# 127.0.0.2 against validator 2. Each transaction is a well-formed GossipTx of 20,000 inputs (1.66
# MB) that name outputs nobody has, carry no signature and share input 0's 2,592-byte key: every
# input's signature hash covers nearly the whole transaction, so a node that hashed them all before
# looking an input up would spend seconds on each, and so would every node it relayed it to.
#   three     three of them at once. Each validator's CPU time (utime + stime of /proc/PID/stat)
#             in the JUNK_WINDOW seconds after they were sent may exceed that of the JUNK_WINDOW
#             seconds before by at most JUNK_CPU_MORE_LIMIT seconds, beside the CPU of the extra
#             blocks when the chain runs faster after (the before-minute's CPU in proportion to its
#             pace, at most a quarter more); the chain keeps the floor of
#             lib/hostile.bash (0.65 blocks a second) over the window after.
#   stream    as many as one connection takes for STREAM_SECS: the chain keeps the floor over the
#             stream; a real transfer sent through validator 1 once it started is final on every
#             node within FINAL_FACTOR times its usual time (measured just before, without the
#             attacker) plus FINAL_SLACK_MS; the stream stops at validator 2: a transaction goes on
#             only once admitted, so no other validator logs a refusal of any (validator 2 logs
#             some, the pattern's positive control); and it costs its sender: validator 2 cuts the
#             connection (a refusal for inputs nobody has is charged by the transaction's size).
#
# Every node and every hostile_peer run is ended by its PID, on failure too. VEKO_HOSTILE_ONLY="three
# stream" runs only the attacks named.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

JUNK_INPUTS=20000
JUNK_WINDOW=60
JUNK_CPU_MORE_LIMIT=2
STREAM_SECS=60
# The transfer during the stream: validator 2's admission is busy with junk, so a transfer relayed
# to it may wait there until after its turn to lead, one turn in four; twice the usual time and 2 s
# allow for that turn (the usual time is one to two seconds).
FINAL_FACTOR=2
FINAL_SLACK_MS=2000
ATTACKED=2
ONE='{"atomic":1000000000000000000,"formatted":"1.00"}'
TWO='{"atomic":2000000000000000000,"formatted":"2.00"}'
TICKS=$(getconf CLK_TCK)
FIGURES=()

# cpu_all: CPU[j], each node's CPU time so far in clock ticks.
cpu_all() {
  local j
  for j in 1 2 3 4; do CPU[j]=$(cpu_ticks "${CL_PIDS[j]}"); done
}

# transfer BALANCE: one `wallet send` of 1.0 to DEST through node 1, waited for on every node;
# LATENCY_MS is the time from its return to its block on all four.
transfer() {
  cl_send "$WALLET" "$DEST" 1.0 "$PASSWORD" 1 >"$CL_DIR/logs/transfer.out"
  cl_wait_final "$DEST" "$CL_TXID" "$1" 120 >>"$CL_DIR/logs/transfer.out"
  LATENCY_MS=$CL_LAST_LATENCY_MS
  echo "$CL_TXID" >>"$TRANSFER_IDS"
}

hostile_cluster_up
# The real transfers' identifiers: a validator may refuse a copy of one (a second copy that came in
# while the first waited for admission, or one relayed after its block), which is no junk.
TRANSFER_IDS="$CL_DIR/logs/transfers.ids"
: >"$TRANSFER_IDS"

if selected three; then
  case_name "ataque three"
  wait_level 120
  cpu_all
  before_start=("${CPU[@]}")
  window_watch "for_seconds $JUNK_WINDOW"
  cpu_all
  before_end=("${CPU[@]}")
  rate_before=$W_RATE
  hostile_start three "$ATTACKED" junk-big-txs "$JUNK_INPUTS" 3 0
  window_watch "for_seconds $JUNK_WINDOW"
  cpu_all
  after_end=("${CPU[@]}")
  rate_after=$W_RATE
  hostile_wait 30
  out="$CL_DIR/logs/hostile-three.out"
  expect_summary three "$out" enviadas -eq 3 "no se enviaron las tres transacciones"
  expect_summary three "$out" pong -eq 1 "el nodo $ATTACKED no leyó las transacciones"
  line="three: CPU por nodo en $JUNK_WINDOW s antes / después:"
  # The after-minute's pace counted for its CPU: between the before-minute's and a quarter more.
  pace=$((rate_after < rate_before ? rate_before : rate_after))
  [ "$pace" -le $((rate_before * 5 / 4)) ] || pace=$((rate_before * 5 / 4))
  [ "$rate_before" -gt 0 ] || { rate_before=1 pace=1; }
  for j in 1 2 3 4; do
    before=$((before_end[j - 1] - before_start[j - 1]))
    after=$((after_end[j - 1] - before_end[j - 1]))
    line+=" nodo $j $(ticks_seconds "$before") / $(ticks_seconds "$after") s;"
    # The chain's own blocks cost CPU too: a chain that runs faster after (a machine whose other load
    # went) is allowed its before-minute's CPU in proportion to the extra blocks, up to a quarter
    # more (3.5 s of a 14 s minute), so that a slow minute before cannot hide an attack's cost (10 s
    # a node before the mend).
    paced=$(((before * (pace - rate_before) + rate_before - 1) / rate_before))
    [ $((after - before - paced)) -le $((JUNK_CPU_MORE_LIMIT * TICKS)) ] ||
      fail "el nodo $j gastó $(ticks_seconds $((after - before - paced))) s más de CPU en el minuto tras las transacciones basura, aparte de $(ticks_seconds "$paced") s por los bloques de más (límite $JUNK_CPU_MORE_LIMIT s)"
  done
  line+=" cadena antes $(rate "$rate_before") y después $(rate "$rate_after") bloques/s"
  FIGURES+=("$line")
  echo "ataque $line"
  [ "$rate_after" -ge "$LIVE_FLOOR" ] ||
    fail "tras las transacciones basura la cadena fue a $(rate "$rate_after") bloques/s (mínimo $(rate "$LIVE_FLOOR"))"
fi

if selected stream; then
  case_name "ataque stream"
  cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
  cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
  wait_level 120
  transfer "$ONE"
  usual_ms=$LATENCY_MS
  sample_heights
  h0=$SAMPLE_TOP t0=$(cl_now_ms)
  for j in 1 2 3 4; do marks[j]=$(log_lines "$j"); done
  hostile_start stream "$ATTACKED" junk-big-txs "$JUNK_INPUTS" 1000000 "$STREAM_SECS"
  sleep $((STREAM_SECS / 3))
  transfer "$TWO"
  during_ms=$LATENCY_MS
  hostile_wait $((STREAM_SECS + 60))
  sample_heights
  rate_during=$(((SAMPLE_TOP - h0) * 1000000 / ($(cl_now_ms) - t0)))
  out="$CL_DIR/logs/hostile-stream.out"
  refusals=()
  for j in 1 2 3 4; do
    refusals[j]=$(tail -n +$((marks[j] + 1)) "$CL_DIR/logs/node$j.stdout" | grep -E '^  \[Mempool\] Tx [0-9a-f]{128} rechazada desde ' |
      grep -cvFf "$TRANSFER_IDS" || true)
  done
  limit=$((FINAL_FACTOR * usual_ms + FINAL_SLACK_MS))
  FIGURES+=("$(printf 'stream: %s transacciones (%s bytes) en %d s; cadena %s bloques/s; transferencia final en %d ms (sin atacante %d ms, límite %d ms); rechazos registrados: nodo 1 %d, nodo 2 %d, nodo 3 %d, nodo 4 %d' \
    "$(summary_value "$out" enviadas)" "$(summary_value "$out" bytes)" "$STREAM_SECS" "$(rate "$rate_during")" "$during_ms" "$usual_ms" "$limit" \
    "${refusals[1]}" "${refusals[2]}" "${refusals[3]}" "${refusals[4]}")")
  echo "ataque ${FIGURES[-1]}"
  expect_summary stream "$out" enviadas -ge 3 "el flujo no llegó a enviar transacciones"
  expect_summary stream "$out" cortada -eq 1 "el nodo $ATTACKED no cortó el flujo de transacciones basura"
  [ "$rate_during" -ge "$LIVE_FLOOR" ] ||
    fail "durante el flujo la cadena fue a $(rate "$rate_during") bloques/s (mínimo $(rate "$LIVE_FLOOR"))"
  [ "$during_ms" -le "$limit" ] ||
    fail "durante el flujo la transferencia tardó $during_ms ms en ser final (sin atacante $usual_ms ms; límite $limit ms)"
  [ "${refusals[ATTACKED]}" -ge 1 ] || fail "el nodo $ATTACKED no registró ningún rechazo de las transacciones basura"
  for j in 1 2 3 4; do
    [ "$j" = "$ATTACKED" ] || [ "${refusals[j]}" = 0 ] ||
      fail "el nodo $j registró ${refusals[j]} rechazos durante el flujo: el nodo $ATTACKED retransmitió transacciones basura"
  done
fi

echo "Cifras:"
for line in "${FIGURES[@]}"; do echo "  $line"; done
e2e_done
