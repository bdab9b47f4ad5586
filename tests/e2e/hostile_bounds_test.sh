#!/usr/bin/env bash
# What anonymous hosts may cost a validator, node-wide, across reconnects and addresses: four
# validators as separate processes on loopback, and tests/e2e/hostile_peer run as an attacker would,
# from loopback addresses of its own (127.0.0.2 on; each attack below from addresses no other attack
# used, since a host's budgets outlive its sessions). The tool's files tell what each attack sends.
#   reconnect-loop  one host against node 2 for RECONNECT_SECS, reconnecting in a loop, each
#                   connection asking at once for 8 GetBlocks, a snapshot and a challenge: its own
#                   count of answers over the whole attack, across its connections, must stay
#                   within the host's budget (expect_budget: 8 + 4 a second GetBlocks; 1 + 1 per
#                   30 s snapshots; 4 + 1 a minute challenges, from its first request to the end of
#                   its counting), and it must have drawn answers and asked for more.
#   pex-flood       a peer that answers node 1's every GetPeers with 64 endpoints it listens on
#                   (127.0.0.51), while node 1's store is full of the attacker's endpoints (its
#                   peers.db written with 256 of them, on 127.0.0.52, before a restart): in no
#                   minute may node 1 dial more than PEX_PER_MINUTE of them, each at most once, yet
#                   it must dial some (the store keeps learning), and one more endpoint (127.0.0.53)
#                   listed from PEX_REAL_AFTER seconds on, after the first minute's dials, must still
#                   be learnt (peers.db) and dialled. Then node 2 is stopped for REDIAL_SECS: node 1
#                   must dial its configured validator again at least twice meanwhile (its link
#                   keeper's first two gaps are 1 and 2 s; each failed dial is a line of node 1's
#                   error log), and the four must be level again once node 2 is back.
#   stalled-full    12 peers, then 48, from 12 hosts (1 and 4 each; 4 is the most a host may hold)
#                   against node 3, restarted before each run, that ask for 50 blocks filled with
#                   transfers (bench/cluster_load_tool's load, so one answer is several MiB) and a
#                   snapshot, and stop reading once the header of an answer has reached them (at
#                   least STALL_ANSWERS_LEAST of them must see one: a node that answered nobody
#                   would hold nothing); for STALL_SECS, held to the liveness rules of lib/hostile.bash;
#                   node 3's peak resident memory over the attack (VmHWM less the resident memory at
#                   its start) stays under STALL_PEAK_LIMIT_MIB and above STALL_PEAK_LEAST_MIB (answers
#                   were held), what the 36 more peers add to it
#                   under STALL_PER_READER_KIB each, and node 3 holds the others' block afterwards.
#
# STALL_PEAK_LIMIT_MIB: what the node may hold for anonymous peers at once, whatever their number:
# the anonymous queues' pool (64 MiB); the request server's two answers under way, each a batch of
# up to 16 MiB of blocks read (decoded, about twice that) and its encoding (96 MiB); the anonymous
# receive budget (16 MiB): 176 MiB; and 80 MiB for the snapshot read once per height, the
# allocator's per-thread arenas (which keep what the request server's threads freed until the
# node's periodic release) and the blocks the window of recent views takes in over the attack:
# 256 MiB. Measured: 124-191 MiB. Without the node-wide pool the 48 peers each pin an answer of
# several MiB: 378 MiB with the pool raised to 1 GiB. The total alone would pass a node that pinned
# a few MiB per peer up to some count; the growth from 12 to 48 peers shows the cost of one more
# peer, which with the pool is its session's own state: STALL_PER_READER_KIB (3 MiB) leaves room
# for the spread of the peaks (tens of MiB between runs, over 36 peers) and is half of what a peer
# pins without the pool.
#
# Every attack's figures are printed. Every node and every hostile_peer run is ended by its PID, on
# failure too. VEKO_HOSTILE_ONLY="NAME ..." runs only the attacks named.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"
hostile_need_load_tool

