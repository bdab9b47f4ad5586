#!/usr/bin/env bash
# Hostile peers against four validators as separate processes on loopback, run as an attacker would:
# tests/e2e/hostile_peer dials from 127.0.0.2 (and the addresses after it when an attack needs more
# hosts), completes the anonymous handshake like any peer, and runs one attack at a time.
#
# Attacks on the chain's liveness, each against validators 2 and 3 at once (hostile_peer's
# description tells what each sends):
#   get-blocks       GetBlocks (50 blocks from height 1) back to back on one connection per node
#   snapshots        GetStateSnapshot back to back on one connection per node
#   challenges       1,500 HandshakeChallenge, then no more reading, on one connection per node
#   stalled-readers  ten peers per node, from ten addresses, that ask for blocks and a snapshot and
#                    then stop reading
# Over each attack the chain (the highest height any node reports) must keep at least half the rate
# it had in the 20 s before it (or, when it did not, half the rate of the 20 s after it, should the
# pacemaker's pace have moved for good: see watch_window); every sample of the four heights must be
# within MAX_SPREAD blocks and every node must answer JSON-RPC. The tool dials again a second after
# the node closes a connection.
#   trickle          validator 4's chain put back to its files of an early height (as if it had
#                    stopped there) and started while 16 connections declare 16 MiB frames and trickle
#                    them: its catch-up, through blocks that carry three 50-input transfers so that
#                    a 50-block batch is a large frame, must take at most twice the catch-up of the
#                    same lag without the attacker; the chain must then keep its rate with node 4
#                    in it while the trickle goes on.
#
# Attacks on node 1's memory, each after a restart of node 1 so that pages an earlier attack left in
# its allocator cannot hide the next one's growth:
#   get-block-txs   four GetBlockTxs asking 20,000 times for the first transaction of a stored block;
#                   an answer must come, and each must carry as many copies as one answer can hold
#   compact-blocks  eight made-up compact blocks naming a transaction of node 1's mempool 19,999
#                   times and an unknown one once, which must draw no GetBlockTxs, then a control
#                   block naming it once, which must draw one request for one index
#   cr-lists        64 GossipCrList of 16 MiB while a second connection reads at a few KiB/s once
#                   a list has reached it; it must see one and stay connected
#   kex-flood       100 connections each declaring a 16 MiB key-exchange frame and never ending it
# Around each one node 1's peak resident memory is reset (clear_refs) and read back (VmHWM); less
# what its window of recent views grows by in as many blocks without an attacker (fresh_node), it must
# grow by less than 64 MiB, and node 1 must keep finalising blocks, agree with the other three, and
# answer JSON-RPC.
#
# Every attack's figures are printed. Every node and every hostile_peer run is ended by its PID, on
# failure too. CTest gives this script 30 minutes; a run takes about 10 on this machine, most of it
# the attack windows, the wait for mature rewards and the cr-lists attack. VEKO_HOSTILE_ONLY="NAME
# ..." runs only the attacks named (by hand, when working on one of them).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
HOSTILE=${VEKO_HOSTILE_PEER:-$VEKO_ROOT/build/tests/e2e/hostile_peer}
[ -x "$HOSTILE" ] || { echo "hostile_peer no encontrado en $HOSTILE" >&2; exit 2; }
HP_PIDS=()
HP_OUTS=()
finish() {
  local pid
  for pid in "${HP_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  [ "$E2E_FAILURES" -ne 0 ] && CL_FAILED=1
  cl_cleanup
  if [ "${VEKO_E2E_KEEP:-0}" = 1 ]; then echo "Carpeta conservada: $E2E_TMP" >&2; else rm -rf "$E2E_TMP"; fi
}
trap finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

