#!/usr/bin/env bash
# Lost links come back by themselves: four validators as separate processes, and the faults an
# operator meets.
#   1. node 4 frozen (SIGSTOP) for FREEZE_SECS, longer than the 45 s read time-out after which its
#      peers end their sessions with it, then resumed: it must be back at the others' height within
#      HEAL_SECS;
#   2. node 3 then stopped for good: nodes 1, 2 and 4 must keep finalising (10 blocks, the same on
#      each), which they can only do with node 4's links back; node 3 is then started again;
#   3. node 4's only link cut both ways for CUT_SECS (the link taken down), then brought back up: node
#      4 must be back at the others' height within HEAL_SECS, and stay with them.
#
# A cut must be real: nodes hand out each other's configured endpoints in peer exchange, so a node
# cut off through a proxy would learn a direct endpoint and go round it. The script therefore runs
# itself in a network namespace of its own (unshare -n) where nodes 1 to 3 listen, and node 4 runs in
# a second namespace joined to the first by a veth pair (10.77.0.1 here, 10.77.0.2 there), its only
# way out. The second namespace is held by a sleeping process that the script ends by its PID; the
# veth pair goes with it, and the first namespace with the script. Nothing is named or left behind.
# Where unshare is refused, stages 1 and 2 run on the machine's loopback and stage 3 is skipped
# ("SKIP ..." and exit status 77).
#
# Every node is ended by its PID, on failure too. CTest gives this script 15 minutes; a run takes
# about 6.
if [ "${VEKO_LOST_LINKS_NETNS:-}" != 1 ] && unshare -n true 2>/dev/null && command -v ip >/dev/null &&
  command -v nsenter >/dev/null; then
  VEKO_LOST_LINKS_NETNS=1 exec unshare -n bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
