#!/usr/bin/env bash
# Hostile peers against the chain's liveness: four validators as separate processes on loopback, and
# tests/e2e/hostile_peer run as an attacker would, from 127.0.0.2 and the addresses after it,
# completing the anonymous handshake like any peer. One attack at a time, each against validators 2
# and 3 at once for 45 s (the tool's files tell what each sends):
#   get-blocks       GetBlocks (50 blocks from height 1) back to back on one connection per node
#   snapshots        GetStateSnapshot back to back on one connection per node
#   challenges       1,500 HandshakeChallenge, then no more reading, on one connection per node
#   stalled-readers  ten peers per node, from ten addresses, that ask for blocks and a snapshot and
#                    then stop reading once the header of an answer has reached them; every address
#                    must have seen one (a node that answered nobody would hold nothing)
# and the trickle against validator 4 while it catches up:
#   trickle          validator 4's chain put back to its files of an early height (as if it had
#                    stopped there) and started while 16 connections from 16 addresses declare
#                    16 MiB frames and trickle them: its catch-up, through blocks that carry three
#                    50-input transfers so that a 50-block batch is a large frame, is timed twice
#                    without the attacker and twice with it, in turns, and the slower attacked one
#                    must take at most twice the slower one alone (a catch-up of a few seconds moves
#                    with whatever else the machine does, so each side's slower run is the one
#                    compared); then the chain, node 4 in it, is watched while the second trickle
#                    goes on.
#
# Each window is held to the rules of lib/hostile.bash: an absolute floor of 0.65 blocks a second
# during the attack and after it, during it at least half the lower of the rates before and after
# it, no longer gap between two blocks than the healthy pacemaker leaves
# (plus a view timeout per attacked leader in a row), no view timeout of a leader that was not
# attacked (during the attack or in the 20 s after), the four nodes together and answering JSON-RPC. The tool's own figures tell what the
# attack really did, so a refused attack never reads as one the node withstood: every attack must
# have got its connections through (from every address it dials from) and, where a per-peer budget
# caps the harm, drawn answers and asked for more, but drawn no more than that budget allows from
# each connection's first request to the end of its counting (expect_budget: GetBlocks 4 a second
# with a burst of 8; a snapshot per 30 s; one challenge per session).
#
# Every window's figures are printed. Every node and every hostile_peer run is ended by its PID, on
# failure too. VEKO_HOSTILE_ONLY="NAME ..." runs only the attacks named (by hand, when working on
# one of them).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

CATCH_UP_LIMIT=180
TRICKLE_WINDOW=30

# ------------------------------------------------------------------------------------------------
# Catch-up of node 4 after a lag.

# keep_early_files: node 4 stopped, its data directory copied, and started again. restore_and_catch_up
# puts the chain's files of that copy back, which makes node 4 that far behind at once rather than
# after minutes of waiting for the chain to move on without it. Its safety record (the views it
# voted in since) and its pending blocks stay current: put back too, they would have it vote again
# in views it has voted in, which the others rightly report as equivocation.
keep_early_files() {
  cl_stop 4
  EARLY_HEIGHT=$(cl_height 1)
  cp -a "$CL_DIR/cluster/node4/data" "$CL_DIR/node4-early-data" || cl_die "no se pudo copiar los archivos del nodo 4"
  rm -rf "$CL_DIR/node4-early-data/safety" "$CL_DIR/node4-early-data/pending"
  cl_start 4 "$ADDRESS"
}