FROM=127.0.0.2
TARGET=1
LIMIT_MIB=64
WINDOW_SECS=15   # node TARGET watched without an attacker after each restart
ATTACK_SECS=45   # each liveness attack's window
BASE_SECS=20     # the rate measured just before it
MAX_SPREAD=5     # blocks between the highest and the lowest node at any sample
CATCH_UP_LIMIT=180
ONE='{"atomic":1000000000000000000,"formatted":"1.00"}'
TWO='{"atomic":2000000000000000000,"formatted":"2.00"}'
SUMMARY=()
LIVENESS=()
MB_BASE=()

# vm_kib PID FIELD: a VmRSS / VmHWM figure of /proc/PID/status in KiB.
vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB\$/\1/p" "/proc/$1/status" 2>/dev/null; }
mib() { echo $(($1 / 1024)); }
# rate MILLIBLOCKS_PER_S: the figure in blocks per second, two decimals.
rate() { printf '%d.%02d' $(($1 / 1000)) $((($1 % 1000) / 10)); }

# hostile_start NAME NODE ARGS...: hostile_peer from FROM against node NODE in the background; its
# output goes to logs/hostile-NAME.out (HP_OUT).
hostile_start() {
  local name=$1 node=$2
  shift 2
  HP_OUT="$CL_DIR/logs/hostile-$name.out"
  "$HOSTILE" --from "$FROM" "${CL_P2P[node]}" "$GENESIS" "$@" >"$HP_OUT" 2>&1 &
  HP_PIDS+=("$!")
  HP_OUTS+=("$HP_OUT")
}

