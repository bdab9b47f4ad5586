#!/usr/bin/env bash
# Honest peers keep their way in: four validators as separate processes on loopback, a fifth node
# that is no validator (node 5, a full node whose only configured peer is validator 2, started from
# an empty chain each time), and tests/e2e/hostile_peer run as an attacker would, from 127.0.0.2 and
# the addresses after it. In turn:
# Around each attack node 5 catches up with validator 2 with nobody else about, once just before the
# attacker starts and once just after it has gone: the time from its start until it is level (within
# LEVEL_SLACK blocks of validator 2), at a height just below and just above the one the attack finds.
# BASE_MS is the slower of the two: one run alone on a loaded machine can be held up by what else
# runs there, and the pair brackets the attack in time and in height. Then:
#   squatters  SQUAT_SESSIONS sessions from SQUAT_HOSTS addresses (four an address, the per-host
#              cap) that answer validator 2's connect-time GetPeers and then only ping, more than
#              its anonymous places; they dial again a second after any of them is closed. Node 5
#              started beside them must be level within min(LIMIT_SECS, LIMIT_FACTOR x BASE_MS);
#              the squatters must have held the places (most still open at the end);
#   floods     FLOOD_HOSTS hosts, each asking validator 2 for full GetBlocks ranges as fast as its
#              host's bucket allows (so none is ever cut off), and node 5 started beside them:
#              level within the same limit.
#
# The tool's "resumen:" figures are checked so that an attack the node refused at the door never
# reads as one it withstood. A limit is checked once both runs alone are in. Every node and every
# hostile_peer run are ended by their PIDs, on failure too. VEKO_HOSTILE_ONLY="squat floods" runs
# some.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

FULL=$HOSTILE_FULL  # the non-validator node
TARGET=2            # its only peer, the validator attacked

SQUAT_SESSIONS=48
SQUAT_HOSTS=12
FLOOD_HOSTS=20
LEVEL_SLACK=2
LIMIT_SECS=30
LIMIT_FACTOR=3
LEVEL_WAIT=90     # how long a run is watched at most
FIGURES=()

# room_layout: node 5 (full_node_layout) with validator 2 as its only peer. A pristine copy is kept:
# every run starts from it.
room_layout() {
  full_node_layout "$TARGET"
  cp -a "$CL_DIR/cluster/node$FULL" "$CL_DIR/node5.pristine"
}

# cpu_ms PID: the process's user and system CPU time so far, in milliseconds (/proc/PID/stat).
cpu_ms() {
  local ticks
  ticks=$(cpu_ticks "$1") || return 1
  echo $((ticks * 1000 / $(getconf CLK_TCK)))
}

# full_node_run NAME: node 5 started afresh; LEVEL_MS is the time from its start until it is within
# LEVEL_SLACK blocks of validator 2 (empty when that took more than LEVEL_WAIT s), TARGET_CPU_MS the
# CPU time validator 2 spent meanwhile. Stopped after.
full_node_run() {
  local started deadline h5 h2 cpu0
  cl_alive "$FULL" && cl_stop "$FULL"
  rm -rf "$CL_DIR/cluster/node$FULL"
  cp -a "$CL_DIR/node5.pristine" "$CL_DIR/cluster/node$FULL"
  LEVEL_MS=
  cpu0=$(cpu_ms "${CL_PIDS[TARGET]}")
  started=$(cl_now_ms)
  deadline=$((started + LEVEL_WAIT * 1000))
  cl_launch "$FULL"
  cl_wait_rpc "$FULL"
  while [ "$(cl_now_ms)" -lt "$deadline" ]; do
    h5=$(cl_height "$FULL")
    h2=$(cl_height "$TARGET")
    if [ -n "$h5" ] && [ -n "$h2" ] && [ "$h5" -gt 0 ] && [ $((h5 + LEVEL_SLACK)) -ge "$h2" ]; then
      LEVEL_MS=$(($(cl_now_ms) - started))
      break
    fi
    sleep 0.2
  done
  TARGET_CPU_MS=$(($(cpu_ms "${CL_PIDS[TARGET]}") - cpu0))
  echo "  $1: nodo 5 en #${h5:-?} con el validador $TARGET en #${h2:-?}, ${LEVEL_MS:-sin nivelar} ms" \
    "(CPU del validador $TARGET: $TARGET_CPU_MS ms)"
  cl_stop "$FULL"
}

