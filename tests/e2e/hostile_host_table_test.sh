#!/usr/bin/env bash
# More hosts than the node's table of per-host request budgets holds, then an honest newcomer, run as
# an attacker would: a lone validator on 127.0.0.1 and tests/e2e/hostile_peer from other loopback
# addresses (Linux keeps every 127.x.y.z apart on the loopback, and the node keys IPv4 hosts per
# address, so each address is a host of its own).
#   fill       FILL_HOSTS hosts (127.1.0.1 on) each complete a handshake once, so that the node
#              registers a session of theirs, and leave: each leaves an entry the table keeps for
#              300 s after its last use, so the table's 4,096 entries are full of them and the last
#              FILL_MARGIN hosts already find no room. The node has no limit of handshakes a second
#              (only 2 x max_peers connections at once, four per address), so the fill takes seconds.
#   drainer    one more host (127.0.0.2), which finds no room either, asks for GetBlocks every
#              DRAIN_MS ms, six times as fast as its bucket refills (4 a second): it takes every
#              token soon after it comes, and the few drops between two tokens never reach the 16
#              in a row that get a host cut off (a flood back to back would be cut, and leave the
#              bucket alone for the 5 s its session takes to end and the second before it dials).
#   newcomer   one more host (127.0.0.3) asks for GetBlocks as an honest peer does (hostile_peer
#              asker): within its own bucket (8, then one every 300 ms, a fifth slower than the
#              bucket refills), never more than 4 waiting for their answers (the node serves at most
#              4 of a peer's at once and drops the rest), for NEWCOMER_SECS, then reads on until they
#              are answered: every request is answered and it is never cut.
# Hosts that find no room draw on overflow entries, each placed by a hash keyed with a secret of the
# node's: the newcomer shares its entry with the drainer only when the hash puts both on the same one
# of the 1,024, probability 1/1024 (0.098%), the test's chance of failing on sound code (the
# fillers past the table that may share its entry ask for nothing). A node that gives every such
# host one shared entry hands the newcomer the drainer's empty bucket every time: only the few
# tokens its requests happen to reach first are left to it (3 of 46 answered, measured). The fill,
# the drainer and the newcomer must all come within the table's keep time (checked), or the
# fillers' entries could be forgotten.
#
# Figures printed: the fill's time and the node's CPU seconds for it (/proc/PID/stat), the drainer's
# requests and answers, the newcomer's. Every process is ended by its PID, on failure too.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

HOSTILE=${VEKO_HOSTILE_PEER:-$VEKO_ROOT/build/tests/e2e/hostile_peer}
[ -x "$HOSTILE" ] || { echo "hostile_peer no encontrado en $HOSTILE" >&2; exit 2; }
# The node is stopped by SIGINT and waited for (killed after 30 s), then every process started here
# is killed by its PID.
cleanup() {
  local p
  [ -n "${NODE_PID:-}" ] && kill -INT "$NODE_PID" 2>/dev/null && e2e_wait_pid "$NODE_PID" 30000
  for p in "${DAEMON_PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$E2E_TMP"
}
trap cleanup EXIT
export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY

TABLE=4096          # the node's table of hosts (kAddressBudgetEntries)
FILL_MARGIN=64      # fillers past the table
FILL_HOSTS=$((TABLE + FILL_MARGIN))
KEEP_SECS=300       # how long an unused entry is kept (kAddressBudgetKeep)
DRAIN_MS=40
DRAIN_LEAD_SECS=3   # the drainer's head start on the newcomer
NEWCOMER_SECS=10

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# figure FILE KEY: one figure of a hostile_peer run's "resumen:" line (empty when missing).
figure() { sed -n "s/^resumen: .*\b$2=\([0-9]*\).*/\1/p" "$1"; }
# expect_figure FILE KEY OP VALUE WHAT
expect_figure() {
  local v
  v=$(figure "$1" "$2")
  [ -n "$v" ] && [ "$v" "$3" "$4" ] || fail "$(basename "$1" .out): $2=${v:-ausente} (se esperaba $3 $4): $5"
}
# hostile OUT FROM ARGS...: hostile_peer from FROM against the validator, output in $E2E_TMP/OUT.out,
# in the background; its PID in HP_PID.
hostile() {
  local out=$1 from=$2
  shift 2
  "$HOSTILE" --from "$from" "$P2P_PORT" "$GENESIS" "$@" >"$E2E_TMP/$out.out" 2>&1 &
  HP_PID=$!
  daemon_track "$HP_PID"
}
# hostile_end SECONDS: waits for HP_PID (killed after SECONDS) and echoes its output; a failed or
# killed run is a failure.
hostile_end() {
  local out=$1
  e2e_wait_pid "$HP_PID" $(($2 * 1000))
  sed "s/^/    $out: /" "$E2E_TMP/$out.out"
  [ "$E2E_RC" = 0 ] || fail "hostile_peer ($out) terminó con estado $E2E_RC"
}