hostile_running() {
  local pid
  for pid in "${HP_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}

# hostile_wait_line PREFIX SECONDS: waits until the latest tool prints a line starting with PREFIX.
hostile_wait_line() {
  local deadline=$(($(cl_now_ms) + $2 * 1000))
  until grep -q "^$1" "$HP_OUT"; do
    kill -0 "${HP_PIDS[-1]}" 2>/dev/null && [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "hostile_peer no imprimió «$1»"
    sleep 0.05
  done
}

# hostile_wait SECONDS: waits for every running tool to end (each killed by its PID after SECONDS)
# and echoes their output; a tool that failed or had to be killed is a failure.
hostile_wait() {
  local deadline=$(($(cl_now_ms) + $1 * 1000)) i pid rc left
  for i in "${!HP_PIDS[@]}"; do
    pid=${HP_PIDS[i]}
    left=$((deadline - $(cl_now_ms)))
    e2e_wait_pid "$pid" $((left > 0 ? left : 0))
    rc=$E2E_RC
    sed "s/^/    hostile_peer $(basename "${HP_OUTS[i]}" .out): /" "${HP_OUTS[i]}"
    [ "$rc" = 0 ] || fail "hostile_peer ($(basename "${HP_OUTS[i]}" .out)) terminó con estado $rc"
  done
  HP_PIDS=()
  HP_OUTS=()
}

# hostile_stop: SIGTERM to every running tool (they print their figures and end), then hostile_wait.
hostile_stop() {
  local pid
  for pid in "${HP_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  hostile_wait 15
}

# summary_value FILE KEY: a figure of the tool's "resumen:" line.
summary_value() { sed -n "s/^resumen: .*\b$2=\([0-9]*\).*/\1/p" "$1"; }

# ------------------------------------------------------------------------------------------------
# Liveness: heights of the running nodes, sampled through JSON-RPC.

# sample_heights: SAMPLE (the four heights, "-" for a node that did not answer), SAMPLE_TOP (the
# highest), SAMPLE_SPREAD (highest minus lowest of those that answered), SAMPLE_MISSED (how many did
# not answer). Stopped nodes count as not answering. The four are asked at once: one after another,
# on a loaded machine, they are read up to a second apart, which at four blocks a second would show
# as a spread of its own.
sample_heights() {
  local j h lo= pids=()
  SAMPLE=() SAMPLE_TOP=0 SAMPLE_MISSED=0
  for j in 1 2 3 4; do
    cl_height "$j" >"$CL_DIR/sample.$j" &
    pids+=("$!")
  done
  wait "${pids[@]}"
  for j in 1 2 3 4; do
    h=$(<"$CL_DIR/sample.$j")
    SAMPLE+=("${h:--}")
    if [ -z "$h" ]; then
      SAMPLE_MISSED=$((SAMPLE_MISSED + 1))
      continue
    fi
    [ "$h" -gt "$SAMPLE_TOP" ] && SAMPLE_TOP=$h
    [ -z "$lo" ] || [ "$h" -lt "$lo" ] && lo=$h
  done
  SAMPLE_SPREAD=$((SAMPLE_TOP - ${lo:-0}))
}

# wait_level SECONDS: waits until the chain has moved 3 blocks and all four nodes answer within 2
# blocks of one another: a chain that is still working off an earlier attack would make the next
# one's figures meaningless. A failure when it does not happen in time (the attack then runs anyway).
wait_level() {
  local deadline=$(($(cl_now_ms) + $1 * 1000)) from
  sample_heights
  from=$SAMPLE_TOP
  while :; do
    sample_heights
    [ "$SAMPLE_MISSED" = 0 ] && [ "$SAMPLE_SPREAD" -le 2 ] && [ "$SAMPLE_TOP" -ge $((from + 3)) ] && return 0
    if [ "$(cl_now_ms)" -ge "$deadline" ]; then
      fail "la cadena no avanzó con los cuatro nodos juntos en $1 s (desde #$from; alturas ${SAMPLE[*]})"
      return 1
    fi
    sleep 0.5
  done
}

# selected NAME: whether attack NAME runs; VEKO_HOSTILE_ONLY (names separated by spaces) picks some
# of them when running the script by hand.
selected() { [ -z "${VEKO_HOSTILE_ONLY:-}" ] || [[ " $VEKO_HOSTILE_ONLY " == *" $1 "* ]]; }

# rate_before: RATE_BEFORE, the chain's rate over BASE_SECS, in blocks per 1000 s.
rate_before() {
  local h0 t0
  sample_heights
  h0=$SAMPLE_TOP t0=$(cl_now_ms)
  sleep "$BASE_SECS"
  sample_heights
  RATE_BEFORE=$(((SAMPLE_TOP - h0) * 1000000 / ($(cl_now_ms) - t0)))
}

# watch_window NAME UNTIL: samples the heights every 2 s while UNTIL succeeds (a command), then
# checks the window against RATE_BEFORE: the chain's rate over it, the worst spread, the nodes that
# did not answer. Appends the figures to LIVENESS.
watch_window() {
  local name=$1 until=$2 h0 t0 worst=0 missed=0 elapsed during line
  sample_heights
  h0=$SAMPLE_TOP t0=$(cl_now_ms)
  while $until; do
    sleep 2
    sample_heights
    [ "$SAMPLE_SPREAD" -gt "$worst" ] && worst=$SAMPLE_SPREAD
    if [ "$SAMPLE_MISSED" != 0 ]; then
      missed=$((missed + SAMPLE_MISSED))
      echo "  sin respuesta JSON-RPC: alturas ${SAMPLE[*]}"
    fi
  done
  sample_heights
  elapsed=$(($(cl_now_ms) - t0))
  during=$(((SAMPLE_TOP - h0) * 1000000 / elapsed))
  line=$(printf '%-16s ritmo antes %s bloques/s, durante %s bloques/s (%d bloques en %d s); alturas al final %s; diferencia máxima %d; respuestas RPC perdidas %d' \
    "$name" "$(rate "$RATE_BEFORE")" "$(rate "$during")" $((SAMPLE_TOP - h0)) $((elapsed / 1000)) "${SAMPLE[*]}" "$worst" "$missed")
  # The pacemaker sleeps a whole tick after each tick's work, so the nodes' tick phases move with any
  # load, and with them the chain's pace between about 1.3, 2 and 4 blocks a second. When the rate
  # fell by half, the rate once the attacker has gone tells a pace that moved (it stays) from one the
  # attacker held down (it comes back); the window must keep half of the lower of the two.
  local before=$RATE_BEFORE base=$RATE_BEFORE after=
  if [ $((2 * during)) -lt "$before" ]; then
    hostile_wait 30
    rate_before
    after=$RATE_BEFORE
    [ "$after" -lt "$base" ] && base=$after
    line+=$(printf '; sin atacante después %s bloques/s' "$(rate "$after")")
  fi
  LIVENESS+=("$line")
  echo "ataque $line"
  [ $((2 * during)) -ge "$base" ] ||
    fail "la cadena bajó de $(rate "$before") a $(rate "$during") bloques/s, y después iba a $(rate "$after") (menos de la mitad de ambos)"
  [ "$worst" -le "$MAX_SPREAD" ] || fail "los nodos se separaron $worst bloques (límite $MAX_SPREAD)"
  [ "$missed" = 0 ] || fail "$missed consultas JSON-RPC sin respuesta"
}

# liveness NAME TOOL_ARGS...: the rate before, then the tool against validators 2 and 3 at once for
# ATTACK_SECS, watched.
liveness() {
  local name=$1 n
  shift
  selected "$name" || return 1
  case_name "ataque $name"
  wait_level 120
  rate_before
  for n in 2 3; do hostile_start "$name-$n" "$n" "$@"; done
  watch_window "$name" hostile_running
  hostile_wait 30
}

# ------------------------------------------------------------------------------------------------
# Memory: node 1's peak around one attack.

# measure_begin: every node's peak reset to its current resident memory, which is kept as its base;
# MB_HEIGHT is node TARGET's height then.
measure_begin() {
  local j
  for j in 1 2 3 4; do
    echo 5 >"/proc/${CL_PIDS[j]}/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo $j"
    MB_BASE[j]=$(vm_kib "${CL_PIDS[j]}" VmRSS)
  done
  MB_HEIGHT=$(cl_height "$TARGET")
}

# measure_end NAME: node TARGET still finalises, agrees with the others and answers JSON-RPC, and
# its peak grew by less than LIMIT_MIB; the figures of every node are printed. The node handles
# network events one at a time, in order: three commits after the attack ended mean it has dealt with
# everything the attack sent before the peak is read.
measure_end() {
  local name=$1 j peak growth others="" h_end h1 ref
  cl_alive "$TARGET" || cl_die "el nodo $TARGET terminó durante el ataque $name"
  h_end=$(cl_height "$TARGET")
  if [ -n "$h_end" ] && cl_wait_height "$TARGET" $((h_end + 3)) 60; then
    h1=$(cl_height "$TARGET")
    ref=$(cl_hash_at "$TARGET" "$h1")
    for j in 1 2 3 4; do
      cl_wait_height "$j" "$h1" 30 || { fail "el nodo $j no llegó a #$h1"; continue; }
      [ "$(cl_hash_at "$j" "$h1")" = "$ref" ] || fail "el nodo $j tiene otro bloque en #$h1"
    done
  else
    fail "el nodo $TARGET no avanzó 3 bloques desde #${h_end:-?} en 60 s (altura $(cl_height "$TARGET"))"
  fi
  [ -n "$(cl_balance "$TARGET" "$dest")" ] || fail "el nodo $TARGET no respondió veko_getBalance"

  local blocks=0 window attack h_now
  # A height that did not come leaves the window out rather than make it the whole chain.
  h_now=$(cl_height "$TARGET")
  [ -n "$h_now" ] && [ -n "$MB_HEIGHT" ] && blocks=$((h_now - MB_HEIGHT))
  window=$((blocks > 0 ? blocks * WINDOW_KIB_PER_BLOCK / 1024 : 0))
  for j in 1 2 3 4; do
    peak=$(vm_kib "${CL_PIDS[j]}" VmHWM)
    growth=$(((peak - MB_BASE[j]) / 1024))
    if [ "$j" = "$TARGET" ]; then
      attack=$((growth - window))
      SUMMARY+=("$(printf '%-15s RSS base %5d MiB  pico %5d MiB  crecimiento %5d MiB (ventana %2d MiB, ataque %3d MiB)  RSS al final %5d MiB' \
        "$name" "$(mib "${MB_BASE[j]}")" "$(mib "$peak")" "$growth" "$window" "$attack" \
        "$(mib "$(vm_kib "${CL_PIDS[j]}" VmRSS)")")")
      echo "ataque ${SUMMARY[-1]}"
      echo "  ventana: $blocks bloques a $WINDOW_KIB_PER_BLOCK KiB, lo que el nodo $j crece por bloque sin atacante tras reiniciar"
      [ "$attack" -lt "$LIMIT_MIB" ] ||
        fail "el pico de memoria del nodo $j creció $attack MiB por el ataque ($growth MiB en total, $window MiB de su ventana; límite $LIMIT_MIB MiB)"
    else
      others+=" nodo $j +$growth MiB;"
    fi
  done
  echo "ataque $name, crecimiento de los demás:$others"
}

# fresh_node: node TARGET restarted from its files and waited for until it has caught up with node 2,
# so that it starts the next attack with a heap no earlier attack has grown (the allocator keeps
# freed pages, which the next attack could reuse unseen).
#
# A restarted node starts with an empty window of recent views (blocks, votes, certificates: 1,000
# views) and fills it with every block, about 80 KiB a block; at four blocks a second that is a few
# MiB over an attack whatever the attacker does. So fresh_node then watches the node for
# WINDOW_SECS without an attacker, and WINDOW_KIB_PER_BLOCK (its resident growth per block there)
# is taken off the attack's growth for the blocks made during it.
fresh_node() {
  local top deadline rss0 h0 h1
  echo "el nodo $TARGET se reinicia (RSS $(mib "$(vm_kib "${CL_PIDS[TARGET]}" VmRSS)") MiB)"
  cl_stop "$TARGET"
  cl_start "$TARGET" "$address"
  top=$(cl_height 2)
  deadline=$(($(cl_now_ms) + 60000))
  until [ "$(cl_height "$TARGET")" -ge "$top" ] 2>/dev/null && [ "$(cl_hash_at "$TARGET" "$top")" = "$(cl_hash_at 2 "$top")" ]; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "el nodo $TARGET no alcanzó #$top tras reiniciar"
    sleep 0.2
  done
  rss0=$(vm_kib "${CL_PIDS[TARGET]}" VmRSS) h0=$(cl_height "$TARGET")
  sleep "$WINDOW_SECS"
  h1=$(cl_height "$TARGET")
  WINDOW_KIB_PER_BLOCK=0
  if [ -n "$h0" ] && [ -n "$h1" ] && [ "$h1" -gt "$h0" ]; then
    WINDOW_KIB_PER_BLOCK=$((($(vm_kib "${CL_PIDS[TARGET]}" VmRSS) - rss0) / (h1 - h0)))
    # Bounded, so that a burst of the node's own in the quiet seconds cannot hide an attack's growth.
    [ "$WINDOW_KIB_PER_BLOCK" -lt 0 ] && WINDOW_KIB_PER_BLOCK=0
    [ "$WINDOW_KIB_PER_BLOCK" -gt 128 ] && WINDOW_KIB_PER_BLOCK=128
  fi
  return 0
}

# attack NAME SECONDS ARGS...: fresh_node, measure_begin, hostile_peer ARGS... against node TARGET
# (at most SECONDS), measure_end.
attack() {
  selected "$1" || return 0
  case_name "ataque $1"
  fresh_node
  measure_begin
  hostile_start "$1" "$TARGET" "${@:3}"
  hostile_wait "$2"
  measure_end "$1"
}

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
  cl_start 4 "$address"
}

# restore_and_catch_up ATTACKED: node 4 stopped, its files put back to those of EARLY_HEIGHT, and
# started (with the trickle already waiting for its port when ATTACKED is 1). CATCH_UP_MS is the time
# from its start until it holds every block it can prove from what the others had committed when it
# started (all but the last two, whose commit proof only later blocks carry): the batches it
# fetched, which is what a peer holding the receive budget would slow. JOIN_MS is the time until it
# is level with the others again; that tail follows the chain's own pace (the last blocks wait for
# the next proposals' certificates and catch-up requests), whoever else is connected, so only the
# first figure is compared. Either is empty when not reached within CATCH_UP_LIMIT seconds.
restore_and_catch_up() {
  local attacked=$1 deadline h4 others j h started top
  cl_stop 4
  local data="$CL_DIR/cluster/node4/data" f
  for f in "$data"/*; do
    case ${f##*/} in safety | pending) ;; *) rm -rf "$f" ;; esac
  done
  cp -a "$CL_DIR/node4-early-data/." "$data/" || cl_die "no se pudo restaurar los archivos del nodo 4"
  [ "$attacked" = 1 ] && hostile_start trickle 4 trickle 16 900
  top=$(cl_height 1)
  started=$(cl_now_ms)
  cl_launch 4 "$address"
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