RECONNECT_SECS=40
PEX_SECS=85
PEX_PER_MINUTE=16
PEX_REAL_AFTER=45
REDIAL_SECS=8
LOAD_RATE=100
LOAD_SECS=20
STALL_SECS=45
STALL_PEAK_LIMIT_MIB=256
STALL_PER_READER_KIB=3072
# Readers that must see an answer's header. What the node builds for one anonymous peer may take
# three quarters of the anonymous queues' pool (48 of 64 MiB), gossip the rest: three answers of 50
# filled blocks (about 14 MiB each) at once, and the rest refused for as long as the readers holding
# them stall; those are cut 20 s after the pool ran short, and only then can the next ones start. So
# the node rightly answers only some of the peers at a time (not one per host), and how many start
# within STALL_SECS depends on how fast the machine builds and sends them: 3 to 9 seen, on 2 cores
# and on 8, loaded or not. A node that answers no range of filled blocks gives 0 (the readers ask
# for a snapshot only once, and again only for blocks). Beside it, STALL_PEAK_LEAST_MIB: the peak
# shows answers held, not only the sessions' own state (124 to 224 MiB seen; a node that answers no
# such range, +32 and +38 MiB).
STALL_ANSWERS_LEAST=2
STALL_PEAK_LEAST_MIB=64
HOSTILE_TARGET=3
BOUND_LINES=()

# pex_start: the peer-exchange flood from 127.0.0.50 against node 1: node 1 restarted with a
# peers.db of the tool's 256 prefilled endpoints, then the tool let go.
pex_start() {
  HP_FROM=127.0.0.50 hostile_start pex-flood 1 pex-flood "$PEX_SECS" 256 256 "$PEX_REAL_AFTER"
  PEX_OUT=$HP_OUT
  hostile_wait_line listo 30
  PEX_REAL=$(sed -n 's/^real: //p' "$PEX_OUT")
  cl_stop 1
  sed -n 's/^prellenado: //p' "$PEX_OUT" | tr ' ' '\n' >"$CL_DIR/cluster/node1/data/peers.db"
  [ "$(wc -l <"$CL_DIR/cluster/node1/data/peers.db")" = 256 ] || cl_die "no se escribió el peers.db del nodo 1 con los 256 extremos"
  cl_launch 1 "$ADDRESS"
  cl_wait_rpc 1
  # The flood starts once node 1 is back with the others: a validator that reconnects later asks
  # node 1 for its endpoints and dials some of them too.
  wait_level 120
  kill -USR1 "${HP_PIDS[-1]}"
}

hostile_cluster_up

if selected reconnect-loop; then
  case_name "ataque reconnect-loop"
  HP_FROM=127.0.0.40 hostile_start reconnect-loop 2 reconnect-loop "$RECONNECT_SECS"
  RECONNECT_OUT=$HP_OUT
fi
selected pex-flood && { case_name "ataque pex-flood"; pex_start; }
if [ -n "${RECONNECT_OUT:-}${PEX_OUT:-}" ]; then
  hostile_wait $((PEX_SECS + 30))
fi

if selected reconnect-loop; then
  case_name "ataque reconnect-loop: respuestas"
  out=$RECONNECT_OUT
  expect_summary reconnect-loop "$out" conexiones -ge 10 "el atacante no llegó a reconectar"
  expect_summary reconnect-loop "$out" direcciones -eq 1 "el atacante no se conectó"
  for kind in bloques instantaneas desafios; do expect_budget reconnect-loop "$out" "$kind" "_$kind"; done
  BOUND_LINES+=("$(printf '%-15s %s conexiones en %s ms; GetBlocks %s de %s respondidas (tope %s), instantáneas %s de %s (tope %s), desafíos %s de %s (tope %s)' \
    reconnect-loop "$(summary_value "$out" conexiones)" "$(summary_value "$out" duracion_ms)" \
    "$(summary_value "$out" respuestas_bloques)" "$(summary_value "$out" solicitudes_bloques)" "$(summary_value "$out" tope_bloques)" \
    "$(summary_value "$out" respuestas_instantaneas)" "$(summary_value "$out" solicitudes_instantaneas)" "$(summary_value "$out" tope_instantaneas)" \
    "$(summary_value "$out" respuestas_desafios)" "$(summary_value "$out" solicitudes_desafios)" "$(summary_value "$out" tope_desafios)")")
  echo "ataque ${BOUND_LINES[-1]}"
