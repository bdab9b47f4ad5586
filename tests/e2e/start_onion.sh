#!/usr/bin/env bash
# The onion service of `veko-node start` against a scripted Tor control port (NULL authentication):
# the start-up publication line, the key kept in onion_service.key (0600, exactly Tor's key), the
# ADD_ONION the control port saw, the stored key sent back at the next start; and the supervisor
# publishing once a control port appears after start-up (its first attempt comes 30 s in).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

unset VEKO_REWARD_ADDRESS TOR_PROXY TOR_CONTROL_PASSWORD TOR_CONTROL_COOKIE
SERVICE_ID=pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd
PRIVATE_KEY="ED25519-V3:$(printf 'A%.0s' $(seq 86))=="

# p2p_port DIR: the listen port of DIR/veko.conf.
p2p_port() { sed -n 's/^listen = 127.0.0.1:\([0-9]*\)$/\1/p' "$E2E_TMP/$1/veko.conf"; }
# wait_for_file_text FILE TEXT SECS: waits until FILE holds exactly TEXT; fails after SECS.
wait_for_file_text() {
  local deadline=$((SECONDS + $3))
  until [ "$(cat "$1" 2>/dev/null)" = "$2" ]; do
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

case_name "publicación al arrancar"
start_tor_fake "$E2E_TMP/t1.txt" methods=NULL accept=null
export TOR_CONTROL_ADDR=127.0.0.1:$TOR_FAKE_PORT
write_node_conf O
P=$(p2p_port O)
run_until_operational o1 start O/veko.conf
expect_status 0
expect_lines_in_order "$E2E_TMP/o1.out" "  ★ Tor Onion v3:      $SERVICE_ID.onion:$P" "[Veko] Nodo operativo. Escuchando conexiones y participando en consenso BFT..."
! grep -qF "Tor Control:" "$E2E_TMP/o1.out" || fail "línea de Tor pendiente tras un éxito"
KEY=$E2E_TMP/O/data/onion_service.key
[ "$(cat "$KEY")" = "$PRIVATE_KEY" ] && [ "$(stat -c %s "$KEY")" = ${#PRIVATE_KEY} ] || fail "clave guardada distinta: $(cat "$KEY")"
[ "$(stat -c %a "$KEY")" = 600 ] || fail "onion_service.key no es 600"
grep -qxF "ADD_ONION NEW:ED25519-V3 Flags=Detach Port=$P,127.0.0.1:$P" <(tr -d '\r' <"$E2E_TMP/t1.txt") ||
  fail "ADD_ONION recibido: $(grep ADD_ONION "$E2E_TMP/t1.txt")"

case_name "segundo arranque con la clave guardada"
: >"$E2E_TMP/t1.txt"
run_until_operational o2 start O/veko.conf
expect_status 0
grep -qxF "ADD_ONION $PRIVATE_KEY Flags=Detach Port=$P,127.0.0.1:$P" <(tr -d '\r' <"$E2E_TMP/t1.txt") ||
  fail "ADD_ONION recibido: $(grep ADD_ONION "$E2E_TMP/t1.txt")"
expect_lines_in_order "$E2E_TMP/o2.out" "  ★ Tor Onion v3:      $SERVICE_ID.onion:$P"

case_name "clave que no se puede guardar"
# A folder in the key file's place: the service still comes up, and the failed write is said on
# standard error before the service is announced, as the write comes first.
write_node_conf K
P=$(p2p_port K)
mkdir -p "$E2E_TMP/K/data/onion_service.key"
DAEMON_MERGED=1 run_until_operational k start K/veko.conf
expect_status 0
expect_lines_in_order "$E2E_TMP/k.out" "Error al escribir clave del servicio onion en K/./data/onion_service.key: Is a directory" \
  "  ★ Tor Onion v3:      $SERVICE_ID.onion:$P"

case_name "supervisor: puerto de control abierto después del arranque"
LATE=$(free_port)
export TOR_CONTROL_ADDR=127.0.0.1:$LATE
write_node_conf L
P=$(p2p_port L)
daemon_start late start L/veko.conf
wait_for_line late "[Veko] Nodo operativo" 60
grep -qF "  • Tor Control:       Pendiente (" "$E2E_TMP/late.out" || fail "sin línea de Tor pendiente"
start_tor_fake "$E2E_TMP/t2.txt" methods=NULL accept=null port="$LATE"
# The first supervised attempt comes 30 s after the supervisor started, the next 30 s later: a fake
# that a loaded machine was slow to start is seen by the second.
wait_for_line late "  ★ [Supervisor Tor] Servicio Oculto v3 activado: $SERVICE_ID.onion:$P" 90
wait_for_file_text "$E2E_TMP/L/data/onion_service.key" "$PRIVATE_KEY" 30 || fail "el supervisor no guardó la clave"
kill -INT "$DAEMON_PID"
daemon_wait 30
expect_status 0

e2e_done
