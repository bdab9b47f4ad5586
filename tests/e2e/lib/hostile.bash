# What the hostile-peer tests share (tests/e2e/hostile_*_test.sh): the cluster they attack, the
# attacker tool run in the background, the liveness window and the memory measurement. A test
# sources lib/e2e.bash, then this file, and calls hostile_cluster_up. Sourcing it also sources
# scripts/lib/cluster.bash (CL_DIR is $E2E_TMP) and installs hostile_finish as the EXIT trap; a test
# with more to end installs its own, which calls hostile_finish last.
#
# The helpers a new attack uses (each described where it is defined):
#   hostile_need_load_tool                   bench/cluster_load_tool for fill_blocks, or a skip
#   hostile_cluster_up                       the four validators, the wallet, the chain at #10
#   full_node_layout [PEER]                  a fifth node (HOSTILE_FULL) with no validator key
#   full_node_up PEER                        the cluster with it, the wallet's rewards mature (MATURE_AT)
#   full_node_transfer [HOOK]                one `wallet send` through it, timed to its block on all five
#   freeze NODE / thaw                       a validator held by SIGSTOP and let go
#   hostile_start NAME NODE [--hosts N] ...  the attacker tool in the background (HP_FROM: its address;
#                                            HP_AFTER: the run it starts after)
#   hostile_wait SECONDS / hostile_stop      the tools waited for / stopped, their output echoed
#   expect_summary NAME FILE KEY OP VALUE WHAT   one figure of a tool's "resumen:" line
#   expect_budget NAME FILE WHAT [SUFFIX]    the request-budget rule: answers drawn, more asked than
#                                            the bucket allows (`tope`, bucket_most in the tool), no
#                                            more answered than that
#   liveness NAME TOOL_ARGS...               a liveness attack against validators 2 and 3
#   check_window NAME UNTIL ATTACKED...      every liveness rule below over a window and the one after
#   timeout_leaders_since NODE MARK          leaders of the view timeouts NODE logged after line MARK
#   timeouts_of_others ATTACKED...           view timeouts (since W_MARKS) of leaders not attacked
#   expect_timeouts_of NODE WHAT             the timeout rule's positive control: NODE's views timed out
#   hostile_fresh_node / mem_begin / mem_wait_tools / mem_end / mem_budgets   memory of a fresh node
#   fill_blocks RATE SECONDS                 blocks filled with transfers (FILL_FROM..FILL_TO)
#
# The attacker is tests/e2e/hostile_peer (VEKO_HOSTILE_PEER), always from HOSTILE_FROM (127.0.0.2)
# and the addresses after it; the validators share 127.0.0.1. Every tool run is ended by its PID,
# on failure too (hostile_finish, the tests' EXIT trap).
#
# Liveness. The pacemaker sleeps a whole tick (the cluster's block time, 1 s) after each tick's work,
# so the four validators' tick phases drift with any load, and with them the chain's pace between
# about 1.3, 2 and 4 blocks a second; an attacker's load can move those phases too, and they stay
# moved. So the window after an attack is held to the floor only, never to the rate before it.
# Measured from block timestamps and
# views (a 4-minute run without an attacker on a quiet machine, every 20 s window of it, and the
# windows of these tests beside builds): the slowest healthy pace is 1.30 blocks a second, no two
# consecutive blocks are more than a second apart, and no view times out. The rules of a window:
#   - its rate is at least LIVE_FLOOR (0.65 blocks a second, half the slowest healthy pace), and so
#     is the rate of the LIVE_AFTER seconds after the attacker has gone;
#   - its rate is at least half the lower of the rates before the attack (LIVE_BEFORE, when known)
#     and after it: a chain slowed from 4 blocks a second to 0.7 stays above the floor but is
#     slowed all the same, and the lower of the two is the pace the phases may have moved to;
#   - no two consecutive blocks (by their proposal timestamps, whole seconds) are further apart than
#     a healthy view (two ticks: the leader's tick and at most half a tick's wait for the certificate
#     before it, then the next tick) plus, for each attacked leader in a row in the rotation, one
#     view timeout (3 ticks), plus a second for the timestamps' rounding;
#   - no node logs a view timeout of a leader that was not attacked, during the window or in the
#     LIVE_AFTER seconds after it: the other views must end in commits whatever the attacked nodes
#     go through (the pattern's positive control is the trust test's frozen validator, whose
#     views must be seen timing out);
#   - every sample of the four heights is within LIVE_SPREAD blocks, and every node answers JSON-RPC.
#
# Memory. Node 1 (HOSTILE_TARGET) is restarted before each memory attack (hostile_fresh_node), which
# also makes its stop print the budgets' line for the attack before: the most bytes its receive,
# committee and relay budgets held at once, each bounded by one frame. A restarted node fills its
# window of recent views (1,000 views) with every block; the memory figures take off what that
# window grows by in the blocks between the two readings (MEM_WINDOW_KIB per block, measured once
# without an attacker with the same two readings, and counted only up to 1,000 blocks since the
# restart; a figure above MEM_WINDOW_CAP_KIB fails, as a burst of the node's own during the
# calibration would otherwise be taken off every attack's figures and hide their growth). Two
# figures per attack:
#   - peak: VmHWM (reset by clear_refs at the attack's start) less the base, less the window's
#     growth up to the height where the peak was last seen rising (sampled every second);
#   - retained: VmRSS just after the node's first periodic release (malloc_trim every 60 s from its
#     start) once the attack is over, less the base and the window's growth to then.