# expect_level NAME ATTACK_MS: node 5's time beside the attacker (empty: not level in LEVEL_WAIT s)
# within the limit drawn from BASE_MS.
expect_level() {
  local limit=$((LIMIT_FACTOR * BASE_MS))
  [ "$limit" -gt $((LIMIT_SECS * 1000)) ] && limit=$((LIMIT_SECS * 1000))
  FIGURES+=("$(printf '%-9s nodo 5 nivelado: solo %s ms (antes %s, después %s), con el ataque %s (límite %d ms)' \
    "$1" "$BASE_MS" "$BEFORE_MS" "$LEVEL_MS" "${2:->$LEVEL_WAIT s}" "$limit")")
  echo "ataque ${FIGURES[-1]}"
  if [ -z "$2" ] || [ "$2" -gt "$limit" ]; then
    fail "$1: el nodo 5 no alcanzó al validador $TARGET en $limit ms (${2:-más de $LEVEL_WAIT s})"
  fi
}

# alone WHEN: node 5's catch-up with nobody else about, before the attack (antes: BEFORE_MS) or after
# it (después: BASE_MS, the slower of the two).
alone() {
  full_node_run "solo $1"
  [ -n "$LEVEL_MS" ] || cl_die "sin atacantes el nodo 5 no alcanzó al validador $TARGET en $LEVEL_WAIT s"
  if [ "$1" = antes ]; then
    BEFORE_MS=$LEVEL_MS
  else
    BASE_MS=$((LEVEL_MS > BEFORE_MS ? LEVEL_MS : BEFORE_MS))
  fi
}

squatters() {
  local out attack_ms
  case_name "$SQUAT_SESSIONS sesiones ociosas desde $SQUAT_HOSTS direcciones"
  alone antes
  hostile_start squat "$TARGET" --hosts "$SQUAT_HOSTS" squat "$SQUAT_SESSIONS" 600
  out=$HP_OUT
  hostile_wait_line "sesiones abiertas:" 60
  sed 's/^/    /' "$out"
  sleep 5  # their GetPeers answered, as the node's own request at connect time
  full_node_run "ocupantes"
  attack_ms=$LEVEL_MS
  hostile_stop
  alone después
  expect_level ocupantes "$attack_ms"
  expect_summary squat "$out" direcciones -eq "$SQUAT_HOSTS" "no se conectaron sesiones desde todas las direcciones"
  expect_summary squat "$out" conexiones -ge 46 "los ocupantes no llenaron las plazas anónimas"
  expect_summary squat "$out" abiertas_al_final -ge 40 "los ocupantes no conservaron sus plazas"
  expect_summary squat "$out" peers_respondidos -ge 46 "los ocupantes no respondieron al GetPeers del nodo"
}

floods() {
  local out attack_ms
  case_name "$FLOOD_HOSTS hosts pidiendo rangos completos de GetBlocks"
  alone antes
  HP_FROM=127.0.1.1 hostile_start ranges "$TARGET" --hosts "$FLOOD_HOSTS" ranges 600
  out=$HP_OUT
  sleep 3
  full_node_run "inundación"
  attack_ms=$LEVEL_MS
  hostile_stop
  alone después
  expect_level inundación "$attack_ms"
  expect_summary ranges "$out" direcciones -eq "$FLOOD_HOSTS" "no se conectaron todos los hosts"
  expect_summary ranges "$out" cortadas -eq 0 "el nodo cortó a un host que pedía dentro de su cubeta"
}

# ------------------------------------------------------------------------------------------------

HOSTILE_BEFORE_LAUNCH=room_layout
hostile_cluster_up

# The floods first: at a low height node 5's catch-up alone takes a few seconds, which its wait for
# its requests' turns then shows; hundreds of blocks later its own work would hide it.
selected floods && floods
selected squat && squatters

echo "cifras:"
printf '  %s\n' "${FIGURES[@]}"
e2e_done