# restore_and_catch_up TRICKLE: node 4 stopped, its files put back to those of EARLY_HEIGHT, and
# started (with the trickle run TRICKLE, when not empty, already waiting for its port). CATCH_UP_MS is the time
# from its start until it holds every block it can prove from what the others had committed when it
# started (all but the last two, whose commit proof only later blocks carry): the batches it
# fetched, which is what a peer holding the receive budget would slow. JOIN_MS is the time until it
# is level with the others again; that tail follows the chain's own pace (the last blocks wait for
# the next proposals' certificates and catch-up requests), whoever else is connected, so only the
# first figure is compared. Either is empty when not reached within CATCH_UP_LIMIT seconds.
restore_and_catch_up() {
  local trickle=$1 deadline h4 others j h started top
  cl_stop 4
  local data="$CL_DIR/cluster/node4/data" f
  for f in "$data"/*; do
    case ${f##*/} in safety | pending) ;; *) rm -rf "$f" ;; esac
  done
  cp -a "$CL_DIR/node4-early-data/." "$data/" || cl_die "no se pudo restaurar los archivos del nodo 4"
  LIVE_BEFORE=  # the chain's rate before the restart says nothing about the windows after it
  [ -n "$trickle" ] && hostile_start "$trickle" 4 --hosts 16 trickle 16 900
  top=$(cl_height 1)
  started=$(cl_now_ms)
  cl_launch 4 "$ADDRESS"
  deadline=$((started + CATCH_UP_LIMIT * 1000))
  CATCH_UP_MS=
  JOIN_MS=
  while :; do
    cl_alive 4 || cl_die "el nodo 4 terminó al arrancar"
    h4=$(cl_height 4)
    if [ -z "$CATCH_UP_MS" ] && [ -n "$h4" ] && [ "$h4" -ge $((top - 2)) ]; then
      CATCH_UP_MS=$(($(cl_now_ms) - started))
    fi
    others=
    for j in 1 2 3; do
      h=$(cl_height "$j")
      [ -z "$h" ] && continue
      [ -z "$others" ] || [ "$h" -lt "$others" ] && others=$h
    done
    if [ -n "$CATCH_UP_MS" ] && [ -n "$others" ] && [ "$h4" -ge "$others" ]; then
      JOIN_MS=$(($(cl_now_ms) - started))
      echo "el nodo 4, $((top - EARLY_HEIGHT)) bloques atrás (desde #$EARLY_HEIGHT), tuvo #$((top - 2)) en $CATCH_UP_MS ms y alcanzó a los demás (#$h4) en $JOIN_MS ms"
      return 0
    fi
    if [ "$(cl_now_ms)" -ge "$deadline" ]; then
      echo "el nodo 4, $((top - EARLY_HEIGHT)) bloques atrás (desde #$EARLY_HEIGHT), no alcanzó a los demás en $CATCH_UP_LIMIT s (altura ${h4:--}, los demás #${others:--}, #$((top - 2)) en ${CATCH_UP_MS:--} ms)"
      return 1
    fi
    sleep 0.2
  done
}

# large_transfer AMOUNT: a transfer from the wallet that spends as many of its mature outputs (block
# rewards, each about the same) as AMOUNT needs, one signature each, awaited until node 1 has it in
# a block. Catch-up batches that carry such blocks are large frames.
large_transfer() {
  local deadline h
  cl_send "$WALLET" "$BULK" "$1" "$PASSWORD" 1 >"$CL_DIR/logs/large-transfer.out"
  deadline=$(($(cl_now_ms) + 120000))
  until h=$(cl_tx_height 1 "$BULK" "$CL_TXID") && [ -n "$h" ]; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "la transferencia grande $CL_TXID no se confirmó en 120 s"
    sleep 0.5
  done
  echo "transferencia grande de $1 VEKO con $(sed -n 's/^  • Entradas firmadas: *\([0-9]*\)$/\1/p' "$CL_DIR/logs/large-transfer.out") entradas en #$h"
}

# budgeted NAME WHAT: each of the two tools of liveness attack NAME got connections through and was
# held to the request-budget rule (expect_budget; WHAT the node answered).
budgeted() {
  local n out
  for n in 2 3; do
    out="$CL_DIR/logs/hostile-$1-$n.out"
    expect_summary "$1 contra el nodo $n" "$out" conexiones -ge 1 "ninguna conexión pasó el handshake"
    expect_budget "$1 contra el nodo $n" "$out" "$2"
  done
}

# ------------------------------------------------------------------------------------------------

hostile_cluster_up
selected trickle && keep_early_files
# GetBlocks from height 1 must find a whole batch of 50 stored blocks.
cl_wait_height 1 55 180 progress || cl_die "el nodo 1 no llegó a #55"
cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"

