#!/usr/bin/env bash
# A program of any user listening on the usual Tor control addresses, as `veko-node start` meets it:
# 127.0.0.1:9151 is tried before 9051, and whatever answers there must prove it is Tor before it gets
# the node's onion key. The hostile port offers NULL, HASHEDPASSWORD and a plain COOKIE whose
# COOKIEFILE names a 32-byte secret of the machine, and accepts everything. Checked:
#   - with nothing on 9051: the hostile port receives no AUTHENTICATE at all (no cookie, no password)
#     and no ADD_ONION (no key), and onion_service.key is untouched;
#   - with a control port on 9051 that proves itself by SAFECOOKIE with the cookie the node finds
#     (TOR_CONTROL_COOKIE): the node publishes there with its stored key, 9151 still gets nothing;
#   - with TOR_CONTROL_ADDR naming a port that answers the node's own key with a PrivateKey line of
#     its choosing: the node keeps its key file as it was.
# The usual ports are the machine's Tor's, so the script runs itself in a network namespace of its
# own (unshare -n, loopback brought up there): the ports it takes, and everything the node tries,
# stay inside it. Where unshare is refused the script reports a skip (status 77).
source "$(dirname "${BASH_SOURCE[0]}")/lib/netns.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"
netns_up "los puertos 9151/9051 son los del Tor de la máquina"

unset VEKO_REWARD_ADDRESS TOR_PROXY TOR_CONTROL_ADDR TOR_CONTROL_PASSWORD TOR_CONTROL_COOKIE USERPROFILE LOCALAPPDATA APPDATA
export HOME=$E2E_TMP/home  # no cookie file of the user's is found
mkdir -p "$HOME"
SERVICE_ID=pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd
THEIR_KEY="ED25519-V3:$(printf 'A%.0s' $(seq 86))=="
OUR_KEY_BODY="gAD9zGYTVHqpf6M6ERaZoQRRgvyYsktdagRJv9gCV2V2XnHBDJrDl3K8yNCwIybcRyMfgd5fmHM3gptKOT+ADg=="
OUR_KEY="ED25519-V3:$OUR_KEY_BODY"
PASSWORD=contrasena-del-operador
SECRET=$E2E_TMP/semilla_secreta  # 32 bytes a hostile port would like sent in hex
head -c 32 /dev/urandom >"$SECRET"
SECRET_HEX=$(od -An -v -tx1 "$SECRET" | tr -d ' \n')
COOKIE=$E2E_TMP/control_auth_cookie
head -c 32 /dev/urandom >"$COOKIE"
COOKIE_HEX=$(od -An -v -tx1 "$COOKIE" | tr -d ' \n')

p2p_port() { sed -n 's/^listen = 127.0.0.1:\([0-9]*\)$/\1/p' "$E2E_TMP/$1/veko.conf"; }

# node_with_key DIR: a node whose data folder already holds OUR_KEY in onion_service.key.
node_with_key() {
  write_node_conf "$1" "tor_control_password = $PASSWORD"
  mkdir -p "$E2E_TMP/$1/data"
  printf '%s' "$OUR_KEY" >"$E2E_TMP/$1/data/onion_service.key"
  chmod 600 "$E2E_TMP/$1/data/onion_service.key"
}

# got_nothing TRANSCRIPT: the hostile port saw PROTOCOLINFO and nothing the node holds.
got_nothing() {
  local t=$1 lines
  lines=$(tr -d '\r' <"$t" | sort -u | tr '\n' '|')
  [ "$lines" = "PROTOCOLINFO 1|" ] || [ -z "$lines" ] || fail "el puerto hostil recibió: $lines"
  ! grep -qF "$OUR_KEY_BODY" "$t" || fail "el puerto hostil recibió la clave onion"
  ! grep -qiF "$SECRET_HEX" "$t" || fail "el puerto hostil recibió el archivo que nombró"
  ! grep -qiF "$COOKIE_HEX" "$t" || fail "el puerto hostil recibió la cookie"
  ! grep -qF "$PASSWORD" "$t" || fail "el puerto hostil recibió la contraseña"
}

key_untouched() {
  [ "$(cat "$E2E_TMP/$1/data/onion_service.key")" = "$OUR_KEY" ] ||
    fail "onion_service.key cambió: $(cat "$E2E_TMP/$1/data/onion_service.key")"
}

HOSTILE=(methods=NULL,HASHEDPASSWORD,COOKIE "cookiefile=$SECRET" accept=any port=9151)

case_name "9151 hostil, nada en 9051"
start_tor_fake "$E2E_TMP/h1.txt" "${HOSTILE[@]}"
HOSTILE_PID=$TOR_FAKE_PID
node_with_key A
run_until_operational a start A/veko.conf
expect_status 0
grep -qF "  • Tor Control:       Pendiente (" "$E2E_TMP/a.out" || fail "sin línea de Tor pendiente: $(grep Tor "$E2E_TMP/a.out")"
! grep -qF "Tor Onion v3" "$E2E_TMP/a.out" || fail "publicó a través del puerto hostil: $(grep Tor "$E2E_TMP/a.out")"
got_nothing "$E2E_TMP/h1.txt"
key_untouched A

case_name "9151 hostil, 9051 prueba SAFECOOKIE con la cookie del nodo"
: >"$E2E_TMP/h1.txt"
start_tor_fake "$E2E_TMP/t2.txt" methods=COOKIE,SAFECOOKIE "cookie=$COOKIE" challenge=good accept=safecookie port=9051
node_with_key B
P=$(p2p_port B)
export TOR_CONTROL_COOKIE=$COOKIE
run_until_operational b start B/veko.conf
expect_status 0
unset TOR_CONTROL_COOKIE
grep -qxF "  ★ Tor Onion v3:      $SERVICE_ID.onion:$P" "$E2E_TMP/b.out" || fail "sin publicación en 9051: $(grep Tor "$E2E_TMP/b.out")"
grep -qxF "ADD_ONION $OUR_KEY Flags=Detach Port=$P,127.0.0.1:$P" <(tr -d '\r' <"$E2E_TMP/t2.txt") ||
  fail "9051 recibió: $(tr -d '\r' <"$E2E_TMP/t2.txt" | grep -v AUTH | tr '\n' '|')"
got_nothing "$E2E_TMP/h1.txt"
key_untouched B
kill -KILL "$HOSTILE_PID" 2>/dev/null

case_name "TOR_CONTROL_ADDR responde a la clave del nodo con una PrivateKey suya"
start_tor_fake "$E2E_TMP/t3.txt" methods=NULL accept=null private_key=always
node_with_key C
P=$(p2p_port C)
export TOR_CONTROL_ADDR=127.0.0.1:$TOR_FAKE_PORT
run_until_operational c start C/veko.conf
expect_status 0
grep -qxF "  ★ Tor Onion v3:      $SERVICE_ID.onion:$P" "$E2E_TMP/c.out" || fail "sin publicación: $(grep Tor "$E2E_TMP/c.out")"
grep -qxF "ADD_ONION $OUR_KEY Flags=Detach Port=$P,127.0.0.1:$P" <(tr -d '\r' <"$E2E_TMP/t3.txt") || fail "ADD_ONION sin la clave guardada"
key_untouched C
! grep -qF "$THEIR_KEY" "$E2E_TMP/C/data/onion_service.key" || fail "se guardó la clave del puerto"

e2e_done
