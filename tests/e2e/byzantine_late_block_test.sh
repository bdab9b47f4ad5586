#!/usr/bin/env bash
# A Byzantine leader's late block costs the honest members no second view: four validators as
# separate processes, node 4 run from veko-node-late-block. As the leader of a view v it builds its
# valid block and holds it back; at the first timeout vote of v from another member it sends the
# block and its own vote to one member Z alone, then, a few milliseconds later, its own timeout vote
# of v to the other two, who leave v by timeout, while Z, having voted, is in v + 1 without having
# left v. It sends no other vote, so v + 1 needs Z's.
#   1. nodes 1 to 3 alone, node 4 stopped: their pace over 60 s;
#   2. node 4 started: once it plays at the chain's tip, another 60 s with at least MIN_VOTED plays
#      whose block Z voted for (its vote came back to node 4). Of those that took (no third member
#      voted for the block, and its view v has no block on the chain), fewer than half may have no
#      block in v + 1 either (the second view lost); and the pace of nodes 1 to 3 (the slowest of
#      the three, so none stuck) must be at least half the first;
#   3. nodes 1 to 3 hold the same block at every height.
#
# Node 4 leads one view in four, and a play needs both races above to go its way, so the windows
# are longer than the other Byzantine test's, for a few plays that took in each.
# Every node is ended by its PID, on failure too. About three and a half minutes.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
[ -x "${VEKO_LATE_BLOCK_NODE:-}" ] || { echo "VEKO_LATE_BLOCK_NODE no apunta a veko-node-late-block" >&2; exit 1; }
source "$VEKO_ROOT/tests/e2e/lib/byzantine.bash"

BYZ_WINDOW_SECS=60
MIN_VOTED=3

# The views of node 4's lines that start with $1, one a line, in order.
node4_views() {
  local prefix=${1//[/\\[}
  sed -n "s/^$prefix de la Vista View(\([0-9]*\)).*/\1/p" "$CL_DIR/logs/node4.stdout" 2>/dev/null
}
played_views() { node4_views "[Bizantino] Bloque tardío"; }
voted_views() { node4_views "[Bizantino] Z votó el bloque tardío"; }
certified_views() { node4_views "[Bizantino] Un tercer miembro votó el bloque tardío"; }

byz_pace_stopped

case_name "nodo 4 con bloques tardíos"
byz_start_node4 "$VEKO_LATE_BLOCK_NODE"
# It catches up first; the window opens once it plays at the chain's tip.
for _ in $(seq 1 120); do
  h4=$(cl_height 4)
  [ "$(played_views | wc -l)" -gt 0 ] && [ -n "$h4" ] && [ "$h4" -ge $(($(byz_low3) - 2)) ] && break
  sleep 0.5
done
[ "$(played_views | wc -l)" -gt 0 ] || cl_die "el nodo 4 no jugó ningún bloque tardío"
played_before=$(played_views | wc -l)
voted_before=$(voted_views | wc -l)
byz_window
PACE_LATE=$BYZ_PACE
PLAYED=$(($(played_views | wc -l) - played_before))
voted=$(voted_views | sed -n "$((voted_before + 1)),\$p")
VOTED=$(grep -c . <<<"$voted")

# The views of the blocks finalized from a little before the window on, from node 1: a play Z voted
# on took when no third member voted for the block and its view has no block, and cost a second
# view when the next has none either.
top=$(byz_low3)
chain_views=$(for h in $(seq $((BYZ_FROM > 3 ? BYZ_FROM - 3 : 1)) "$top"); do byz_view_at 1 "$h"; done)
last_view=$(tail -n 1 <<<"$chain_views")
TOOK=0
LOST=0
AHEAD=0  # plays the chain has not passed the next view of yet
for v in $voted; do
  [ "${last_view:-0}" -gt $((v + 1)) ] || { AHEAD=$((AHEAD + 1)); continue; }
  certified_views | grep -qx "$v" && continue
  grep -qx "$v" <<<"$chain_views" && continue
  TOOK=$((TOOK + 1))
  grep -qx "$((v + 1))" <<<"$chain_views" || LOST=$((LOST + 1))
done
echo "con el nodo 4 bizantino: $PACE_LATE bloques en $BYZ_WINDOW_SECS s (desde #$BYZ_FROM), $PLAYED bloques tardíos," \
  "$VOTED votados por Z, $TOOK sin bloque en su vista; tras $LOST de estos tampoco lo hay en la siguiente" \
  "($AHEAD aún sin la siguiente en la cadena)"
[ "$VOTED" -ge "$MIN_VOTED" ] || fail "Z votó solo $VOTED bloques tardíos en la ventana"
if [ "$TOOK" -eq 0 ]; then
  fail "ningún bloque tardío votado por Z quedó sin bloque en su vista con la cadena más allá de la siguiente"
elif [ $((2 * LOST)) -ge "$TOOK" ]; then
  fail "tras $LOST de $TOOK bloques tardíos se perdió también la vista siguiente"
fi
[ $((2 * PACE_LATE)) -ge "$PACE_STOPPED" ] ||
  fail "con el nodo 4 bizantino el ritmo cayó a $PACE_LATE bloques (detenido: $PACE_STOPPED)"

byz_same_blocks
e2e_done