liveness get-blocks get-blocks "$LIVE_ATTACK" && budgeted get-blocks GetBlocks
liveness snapshots snapshots "$LIVE_ATTACK" && budgeted snapshots GetStateSnapshot
liveness challenges challenges "$LIVE_ATTACK" && budgeted challenges HandshakeChallenge
if liveness stalled-readers --hosts 10 stalled-readers 10 "$LIVE_ATTACK"; then
  for n in 2 3; do
    out="$CL_DIR/logs/hostile-stalled-readers-$n.out"
    expect_summary "stalled-readers contra el nodo $n" "$out" direcciones -eq 10 "no se conectaron peers desde las diez direcciones"
    expect_summary "stalled-readers contra el nodo $n" "$out" solicitudes -ge 90 "los peers no enviaron sus solicitudes"
    expect_summary "stalled-readers contra el nodo $n" "$out" direcciones_confirmadas -eq 10 "no a todas las direcciones les llegó el comienzo de una respuesta antes de dejar de leer"
  done
fi

if selected trickle; then
  # Three transfers of 50 inputs each (about 250 KB), sent one after the other: whatever batch
  # boundary falls among them, one catch-up batch of 50 blocks holds two and is a large frame.
  case_name "transferencias grandes"
  cl_wait_height 1 $((CL_FIRST_REWARD + 100 + 160)) 600 progress ||
    cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 260)): faltan recompensas maduras"
  for _ in 1 2 3; do large_transfer 3500; done

  # In turns without and with the attacker, so that the machine's load falls on both alike.
  alone_ms=0 attacked_ms=
  for run in 1 2; do
    case_name "ataque trickle: el nodo 4 se pone al día sin el atacante ($run)"
    wait_level 120
    restore_and_catch_up ""
    if [ -z "$CATCH_UP_MS" ]; then
      fail "sin atacante el nodo 4 no se puso al día en $CATCH_UP_LIMIT s"
      alone_ms=
      break
    fi
    [ "$CATCH_UP_MS" -gt "$alone_ms" ] && alone_ms=$CATCH_UP_MS
    case_name "ataque trickle: el nodo 4 se pone al día con el atacante ($run)"
    wait_level 120
    if restore_and_catch_up "trickle-$run" && [ -n "$CATCH_UP_MS" ]; then
      [ -z "$attacked_ms" ] || [ "$CATCH_UP_MS" -gt "$attacked_ms" ] && attacked_ms=$CATCH_UP_MS
    else
      fail "con el atacante el nodo 4 no se puso al día en $CATCH_UP_LIMIT s"
    fi
    [ "$run" = 1 ] && hostile_stop
  done
  if [ -n "$alone_ms" ] && [ -n "$attacked_ms" ]; then
    [ "$attacked_ms" -le $((2 * alone_ms)) ] ||
      fail "con el atacante el nodo 4 tardó hasta $attacked_ms ms en ponerse al día, sin él hasta $alone_ms ms (más del doble)"
  fi
  LIVE_LINES+=("$(printf '%-16s puesta al día del nodo 4 desde #%d, la más lenta de dos: sin atacante %s ms, con atacante %s ms' \
    trickle "$EARLY_HEIGHT" "${alone_ms:--}" "${attacked_ms:--}")")
  echo "ataque ${LIVE_LINES[-1]}"
  # With node 4 back, the chain is watched while the second trickle goes on, then after it.
  case_name "ataque trickle: la cadena con el nodo 4 durante el goteo"
  check_window trickle "for_seconds $TRICKLE_WINDOW" 4
  for run in 1 2; do
    out="$CL_DIR/logs/hostile-trickle-$run.out"
    grep -q '^primera conexión' "$out" || fail "el goteo $run no llegó a conectarse con el nodo 4"
    expect_summary "trickle $run" "$out" direcciones -eq 16 "el goteo no se conectó desde las 16 direcciones"
    expect_summary "trickle $run" "$out" marcos -ge 16 "no se declararon marcos de 16 MiB en las 16 conexiones"
  done
fi

echo "cadena por ataque:"
printf '  %s\n' "${LIVE_LINES[@]}"
e2e_done