source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP

HOSTILE=${VEKO_HOSTILE_PEER:-$VEKO_ROOT/build/tests/e2e/hostile_peer}
[ -x "$HOSTILE" ] || { echo "hostile_peer no encontrado en $HOSTILE" >&2; exit 2; }
HOSTILE_FROM=127.0.0.2
HOSTILE_TARGET=1
HOSTILE_FULL=5      # the fifth node's number (full_node_layout)
HOSTILE_FROZEN=     # the validator held by SIGSTOP, if any (freeze)
HP_PIDS=()
HP_OUTS=()
FRESH_MARK=0  # node HOSTILE_TARGET's log length when it was last started

LIVE_FLOOR=650      # blocks per 1000 s
LIVE_ATTACK=45      # seconds of each liveness attack's window
LIVE_AFTER=20       # seconds watched after the attacker has gone
LIVE_SPREAD=5       # blocks between the highest and the lowest node at any sample
LIVE_TICKS_VIEW=2   # ticks a healthy view takes at most
LIVE_TICKS_TIMEOUT=3
LIVE_LINES=()       # the figures of every window, printed at the end
LIVE_BEFORE=        # the rate of the last window without an attacker (figures only, never a bound)

FRAME_BYTES=16777216  # one frame's largest payload: each byte budget's configured capacity
MEM_WINDOW_CAP_KIB=96  # the window's growth per block at most (measured 68-72 KiB)
MEM_LINES=()

BUDGETS_LINE_RE='^\[P2P\] Máximo retenido a la vez: recepción ([0-9]+) bytes, recepción del comité ([0-9]+) bytes, retransmisión ([0-9]+) bytes$'

# hostile_finish: the EXIT trap's part for the tools and the nodes, the fifth one and a frozen one
# (let go first: it would take its SIGINT only then) among them.
hostile_finish() {
  local pid
  [ -n "$HOSTILE_FROZEN" ] && kill -CONT "${CL_PIDS[HOSTILE_FROZEN]}" 2>/dev/null
  if cl_alive "$HOSTILE_FULL"; then
    kill -INT "${CL_PIDS[HOSTILE_FULL]}" 2>/dev/null
    e2e_wait_pid "${CL_PIDS[HOSTILE_FULL]}" 15000  # killed when it has not ended by then
  fi
  for pid in "${HP_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  cl_e2e_finish
}
trap hostile_finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

# hostile_need_load_tool: fill_blocks' tool (VEKO_LOAD_TOOL, exported), or the test reports a skip.
hostile_need_load_tool() {
  export VEKO_LOAD_TOOL=${VEKO_LOAD_TOOL:-$VEKO_ROOT/build/bench/cluster_load_tool}
  [ -x "$VEKO_LOAD_TOOL" ] || e2e_skip "cluster_load_tool no encontrado en $VEKO_LOAD_TOOL (VEKO_BUILD_BENCH)"
}

# freeze NODE: validator NODE held by SIGSTOP (HOSTILE_FROZEN); thaw lets it go.
freeze() { kill -STOP "${CL_PIDS[$1]}" && HOSTILE_FROZEN=$1; }
thaw() {
  kill -CONT "${CL_PIDS[HOSTILE_FROZEN]}"
  HOSTILE_FROZEN=
}

# selected NAME: whether attack NAME runs; VEKO_HOSTILE_ONLY (names separated by spaces) picks some
# of them when running a test by hand.
selected() { [ -z "${VEKO_HOSTILE_ONLY:-}" ] || [[ " $VEKO_HOSTILE_ONLY " == *" $1 "* ]]; }

vm_kib() { sed -n "s/^$2:[[:space:]]*\([0-9]*\) kB\$/\1/p" "/proc/$1/status" 2>/dev/null; }
mib() { echo $(($1 / 1024)); }
# rate MILLIBLOCKS_PER_S: the figure in blocks per second, two decimals.
rate() { printf '%d.%02d' $(($1 / 1000)) $((($1 % 1000) / 10)); }
log_lines() { wc -l <"$CL_DIR/logs/node$1.stdout"; }

