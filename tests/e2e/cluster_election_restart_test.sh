#!/usr/bin/env bash
# A validator that comes back just after an election catches up by itself: four validators as
# separate processes, all run from veko-node-short-epoch (an election every 20 blocks, one every
# twenty to forty seconds at 2-second blocks). RESTARTS times, node 4 is killed (SIGKILL) when its
# committed height reaches the election block e, or one or two blocks below it, and started again
# so that the others stand one or two blocks past e when it connects (their heights as it printed
# them are in the figures): the batches its peers send at its connection end
# short of the block whose certificate hands the committee over, and everything it hears next stands
# on blocks it lacks, past an election it has not committed. It must be back at the others' height
# within REJOIN_SECS each time, without any other node's restart; at the end all four hold the same
# block at every height.
#
# A restart that does not come back is recorded as a failure, with its figures, and node 4 is then
# restarted once more so that the next round starts from a whole cluster.
# Every node is ended by its PID, on failure too. About three to four minutes.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
[ -x "${VEKO_SHORT_EPOCH_NODE:-}" ] || { echo "VEKO_SHORT_EPOCH_NODE no apunta a veko-node-short-epoch" >&2; exit 1; }
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
trap cl_e2e_finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

EPOCH=20
RESTARTS=${RESTARTS:-6}
REJOIN_SECS=30
FIGURES=()

low3() {
  local j h low=
  for j in 1 2 3; do
    h=$(cl_height "$j")
    [ -n "$h" ] || continue
    { [ -z "$low" ] || [ "$h" -lt "$low" ]; } && low=$h
  done
  echo "${low:-0}"
}

# kill4: SIGKILL to node 4, reaped.
kill4() {
  kill -KILL "${CL_PIDS[4]}" 2>/dev/null
  wait "${CL_PIDS[4]}" 2>/dev/null
  CL_PIDS[4]=
}