# large_transfer AMOUNT: a transfer from the wallet that spends as many of its oldest outputs (block
# rewards) as AMOUNT needs, one signature each, awaited until node 1 has it in a block. Catch-up
# batches that carry such blocks are large frames.
large_transfer() {
  local deadline h
  cl_send "$wallet" "$bulk" "$1" "$password" 1 >"$CL_DIR/logs/large-transfer.out"
  deadline=$(($(cl_now_ms) + 120000))
  until h=$(cl_tx_height 1 "$bulk" "$CL_TXID") && [ -n "$h" ]; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "la transferencia grande $CL_TXID no se confirmó en 120 s"
    sleep 0.5
  done
  echo "transferencia grande de $1 VEKO con $(sed -n 's/^  • Entradas firmadas: *\([0-9]*\)$/\1/p' "$CL_DIR/logs/large-transfer.out") entradas en #$h"
}

# ------------------------------------------------------------------------------------------------

case_name "disposición y billeteras"
cl_layout free
password=clave-del-cluster
wallet="$CL_DIR/w.veko"
printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
[ -n "$address" ] || cl_die "wallet create no dio una dirección"
dest=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
bulk=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
[ -n "$dest" ] && [ -n "$bulk" ] || cl_die "keygen no dio una dirección"

case_name "arranque"
# Every validator pays its rewards to the wallet: the large transfers spend one reward per input.
for j in 1 2 3 4; do cl_launch "$j" "$address"; done
for j in 1 2 3 4; do cl_wait_rpc "$j"; done
GENESIS=$(cl_hash_at 1 0)
[[ $GENESIS =~ ^[0-9a-f]{128}$ ]] || cl_die "sin hash del bloque génesis por RPC"
cl_wait_height 1 10 120 || cl_die "el nodo 1 no llegó a #10"
selected trickle && keep_early_files
# GetBlocks from height 1 must find a whole batch of 50 stored blocks.
cl_wait_height 1 55 180 progress || cl_die "el nodo 1 no llegó a #55"
cl_first_reward 1 "$address" 60 || cl_die "la billetera no recibió recompensa en 60 s"