NS_PID=
finish() {
  [ "$E2E_FAILURES" -ne 0 ] && CL_FAILED=1
  # A frozen node would never see the SIGINT of cl_cleanup.
  [ -n "${CL_PIDS[4]:-}" ] && kill -CONT "${CL_PIDS[4]}" 2>/dev/null
  cl_cleanup
  if [ -n "$NS_PID" ]; then
    kill -KILL "$NS_PID" 2>/dev/null
    wait "$NS_PID" 2>/dev/null
  fi
  if [ "${VEKO_E2E_KEEP:-0}" = 1 ]; then echo "Carpeta conservada: $E2E_TMP" >&2; else rm -rf "$E2E_TMP"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

FREEZE_SECS=75
CUT_SECS=60
HEAL_SECS=60
HERE=10.77.0.1    # nodes 1 to 3, in the script's namespace
THERE=10.77.0.2   # node 4, in the second namespace
FIGURES=()
FROZEN=0

# heights: HEIGHTS (the four, "-" for a node that does not answer or is not running) and LOW3, the
# lowest of nodes 1 to 3 that answer.
heights() {
  local j h
  HEIGHTS=() LOW3=
  for j in 1 2 3 4; do
    h=
    # A frozen node's RPC would only make the query wait for its time-out.
    [ "$j" = 4 ] && [ "$FROZEN" = 1 ] || { cl_alive "$j" && h=$(cl_height "$j"); }
    HEIGHTS+=("${h:--}")
    [ "$j" -le 3 ] && [ -n "$h" ] && { [ -z "$LOW3" ] || [ "$h" -lt "$LOW3" ]; } && LOW3=$h
  done
}

# wait_rejoined SECONDS: waits until node 4 answers at or above the lowest height of the others;
# REJOIN_MS is how long that took, empty when it did not happen.
wait_rejoined() {
  local started deadline h4
  started=$(cl_now_ms)
  deadline=$((started + $1 * 1000))
  REJOIN_MS=
  while :; do
    heights
    h4=${HEIGHTS[3]}
    if [ "$h4" != - ] && [ -n "$LOW3" ] && [ "$h4" -ge "$LOW3" ]; then
      REJOIN_MS=$(($(cl_now_ms) - started))
      return 0
    fi
    [ "$(cl_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# advance NODES BLOCKS SECONDS: waits until each of NODES (a list) has committed BLOCKS more than the
# highest of them now, with the same block there on each; ADVANCE_FROM is where they started.
advance() {
  local nodes=$1 blocks=$2 secs=$3 j h top=0 ref= target
  for j in $nodes; do
    h=$(cl_height "$j")
    [ -n "$h" ] && [ "$h" -gt "$top" ] && top=$h
  done
  ADVANCE_FROM=$top
  target=$((top + blocks))
  for j in $nodes; do
    cl_wait_height "$j" "$target" "$secs" || { fail "el nodo $j no llegó a #$target en $secs s (altura $(cl_height "$j"))"; return 1; }
  done
  for j in $nodes; do
    h=$(cl_hash_at "$j" "$target")
    [ -z "$ref" ] && ref=$h
    [ -n "$h" ] && [ "$h" = "$ref" ] || { fail "el nodo $j tiene otro bloque en #$target"; return 1; }
  done
}

# ------------------------------------------------------------------------------------------------

case_name "disposición"
cl_layout free
if [ "${VEKO_LOST_LINKS_NETNS:-}" = 1 ]; then
  NETNS=1
  ip link set lo up || cl_die "no se pudo activar lo en el espacio de red de la prueba"
  unshare -n sleep 3600 &
  NS_PID=$!
  # The PID exists before unshare has made the namespace: wait until it differs from ours.
  for _ in $(seq 1 100); do
    [ "$(readlink "/proc/$NS_PID/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] &&
      [ -n "$(readlink "/proc/$NS_PID/ns/net" 2>/dev/null)" ] && break
    sleep 0.05
  done
  [ "$(readlink "/proc/$NS_PID/ns/net")" != "$(readlink /proc/self/ns/net)" ] || cl_die "el segundo espacio de red no se creó"
  in_there() { nsenter "--net=/proc/$NS_PID/ns/net" -- "$@"; }
  ip link add vhere type veth peer name vthere netns "$NS_PID" || cl_die "no se pudo crear el par veth"
  ip addr add "$HERE/24" dev vhere && ip link set vhere up || cl_die "no se pudo configurar vhere"
  in_there ip link set lo up && in_there ip addr add "$THERE/24" dev vthere && in_there ip link set vthere up ||
    cl_die "no se pudo configurar vthere"
  # Nodes 1 to 3 listen on every address of this namespace (loopback among themselves, the veth for
  # node 4); node 4 reaches them, and they it, through the veth alone.
  for j in 1 2 3; do
    cl_append_conf "$j" "listen = 0.0.0.0:${CL_P2P[j]}"
    sed -i "s/^peer = 127\.0\.0\.1:${CL_P2P[4]}\$/peer = $THERE:${CL_P2P[4]}/" "$CL_DIR/cluster/node$j/veko.conf"
  done
  sed -i "s/^peer = 127\.0\.0\.1:/peer = $HERE:/" "$CL_DIR/cluster/node4/veko.conf"
  cl_append_conf 4 "listen = $THERE:${CL_P2P[4]}"
  cl_append_conf 4 "rpc_addr = $THERE:${CL_RPC[4]}"
  CL_NETNS[4]=$NS_PID
  CL_RPC_HOST[4]=$THERE
else
  NETNS=0
  echo "unshare -n no disponible: las fases 1 y 2 corren en el loopback de la máquina, la 3 se omite"
fi

case_name "arranque"
cl_start_all
cl_wait_height 1 10 120 || cl_die "el nodo 1 no llegó a #10"
advance "1 2 3 4" 3 60 || cl_die "los cuatro nodos no finalizan juntos"

case_name "nodo 4 congelado $FREEZE_SECS s"
heights
frozen_at=${HEIGHTS[3]}
kill -STOP "${CL_PIDS[4]}"
FROZEN=1
sleep "$FREEZE_SECS"
heights
echo "tras $FREEZE_SECS s congelado: nodos 1-3 en ${HEIGHTS[*]:0:3}, el nodo 4 en #$frozen_at"
kill -CONT "${CL_PIDS[4]}"
FROZEN=0
if wait_rejoined "$HEAL_SECS"; then
  FIGURES+=("nodo 4 congelado $FREEZE_SECS s en #$frozen_at: al día en $REJOIN_MS ms tras reanudarlo (#${HEIGHTS[3]})")
  stage1=1
else
  FIGURES+=("nodo 4 congelado $FREEZE_SECS s en #$frozen_at: $HEAL_SECS s tras reanudarlo sigue en #${HEIGHTS[3]}, los demás en ${HEIGHTS[*]:0:3}")
  fail "el nodo 4 no volvió a la altura de los demás en $HEAL_SECS s (alturas ${HEIGHTS[*]})"
  stage1=0
fi
echo "${FIGURES[-1]}"

case_name "nodo 3 detenido: 1, 2 y 4 siguen finalizando"
cl_stop 3
started=$(cl_now_ms)
if advance "1 2 4" 10 90; then
  FIGURES+=("sin el nodo 3: 1, 2 y 4 finalizaron 10 bloques desde #$ADVANCE_FROM en $(($(cl_now_ms) - started)) ms")
else
  heights
  FIGURES+=("sin el nodo 3: 1, 2 y 4 no finalizaron 10 bloques desde #$ADVANCE_FROM en 90 s (alturas ${HEIGHTS[*]})")
fi
echo "${FIGURES[-1]}"
cl_start 3
# Stage 3 starts from a whole cluster even when stage 1 failed: a restarted node 4 dials its peers.
if [ "$stage1" = 0 ]; then
  echo "el nodo 4 se reinicia para la fase siguiente"
  cl_stop 4
  cl_start 4
fi
advance "1 2 3 4" 3 120 || cl_die "los cuatro nodos no volvieron a finalizar juntos"

if [ "$NETNS" = 0 ]; then
  [ "$E2E_FAILURES" -ne 0 ] && e2e_done
  e2e_skip "corte del enlace: unshare -n no está disponible para crear espacios de red"
fi

case_name "enlace del nodo 4 cortado $CUT_SECS s"
heights
cut_at=${HEIGHTS[3]}
ip link set vhere down || cl_die "no se pudo bajar vhere"
sleep "$CUT_SECS"
heights
echo "tras $CUT_SECS s de corte: nodos 1-3 en ${HEIGHTS[*]:0:3}, el nodo 4 en #$cut_at al cortar"
[ -n "$LOW3" ] && [ "$LOW3" -gt $((cut_at + 5)) ] || fail "durante el corte los nodos 1 a 3 no siguieron finalizando"
ip link set vhere up || cl_die "no se pudo subir vhere"
if wait_rejoined "$HEAL_SECS"; then
  FIGURES+=("enlace del nodo 4 cortado $CUT_SECS s en #$cut_at: al día en $REJOIN_MS ms tras restablecerlo (#${HEIGHTS[3]})")
  advance "1 2 3 4" 5 60 || fail "el nodo 4 no siguió con los demás tras el corte"
else
  FIGURES+=("enlace del nodo 4 cortado $CUT_SECS s en #$cut_at: $HEAL_SECS s tras restablecerlo sigue en #${HEIGHTS[3]}, los demás en ${HEIGHTS[*]:0:3}")
  fail "el nodo 4 no volvió a la altura de los demás en $HEAL_SECS s tras el corte (alturas ${HEIGHTS[*]})"
fi
echo "${FIGURES[-1]}"

echo "enlaces perdidos:"
printf '  %s\n' "${FIGURES[@]}"
e2e_done
