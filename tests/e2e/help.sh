#!/usr/bin/env bash
# No command word, "help" in any case and any word that is not a command print the same help text
# and end with status 0 once standard input is at its end or closed.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
golden=$VEKO_ROOT/testdata/node/help.txt

check_help() {
  expect_status 0
  expect_stdout_file "$golden"
  expect_stderr_empty
}

case_name "sin argumentos, stdin cerrado"
run_node <&-
check_help

for word in help HELP Help desconocido Curve CURVE cluster_init clusterinit "ñandú" ""; do
  case_name "palabra '$word', stdin cerrado"
  run_node "$word" <&-
  check_help
  case_name "palabra '$word', stdin vacío"
  run_node "$word" </dev/null
  check_help
done

# The help text waits for a line: the process stays until one arrives, then ends. While it waits,
# the command thread is visible.
case_name "espera una línea"
fifo=$E2E_TMP/stdin.fifo
mkfifo "$fifo"
exec 3<>"$fifo"
"$VEKO_NODE" help <"$fifo" >"$E2E_TMP/stdout" 2>"$E2E_TMP/stderr" &
pid=$!
# The text is printed on the command thread, which then waits for the line: wait for both (a busy
# machine may take a while to start the process).
for _ in $(seq 400); do
  kill -0 "$pid" 2>/dev/null || break
  [ -s "$E2E_TMP/stdout" ] && grep -qx "veko-main" /proc/"$pid"/task/*/comm 2>/dev/null && break
  sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
  # The command runs on its own thread, named for the operator's process tools.
  grep -qx "veko-main" /proc/"$pid"/task/*/comm 2>/dev/null || fail "ningún hilo se llama veko-main"
  printf '\n' >&3
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "no terminó tras recibir una línea"
  else
    RC=0
    wait "$pid" || RC=$?
    check_help
  fi
else
  fail "terminó sin esperar la línea de ENTER"
fi
exec 3>&-

e2e_done
