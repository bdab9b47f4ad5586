#!/usr/bin/env bash
# A hostile seed directory, as `veko-node start` meets it: its peer list holds 50,000 endpoints (all on
# the loopback of the test's namespace, where one listener counts every connection made to them) and
# its pending transactions one of 5,000,000 bytes made to cost the most hashing (20,000 inputs that
# share one key, each signature message covering the whole transaction). A second node, whose seed
# lists nothing, runs beside it as the control. Checked, over start-up and two discovery rounds:
#   - the node dials a few of the endpoints (those the peer-exchange rules take: at most 4 of one
#     reply, 16 a minute), counted both by the listener and by the node's own lines;
#   - the transaction, over the 2,000,000 bytes a peer may gossip, is refused before it is decoded:
#     the node spends at most a little more CPU time than the control (/proc/PID/stat), and imports
#     nothing;
#   - both nodes stop cleanly.
# The endpoints span 127.1.0.0/16 and the listener takes them all on 0.0.0.0, so the script runs
# itself in a network namespace of its own (unshare -n, loopback brought up there); the nodes get the
# 1,024 open files a service gets by default. Where unshare is refused it reports a skip (status 77).
source "$(dirname "${BASH_SOURCE[0]}")/lib/netns.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"
netns_up "la lista de la semilla necesita un loopback propio"
ulimit -n 1024

unset VEKO_REWARD_ADDRESS TOR_PROXY TOR_CONTROL_PASSWORD TOR_CONTROL_COOKIE
export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
ENDPOINTS=50000
PER_ANSWER=4
PER_MINUTE=16
TX_BYTES=5000000

# Every connection to any address of the namespace on port LISTEN: one line each.
LISTEN=$(free_port)
accept_listener "$LISTEN" "$E2E_TMP/accepted.log" 0.0.0.0

python3 "$VEKO_ROOT/tests/e2e/fakes/junk_tx.py" 20000 "$TX_BYTES" >"$E2E_TMP/junk.hex"
python3 - "$E2E_TMP/routes.json" "$LISTEN" "$ENDPOINTS" "$E2E_TMP/junk.hex" <<'PY'
import json, sys
out, port, count, tx_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def answer(body):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return {"head": (head + body).hex()}
peers = json.dumps(["127.1.%d.%d:%d" % (i // 250, 1 + i % 250, port) for i in range(count)]).encode()
txs = b'{"transactions":[{"raw_tx":"' + open(tx_path, "rb").read() + b'"}]}'
json.dump({"/h/api/peers": answer(peers), "/h/api/tx": answer(txs),
           "/c/api/peers": answer(b"[]"), "/c/api/tx": answer(b'{"transactions":[]}')}, open(out, "w"))
PY
start_fake_seed "$E2E_TMP/routes.json" "$E2E_TMP/seed.log"

requests_of() { seed_requests "$E2E_TMP/seed.log" | grep -c "^GET $1 "; }

case_name "semilla hostil y nodo de control"
write_node_conf H "peer_discovery_url = http://127.0.0.1:$SEED_PORT/h/api/peers" "discovery_interval_secs = 15"
write_node_conf C "peer_discovery_url = http://127.0.0.1:$SEED_PORT/c/api/peers" "discovery_interval_secs = 15"
STARTED=$SECONDS
daemon_start h start H/veko.conf
H_PID=$DAEMON_PID
daemon_start c start C/veko.conf
C_PID=$DAEMON_PID
DAEMON_PID=$H_PID wait_for_line h "[Veko] Nodo operativo" 90
DAEMON_PID=$C_PID wait_for_line c "[Veko] Nodo operativo" 90
# Two discovery rounds of each node (one every 15 s).
deadline=$((SECONDS + 120))
while { [ "$(requests_of /h/api/tx)" -lt 2 ] || [ "$(requests_of /c/api/tx)" -lt 2 ]; } && [ $SECONDS -lt $deadline ]; do
  sleep 0.5
done
[ "$(requests_of /h/api/tx)" -ge 2 ] && [ "$(requests_of /c/api/tx)" -ge 2 ] || fail "sin dos rondas de cada nodo"
sleep 3  # the second round's transaction, handled
H_CPU=$(cpu_ticks "$H_PID")
C_CPU=$(cpu_ticks "$C_PID")
ELAPSED=$((SECONDS - STARTED))
TICKS=$(getconf CLK_TCK)
for pid in "$H_PID" "$C_PID"; do
  kill -INT "$pid"
  DAEMON_PID=$pid daemon_wait 60
  expect_status 0
done

ACCEPTED=$(wc -l <"$E2E_TMP/accepted.log")
FAILED=$(grep -c "No se pudo conectar al peer 127\.1\." "$E2E_TMP/h.err")
STARS=$(grep -c "^      ★ 127\.1\." "$E2E_TMP/h.out")
NEW=$(grep -c "^\[Veko Discovery\] Nuevo validador/peer detectado en Cloudflare: 127\.1\." "$E2E_TMP/h.out")
ALLOWED=$((PER_MINUTE * (1 + ELAPSED / 60)))
echo "$ELAPSED s: marcados $((ACCEPTED + FAILED)) (aceptados $ACCEPTED, fallidos $FAILED), líneas ★ $STARS, nuevos $NEW;" \
  "CPU $(ticks_seconds "$H_CPU") s, control $(ticks_seconds "$C_CPU") s" >&2
[ "$STARS" -le "$PER_ANSWER" ] || fail "líneas ★ de arranque: $STARS (como mucho $PER_ANSWER)"
[ $((ACCEPTED + FAILED)) -le "$ALLOWED" ] || fail "marcados $((ACCEPTED + FAILED)) en $ELAPSED s (como mucho $ALLOWED)"
[ $((ACCEPTED + FAILED)) -le $((STARS + NEW)) ] || fail "marcados $((ACCEPTED + FAILED)) sin su línea ($STARS + $NEW)"
[ "$ACCEPTED" -ge 1 ] || fail "ningún extremo de la semilla marcado"
# Three downloads of 50,000 endpoints and two of 10 MB may cost a little; hashing the transaction
# would cost tens of seconds.
[ $((H_CPU - C_CPU)) -le $((3 * TICKS)) ] || fail "CPU $H_CPU ticks frente a $C_CPU del control"
! grep -q "Gateway Sync" "$E2E_TMP/h.out" || fail "importó la transacción de 5 MB"

e2e_done
