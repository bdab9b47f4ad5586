#!/usr/bin/env bash
# One Byzantine committee member cannot stop finality: four validators as separate processes, node 4
# run from veko-node-byzantine, the node with a pacemaker that, as soon as it holds the certificate
# of a view w, proposes a valid block at the next view after w + 1 that it leads (signed with its
# real key, built on that certificate), ahead of the honest leader of w + 1.
#   1. nodes 1 to 3 alone, node 4 stopped: their pace over WINDOW_SECS;
#   2. node 4 started as the Byzantine member: once it rushes, the pace of nodes 1 to 3 over another
#      WINDOW_SECS must be at least half the first, with at least MIN_RUSHES rushed proposals in it;
#   3. nodes 1 to 3 hold the same block at every height.
#
# Every node is ended by its PID, on failure too. About three minutes.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
[ -x "${VEKO_BYZANTINE_NODE:-}" ] || { echo "VEKO_BYZANTINE_NODE no apunta a veko-node-byzantine" >&2; exit 1; }
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
finish() {
  [ "$E2E_FAILURES" -ne 0 ] && CL_FAILED=1
  cl_cleanup
  if [ "${VEKO_E2E_KEEP:-0}" = 1 ]; then echo "Carpeta conservada: $E2E_TMP" >&2; else rm -rf "$E2E_TMP"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

WINDOW_SECS=40
MIN_RUSHES=3
RUSH_LINE="[Bizantino] Propuesta adelantada"

# low3: the lowest height nodes 1 to 3 answer with.
low3() {
  local j h low=
  for j in 1 2 3; do
    h=$(cl_height "$j")
    [ -n "$h" ] || continue
    [ -z "$low" ] || [ "$h" -lt "$low" ] && low=$h
  done
  echo "${low:-0}"
}
rushes() { grep -cF "$RUSH_LINE" "$CL_DIR/logs/node4.stdout" 2>/dev/null || true; }

case_name "disposición"
cl_layout free

case_name "nodos 1 a 3 sin el nodo 4"
for j in 1 2 3; do cl_launch "$j"; done
for j in 1 2 3; do cl_wait_rpc "$j"; done
cl_wait_height 1 5 120 || cl_die "el nodo 1 no llegó a #5"
from=$(low3)
sleep "$WINDOW_SECS"
PACE_STOPPED=$(($(low3) - from))
echo "con el nodo 4 detenido: $PACE_STOPPED bloques en $WINDOW_SECS s (desde #$from)"
[ "$PACE_STOPPED" -ge 10 ] || cl_die "sin el nodo 4 los nodos 1 a 3 finalizaron solo $PACE_STOPPED bloques"

case_name "nodo 4 bizantino"
CL_BINS[4]=$VEKO_BYZANTINE_NODE
cl_start 4
# It catches up first (its rushes start from the certificates it holds); the window opens once it
# rushes at the chain's tip.
for _ in $(seq 1 120); do
  h4=$(cl_height 4)
  [ "$(rushes)" -gt 0 ] && [ -n "$h4" ] && [ "$h4" -ge $(($(low3) - 2)) ] && break
  sleep 0.5
done
[ "$(rushes)" -gt 0 ] || cl_die "el nodo 4 no adelantó ninguna propuesta"
rushed_before=$(rushes)
from=$(low3)
sleep "$WINDOW_SECS"
PACE_BYZANTINE=$(($(low3) - from))
RUSHED=$(($(rushes) - rushed_before))
echo "con el nodo 4 bizantino: $PACE_BYZANTINE bloques en $WINDOW_SECS s (desde #$from), $RUSHED propuestas adelantadas"
[ "$RUSHED" -ge "$MIN_RUSHES" ] || fail "el nodo 4 adelantó solo $RUSHED propuestas en la ventana"
[ $((2 * PACE_BYZANTINE)) -ge "$PACE_STOPPED" ] ||
  fail "con el nodo 4 bizantino el ritmo cayó a $PACE_BYZANTINE bloques (detenido: $PACE_STOPPED)"

case_name "un solo bloque por altura"
top=$(low3)
for h in $(seq 1 "$top"); do
  ref=$(cl_hash_at 1 "$h")
  [ -n "$ref" ] || { fail "el nodo 1 no tiene bloque en #$h"; break; }
  for j in 2 3; do
    [ "$(cl_hash_at "$j" "$h")" = "$ref" ] || { fail "el nodo $j tiene otro bloque en #$h"; break 2; }
  done
done
echo "nodos 1 a 3: el mismo bloque en cada altura de #1 a #$top"
e2e_done