case_name "validador solo"
write_node_conf V "block_time_secs = 1"
P2P_PORT=$(sed -n 's/^listen = 127.0.0.1://p' "$E2E_TMP/V/veko.conf")
RPC_PORT=$(sed -n 's/^rpc_addr = 127.0.0.1://p' "$E2E_TMP/V/veko.conf")
daemon_start v start V/veko.conf
NODE_PID=$DAEMON_PID
wait_for_line v "[Veko] Nodo operativo" 60 || e2e_done
GENESIS=$(curl -s --max-time 5 -H 'Content-Type: application/json' \
  --data '{"jsonrpc":"2.0","method":"veko_getBlockByNumber","params":[0,false],"id":1}' "http://127.0.0.1:$RPC_PORT/" |
  sed -n 's/.*"block_hash":"\([0-9a-f]\{128\}\)".*/\1/p' | head -n 1)
[[ $GENESIS =~ ^[0-9a-f]{128}$ ]] || { fail "sin hash del bloque génesis por RPC"; e2e_done; }

case_name "relleno de $FILL_HOSTS hosts"
cpu0=$(cpu_ticks "$NODE_PID")
FILL_START=$(now_ms)
hostile fill 127.1.0.1 fill-hosts "$FILL_HOSTS"
hostile_end fill 200
FILL_CPU=$(ticks_seconds $(($(cpu_ticks "$NODE_PID") - cpu0)))
expect_figure "$E2E_TMP/fill.out" registradas -ge $((TABLE + FILL_MARGIN / 2)) "la tabla de hosts no se llenó"

case_name "recién llegado junto al que vacía su entrada"
hostile drainer 127.0.0.2 drain $((DRAIN_LEAD_SECS + NEWCOMER_SECS + 2)) "$DRAIN_MS"
DRAIN_PID=$HP_PID
sleep "$DRAIN_LEAD_SECS"
hostile newcomer 127.0.0.3 asker "$NEWCOMER_SECS"
hostile_end newcomer $((NEWCOMER_SECS + 30))
LAST_MS=$(now_ms)
HP_PID=$DRAIN_PID
hostile_end drainer 15
[ $((LAST_MS - FILL_START)) -lt $((KEEP_SECS * 1000)) ] ||
  fail "del relleno al final del recién llegado pasaron $((LAST_MS - FILL_START)) ms: las entradas de la tabla pudieron olvidarse (${KEEP_SECS} s)"

out=$E2E_TMP/drainer.out
expect_figure "$out" conexiones -ge 1 "el atacante no se conectó"
DRAIN_ASKED=$(figure "$out" solicitudes)
DRAIN_ANSWERED=$(figure "$out" respuestas)
# Its bucket drained: about a sixth of what it asked answered.
[ $((${DRAIN_ANSWERED:-0} * 3)) -lt "${DRAIN_ASKED:-0}" ] ||
  fail "el atacante no vació su cubeta: ${DRAIN_ANSWERED:-?} de ${DRAIN_ASKED:-?} GetBlocks respondidos"
out=$E2E_TMP/newcomer.out
asked=$(figure "$out" solicitudes)
expect_figure "$out" solicitudes -ge 30 "el recién llegado no llegó a pedir"
expect_figure "$out" cortadas -eq 0 "el nodo cortó al recién llegado"
# The tool reads on after its last request until each is answered (up to 5 s), so an answer slowed by a
# loaded machine still counts. Two may be refused on sound code: the bucket's clock starts when the
# node reads the first request, so a first request read 50 ms late leaves the ninth a token short.
expect_figure "$out" respuestas -ge $((${asked:-0} - 2)) "al recién llegado no se le respondieron sus solicitudes"

echo "relleno: $(figure "$E2E_TMP/fill.out" registradas) de $FILL_HOSTS hosts registrados en $(figure "$E2E_TMP/fill.out" duracion_ms) ms; CPU del nodo $FILL_CPU s"
echo "atacante: $DRAIN_ANSWERED de $DRAIN_ASKED GetBlocks respondidos, $(figure "$E2E_TMP/drainer.out" cortadas) cortes"
echo "recién llegado: $(figure "$out" respuestas) de ${asked:-?} GetBlocks respondidos, $(figure "$out" cortadas) cortes"
e2e_done