# reached NAME KEY WHAT: each of the two tools of liveness attack NAME reports KEY above 0 (WHAT
# says what that shows).
reached() {
  local n v
  for n in 2 3; do
    v=$(summary_value "$CL_DIR/logs/hostile-$1-$n.out" "$2")
    [ "${v:-0}" -gt 0 ] || fail "ataque $1 contra el nodo $n: $3"
  done
}
liveness get-blocks get-blocks "$ATTACK_SECS" && reached get-blocks respuestas "el nodo no respondió ningún GetBlocks"
liveness snapshots snapshots "$ATTACK_SECS" && reached snapshots respuestas "el nodo no respondió ningún GetStateSnapshot"
liveness challenges challenges "$ATTACK_SECS" &&
  reached challenges respuestas "el nodo no respondió ningún HandshakeChallenge"
if liveness stalled-readers stalled-readers 10 "$ATTACK_SECS"; then
  for n in 2 3; do
    [ "$(summary_value "$CL_DIR/logs/hostile-stalled-readers-$n.out" conexiones)" -ge 10 ] 2>/dev/null ||
      fail "los diez peers no llegaron a conectarse con el nodo $n"
  done
fi

if selected trickle; then
  # Three transfers of 50 inputs each (about 250 KB), sent one after the other: whatever batch
  # boundary falls among them, one catch-up batch of 50 blocks holds two and is a large frame.
  case_name "transferencias grandes"
  cl_wait_height 1 $((CL_FIRST_REWARD + 100 + 160)) 600 progress ||
    cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 260)): faltan recompensas maduras"
  for _ in 1 2 3; do large_transfer 3500; done

  # Twice without the attacker, and the slower of the two is the figure to beat: one catch-up of a
  # couple of seconds moves with whatever else the machine does at that moment.
  case_name "ataque trickle: el nodo 4 se pone al día sin el atacante"
  alone_ms=0
  for _ in 1 2; do
    wait_level 120
    restore_and_catch_up 0
    if [ -z "$CATCH_UP_MS" ]; then
      alone_ms=
      fail "sin atacante el nodo 4 no se puso al día en $CATCH_UP_LIMIT s"
      break
    fi
    [ "$CATCH_UP_MS" -gt "$alone_ms" ] && alone_ms=$CATCH_UP_MS
  done
  case_name "ataque trickle: el nodo 4 se pone al día con el atacante"
  wait_level 120
  if restore_and_catch_up 1 && [ -n "$alone_ms" ]; then
    [ "$CATCH_UP_MS" -le $((2 * alone_ms)) ] ||
      fail "con el atacante el nodo 4 tardó $CATCH_UP_MS ms en ponerse al día, sin él $alone_ms ms (más del doble)"
  else
    fail "con el atacante el nodo 4 no se puso al día en $CATCH_UP_LIMIT s (sin él: ${alone_ms:--} ms)"
  fi
  LIVENESS+=("$(printf '%-16s puesta al día del nodo 4 desde #%d: sin atacante %s ms, con atacante %s ms (a la par de los demás en %s ms)' \
    trickle "$EARLY_HEIGHT" "${alone_ms:--}" "${CATCH_UP_MS:--}" "${JOIN_MS:--}")")
  echo "ataque ${LIVENESS[-1]}"
  # With node 4 back, the chain keeps its rate while the trickle goes on. Its rate is compared with
  # the one right after the attacker stops: a node's restart moves its ticks against the others',
  # which changes the chain's pace on its own, so a rate measured before node 4 stopped would not do.
  case_name "ataque trickle: la cadena con el nodo 4 durante el goteo"
  sample_heights
  trickle_top=$SAMPLE_TOP
  trickle_start=$(cl_now_ms)
  sleep "$BASE_SECS"
  sample_heights
  trickle_blocks=$((SAMPLE_TOP - trickle_top))
  trickle_ms=$(($(cl_now_ms) - trickle_start))
  trickle_sample=("${SAMPLE[@]}")
  trickle_spread=$SAMPLE_SPREAD
  trickle_missed=$SAMPLE_MISSED
  hostile_stop
  grep -q '^primera conexión' "$CL_DIR/logs/hostile-trickle.out" || fail "el goteo no llegó a conectarse con el nodo 4"
  rate_before
  during=$((trickle_blocks * 1000000 / trickle_ms))
  LIVENESS+=("$(printf '%-16s ritmo durante el goteo %s bloques/s, justo después sin atacante %s bloques/s; alturas al final del goteo %s' \
    trickle "$(rate "$during")" "$(rate "$RATE_BEFORE")" "${trickle_sample[*]}")")
  echo "ataque ${LIVENESS[-1]}"
  [ $((2 * during)) -ge "$RATE_BEFORE" ] ||
    fail "durante el goteo la cadena iba a $(rate "$during") bloques/s, sin él a $(rate "$RATE_BEFORE") (más del doble)"
  [ "$trickle_spread" -le "$MAX_SPREAD" ] && [ "$trickle_missed" = 0 ] ||
    fail "durante el goteo los nodos no estaban juntos: alturas ${trickle_sample[*]}"
