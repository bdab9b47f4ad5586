#!/usr/bin/env bash
# `veko-node start` against a real Debian tor (networking disabled, control port on a free loopback
# port, no authentication): the first start publishes an onion service and keeps its key; a restart
# while tor still holds the detached service gets the same onion host back. Without tor it exits 77,
# which CTest reports as skipped (scripts/deps.sh installs tor).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

command -v tor >/dev/null || e2e_skip "tor no está instalado"
unset VEKO_REWARD_ADDRESS TOR_PROXY TOR_CONTROL_PASSWORD TOR_CONTROL_COOKIE

CONTROL=$(free_port)
mkdir -p "$E2E_TMP/tor/data"
chmod 700 "$E2E_TMP/tor/data"
cat >"$E2E_TMP/tor/torrc" <<TORRC
DataDirectory $E2E_TMP/tor/data
ControlPort 127.0.0.1:$CONTROL
SocksPort 0
DisableNetwork 1
Log notice file $E2E_TMP/tor/tor.log
TORRC
: >"$E2E_TMP/tor/defaults"
tor --defaults-torrc "$E2E_TMP/tor/defaults" -f "$E2E_TMP/tor/torrc" >/dev/null 2>&1 &
daemon_track "$!"
disown "$!"
deadline=$((SECONDS + 60))
until python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' "$CONTROL" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || { fail "tor no abrió su puerto de control: $(tail -5 "$E2E_TMP/tor/tor.log")"; e2e_done; }
  sleep 0.2
done
export TOR_CONTROL_ADDR=127.0.0.1:$CONTROL

onion_of() { sed -n 's/^  ★ Tor Onion v3:      \([a-z2-7]\{56\}\.onion\):[0-9]*$/\1/p' "$E2E_TMP/$1.out"; }

write_node_conf T
for run in 1 2; do
  case_name "arranque $run"
  daemon_start "t$run" start T/veko.conf
  wait_for_line "t$run" "[Veko] Nodo operativo" 90
  kill -INT "$DAEMON_PID"
  daemon_wait 30
  expect_status 0
done
case_name "misma dirección onion tras reiniciar"
[ -n "$(onion_of t1)" ] || fail "sin servicio onion: $(grep Tor "$E2E_TMP/t1.out")"
[ "$(onion_of t1)" = "$(onion_of t2)" ] || fail "onion distinto: $(onion_of t1) / $(onion_of t2); $(grep Tor "$E2E_TMP/t2.out")"
grep -q '^ED25519-V3:' "$E2E_TMP/T/data/onion_service.key" || fail "clave onion no guardada"

e2e_done
