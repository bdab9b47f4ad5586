# What the Byzantine-member tests share (tests/e2e/byzantine_*_test.sh): four validators as separate
# processes, nodes 1 to 3 honest and node 4 a test-only build of the node that holds a real key. A
# test sources lib/e2e.bash, then this file, which sources scripts/lib/cluster.bash (CL_DIR is
# $E2E_TMP), lays the cluster out and installs the EXIT trap that ends every node by its PID.
#
#   byz_low3                 the lowest height nodes 1 to 3 answer with
#   byz_pace_stopped         nodes 1 to 3 started alone, then PACE_STOPPED: the blocks all three
#                            finalized over BYZ_WINDOW_SECS (the control of the window with node 4)
#   byz_start_node4 BIN      node 4 started from BIN
#   byz_window               BYZ_FROM, then BYZ_WINDOW_SECS later BYZ_PACE: blocks all three finalized
#                            (BYZ_WINDOW_SECS is 40; a test may set it after sourcing this file)
#   byz_same_blocks          nodes 1 to 3 hold the same block at every height up to byz_low3
#   byz_view_at J H          the view of node J's block at height H, or an empty line

source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
BYZ_WINDOW_SECS=40

trap cl_e2e_finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

case_name "disposición"
cl_layout free

byz_low3() {
  local j h low=
  for j in 1 2 3; do
    h=$(cl_height "$j")
    [ -n "$h" ] || continue
    [ -z "$low" ] || [ "$h" -lt "$low" ] && low=$h
  done
  echo "${low:-0}"
}

byz_window() {
  BYZ_FROM=$(byz_low3)
  sleep "$BYZ_WINDOW_SECS"
  BYZ_PACE=$(($(byz_low3) - BYZ_FROM))
}

byz_pace_stopped() {
  case_name "nodos 1 a 3 sin el nodo 4"
  local j
  for j in 1 2 3; do cl_launch "$j"; done
  for j in 1 2 3; do cl_wait_rpc "$j"; done
  cl_wait_height 1 5 120 || cl_die "el nodo 1 no llegó a #5"
  byz_window
  PACE_STOPPED=$BYZ_PACE
  echo "con el nodo 4 detenido: $PACE_STOPPED bloques en $BYZ_WINDOW_SECS s (desde #$BYZ_FROM)"
  [ "$PACE_STOPPED" -ge 10 ] || cl_die "sin el nodo 4 los nodos 1 a 3 finalizaron solo $PACE_STOPPED bloques"
}

byz_start_node4() {
  CL_BINS[4]=$1
  cl_start 4
}

byz_same_blocks() {
  case_name "un solo bloque por altura"
  local top h j ref
  top=$(byz_low3)
  for h in $(seq 1 "$top"); do
    ref=$(cl_hash_at 1 "$h")
    [ -n "$ref" ] || { fail "el nodo 1 no tiene bloque en #$h"; return; }
    for j in 2 3; do
      [ "$(cl_hash_at "$j" "$h")" = "$ref" ] || { fail "el nodo $j tiene otro bloque en #$h"; return; }
    done
  done
  echo "nodos 1 a 3: el mismo bloque en cada altura de #1 a #$top"
}

byz_view_at() {
  local view
  view=$(cl_rpc "$1" veko_getBlockByNumber "[$2,false]" | sed -n 's/.*"view":\([0-9]*\).*/\1/p' | head -n 1)
  echo "$view"
}
