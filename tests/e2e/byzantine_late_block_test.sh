#!/usr/bin/env bash
# A Byzantine leader's late block costs the honest members no second view: four validators as
# separate processes, node 4 run from veko-node-late-block. As the leader of a view v it builds its
# valid block and holds it back; at the first timeout vote of v from another member it sends the
# block and its own vote to one member Z alone, then its own timeout vote of v to the other two, who
# leave v by timeout, while Z, having voted, is in v + 1 without having left v. It sends no other
# vote, so v + 1 needs Z's.
#   1. nodes 1 to 3 alone, node 4 stopped: their pace over 40 s;
#   2. node 4 started: once it plays at the chain's tip, the pace of nodes 1 to 3 over another 40 s
#      (the slowest of the three, so none stuck) must be at least half the first, with at least
#      MIN_PLAYS plays in it. Printed beside it: the plays whose block Z voted for (its vote came
#      back to node 4), and those after which an honest node timed out v + 1 too;
#   3. nodes 1 to 3 hold the same block at every height.
#
# Every node is ended by its PID, on failure too. About three minutes.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
[ -x "${VEKO_LATE_BLOCK_NODE:-}" ] || { echo "VEKO_LATE_BLOCK_NODE no apunta a veko-node-late-block" >&2; exit 1; }
source "$VEKO_ROOT/tests/e2e/lib/byzantine.bash"

MIN_PLAYS=3

# The views node 4 played, one a line, in order.
played_views() {
  sed -n 's/^\[Bizantino\] Bloque tardío de la Vista View(\([0-9]*\)).*/\1/p' "$CL_DIR/logs/node4.stdout" 2>/dev/null
}
plays() { played_views | wc -l; }
late_votes() { grep -cF "[Bizantino] Z votó el bloque tardío" "$CL_DIR/logs/node4.stdout" 2>/dev/null || true; }

byz_pace_stopped

case_name "nodo 4 con bloques tardíos"
byz_start_node4 "$VEKO_LATE_BLOCK_NODE"
# It catches up first; the window opens once it plays at the chain's tip.
for _ in $(seq 1 120); do
  h4=$(cl_height 4)
  [ "$(plays)" -gt 0 ] && [ -n "$h4" ] && [ "$h4" -ge $(($(byz_low3) - 2)) ] && break
  sleep 0.5
done
[ "$(plays)" -gt 0 ] || cl_die "el nodo 4 no jugó ningún bloque tardío"
played_before=$(plays)
voted_before=$(late_votes)
byz_window
PACE_LATE=$BYZ_PACE
played_after=$(plays)
PLAYED=$((played_after - played_before))
VOTED=$(($(late_votes) - voted_before))
# A play worked when the view after it timed out at an honest node as well: Z held that view's
# proposal, unable to vote, and node 4 withheld its vote.
WORKED=0
for v in $(played_views | sed -n "$((played_before + 1)),${played_after}p"); do
  grep -qF "[BFT Timeout] Vista View($((v + 1))) expiró" "$CL_DIR"/logs/node[123].stdout && WORKED=$((WORKED + 1))
done
echo "con el nodo 4 bizantino: $PACE_LATE bloques en $BYZ_WINDOW_SECS s (desde #$BYZ_FROM), $PLAYED bloques tardíos," \
  "$VOTED votados por Z, tras $WORKED de ellos expiró también la vista siguiente"
[ "$PLAYED" -ge "$MIN_PLAYS" ] || fail "el nodo 4 jugó solo $PLAYED bloques tardíos en la ventana"
[ $((2 * PACE_LATE)) -ge "$PACE_STOPPED" ] ||
  fail "con el nodo 4 bizantino el ritmo cayó a $PACE_LATE bloques (detenido: $PACE_STOPPED)"

byz_same_blocks
e2e_done
