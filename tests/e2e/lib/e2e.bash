# Helpers shared by the end-to-end scripts. Each script starts with
#   source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
# and ends with `e2e_done`. A script can also be run by hand from the repository root; VEKO_NODE
# defaults to build/src/node/veko-node.
#
#   $VEKO_NODE   the node binary          $VEKO_ROOT  the repository root
#   $E2E_TMP     a fresh directory, removed when the script ends; commands run with it as their
#                working directory, so files they create by relative path land there
#   run_node ARGS...          runs the node (stdin: whatever the call redirects, /dev/null by
#                             default through the script's own stdin), stores stdout and stderr in
#                             $E2E_TMP/stdout and $E2E_TMP/stderr and the exit status in $RC
#   expect_status N           expect_stdout_file FILE   expect_stderr_file FILE
#   expect_stdout_empty       expect_stderr_empty       expect_stdout_contains TEXT
#   fail MESSAGE              record a failure and go on; e2e_done exits non-zero after any failure
#   e2e_skip WHY              the script cannot run here: prints "SKIP <script>: WHY" and exits 77,
#                             which CTest reports as skipped (SKIP_RETURN_CODE)
#   cpu_ticks PID             a process's CPU time so far (/proc/PID/stat); ticks_seconds TICKS
#   cl_e2e_finish             the end of a cluster test's EXIT trap (scripts/lib/cluster.bash): its
#                             nodes ended by their PIDs, then $E2E_TMP removed unless VEKO_E2E_KEEP=1

set -uo pipefail

VEKO_ROOT=${VEKO_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
VEKO_NODE=${VEKO_NODE:-$VEKO_ROOT/build/src/node/veko-node}
if [ ! -x "$VEKO_NODE" ]; then
  echo "veko-node no encontrado en $VEKO_NODE" >&2
  exit 2
fi

E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/veko-e2e.XXXXXX")
trap 'rm -rf "$E2E_TMP"' EXIT
E2E_FAILURES=0
E2E_CASE="(sin nombre)"
# Nothing a test runs may wait forever on the console.
E2E_TIMEOUT=${E2E_TIMEOUT:-120}
exec </dev/null

# cl_e2e_finish: cl_cleanup ends the nodes by their PIDs (and shows their last lines when a check
# failed); the folder stays for a look when VEKO_E2E_KEEP=1.
cl_e2e_finish() {
  [ "$E2E_FAILURES" -ne 0 ] && CL_FAILED=1
  cl_cleanup
  if [ "${VEKO_E2E_KEEP:-0}" = 1 ]; then echo "Carpeta conservada: $E2E_TMP" >&2; else rm -rf "$E2E_TMP"; fi
}

# case_name NAME: names the checks that follow in failure messages.
case_name() { E2E_CASE=$1; }

fail() {
  echo "FAIL [$E2E_CASE]: $*" >&2
  E2E_FAILURES=$((E2E_FAILURES + 1))
}

run_node() {
  RC=0
  (cd "$E2E_TMP" && timeout "$E2E_TIMEOUT" "$VEKO_NODE" "$@") >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" || RC=$?
}

expect_status() {
  [ "$RC" -eq "$1" ] || fail "estado de salida $RC, se esperaba $1; stderr: $(head -c 400 "$E2E_TMP/stderr")"
}

expect_nonzero_status() {
  [ "$RC" -ne 0 ] || fail "estado de salida 0, se esperaba un fallo"
  [ "$RC" -ne 124 ] || fail "el proceso no terminó en $E2E_TIMEOUT s"
}

expect_stdout_file() {
  diff -u "$1" "$E2E_TMP/stdout" >&2 || fail "stdout distinto de $1"
}

expect_stderr_file() {
  diff -u "$1" "$E2E_TMP/stderr" >&2 || fail "stderr distinto de $1"
}

expect_stdout_empty() {
  [ ! -s "$E2E_TMP/stdout" ] || fail "stdout no vacío: $(head -c 400 "$E2E_TMP/stdout")"
}

expect_stderr_empty() {
  [ ! -s "$E2E_TMP/stderr" ] || fail "stderr no vacío: $(head -c 400 "$E2E_TMP/stderr")"
}

expect_stdout_contains() {
  grep -qF -- "$1" "$E2E_TMP/stdout" || fail "stdout no contiene: $1"
}

# e2e_wait_pid PID MS: waits up to MS milliseconds for PID (a child of this shell) to end. E2E_RC is
# its exit status, or 124 when it was still running and was killed.
e2e_wait_pid() {
  local pid=$1 deadline=$(($(date +%s%N) / 1000000 + $2))
  while kill -0 "$pid" 2>/dev/null && [ $(($(date +%s%N) / 1000000)) -lt "$deadline" ]; do sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    E2E_RC=124
    return
  fi
  E2E_RC=0
  wait "$pid" || E2E_RC=$?
}

# cpu_ticks PID: the process's user and system CPU time so far, in clock ticks (fields 14 and 15 of
# /proc/PID/stat, counted after the command name's closing parenthesis); fails once it has ended.
cpu_ticks() {
  local stat f
  stat=$(<"/proc/$1/stat") || return 1
  stat=${stat##*) }
  read -r -a f <<<"$stat"
  echo $((f[11] + f[12]))
}
# ticks_seconds TICKS: clock ticks as seconds, two decimals.
ticks_seconds() {
  local k
  k=$(getconf CLK_TCK)
  printf '%d.%02d' $(($1 / k)) $((($1 % k) * 100 / k))
}

# A node's line for a view that ended without a quorum; its group 1 is the view's leader.
TIMEOUT_LINE_RE='^\[BFT Timeout\] Vista View\([0-9]+\) expiró sin finalizar quórum \(líder de vista: ([0-9a-f]{128})\)\. Avanzando a Vista View\([0-9]+\)\.$'
# timeout_leaders: the leader of every view-timeout line of a node's log read from stdin, one a line.
timeout_leaders() { grep -E "$TIMEOUT_LINE_RE" | sed -E "s/$TIMEOUT_LINE_RE/\1/"; }

e2e_skip() {
  echo "SKIP $(basename "$0"): $*"
  exit 77
}

e2e_done() {
  if [ "$E2E_FAILURES" -ne 0 ]; then
    echo "$E2E_FAILURES fallo(s) en $(basename "$0")" >&2
    exit 1
  fi
  echo "OK $(basename "$0")"
  exit 0
}