fi

if selected pex-flood; then
  case_name "ataque pex-flood: marcaciones"
  out=$PEX_OUT
  db="$CL_DIR/cluster/node1/data/peers.db"
  expect_summary pex-flood "$out" listas -ge 20 "el atacante no respondió los GetPeers del nodo"
  expect_summary pex-flood "$out" prellenado_marcadas -ge 1 "el nodo no arrancó con los extremos prellenados en peers.db"
  expect_summary pex-flood "$out" max_por_minuto -le "$PEX_PER_MINUTE" "el nodo marcó más extremos de intercambio en un minuto que los que permite"
  expect_summary pex-flood "$out" marcaciones -ge "$((PEX_PER_MINUTE / 2))" "el nodo dejó de aprender extremos con el almacén lleno"
  expect_summary pex-flood "$out" distintas -eq "$(summary_value "$out" marcaciones)" "el nodo marcó algún extremo más de una vez"
  expect_summary pex-flood "$out" real_marcada -ge 1 "el nodo no marcó el extremo listado tras el primer minuto"
  grep -qxF "$PEX_REAL" "$db" || fail "el peers.db del nodo 1 no guardó $PEX_REAL, listado tras el primer minuto"
  lines=$(wc -l <"$db")
  [ "$lines" -le 256 ] || fail "el peers.db del nodo 1 tiene $lines líneas (a lo sumo 256)"
  case_name "redial tras el corte"
  # Node 2 down: only node 1's link keeper dials its configured endpoint now, and each failed dial
  # leaves a line in node 1's error log (1 s after the cut, then 2 s after that).
  mark=$(wc -l <"$CL_DIR/logs/node1.stderr")
  cl_stop 2
  sleep "$REDIAL_SECS"
  redials=$(tail -n +$((mark + 1)) "$CL_DIR/logs/node1.stderr" | grep -c "No se pudo conectar al peer 127.0.0.1:${CL_P2P[2]}:")
  [ "$redials" -ge 2 ] || fail "el nodo 1 marcó $redials veces al validador 2 en los $REDIAL_SECS s tras cortarse (al menos 2)"
  cl_launch 2 "$ADDRESS"
  cl_wait_rpc 2
  wait_level 120
  BOUND_LINES+=("$(printf '%-15s %s listas; %s marcaciones (%s distintas), a lo sumo %s en un minuto (tope %s); prellenados marcados %s; real marcado %s vez/veces, %s ms tras listarse; peers.db %s líneas; validador 2 remarcado %s veces en %s s' \
    pex-flood "$(summary_value "$out" listas)" "$(summary_value "$out" marcaciones)" "$(summary_value "$out" distintas)" \
    "$(summary_value "$out" max_por_minuto)" "$PEX_PER_MINUTE" "$(summary_value "$out" prellenado_marcadas)" \
    "$(summary_value "$out" real_marcada)" "$(summary_value "$out" real_tras_ms)" "$lines" "$redials" "$REDIAL_SECS")")
  echo "ataque ${BOUND_LINES[-1]}"
fi

