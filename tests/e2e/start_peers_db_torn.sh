#!/usr/bin/env bash
# peers.db after a crash: a node killed in the middle of an append leaves a torn last line (here
# half of a two-byte character, as a crash can cut "café.example:9003"). Restarted, the node still
# reads every whole line and dials the endpoints it remembered; only the torn line is lost.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY

# Two listeners standing for remembered peers.
A=$(free_port)
B=$(free_port)
accept_listener "$A" "$E2E_TMP/a.log"
accept_listener "$B" "$E2E_TMP/b.log"

# accepts FILE: how many connections the listener took.
accepts() { grep -c ACCEPT "$1" 2>/dev/null || true; }
# wait_dialled FILE MORE_THAN SECS: waits until the listener took more connections than MORE_THAN.
wait_dialled() {
  local deadline=$((SECONDS + $3))
  while [ "$(accepts "$1")" -le "$2" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  [ "$(accepts "$1")" -gt "$2" ]
}

case_name "primer arranque con peers.db"
write_node_conf N
mkdir -p "$E2E_TMP/N/data"
db="$E2E_TMP/N/data/peers.db"
printf '127.0.0.1:%s\n127.0.0.1:%s\n' "$A" "$B" >"$db"
daemon_start n start N/veko.conf
wait_for_line n "[Veko] Nodo operativo" 60
wait_dialled "$E2E_TMP/a.log" 0 20 || fail "no se marcó 127.0.0.1:$A de peers.db"
wait_dialled "$E2E_TMP/b.log" 0 20 || fail "no se marcó 127.0.0.1:$B de peers.db"

case_name "caída a mitad de una línea y nuevo arranque"
kill -KILL "$DAEMON_PID"
daemon_wait 30
printf 'caf\xc3' >>"$db"
before_a=$(accepts "$E2E_TMP/a.log")
before_b=$(accepts "$E2E_TMP/b.log")
daemon_start n2 start N/veko.conf
wait_for_line n2 "[Veko] Nodo operativo" 60
wait_dialled "$E2E_TMP/a.log" "$before_a" 20 || fail "tras la línea rota no se marcó 127.0.0.1:$A"
wait_dialled "$E2E_TMP/b.log" "$before_b" 20 || fail "tras la línea rota no se marcó 127.0.0.1:$B"
head -n 2 "$db" | cmp -s - <(printf '127.0.0.1:%s\n127.0.0.1:%s\n' "$A" "$B") || fail "peers.db perdió sus líneas enteras"
echo "marcados tras el nuevo arranque: $A $(($(accepts "$E2E_TMP/a.log") - before_a)) vez/veces, $B $(($(accepts "$E2E_TMP/b.log") - before_b))"
kill -INT "$DAEMON_PID"
daemon_wait 30
expect_status 0

e2e_done
