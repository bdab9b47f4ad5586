#!/usr/bin/env bash
# Hostile peers against the validators' links to one another: four validators as separate processes on
# loopback, tests/e2e/hostile_peer run as an attacker would, from 127.0.0.2 and the addresses after
# it. In turn:
#   list behind tricklers  two hosts at each of validators 3 and 4 declare 16 MiB frames and send them
#                          at a little over the least pace a node takes (TRICKLE_KIB KiB/s), so
#                          that one holds the node's receive budget for minutes and the other waits;
#                          then one anonymous list of LIST_MIB MiB goes to validator 1. The chain
#                          keeps the liveness rules of lib/hostile.bash (floor, gaps, spread), no
#                          validator logs a validator's session ending (no committee link is cut),
#                          and validator 1 took the list (its Pong came);
#   stale votes            validator 2 frozen (SIGSTOP) for LAG_SECS so that it falls behind, then
#                          let go while a connection sends it votes of real members for views far
#                          behind and far ahead, back to back: validator 2 is level with the others
#                          within LEVEL_SECS (it completes the blocks it lacks, whose answers share
#                          the event loop with the stream), the chain keeps the liveness rules, and
#                          the node cuts the stream's sessions.
#
# The tool's "resumen:" figures are checked so that an attack the node refused at the door never
# reads as one it withstood. Every node and every hostile_peer run are ended by their PIDs, on
# failure too. VEKO_HOSTILE_ONLY="cr-list stale-votes" runs some.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

TRICKLE_KIB=72     # 16 MiB at this pace: about 230 s
TRICKLE_SECS=200   # longer than the window: the window's end stops them
TRICKLE_HOLD=8     # seconds given to the tricklers to take the budgets before the list
LIST_MIB=12
LIST_WINDOW=90
LAG_SECS=10
LEVEL_SECS=40
STALE_SECS=60
FIGURES=()

# committee_cuts: every "Peer desconectado" line naming a validator (127.0.0.1) in any node's log
# since W_MARKS, one "node N: LINE" per line.
committee_cuts() {
  local j
  for j in 1 2 3 4; do
    tail -n +$((W_MARKS[j] + 1)) "$CL_DIR/logs/node$j.stdout" | grep -F "Peer desconectado: 127.0.0.1:" |
      sed "s/^/nodo $j: /"
  done
}

list_behind_tricklers() {
  local n marks=() out cuts
  case_name "lista tras los goteos"
  wait_level 120
  for n in 1 2 3 4; do marks[n]=$(log_lines "$n"); done
  HP_FROM=127.0.0.2 hostile_start trickle-3 3 --hosts 2 paced-trickle 2 "$TRICKLE_SECS" "$TRICKLE_KIB"
  HP_FROM=127.0.0.4 hostile_start trickle-4 4 --hosts 2 paced-trickle 2 "$TRICKLE_SECS" "$TRICKLE_KIB"
  sleep "$TRICKLE_HOLD"
  HP_FROM=127.0.0.6 hostile_start cr-list 1 cr-list "$LIST_MIB"
  FOR_UNTIL=
  check_window cr-list "for_seconds $LIST_WINDOW" 3 4
  for n in 1 2 3 4; do W_MARKS[n]=${marks[n]}; done
  cuts=$(committee_cuts)
  for n in 3 4; do
    out="$CL_DIR/logs/hostile-trickle-$n.out"
    expect_summary "trickle-$n" "$out" marcos -ge 2 "los goteos no llegaron a declarar sus marcos"
  done
  out="$CL_DIR/logs/hostile-cr-list.out"
  expect_summary cr-list "$out" lista_bytes -ge $((LIST_MIB * 1000000)) "la lista no llegó al tamaño pedido"
  expect_summary cr-list "$out" pong -eq 1 "el nodo 1 no tomó la lista"
  FIGURES+=("$(printf 'cr-list  lista de %s bytes al nodo 1 con goteos a %d KiB/s en los nodos 3 y 4 (%s y %s KiB goteados); enlaces del comité cortados: %d' \
    "$(summary_value "$out" lista_bytes)" "$TRICKLE_KIB" "$(summary_value "$CL_DIR/logs/hostile-trickle-3.out" goteado_kib)" \
    "$(summary_value "$CL_DIR/logs/hostile-trickle-4.out" goteado_kib)" "$(grep -c . <<<"$cuts")")")
  echo "ataque ${FIGURES[-1]}"
  [ -z "$cuts" ] || fail "se cortaron enlaces del comité: $(tr '\n' ' ' <<<"$cuts")"
}

# level_of NODE: whether NODE answers within LIVE_SPREAD blocks of the highest of the others.
level_of() {
  local h top=0 j x
  h=$(cl_height "$1")
  [ -n "$h" ] || return 1
  for j in 1 2 3 4; do
    [ "$j" = "$1" ] && continue
    x=$(cl_height "$j")
    [ -n "$x" ] && [ "$x" -gt "$top" ] && top=$x
  done
  [ $((top - h)) -le "$LIVE_SPREAD" ]
}

stale_votes() {
  local out t0 level_ms=
  case_name "votos viejos y lejanos"
  wait_level 120
  HP_FROM=127.0.0.8 hostile_start stale 2 junk-votes STALE "$STALE_SECS" "${CL_P2P[1]}"
  hostile_wait_line "enviando votos" 60
  freeze 2
  sleep "$LAG_SECS"
  thaw
  t0=$(cl_now_ms)
  while [ $(($(cl_now_ms) - t0)) -lt $((LEVEL_SECS * 1000)) ]; do
    if level_of 2; then
      level_ms=$(($(cl_now_ms) - t0))
      break
    fi
    sleep 0.5
  done
  [ -n "$level_ms" ] || fail "el nodo 2 no se puso al día en $LEVEL_SECS s bajo el chorro de votos"
  check_window stale-votes hostile_running 2
  out="$CL_DIR/logs/hostile-stale.out"
  expect_summary stale "$out" votos -ge 1000 "el atacante no llegó a enviar votos"
  expect_summary stale "$out" cerradas -ge 1 "el nodo no cortó el chorro de votos ignorados"
  expect_summary stale "$out" observador_abierto -eq 1 "el nodo 1 cortó al observador"
  FIGURES+=("$(printf 'stale    nodo 2 parado %d s, al día en %s ms bajo %s votos viejos y lejanos en %s sesiones cortadas (a lo sumo %s por sesión)' \
    "$LAG_SECS" "${level_ms:->$((LEVEL_SECS * 1000))}" "$(summary_value "$out" votos)" "$(summary_value "$out" cerradas)" \
    "$(summary_value "$out" por_sesion_max)")")
  echo "ataque ${FIGURES[-1]}"
}

hostile_cluster_up

selected cr-list && list_behind_tricklers
selected stale-votes && stale_votes

echo "cifras:"
printf '  %s\n' "${FIGURES[@]}" "${LIVE_LINES[@]}"
e2e_done
