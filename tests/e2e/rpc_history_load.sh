#!/usr/bin/env bash
# JSON-RPC history calls beside consensus: four validators as separate processes on loopback, blocks
# filled to the node's block weight with transfers (bench/cluster_load_tool at the rate of
# `make bench-cluster`), then HISTORY_CLIENTS clients (from 127.0.0.2 and up, each over addresses of
# its own so no host's rate limit thins the load) call veko_getAccountHistory on validator 1 in a
# loop for HISTORY_SECS, for an address that appears in no block: every call scans the deepest range
# the method allows, the full blocks included. Meanwhile validator 1 must keep committing beside the
# others: the four heights are read at once every quarter second (as fast as the machine answers),
# and validator 1's height may not stand still for more than STILL_LIMIT seconds while another
# validator's height moves, nor fall more than LAG_LIMIT blocks behind the highest of the others. A
# call that held the storage lock across its whole scan stops validator 1's commits for the scan's
# length while the other three (a quorum without it) go on, and calls queued on the lock behind one
# another stop them for as long as the calls come. The same figures are taken over QUIET_SECS
# without calls first, for comparison. The clients must have been answered (HISTORY_LEAST_CALLS
# calls at least), so the load was real, and validator 1 must be level with the others again after
# the calls.
# Figures: the calls answered and their longest time; validator 1's CPU seconds, its pace, the most
# blocks it was behind the highest of the others and its longest stand-still while another
# validator's height moved, without calls and during them.
# Every node and client is ended by its PID, on failure too.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"
SAMPLER=
trap '[ -z "$SAMPLER" ] || { kill "$SAMPLER" 2>/dev/null; wait "$SAMPLER" 2>/dev/null; }; hostile_finish' EXIT
hostile_need_load_tool

LOAD_RATE=1250
LOAD_SECS=40
FULL_TXS=400        # a block with more transactions than this is counted as full (559 fill one)
LEAST_FULL=15       # full blocks the scans must cross
HISTORY_CLIENTS=3
HISTORY_HOSTS=5     # addresses per client
HISTORY_SECS=30
HISTORY_LEAST_CALLS=4
QUIET_SECS=15
STILL_LIMIT=6       # seconds validator 1's height may stand still while another's moves
LAG_LIMIT=6         # blocks validator 1 may be behind the highest of the others at any sample
TARGET=1

# history_client K UNTIL_MS: client K calls veko_getAccountHistory on validator TARGET in a loop
# until UNTIL_MS, from its own HISTORY_HOSTS addresses in turn; its last line is its summary.
history_client() {
  local k=$1 until=$2 i=0 calls=0 answered=0 longest=0 t0 ms body from
  while [ "$(cl_now_ms)" -lt "$until" ]; do
    from=127.0.0.$((2 + k * HISTORY_HOSTS + i % HISTORY_HOSTS))
    i=$((i + 1))
    t0=$(cl_now_ms)
    body=$(curl -s --max-time 60 --interface "$from" -H 'Content-Type: application/json' \
      --data "{\"jsonrpc\":\"2.0\",\"method\":\"veko_getAccountHistory\",\"params\":[\"$NOBODY\",\"100\"],\"id\":1}" \
      "http://127.0.0.1:${CL_RPC[TARGET]}/" 2>/dev/null)
    ms=$(($(cl_now_ms) - t0))
    calls=$((calls + 1))
    if [[ $body == *'"scan_range"'* ]]; then
      answered=$((answered + 1))
      [ "$ms" -gt "$longest" ] && longest=$ms
    fi
  done
  echo "resumen: llamadas=$calls respuestas=$answered max_ms=$longest"
}

# heights_sampler FILE UNTIL_MS: "ms h1 h2 h3 h4" every quarter second until UNTIL_MS, the four read
# at once ("-" for a node that did not answer).
heights_sampler() {
  local j pids
  while [ "$(cl_now_ms)" -lt "$2" ]; do
    pids=()
    for j in 1 2 3 4; do
      cl_height "$j" >"$CL_DIR/hs.$j" &
      pids+=("$!")
    done
    wait "${pids[@]}"
    echo "$(cl_now_ms) $(for j in 1 2 3 4; do h=$(<"$CL_DIR/hs.$j"); printf '%s ' "${h:--}"; done)" >>"$1"
    sleep 0.25
  done
}

# lag_figures FILE: "LAG STILL_MS FROM TO" over FILE's samples: the most blocks validator TARGET was
# behind the highest of the others, its longest stand-still (ms) during which another's height
# moved, and its first and last height. A node that did not answer keeps its last height.
lag_figures() {
  awk -v t="$TARGET" '
    { for (j = 1; j <= 4; j++) if ($(j + 1) != "-") h[j] = $(j + 1)
      if (!(t in h)) next
      top = -1; for (j = 1; j <= 4; j++) if (j != t && (j in h) && h[j] > top) top = h[j]
      if (from == "") { from = h[t]; since = $1; others0 = top }
      if (h[t] != cur) { cur = h[t]; since = $1; others0 = top }
      if (top > others0 && $1 - since > still) still = $1 - since
      if (top - h[t] > lag) lag = top - h[t]
      to = h[t] }
    END { printf "%d %d %d %d\n", lag, still, from, to }' "$1"
}