if selected stalled-full; then
  case_name "bloques llenos"
  cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
  cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
  fill_blocks "$LOAD_RATE" "$LOAD_SECS"
  txs=0
  for ((h = FILL_FROM; h < FILL_FROM + 50; h++)); do txs=$((txs + $(tx_count "$h" 1))); done
  declare -A STALL_GROWTH
  for readers in 12 48; do
    case_name "ataque stalled-full: $readers peers"
    hostile_fresh_node
    wait_level 120
    window_watch after_window
    LIVE_BEFORE=$W_RATE
    pid=${CL_PIDS[3]}
    echo 5 >"/proc/$pid/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo 3"
    base=$(vm_kib "$pid" VmRSS)
    HP_FROM=127.0.0.2 hostile_start "stalled-full-$readers" 3 --hosts 12 stalled-readers-from "$readers" "$STALL_SECS" "$FILL_FROM"
    out=$HP_OUT
    check_window "stalled-full-$readers" hostile_running 3
    cl_alive 3 || cl_die "el nodo 3 terminó durante el ataque"
    peak=$(vm_kib "$pid" VmHWM)
    growth=$(((peak - base) / 1024))
    STALL_GROWTH[$readers]=$((peak - base))
    expect_summary stalled-full "$out" direcciones -eq 12 "no se conectaron peers desde las 12 direcciones"
    expect_summary stalled-full "$out" conexiones -ge "$readers" "no llegaron a conectarse los $readers peers"
    expect_summary stalled-full "$out" solicitudes -ge $((readers * 9)) "los peers no enviaron sus solicitudes"
    expect_summary stalled-full "$out" confirmadas -ge "$STALL_ANSWERS_LEAST" "a menos de $STALL_ANSWERS_LEAST peers les llegó el comienzo de una respuesta antes de dejar de leer: el nodo no tuvo respuestas que retener"
    [ "$growth" -ge "$STALL_PEAK_LEAST_MIB" ] ||
      fail "ataque stalled-full: con $readers peers el pico del nodo 3 creció solo $growth MiB (al menos $STALL_PEAK_LEAST_MIB MiB): el nodo no retuvo respuestas"
    [ "$growth" -lt "$STALL_PEAK_LIMIT_MIB" ] ||
      fail "ataque stalled-full: con $readers peers el pico del nodo 3 creció $growth MiB (límite $STALL_PEAK_LIMIT_MIB MiB)"
    h=$(cl_height 3)
    ref=$(cl_hash_at 3 "$h")
    for j in 1 2 4; do
      cl_wait_height "$j" "$h" 30 || { fail "el nodo $j no llegó a #$h"; continue; }
      [ "$(cl_hash_at "$j" "$h")" = "$ref" ] || fail "el nodo 3 tiene otro bloque en #$h que el nodo $j"
    done
    BOUND_LINES+=("$(printf '%-15s %d peers, 50 bloques desde #%d con %d transacciones; nodo 3: base %d MiB, pico +%d MiB (límite %d MiB); %s conexiones, %s cerradas por el nodo, %s con respuesta en camino (%s direcciones)' \
      "stalled-full" "$readers" "$FILL_FROM" "$txs" "$((base / 1024))" "$growth" "$STALL_PEAK_LIMIT_MIB" \
      "$(summary_value "$out" conexiones)" "$(summary_value "$out" cerradas)" "$(summary_value "$out" confirmadas)" \
      "$(summary_value "$out" direcciones_confirmadas)")")
    echo "ataque ${BOUND_LINES[-1]}"
  done
  per_reader=$(((STALL_GROWTH[48] - STALL_GROWTH[12]) / 36))
  BOUND_LINES+=("$(printf '%-15s por peer, de 12 a 48: %+d KiB (límite %d KiB)' stalled-full "$per_reader" "$STALL_PER_READER_KIB")")
  echo "ataque ${BOUND_LINES[-1]}"
  [ "$per_reader" -lt "$STALL_PER_READER_KIB" ] ||
    fail "ataque stalled-full: cada peer más añadió $per_reader KiB al pico del nodo 3 (límite $STALL_PER_READER_KIB KiB)"
fi

echo "límites por host y del nodo:"
printf '  %s\n' "${BOUND_LINES[@]}"
[ "${#LIVE_LINES[@]}" = 0 ] || { echo "cadena por ataque:"; printf '  %s\n' "${LIVE_LINES[@]}"; }
e2e_done