# wait_finalized J H: until node J prints the finality of block H or a later one; FINALIZED is the
# height it printed. At 1-second blocks the chain moves on faster than the RPC can be polled.
wait_finalized() {
  local file=$CL_DIR/logs/node$1.stdout offset deadline=$(($(cl_now_ms) + 120000))
  offset=$(stat -c %s "$file")
  # A node that is there already.
  FINALIZED=$(cl_height "$1")
  [ -n "$FINALIZED" ] && [ "$FINALIZED" -ge "$2" ] && return 0
  while :; do
    FINALIZED=$(tail -c +$((offset + 1)) "$file" | sed -n 's/^  \[BFT Finalidad\] Bloque #\([0-9]*\) confirmado.*/\1/p' | tail -n 1)
    [ -n "$FINALIZED" ] && [ "$FINALIZED" -ge "$2" ] && return 0
    [ "$(cl_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# announced: the heights node 4's peers announced at its latest start, as it printed them.
announced() {
  awk -v n="$starts" '/^===== start/ { k++ } k > n' "$CL_DIR/logs/node4.stdout" |
    sed -n 's/^  \[P2P\] Peer conectado: .* | Altura reportada: #\([0-9]*\)$/#\1/p' | head -n 3 | paste -sd, -
}

# local_at: node 4's committed height at its latest start, as its first catch-up request printed it
# (else the last finality it printed before it was killed).
local_at() {
  local h
  h=$(awk -v n="$starts" '/^===== start/ { k++ } k > n' "$CL_DIR/logs/node4.stdout" |
    sed -n 's/^  \[Sync\] Peer .* tiene altura #[0-9]*, local #\([0-9]*\)\..*/\1/p' | head -n 1)
  echo "${h:-$killed_at}"
}

# wait_rejoined SECONDS: until node 4 answers at or above the lowest height of the others; REJOIN_MS
# from START_MS, H4 and LOW3 as last read.
wait_rejoined() {
  local deadline=$(($(cl_now_ms) + $1 * 1000))
  REJOIN_MS=
  while :; do
    # The others first: the chain moves on while the queries run.
    LOW3=$(low3)
    H4=$(cl_height 4)
    if [ -n "$H4" ] && [ "$H4" -ge "$LOW3" ]; then
      REJOIN_MS=$(($(cl_now_ms) - START_MS))
      return 0
    fi
    [ "$(cl_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

case_name "disposición"
cl_layout free
# Blocks of 2 s: a node takes about a second from its start to its connections, and the chain should
# not move on by more than a block meanwhile.
for j in 1 2 3 4; do
  CL_BINS[j]=$VEKO_SHORT_EPOCH_NODE
  cl_append_conf "$j" "block_time_secs = 2"
done
cl_start_all
cl_wait_height 4 5 120 || cl_die "el nodo 4 no llegó a #5"

for round in $(seq 1 "$RESTARTS"); do
  below=$(((round - 1) % 3))    # killed at e, e-1, e-2 in turn
  past=$((1 + (round - 1) % 2)) # started with the others at e+1, e+2 in turn
  h4=$(cl_height 4)
  e=$(((h4 + below + 3 + EPOCH - 1) / EPOCH * EPOCH))
  case_name "reinicio $round: muerto en #$((e - below)), los demás en #$((e + past)) (elección en #$e)"
  # Killed as soon as it prints the finality of block e - below.
  wait_finalized 4 $((e - below)) || cl_die "el nodo 4 no llegó a #$((e - below))"
  kill4
  killed_at=$FINALIZED
  wait_finalized 1 $((e + past)) || cl_die "el nodo 1 no llegó a #$((e + past))"
  START_MS=$(cl_now_ms)
  starts=$(grep -c '^===== start' "$CL_DIR/logs/node4.stdout")
  cl_start 4
  if wait_rejoined "$REJOIN_SECS"; then
    FIGURES+=("reinicio $round (elección en #$e): muerto en #$(local_at), sus pares anunciaban $(announced): al día en $REJOIN_MS ms (#$H4, los demás en #$LOW3)")
  else
    FIGURES+=("reinicio $round (elección en #$e): muerto en #$(local_at), sus pares anunciaban $(announced): tras $REJOIN_SECS s sigue en #${H4:--}, los demás en #$LOW3")
    fail "el nodo 4 no volvió a la altura de los demás en $REJOIN_SECS s (en #${H4:--}, los demás en #$LOW3)"
    # The next round starts from a whole cluster: node 4 started once more. Where that too leaves it
    # behind (it may stop in the window again), the rounds end here.
    kill4
    START_MS=$(cl_now_ms)
    starts=$(grep -c '^===== start' "$CL_DIR/logs/node4.stdout")
    cl_start 4
    if ! wait_rejoined 90; then
      echo "${FIGURES[-1]}"
      FIGURES+=("reinicio $round, de nuevo: sus pares anunciaban $(announced): tras 90 s sigue en #${H4:--}, los demás en #$LOW3")
      fail "el nodo 4 no volvió tampoco tras un segundo reinicio (en #${H4:--}, los demás en #$LOW3)"
      break
    fi
  fi
  echo "${FIGURES[-1]}"
  grep -q "alcanzada en bloque #$e\. Nuevo comité" "$CL_DIR/logs/node1.stdout" ||
    fail "el nodo 1 no eligió comité en el bloque #$e"
  # It goes on with the others.
  cl_wait_height 4 $((LOW3 + 2)) 60 || fail "el nodo 4 no siguió con los demás tras volver"
done

# Each node's committed blocks form a chain of parent hashes (a block is committed only on the one
# below it), so the same block at the lowest top height on all four is the same block at every
# height below it; the election blocks are compared one by one besides.
case_name "un solo bloque por altura"
top=$(cl_height 4)
for j in 1 2 3; do
  h=$(cl_height "$j")
  [ -n "$h" ] && [ "$h" -lt "$top" ] && top=$h
done
for h in $(seq "$EPOCH" "$EPOCH" "$top") "$top"; do
  ref=$(cl_hash_at 1 "$h")
  [ -n "$ref" ] || { fail "el nodo 1 no tiene bloque en #$h"; break; }
  for j in 2 3 4; do
    [ "$(cl_hash_at "$j" "$h")" = "$ref" ] || { fail "el nodo $j tiene otro bloque en #$h"; break 2; }
  done
done
FIGURES+=("los cuatro nodos: el mismo bloque en #$top (y en cada bloque de elección: $((top / EPOCH)))")

echo "reinicios tras una elección:"
printf '  %s\n' "${FIGURES[@]}"
e2e_done