fi

if selected get-block-txs || selected compact-blocks || selected cr-lists || selected kex-flood; then
  case_name "transferencia"
  cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
  cl_send "$wallet" "$dest" 1.0 "$password" "$TARGET"
  cl_wait_final "$dest" "$CL_TXID" "$ONE" 120
  stored_block=$(cl_hash_at "$TARGET" "$CL_TX_HEIGHT")
fi

if selected get-block-txs; then
  attack get-block-txs 120 get-block-txs "$stored_block"
  # The node may drop answers that do not fit what it holds for one peer; at least one must come.
  answers=$(grep -c '^  <- BlockTxsResponse: ' "$HP_OUT")
  [ "$answers" -ge 1 ] || fail "ninguna respuesta BlockTxsResponse a los cuatro GetBlockTxs"
  while read -r got most; do
    [ "$got" -gt 0 ] && [ "$got" = "$most" ] || fail "una respuesta BlockTxsResponse llevó $got copias; caben $most"
  done < <(sed -n 's/^  <- BlockTxsResponse: \([0-9]*\) transacciones de [0-9]* bytes (caben \([0-9]*\) en una respuesta)$/\1 \2/p' "$HP_OUT")
fi

# The compact blocks must find the transfer in node 1's mempool: the tool sends them as soon as node 1
# gossips it, and its block must not have committed before they were sent. The tool reports the
# highest height that node 1's own gossip (certificates and proposals, read in order on the same
# connection) showed committed by the end of the sending; an RPC read after the fact would count the
# blocks committed since.
if selected compact-blocks; then
  case_name "ataque compact-blocks"
  fresh_node
  measure_begin
  hostile_start compact-blocks "$TARGET" compact-blocks
  hostile_wait_line listo 90
  cl_send "$wallet" "$dest" 1.0 "$password" "$TARGET" >/dev/null
  hostile_wait 120
  measure_end compact-blocks
  committed_before=$(sed -n 's/^confirmado antes del envío: #\([0-9]*\)$/\1/p' "$HP_OUT")
  grep -q "^enviados .* la transacción $CL_TXID," "$HP_OUT" || fail "hostile_peer no usó la transferencia $CL_TXID"
  asked=$(grep '^  <- GetBlockTxs: ' "$HP_OUT")
  [ "$asked" = "  <- GetBlockTxs: 1 índices" ] ||
    fail "se esperaba un solo GetBlockTxs, de 1 índice, para el bloque de control; llegó: ${asked:-nada}"
  cl_wait_final "$dest" "$CL_TXID" "$TWO" 120 >/dev/null
  [ -n "$committed_before" ] && [ "$CL_TX_HEIGHT" -gt "$committed_before" ] ||
    fail "la transferencia se confirmó en #$CL_TX_HEIGHT, ya confirmado antes del envío (#${committed_before:-?}): no estaba en el mempool"
fi

if selected cr-lists; then
  attack cr-lists 480 cr-lists
  lists_seen=$(sed -n 's/^lector lento: \([0-9]*\) cabeceras de GossipCrList, conexión abierta$/\1/p' "$HP_OUT")
  [ "${lists_seen:-0}" -gt 0 ] ||
    fail "el lector lento no vio ninguna lista o el nodo lo desconectó: $(grep '^lector lento' "$HP_OUT")"
fi
attack kex-flood 60 kex-flood

echo "cadena por ataque:"
printf '  %s\n' "${LIVENESS[@]}"
echo "memoria del nodo $TARGET por ataque:"
printf '  %s\n' "${SUMMARY[@]}"
e2e_done