# watch_phase NAME SECONDS: the heights sampled for SECONDS into logs/heights-NAME.txt; sets LAG,
# STILL_MS, PACE (validator TARGET's blocks per 1000 s) and CPU (its CPU seconds meanwhile).
watch_phase() {
  local file="$CL_DIR/logs/heights-$1.txt" pid=${CL_PIDS[TARGET]} c0 t0 from to
  c0=$(cpu_ticks "$pid")
  t0=$(cl_now_ms)
  heights_sampler "$file" $((t0 + $2 * 1000)) &
  SAMPLER=$!
  wait "$SAMPLER"
  SAMPLER=
  read -r LAG STILL_MS from to < <(lag_figures "$file")
  PACE=$(((${to:-0} - ${from:-0}) * 1000000 / ($(cl_now_ms) - t0)))
  CPU=$(ticks_seconds $(($(cpu_ticks "$pid") - c0)))
}

hostile_cluster_up
NOBODY=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
[ -n "$NOBODY" ] || cl_die "keygen no dio una dirección"

case_name "bloques llenos"
cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
fill_blocks "$LOAD_RATE" "$LOAD_SECS"
txs=0 full=0
for ((h = FILL_FROM; h <= FILL_TO; h++)); do
  n=$(tx_count "$h" 1)
  txs=$((txs + ${n:-0}))
  [ "${n:-0}" -gt "$FULL_TXS" ] && full=$((full + 1))
done
echo "bloques llenos: $full de más de $FULL_TXS transacciones (#$FILL_FROM a #$FILL_TO, $txs transacciones)"
[ "$full" -ge "$LEAST_FULL" ] || cl_die "solo $full bloques de más de $FULL_TXS transacciones (al menos $LEAST_FULL)"

case_name "sin llamadas"
wait_level 120
watch_phase quiet "$QUIET_SECS"
quiet=$(printf 'sin llamadas %d s: nodo %d a %s bloques/s, CPU %s s, atrás como mucho %d bloques, quieto %d ms mientras otro avanzaba' \
  "$QUIET_SECS" "$TARGET" "$(rate "$PACE")" "$CPU" "$LAG" "$STILL_MS")
echo "$quiet"

case_name "historial en bucle junto a los validadores"
until_ms=$(($(cl_now_ms) + HISTORY_SECS * 1000))
for ((k = 0; k < HISTORY_CLIENTS; k++)); do
  out="$CL_DIR/logs/history-$k.out"
  history_client "$k" "$until_ms" >"$out" 2>&1 &
  HP_PIDS+=("$!")
  HP_OUTS+=("$out")
done
watch_phase calls "$HISTORY_SECS"
# A call in flight at the end is awaited (each is cut at 60 s by the client).
for pid in "${HP_PIDS[@]}"; do e2e_wait_pid "$pid" 70000; done
HP_PIDS=()
calls=0 answered=0 longest=0
for ((k = 0; k < HISTORY_CLIENTS; k++)); do
  out="$CL_DIR/logs/history-$k.out"
  calls=$((calls + $(summary_value "$out" llamadas)))
  answered=$((answered + $(summary_value "$out" respuestas)))
  m=$(summary_value "$out" max_ms)
  [ "${m:-0}" -gt "$longest" ] && longest=$m
done
during=$(printf 'historial %d clientes %d s: %d de %d llamadas respondidas (la más larga %d ms); nodo %d a %s bloques/s, CPU %s s, atrás como mucho %d bloques (límite %d), quieto %d ms mientras otro avanzaba (límite %d s)' \
  "$HISTORY_CLIENTS" "$HISTORY_SECS" "$answered" "$calls" "$longest" "$TARGET" "$(rate "$PACE")" "$CPU" "$LAG" \
  "$LAG_LIMIT" "$STILL_MS" "$STILL_LIMIT")
echo "$during"
[ "$answered" -ge "$HISTORY_LEAST_CALLS" ] ||
  fail "solo $answered llamadas de historial respondidas (al menos $HISTORY_LEAST_CALLS): la carga no fue real"
[ "$STILL_MS" -le $((STILL_LIMIT * 1000)) ] ||
  fail "la altura del nodo $TARGET estuvo quieta $STILL_MS ms mientras otro avanzaba durante las llamadas (límite $STILL_LIMIT s)"
[ "$LAG" -le "$LAG_LIMIT" ] ||
  fail "el nodo $TARGET quedó $LAG bloques detrás de los otros durante las llamadas (límite $LAG_LIMIT)"

case_name "después"
top=$(cl_height 2)
cl_wait_height "$TARGET" "${top:-0}" 60 || fail "el nodo $TARGET no alcanzó #${top:-?} tras las llamadas"
[ "$(cl_hash_at "$TARGET" "${top:-0}")" = "$(cl_hash_at 2 "${top:-0}")" ] || fail "el nodo $TARGET tiene otro bloque en #$top"
echo "cifras:"
printf '  %s\n' "bloques: $full llenos de #$FILL_FROM a #$FILL_TO ($txs transacciones)" "$quiet" "$during"
e2e_done