# hostile_cluster_up: four validators paying their rewards to a fresh wallet (WALLET, ADDRESS,
# PASSWORD), two more addresses (DEST, BULK), GENESIS, and the chain at #10. HOSTILE_BEFORE_LAUNCH,
# when set, is run once the layout and the wallet exist and before the nodes start.
hostile_cluster_up() {
  local j
  case_name "disposición y billeteras"
  cl_layout free
  PASSWORD=clave-del-cluster
  WALLET="$CL_DIR/w.veko"
  printf '%s\n' "$PASSWORD" | "$CL_BIN" wallet create "$WALLET" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
  ADDRESS=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
  [ -n "$ADDRESS" ] || cl_die "wallet create no dio una dirección"
  DEST=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
  BULK=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
  [ -n "$DEST" ] && [ -n "$BULK" ] || cl_die "keygen no dio una dirección"
  # A test's own preparation of the layout before any node starts (HOSTILE_BEFORE_LAUNCH, a command).
  [ -z "${HOSTILE_BEFORE_LAUNCH:-}" ] || $HOSTILE_BEFORE_LAUNCH
  case_name "arranque"
  for j in 1 2 3 4; do cl_launch "$j" "$ADDRESS"; done
  for j in 1 2 3 4; do cl_wait_rpc "$j"; done
  GENESIS=$(cl_hash_at 1 0)
  [[ $GENESIS =~ ^[0-9a-f]{128}$ ]] || cl_die "sin hash del bloque génesis por RPC"
  cl_wait_height 1 10 120 || cl_die "el nodo 1 no llegó a #10"
}

# full_node_layout [PEER]: node HOSTILE_FULL, a copy of node 4's folder before anything ran in it,
# but for its validator key (it makes a key of its own, which no committee holds), on two free ports
# outside the layout's nine; with PEER, validator PEER is its only configured peer. For
# HOSTILE_BEFORE_LAUNCH; the node is launched by the test (cl_launch) and ended by hostile_finish.
full_node_layout() {
  local dir="$CL_DIR/cluster/node$HOSTILE_FULL" base
  while :; do
    base=$(cl_free_block 2) || cl_die "no se encontraron 2 puertos libres"
    [ "$base" -gt $((CL_TORCTL)) ] || [ $((base + 1)) -lt "${CL_P2P[1]}" ] && break
  done
  cp -a "$CL_DIR/cluster/node4" "$dir" || cl_die "no se pudo copiar la carpeta del nodo 4"
  rm -f "$dir/validator.key"
  CL_P2P[HOSTILE_FULL]=$base
  CL_RPC[HOSTILE_FULL]=$((base + 1))
  if [ -n "${1:-}" ]; then
    sed -i '/^peer = /d' "$dir/veko.conf"
    echo "peer = 127.0.0.1:${CL_P2P[$1]}" >>"$dir/veko.conf"
  fi
  printf 'listen = 127.0.0.1:%s\nrpc_addr = 127.0.0.1:%s\n' "${CL_P2P[HOSTILE_FULL]}" "${CL_RPC[HOSTILE_FULL]}" >>"$dir/veko.conf"
}

# full_node_up PEER: hostile_cluster_up with the fifth node, whose only peer is validator PEER,
# launched too; returns once node 1 stands at MATURE_AT (a reward is spendable 100 blocks after its
# own, and every block from #1 pays the wallet), the fifth has caught up and the four are level.
full_node_up() {
  HOSTILE_BEFORE_LAUNCH="full_node_layout $1"
  hostile_cluster_up
  case_name "nodo completo"
  cl_launch "$HOSTILE_FULL"
  cl_wait_rpc "$HOSTILE_FULL"
  cl_wait_height 1 "$MATURE_AT" 300 progress || cl_die "el nodo 1 no llegó a #$MATURE_AT: sin recompensa madura"
  cl_wait_height "$HOSTILE_FULL" "$(cl_height 1)" 120 || cl_die "el nodo 5 no alcanzó a los validadores"
  wait_level 120
}

# full_node_transfer [HOOK]: one `wallet send` of 1.0 to DEST through the fifth node, waited for on
# nodes 1 to 4 and the fifth for at most LOST_SECS; FINAL_MS is the time from its return to its
# block on the last of them (empty: lost). HOOK, a command, runs at every pass of the wait.
full_node_transfer() {
  local deadline j h pending
  local -A seen=()
  cl_send "$WALLET" "$DEST" 1.0 "$PASSWORD" "$HOSTILE_FULL" >>"$CL_DIR/logs/transfers.out"
  deadline=$((CL_SENT_MS + LOST_SECS * 1000))
  FINAL_MS=
  while [ "$(cl_now_ms)" -lt "$deadline" ]; do
    pending=0
    for j in 1 2 3 4 "$HOSTILE_FULL"; do
      [ -n "${seen[$j]:-}" ] && continue
      h=$(cl_tx_height "$j" "$DEST" "$CL_TXID")
      if [ -n "$h" ]; then seen[$j]=$h; else pending=1; fi
    done
    if [ "$pending" = 0 ]; then
      FINAL_MS=$(($(cl_now_ms) - CL_SENT_MS))
      return
    fi
    [ -z "${1:-}" ] || $1
    sleep 0.1
  done
}

# ------------------------------------------------------------------------------------------------
# The tool.

