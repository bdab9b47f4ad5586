#!/usr/bin/env bash
# The seed directory as `veko-node start` uses it. At start-up: the peers each URL hands out (a star
# line for each one taken; repeats in a reply collapse), a seed that cannot be reached (a warning, start-up
# goes on), and a peers.db line with blanks and a carriage return that the node still dials. While
# running: the discovery task asks /api/peers and /api/tx one period (15 s for a configured 5)
# after start-up, announces an endpoint that appeared since start-up once (even when the reply
# lists it twice), never one start-up already had, and nothing again in the next round.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY

DIALED=$(free_port)
accept_listener "$DIALED" "$E2E_TMP/dialed.log"

write_seed_routes "$E2E_TMP/routes.json" \
  "/api/peers" '["127.0.0.1:9002","127.0.0.2:1","127.0.0.2:1"]' 0
start_fake_seed "$E2E_TMP/routes.json" "$E2E_TMP/seed.log"
DEAD=$(free_port)

case_name "descarga de arranque, semilla inalcanzable y peers.db"
write_node_conf B "discovery_urls = http://127.0.0.1:$SEED_PORT/api/peers,http://127.0.0.1:$DEAD/api/peers"
mkdir -p "$E2E_TMP/B/data"
printf '# recordados\n\n 127.0.0.1:%s \r\n' "$DIALED" >"$E2E_TMP/B/data/peers.db"
daemon_start b start B/veko.conf
wait_for_line b "[Veko] Nodo operativo" 60
expect_lines_in_order "$E2E_TMP/b.out" \
  "[Veko Discovery] Descargados 2 peer(s) desde http://127.0.0.1:$SEED_PORT/api/peers:" \
  "      ★ 127.0.0.1:9002" "      ★ 127.0.0.2:1"
grep -q "^\[Veko Discovery\] Advertencia: No se pudieron descargar peers desde http://127.0.0.1:$DEAD/api/peers: .*\. Continuando con peers locales\.\.\.$" \
  "$E2E_TMP/b.out" || fail "sin aviso de semilla inalcanzable"
deadline=$((SECONDS + 20))
while ! grep -q ACCEPT "$E2E_TMP/dialed.log" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
grep -q ACCEPT "$E2E_TMP/dialed.log" || fail "no se marcó el peer de peers.db"
kill -INT "$DAEMON_PID"
daemon_wait 30
expect_status 0

case_name "tarea de descubrimiento (periodo 15 s con intervalo 5)"
: >"$E2E_TMP/seed.log"
: >"$E2E_TMP/seed.log.times"
write_node_conf D "peer_discovery_url = http://127.0.0.1:$SEED_PORT/p2/api/peers" "discovery_interval_secs = 5"
write_seed_routes "$E2E_TMP/routes.json" "/p2/api/peers" '["127.0.0.1:9002"]' 0
daemon_start d start D/veko.conf
wait_for_line d "[Veko] Nodo operativo" 60
# What start-up downloaded is known already; the task announces only what appears later.
write_seed_routes "$E2E_TMP/routes.json" \
  "/p2/api/peers" '["127.0.0.1:9002","127.0.0.1:'"$DIALED"'","127.0.0.1:'"$DIALED"'"]' 0 \
  "/p2/api/tx" '{"transactions":[{"raw_tx":"00"}]}' 0
grep -qxF "  • Refresco discovery:cada 5s" "$E2E_TMP/d.out" || fail "sin línea de refresco"
wait_for_line d "[Veko Discovery] Nuevo validador/peer detectado en Cloudflare: 127.0.0.1:$DIALED. Conectando..." 40
# The first round comes one period after the task starts, which is after the committee sync (the
# last start-up request), so at least 15 s after that request; about 15 s on an idle machine.
python3 - "$E2E_TMP/seed.log.times" <<'PY' || fail "periodo de la primera ronda"
import sys
rows = [line.split() for line in open(sys.argv[1])]
first_tx = min(float(t) for t, p in rows if p == "/p2/api/tx")
peers = sorted(float(t) for t, p in rows if p == "/p2/api/peers" and float(t) <= first_tx)
gap = peers[-1] - peers[-2]  # the first round's request, after the start-up ones
sys.stderr.write("primera ronda %.1f s tras la última petición del arranque\n" % gap)
sys.exit(0 if 14.9 <= gap <= 40 else 1)
PY
sleep 1
seed_requests "$E2E_TMP/seed.log" | grep -q "^GET /p2/api/tx " || fail "sin GET /api/tx: $(seed_requests "$E2E_TMP/seed.log")"
# The second round (15 s later) finds nothing new.
deadline=$((SECONDS + 30))
while [ "$(seed_requests "$E2E_TMP/seed.log" | grep -c "^GET /p2/api/tx ")" -lt 2 ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
[ "$(seed_requests "$E2E_TMP/seed.log" | grep -c "^GET /p2/api/tx ")" -ge 2 ] || fail "sin segunda ronda"
[ "$(grep -c "Nuevo validador/peer detectado" "$E2E_TMP/d.out")" = 1 ] || fail "anuncios: $(grep -c "Nuevo validador" "$E2E_TMP/d.out")"
! grep -q "127.0.0.1:9002. Conectando" "$E2E_TMP/d.out" || fail "se anunció un peer del arranque"
kill -INT "$DAEMON_PID"
daemon_wait 30
expect_status 0

e2e_done
