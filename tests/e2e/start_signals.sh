#!/usr/bin/env bash
# Stopping `veko-node start` by signal: SIGINT and SIGTERM while the node idles, and SIGINT while a
# start-up step hangs (a seed directory that holds its answer for five minutes) end in order with
# status 0 and the three closing lines; a second SIGINT while the node is stopping ends the process at
# once with 130.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"
# Interrupted itself, the script still leaves through daemon.bash's exit trap, which ends the node
# and the fake seed by their PIDs.
trap 'exit 130' INT TERM HUP

export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY
NOTICE="[Veko] Señal de interrupción recibida (Ctrl+C). Apagando nodo validador ordenadamente..."
CLOSING="[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco."

# expect_closing NAME: the output ends with an empty line, the notice and the closing line. The RPC
# listener's own stop line may come anywhere among them (it notices the stop on its own task).
expect_closing() {
  diff <(grep -vxF "[Veko RPC] Servidor JSON-RPC detenido ordenadamente." "$E2E_TMP/$1.out" | tail -n 3) \
    <(printf '\n%s\n%s\n' "$NOTICE" "$CLOSING") >&2 || fail "cierre distinto"
}

for sig in INT TERM; do
  case_name "SIG$sig en reposo"
  write_node_conf "idle_$sig"
  daemon_start "idle_$sig" start "idle_$sig/veko.conf"
  wait_for_line "idle_$sig" "[Veko] Nodo operativo" 60
  kill -"$sig" "$DAEMON_PID"
  daemon_wait 20
  expect_status 0
  expect_closing "idle_$sig"
done

# The seed holds its answer for five minutes, far beyond the 15 s allowed for the stop, so its answer
# never ends the hung step: only the signal or the node's own 10 s limit on a seed request can.
write_seed_routes "$E2E_TMP/routes.json" "*" '["127.0.0.1:9"]' 300000
start_fake_seed "$E2E_TMP/routes.json" "$E2E_TMP/seed.log"

case_name "SIGINT durante el arranque"
write_node_conf boot "discovery_urls = http://127.0.0.1:$SEED_PORT/api/peers"
daemon_start boot start boot/veko.conf
wait_for_line boot "  • Peers objetivo:" 30
sleep 0.5
START=$SECONDS
kill -INT "$DAEMON_PID"
daemon_wait 30
expect_status 0
expect_closing boot
! grep -qF "Nodo operativo" "$E2E_TMP/boot.out" || fail "el arranque siguió tras la señal"
[ $((SECONDS - START)) -le 15 ] || fail "tardó $((SECONDS - START)) s en parar"

case_name "segunda señal durante un paso colgado"
daemon_start boot2 start boot/veko.conf
wait_for_line boot2 "  • Peers objetivo:" 30
sleep 0.5
kill -INT "$DAEMON_PID"
sleep 0.3
START=$SECONDS
kill -INT "$DAEMON_PID"
daemon_wait 3
expect_status 130
[ $((SECONDS - START)) -le 2 ] || fail "la segunda señal no terminó el proceso enseguida"

e2e_done