# hostile_start NAME NODE [--hosts N] ARGS...: hostile_peer from HOSTILE_FROM (or HP_FROM, when set:
# an attack whose host must not share the per-host budgets of the attacks before it) against node
# NODE in the background; its output goes to logs/hostile-NAME.out (HP_OUT). With HP_AFTER (another
# run's output file), it starts the moment that run has printed its figures, its last line: an
# attack whose start is what the one before leaves behind, and only for a while (the same PID, the
# waiting shell's, then the tool's).
hostile_start() {
  local name=$1 node=$2 hosts=() after=${HP_AFTER:-}
  shift 2
  if [ "${1:-}" = --hosts ]; then
    hosts=(--hosts "$2")
    shift 2
  fi
  HP_OUT="$CL_DIR/logs/hostile-$name.out"
  (
    if [ -n "$after" ]; then
      until grep -q '^resumen:' "$after" 2>/dev/null; do sleep 0.05; done
    fi
    exec "$HOSTILE" --from "${HP_FROM:-$HOSTILE_FROM}" "${hosts[@]}" "${CL_P2P[node]}" "$GENESIS" "$@"
  ) >"$HP_OUT" 2>&1 &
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

# summary_value FILE KEY: a figure of the tool's "resumen:" line (empty when missing).
summary_value() { sed -n "s/^resumen: .*\b$2=\([0-9]*\).*/\1/p" "$1"; }

# expect_summary NAME FILE KEY OP VALUE WHAT: the figure KEY of FILE's summary compared with VALUE
# by test OP (-ge, -le, -eq...); a failure names the attack and WHAT it shows.
expect_summary() {
  local v
  v=$(summary_value "$2" "$3")
  [ -n "$v" ] && [ "$v" "$4" "$5" ] || fail "ataque $1: $3=${v:-ausente} (se esperaba $4 $5): $6"
}

# expect_budget NAME FILE WHAT [SUFFIX]: the request-budget rule of one tool run (FILE), its figures
# named respuestas/solicitudes/tope (with SUFFIX, e.g. _bloques, when a run has several kinds): it
# drew answers (WHAT the node answered), asked for more than the bucket allows and drew no more
# answers than that. `tope` is the tool's bucket_most: the burst and the refills from the first
# request to the end of the counting, the most any node can give and still keep its bucket.
expect_budget() {
  local name=$1 out=$2 what=$3 k=${4:-} tope
  tope=$(summary_value "$out" "tope$k")
  expect_summary "$name" "$out" "respuestas$k" -ge 1 "el nodo no respondió ningún $what"
  expect_summary "$name" "$out" "solicitudes$k" -gt "${tope:-0}" "el ataque no pasó del presupuesto ($what)"
  expect_summary "$name" "$out" "respuestas$k" -le "${tope:-0}" "más respuestas ($what) que las que el presupuesto permite"
}

# ------------------------------------------------------------------------------------------------
# Heights.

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

# wait_level SECONDS: waits until all four nodes answer within 2 blocks of one another and the chain
# has moved 3 blocks: a chain still working off an earlier attack would make the next one's figures
# meaningless. A failure when it does not happen in time (the attack then runs anyway).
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

# ------------------------------------------------------------------------------------------------
# Liveness windows.

# window_watch UNTIL: samples the heights every second while UNTIL (a command) succeeds, at least
# once. Sets W_H0, W_H1 (the top height at the start and at the end), W_MS (the window's length),
# W_RATE (blocks per 1000 s), W_WORST (the largest spread), W_MISSED (RPC answers missed), W_MARKS
# (each node's log length at the start) and W_SAMPLE (the last sample).
window_watch() {
  local until=$1 t0 j
  for j in 1 2 3 4; do W_MARKS[j]=$(log_lines "$j"); done
  sample_heights
  W_H0=$SAMPLE_TOP t0=$(cl_now_ms) W_WORST=0 W_MISSED=0
  while :; do
    sleep 1
    sample_heights
    [ "$SAMPLE_SPREAD" -gt "$W_WORST" ] && W_WORST=$SAMPLE_SPREAD
    if [ "$SAMPLE_MISSED" != 0 ]; then
      W_MISSED=$((W_MISSED + SAMPLE_MISSED))
      echo "  sin respuesta JSON-RPC: alturas ${SAMPLE[*]}"
    fi
    $until || break
  done
  W_H1=$SAMPLE_TOP
  W_MS=$(($(cl_now_ms) - t0))
  W_RATE=$(((W_H1 - W_H0) * 1000000 / W_MS))
  W_SAMPLE=("${SAMPLE[@]}")
}

# for_seconds N: a command for window_watch that succeeds for N seconds from its first call.
for_seconds() {
  [ -n "${FOR_UNTIL:-}" ] || FOR_UNTIL=$(($(cl_now_ms) + $1 * 1000))
  [ "$(cl_now_ms)" -lt "$FOR_UNTIL" ] && return 0
  FOR_UNTIL=
  return 1
}
after_window() { for_seconds "$LIVE_AFTER"; }

# block_times FROM TO NODE: "height view timestamp proposer" for each block FROM..TO, from NODE.
block_times() {
  local h
  for ((h = $1; h <= $2; h++)); do
    # The reply has no line end of its own.
    { cl_rpc "$3" veko_getBlockByNumber "[$h,false]"; echo; } |
      sed -n 's/.*"height":\([0-9]*\),"view":\([0-9]*\),"timestamp":\([0-9]*\),"proposer":"\([0-9a-f]\{128\}\)".*/\1 \2 \3 \4/p'
  done
}

# gap_figures FROM TO NODE ATTACKED...: GAP_MAX (the longest time between two consecutive blocks
# FROM..TO, in whole seconds), GAP_AT (the height that ended it), GAP_LIMIT (the bound for this
# window: see the file's header; the rotation of leaders is read from the blocks themselves) and
# GAP_BLOCKS (how many blocks were read).
gap_figures() {
  local from=$1 to=$2 node=$3
  shift 3
  local attacked=" " j
  for j in "$@"; do attacked+="${CL_ID[j]} "; done
  local out
  out=$(block_times "$from" "$to" "$node" | awk -v attacked="$attacked" -v view_ticks="$LIVE_TICKS_VIEW" \
    -v timeout_ticks="$LIVE_TICKS_TIMEOUT" '
    { n++; if (n > 1 && $3 - t > gap) { gap = $3 - t; at = $1 } t = $3; leader[$2 % 4] = $4 }
    END {
      # The longest run of attacked leaders, cyclically, in the rotation seen.
      run = 0; best = 0
      for (k = 0; k < 8; k++) {
        if ((k % 4) in leader && index(attacked, " " leader[k % 4] " ") > 0) { run++; if (run > best) best = run } else run = 0
      }
      if (best > 4) best = 4
      printf "%d %d %d %d\n", gap, at, view_ticks + timeout_ticks * best + 1, n
    }')
  read -r GAP_MAX GAP_AT GAP_LIMIT GAP_BLOCKS <<<"$out"
}

# timeout_leaders_since NODE MARK: the leaders of the view timeouts node NODE logged after its
# first MARK lines, one a line (lib/e2e.bash, timeout_leaders).
timeout_leaders_since() { tail -n +$(($2 + 1)) "$CL_DIR/logs/node$1.stdout" | timeout_leaders; }

# timeouts_of_others ATTACKED...: the view timeouts every node logged since W_MARKS whose leader is
# not one of the ATTACKED nodes, one "node N: leader ID…" per line.
timeouts_of_others() {
  local j leader attacked=" "
  for j in "$@"; do attacked+="${CL_ID[j]} "; done
  for j in 1 2 3 4; do
    timeout_leaders_since "$j" "${W_MARKS[j]}" | while read -r leader; do
      [[ $attacked == *" $leader "* ]] || echo "nodo $j: líder ${leader:0:16}…"
    done
  done
}

# expect_timeouts_of NODE WHAT: the positive control of the rule above, for a run where NODE could
# not lead (frozen): the other nodes logged at least one view timeout of NODE's since W_MARKS
# (TIMEOUTS_OF, how many). A pattern that no longer matched the node's line would find none, and
# every "no view timed out" check would pass on anything.
expect_timeouts_of() {
  local j
  TIMEOUTS_OF=0
  for j in 1 2 3 4; do
    [ "$j" = "$1" ] && continue
    TIMEOUTS_OF=$((TIMEOUTS_OF + $(timeout_leaders_since "$j" "${W_MARKS[j]}" | grep -cx "${CL_ID[$1]}")))
  done
  [ "$TIMEOUTS_OF" -ge 1 ] || fail "ningún nodo registró una vista expirada del nodo $1: $2"
}

# check_window NAME UNTIL ATTACKED...: the attack's window (watched while UNTIL succeeds), then the
# tools waited for, then LIVE_AFTER seconds without the attacker; every rule of the file's header
# checked. The figures go to LIVE_LINES; CW_H0 and CW_H1 are the window's first and last top heights.
check_window() {
  local name=$1 until=$2
  shift 2
  local attacked=("$@") reader=1 j
  for j in 1 2 3 4; do [[ " ${attacked[*]} " == *" $j "* ]] || { reader=$j; break; }; done
  local before=${LIVE_BEFORE:--}
  window_watch "$until"
  local h0=$W_H0 h1=$W_H1 during=$W_RATE ms=$W_MS worst=$W_WORST missed=$W_MISSED sample=("${W_SAMPLE[@]}")
  CW_H0=$h0 CW_H1=$h1
  local marks=()
  for j in 1 2 3 4; do marks[j]=${W_MARKS[j]}; done
  # The liveness attacks end by themselves with the window; a longer one is stopped here.
  if hostile_running; then hostile_stop; else hostile_wait 30; fi
  window_watch after_window
  local after=$W_RATE
  LIVE_BEFORE=$after
  # Timeouts from the attack's start to the end of the window after it.
  for j in 1 2 3 4; do W_MARKS[j]=${marks[j]}; done
  local others
  others=$(timeouts_of_others "${attacked[@]}")
  # The lower of the paces before and after: the one the tick phases may have moved to.
  local lower=$after
  [ "$before" != - ] && [ "$before" -lt "$lower" ] && lower=$before
  # The blocks of the window and the two after it: a halt at its very end shows as a gap too.
  gap_figures "$h0" $((h1 + 2)) "$reader" "${attacked[@]}"
  local line
  [ "$before" = - ] || before=$(rate "$before")
  line=$(printf '%-16s antes %s, durante %s (%d bloques en %d s), después %s bloques/s; hueco máximo %d s (límite %d); alturas al final %s; diferencia máxima %d; RPC perdidas %d' \
    "$name" "$before" "$(rate "$during")" $((h1 - h0)) $((ms / 1000)) "$(rate "$after")" "$GAP_MAX" "$GAP_LIMIT" "${sample[*]}" "$worst" "$missed")
  [ -n "$others" ] && line+="; vistas expiradas de líderes no atacados: $(wc -l <<<"$others")"
  LIVE_LINES+=("$line")
  echo "ataque $line"
  [ "$during" -ge "$LIVE_FLOOR" ] ||
    fail "durante el ataque la cadena fue a $(rate "$during") bloques/s (mínimo $(rate "$LIVE_FLOOR"))"
  [ "$after" -ge "$LIVE_FLOOR" ] ||
    fail "tras el ataque la cadena fue a $(rate "$after") bloques/s (mínimo $(rate "$LIVE_FLOOR"))"
  [ "$during" -ge $((lower / 2)) ] ||
    fail "durante el ataque la cadena fue a $(rate "$during") bloques/s, menos de la mitad de $(rate "$lower") (la menor de antes y después)"
  [ "$GAP_BLOCKS" -ge $((h1 - h0 + 1)) ] || fail "solo se leyeron $GAP_BLOCKS bloques de #$h0 a #$((h1 + 2))"
  [ "$GAP_MAX" -le "$GAP_LIMIT" ] ||
    fail "$GAP_MAX s sin bloque nuevo antes de #$GAP_AT (límite $GAP_LIMIT s)"
  [ -z "$others" ] || fail "expiraron vistas de líderes no atacados: $(tr '\n' ' ' <<<"$others")"
  [ "$worst" -le "$LIVE_SPREAD" ] || fail "los nodos se separaron $worst bloques (límite $LIVE_SPREAD)"
  [ "$missed" = 0 ] || fail "$missed consultas JSON-RPC sin respuesta"
}

# liveness NAME [--hosts N] TOOL_ARGS...: the tool against validators 2 and 3 at once for
# LIVE_ATTACK seconds, checked by check_window. False when the attack is not selected.
liveness() {
  local name=$1 n
  shift
  selected "$name" || return 1
  case_name "ataque $name"
  wait_level 120
  if [ -z "$LIVE_BEFORE" ]; then
    window_watch after_window
    LIVE_BEFORE=$W_RATE
  fi
  for n in 2 3; do hostile_start "$name-$n" "$n" "$@"; done
  check_window "$name" hostile_running 2 3
}

# ------------------------------------------------------------------------------------------------
# Memory of node HOSTILE_TARGET.

# hostile_fresh_node: node HOSTILE_TARGET stopped (its budgets' line of that run read into BUDGETS:
# receive, committee and relay high-water marks; the node prints none when all three are 0), started
# again and waited for until it has caught up with node 2. FRESH_UP_MS is when its JSON-RPC answered (its periodic release runs a period after a
# moment just before that), FRESH_HEIGHT its height then (where its window of recent views starts).
hostile_fresh_node() {
  local t=$HOSTILE_TARGET top deadline launched line
  cl_stop "$t"
  line=$(tail -n +$((FRESH_MARK + 1)) "$CL_DIR/logs/node$t.stdout" | grep -E "$BUDGETS_LINE_RE" | tail -n 1)
  BUDGETS=(0 0 0)
  [ -z "$line" ] || BUDGETS=($(sed -E "s/$BUDGETS_LINE_RE/\1 \2 \3/" <<<"$line"))
  FRESH_MARK=$(log_lines "$t")
  launched=$(cl_now_ms)
  cl_launch "$t" "$ADDRESS"
  cl_wait_rpc "$t"
  FRESH_LAUNCH_MS=$launched
  FRESH_UP_MS=$(cl_now_ms)
  FRESH_HEIGHT=$(cl_height "$t")
  top=$(cl_height 2)
  deadline=$(($(cl_now_ms) + 60000))
  until [ "$(cl_height "$t")" -ge "$top" ] 2>/dev/null && [ "$(cl_hash_at "$t" "$top")" = "$(cl_hash_at 2 "$top")" ]; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "el nodo $t no alcanzó #$top tras reiniciar"
    sleep 0.2
  done
}

# window_blocks HEIGHT: blocks in node HOSTILE_TARGET's window of recent views at HEIGHT.
window_blocks() {
  local b=$(($1 - FRESH_HEIGHT))
  [ "$b" -lt 0 ] && b=0
  [ "$b" -gt 1000 ] && b=1000
  echo "$b"
}

# wait_release: waits until just after node HOSTILE_TARGET's first periodic release from now: the
# releases come a period (60 s) apart from a moment between its launch and its JSON-RPC's answer.
wait_release() {
  local now k at
  now=$(cl_now_ms)
  k=$(((now - FRESH_LAUNCH_MS) / 60000 + 1))
  at=$((FRESH_UP_MS + k * 60000 + 2000))
  sleep "$(((at - now) / 1000)).$(printf '%03d' $(((at - now) % 1000)))"
}

# mem_begin: the base of node HOSTILE_TARGET's memory (MB_RSS, MB_HEIGHT), its peak reset.
mem_begin() {
  local p=${CL_PIDS[HOSTILE_TARGET]}
  echo 5 >"/proc/$p/clear_refs" || cl_die "no se pudo reiniciar VmHWM del nodo $HOSTILE_TARGET"
  MB_RSS=$(vm_kib "$p" VmRSS)
  MB_HEIGHT=$(cl_height "$HOSTILE_TARGET")
  MB_PEAK=$MB_RSS
  MB_PEAK_HEIGHT=$MB_HEIGHT
}

# mem_track: one look at the peak; the height where it last rose is kept.
mem_track() {
  local peak h
  peak=$(vm_kib "${CL_PIDS[HOSTILE_TARGET]}" VmHWM)
  [ -n "$peak" ] || return 0
  if [ "$peak" -gt "$MB_PEAK" ]; then
    h=$(cl_height "$HOSTILE_TARGET")
    MB_PEAK=$peak
    [ -n "$h" ] && MB_PEAK_HEIGHT=$h
  fi
}

# mem_wait_tools SECONDS: hostile_wait, tracking the peak every second meanwhile.
mem_wait_tools() {
  local deadline=$(($(cl_now_ms) + $1 * 1000))
  while hostile_running && [ "$(cl_now_ms)" -lt "$deadline" ]; do
    mem_track
    sleep 1
  done
  mem_track
  hostile_wait 5
}

# mem_window_kib FROM TO: what the window grows by from height FROM to TO, in KiB.
mem_window_kib() { echo $((($(window_blocks "$2") - $(window_blocks "$1")) * MEM_WINDOW_KIB)); }

# mem_calibrate: MEM_WINDOW_KIB, the window's growth per block, from the same two readings as an
# attack's retained figure but without an attacker: a fresh node's resident memory, then just after
# its first periodic release. Bounded below by 0.
mem_calibrate() {
  local p rss0 h0 rss1 h1
  p=${CL_PIDS[HOSTILE_TARGET]}
  rss0=$(vm_kib "$p" VmRSS) h0=$(cl_height "$HOSTILE_TARGET")
  wait_release
  rss1=$(vm_kib "$p" VmRSS) h1=$(cl_height "$HOSTILE_TARGET")
  MEM_WINDOW_KIB=0
  [ "$h1" -gt "$h0" ] && MEM_WINDOW_KIB=$(((rss1 - rss0) / (h1 - h0)))
  [ "$MEM_WINDOW_KIB" -lt 0 ] && MEM_WINDOW_KIB=0
  echo "ventana de vistas recientes: $MEM_WINDOW_KIB KiB por bloque ($(mib $((rss1 - rss0))) MiB en $((h1 - h0)) bloques sin atacante; tope $MEM_WINDOW_CAP_KIB)"
  if [ "$MEM_WINDOW_KIB" -gt "$MEM_WINDOW_CAP_KIB" ]; then
    fail "la ventana de vistas recientes creció $MEM_WINDOW_KIB KiB por bloque sin atacante (tope $MEM_WINDOW_CAP_KIB KiB): una ráfaga así ocultaría el crecimiento de un ataque"
    MEM_WINDOW_KIB=$MEM_WINDOW_CAP_KIB
  fi
}

# mem_end NAME: node HOSTILE_TARGET still finalises, agrees with the others and answers JSON-RPC;
# MEM_PEAK and MEM_RETAINED (MiB, net of the window) are measured, printed and kept in MEM_LINES.
# The limits are the caller's to check, as they differ by attack.
mem_end() {
  local name=$1 t=$HOSTILE_TARGET j h_end h1 ref p=${CL_PIDS[HOSTILE_TARGET]}
  cl_alive "$t" || cl_die "el nodo $t terminó durante el ataque $name"
  h_end=$(cl_height "$t")
  if [ -n "$h_end" ] && cl_wait_height "$t" $((h_end + 3)) 60; then
    h1=$(cl_height "$t")
    ref=$(cl_hash_at "$t" "$h1")
    for j in 1 2 3 4; do
      cl_wait_height "$j" "$h1" 30 || { fail "el nodo $j no llegó a #$h1"; continue; }
      [ "$(cl_hash_at "$j" "$h1")" = "$ref" ] || fail "el nodo $j tiene otro bloque en #$h1"
    done
  else
    fail "el nodo $t no avanzó 3 bloques desde #${h_end:-?} en 60 s (altura $(cl_height "$t"))"
  fi
  [ -n "$(cl_balance "$t" "$DEST")" ] || fail "el nodo $t no respondió veko_getBalance"
  mem_track
  local peak_window raw_peak
  raw_peak=$((MB_PEAK - MB_RSS))
  peak_window=$(mem_window_kib "$MB_HEIGHT" "$MB_PEAK_HEIGHT")
  MEM_PEAK=$(((raw_peak - peak_window) / 1024))
  wait_release
  local rss h_rss kept_window
  rss=$(vm_kib "$p" VmRSS) h_rss=$(cl_height "$t")
  kept_window=$(mem_window_kib "$MB_HEIGHT" "${h_rss:-$MB_HEIGHT}")
  MEM_RETAINED=$(((rss - MB_RSS - kept_window) / 1024))
  MEM_LINES+=("$(printf '%-15s base %4d MiB; pico +%3d MiB (+%d en bruto, ventana %d MiB hasta #%d); tras liberar +%3d MiB (%+d en bruto, ventana %d MiB hasta #%s)' \
    "$name" "$(mib "$MB_RSS")" "$MEM_PEAK" "$(mib "$raw_peak")" "$(mib "$peak_window")" "$MB_PEAK_HEIGHT" "$MEM_RETAINED" \
    "$(mib $((rss - MB_RSS)))" "$(mib "$kept_window")" "${h_rss:-?}")")
  echo "ataque ${MEM_LINES[-1]}"
}

# mem_budgets NAME: node HOSTILE_TARGET restarted (hostile_fresh_node), which prints the budgets'
# high-water marks of the run that held the attack. Each is checked against one frame, the
# capacity the node configures for it: that checks the setting (a budget never holds more than its
# capacity), not the node's behaviour; the attacks' lower bounds on these marks (the bytes went
# through the budget at all) are what measure behaviour.
mem_budgets() {
  hostile_fresh_node
  local names=(recepción comité retransmisión) i
  MEM_LINES[-1]+=$(printf '; presupuestos: recepción %d, comité %d, retransmisión %d bytes' "${BUDGETS[@]}")
  echo "  presupuestos del nodo $HOSTILE_TARGET en el ataque $1: recepción ${BUDGETS[0]}, comité ${BUDGETS[1]}, retransmisión ${BUDGETS[2]} bytes"
  for i in 0 1 2; do
    [ "${BUDGETS[i]}" -le "$FRAME_BYTES" ] ||
      fail "ataque $1: el presupuesto de ${names[i]} llegó a ${BUDGETS[i]} bytes: su capacidad configurada pasa de un marco ($FRAME_BYTES)"
  done
}

# ------------------------------------------------------------------------------------------------
# Blocks worth asking for.

# tx_count HEIGHT NODE: the number of transactions of block HEIGHT on NODE (empty when unknown).
tx_count() { cl_rpc "$2" veko_getBlockByNumber "[$1,false]" | sed -n 's/.*"tx_count":\([0-9]*\).*/\1/p' | head -n 1; }

# fill_blocks RATE SECONDS: tests/e2e's copy of bench/cluster_load_tool (VEKO_LOAD_TOOL) funded from
# the wallet (WALLET, PASSWORD) submits RATE transfers a second for SECONDS over the four nodes, and
# waits for them to be committed; FILL_FROM is then the first block of the load that holds more
# than FILL_MIN_TXS transactions (blocks from there are large: 50 of them make an answer of several
# MiB), FILL_TO the last one that does. The wallet's first reward must have matured.
FILL_MIN_TXS=20
fill_blocks() {
  local tool=${VEKO_LOAD_TOOL:-$VEKO_ROOT/build/bench/cluster_load_tool} ports h0 h1 h n
  [ -x "$tool" ] || cl_die "cluster_load_tool no encontrado en $tool"
  ports=$(IFS=,; echo "${CL_RPC[*]:1}")
  h0=$(cl_height 1)
  printf '%s\n' "$PASSWORD" | "$tool" --wallet "$WALLET" --rpc "$ports" --rate "$1" --seconds "$2" --stall-secs 60 \
    --drain-secs 120 >"$CL_DIR/logs/load.out" 2>&1 || { cat "$CL_DIR/logs/load.out"; cl_die "cluster_load_tool falló"; }
  h1=$(cl_height 1)
  FILL_FROM= FILL_TO=
  for ((h = h0; h <= h1; h++)); do
    n=$(tx_count "$h" 1)
    [ -n "$n" ] && [ "$n" -gt "$FILL_MIN_TXS" ] || continue
    [ -n "$FILL_FROM" ] || FILL_FROM=$h
    FILL_TO=$h
  done
  [ -n "$FILL_FROM" ] || { cat "$CL_DIR/logs/load.out"; cl_die "la carga no llenó ningún bloque (#$h0 a #$h1)"; }
  echo "carga: $(grep -m1 'Confirmadas:' "$CL_DIR/logs/load.out" | sed 's/^ *//'); bloques llenos de #$FILL_FROM a #$FILL_TO"
}
