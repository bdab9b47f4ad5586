#!/usr/bin/env bash
# One Byzantine committee member cannot stop finality: four validators as separate processes, node 4
# run from veko-node-byzantine, the node with a pacemaker that, as soon as it holds the certificate
# of a view w, proposes a valid block at the next view after w + 1 that it leads (signed with its
# real key, built on that certificate), ahead of the honest leader of w + 1.
#   1. nodes 1 to 3 alone, node 4 stopped: their pace over 40 s;
#   2. node 4 started as the Byzantine member: once it rushes, the pace of nodes 1 to 3 over another
#      40 s must be at least half the first, with at least MIN_RUSHES rushed proposals in it;
#   3. nodes 1 to 3 hold the same block at every height.
#
# Every node is ended by its PID, on failure too. About three minutes.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
[ -x "${VEKO_BYZANTINE_NODE:-}" ] || { echo "VEKO_BYZANTINE_NODE no apunta a veko-node-byzantine" >&2; exit 1; }
source "$VEKO_ROOT/tests/e2e/lib/byzantine.bash"

MIN_RUSHES=3
RUSH_LINE="[Bizantino] Propuesta adelantada"

rushes() { grep -cF "$RUSH_LINE" "$CL_DIR/logs/node4.stdout" 2>/dev/null || true; }

byz_pace_stopped

case_name "nodo 4 bizantino"
byz_start_node4 "$VEKO_BYZANTINE_NODE"
# It catches up first (its rushes start from the certificates it holds); the window opens once it
# rushes at the chain's tip.
for _ in $(seq 1 120); do
  h4=$(cl_height 4)
  [ "$(rushes)" -gt 0 ] && [ -n "$h4" ] && [ "$h4" -ge $(($(byz_low3) - 2)) ] && break
  sleep 0.5
done
[ "$(rushes)" -gt 0 ] || cl_die "el nodo 4 no adelantó ninguna propuesta"
rushed_before=$(rushes)
byz_window
PACE_BYZANTINE=$BYZ_PACE
RUSHED=$(($(rushes) - rushed_before))
echo "con el nodo 4 bizantino: $PACE_BYZANTINE bloques en $BYZ_WINDOW_SECS s (desde #$BYZ_FROM), $RUSHED propuestas adelantadas"
[ "$RUSHED" -ge "$MIN_RUSHES" ] || fail "el nodo 4 adelantó solo $RUSHED propuestas en la ventana"
[ $((2 * PACE_BYZANTINE)) -ge "$PACE_STOPPED" ] ||
  fail "con el nodo 4 bizantino el ritmo cayó a $PACE_BYZANTINE bloques (detenido: $PACE_STOPPED)"

byz_same_blocks
e2e_done
