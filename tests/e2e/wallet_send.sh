#!/usr/bin/env bash
# Drives `veko-node wallet send` against the Python fake node (tests/e2e/fakes/fake_node.py): the
# requests byte for byte, the console lines of every outcome, the Tor route through microsocks to a
# test .onion name, the text when no Tor client runs, and the password prompt on a terminal (tmux).
#
# The script runs in network and mount namespaces of its own (unshare -r -m -n): the default RPC
# port 8545 and the Tor ports 9050/9150 are free there, nothing outside is reachable, and a private
# /etc/hosts maps the test onion name to 127.0.0.1 for microsocks' resolver.
if [ -z "${VEKO_WALLET_SEND_NS:-}" ]; then
  if ! unshare -r -m -n true 2>/dev/null; then
    echo "FAIL: se necesitan espacios de nombres de red y de montaje (unshare -r -m -n)" >&2
    exit 1
  fi
  VEKO_WALLET_SEND_NS=1 exec unshare -r -m -n bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
BIN=$VEKO_NODE
T=$E2E_TMP
cd "$T"
ip link set lo up || { echo "FAIL: no se pudo activar lo" >&2; exit 1; }

# The system's interpreter when there is one: a version manager's shim costs seconds per start.
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
RULE=$(printf -- '-%.0s' $(seq 80))
ONION=veko7test.onion

has() { # has <output> <exact line>
  grep -qxF -- "$2" <<<"$1" || fail "falta la línea: $2"
}
lacks() { # lacks <output> <fixed text>
  if grep -qF -- "$2" <<<"$1"; then fail "no debía aparecer: $2"; fi
}

# Processes started here, ended by their own pid when the script ends.
PIDS=()
TMUX_SOCK="$T/tmux.sock"
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  [ -S "$TMUX_SOCK" ] && tmux -S "$TMUX_SOCK" kill-server 2>/dev/null
  rm -rf "$E2E_TMP"
}
trap cleanup EXIT

# answers METHOD BODY [METHOD BODY ...]: what the fake node answers from now on ("silent" as a
# body: accept and never answer).
answers() {
  "$PY" - "$@" >"$T/script.tmp" <<'PY'
import json, sys
a = sys.argv[1:]
out = {}
for method, body in zip(a[0::2], a[1::2]):
    out[method] = {"silent": True} if body == "silent" else {"body": body}
print(json.dumps(out))
PY
  mv "$T/script.tmp" "$T/script.json"
}
# request N: the N-th request the fake node received (from 1), byte for byte.
request() {
  "$PY" -c 'import json,sys; sys.stdout.buffer.write(bytes.fromhex(json.loads(open(sys.argv[1]).read().splitlines()[int(sys.argv[2])-1])["raw"]))' "$T/log.jsonl" "$1"
}
requests() { [ -f "$T/log.jsonl" ] && wc -l <"$T/log.jsonl" || echo 0; }
send() { # send ARGS...: `wallet send` with the arguments; stdout in $OUT
  : >"$T/log.jsonl"
  OUT=$(timeout "$E2E_TIMEOUT" "$BIN" wallet send "$@" 2>"$T/stderr") || fail "estado de salida $? para: $*"
  [ -s "$T/stderr" ] && fail "stderr no vacío: $(head -c 300 "$T/stderr")"
}

# The fake node on the default endpoint 127.0.0.1:8545.
answers "*" '{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1}'
"$PY" "$VEKO_ROOT/tests/e2e/fakes/fake_node.py" --script "$T/script.json" --log "$T/log.jsonl" --port 8545 >"$T/node.port" &
PIDS+=($!)
for _ in $(seq 300); do [ -s "$T/node.port" ] && break; sleep 0.1; done
[ "$(cat "$T/node.port")" = 8545 ] || { echo "FAIL: el nodo falso no arrancó" >&2; exit 1; }

# The sender's wallet.
W="$T/w.veko"
out=$("$BIN" wallet create "$W" mldsa clave1 <&-)
ADDR=$(grep -F "• Dirección Pública Veko:" <<<"$out" | sed 's/^.*Veko: *//')
[[ $ADDR =~ ^[0-9a-f]{128}$ ]] || { echo "FAIL: billetera sin dirección" >&2; exit 1; }
DEST=$(printf 'd%.0s' $(seq 128))
ZERO=$(printf '0%.0s' $(seq 128))
TXA=$(printf 'a%.0s' $(seq 128))
UTXOS='{"jsonrpc":"2.0","result":[{"tx_id":"'$TXA'","index":3,"amount":3000000000000000000,"amount_str":"3000000000000000000"}],"id":1}'
ACCEPTED='{"jsonrpc":"2.0","result":"aceptada","id":1}'

case_name "éxito: peticiones exactas y líneas de la consola"
answers veko_getUtxos "$UTXOS" veko_sendRawTransaction "$ACCEPTED"
send "$W" "$DEST" 1.5 clave1
txid=$(grep -F "  • TxID:" <<<"$OUT" | sed 's/^.*TxID: *//')
[[ $txid =~ ^[0-9a-f]{128}$ ]] || fail "TxID mal formado: $txid"
cat >"$T/want" <<EOF
[Veko] Envío de Transacción Post-Cuántica
$RULE
  • Remitente:         $ADDR
  • Destinatario:      $DEST
  • Monto:             1.50 VEKO (1500000000000000000 Brenmar)
  • Nodo RPC:          127.0.0.1:8545
$RULE
>> Consultando UTXOs disponibles en la red...
>> Construyendo y firmando transacción con ML-DSA-87 (FIPS 204)...
  • Total de entradas: 3.00 Veko
  • Comisión:          0.001 Veko
>> Difundiendo transacción a la mempool...
¡Transacción transmitida exitosamente!
$RULE
  • TxID:              $txid
  • Entradas firmadas: 1
  • Salidas creadas:   2
  • Comisión pagada:   0.001 Veko
  • Estado en Red:     Pendiente en Mempool (inclusión en próximo bloque BFT)
$RULE
EOF
diff -u "$T/want" <(printf '%s\n' "$OUT") >&2 || fail "salida de éxito distinta"
[ "$(requests)" -eq 2 ] || fail "se esperaban 2 peticiones, hubo $(requests)"
body='{"jsonrpc":"2.0","method":"veko_getUtxos","params":["'$ADDR'"],"id":1}'
printf 'POST / HTTP/1.1\r\nHost: 127.0.0.1:8545\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body" >"$T/want.req"
request 1 >"$T/got.req"
cmp -s "$T/want.req" "$T/got.req" || fail "primera petición distinta: $(od -c "$T/got.req" | head -5)"
second=$(request 2 | tr -d '\r' | sed -n '$p')
[[ $second =~ ^\{\"jsonrpc\":\"2.0\",\"method\":\"veko_sendRawTransaction\",\"params\":\[\"[0-9a-f]+\"\],\"id\":1\}$ ]] ||
  fail "segunda petición sin la transacción en hexadecimal: ${second:0:200}"

case_name "contraseña incorrecta: cabecera y una línea"
# The destination and amount are not looked at before the wallet opens.
send "$W" "$ZERO" 0 clave2
printf '[Veko] Envío de Transacción Post-Cuántica\n%s\nError: Contraseña incorrecta. Operación cancelada.\n' "$RULE" >"$T/want"
diff -u "$T/want" <(printf '%s\n' "$OUT") >&2 || fail "salida con contraseña incorrecta distinta"
[ "$(requests)" -eq 0 ] || fail "se contactó al nodo con una contraseña incorrecta"

case_name "destino y monto"
for d in "$ZERO" "0x$ZERO"; do
  send "$W" "$d" 1 clave1
  has "$OUT" "Error: La dirección del destinatario no puede ser nula (0x00..00)"
done
for d in "" xyz "${DEST}d"; do
  send "$W" "$d" 1 clave1
  has "$OUT" "Error: La dirección del destinatario no es un Hash512 válido (debe tener 128 caracteres hexadecimales)"
done
for a in 0 0.0 abc -1 1.0000000000000000001; do
  send "$W" "$DEST" "$a" clave1
  has "$OUT" "Error: Monto inválido '$a'"
  lacks "$OUT" "Consultando"
done
[ "$(requests)" -eq 0 ] || fail "se contactó al nodo con un destino o monto inválido"

case_name "sin fondos: las dos líneas de maduración"
for reply in '{"jsonrpc":"2.0","result":[],"id":1}' \
  '{"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: Dirección Hash512 inválida"},"id":1}' \
  '<html>502 Bad Gateway</html>'; do
  answers veko_getUtxos "$reply"
  send "$W" "$DEST" 1 clave1
  has "$OUT" "Error: No se encontraron fondos no gastados (UTXOs) para la dirección del remitente."
  has "$OUT" "Asegúrate de que la dirección haya recibido fondos y que la transacción Coinbase haya madurado (100 bloques)."
  lacks "$OUT" "Construyendo"
done

case_name "saldo insuficiente y respuesta de error del nodo"
answers veko_getUtxos "$UTXOS"
send "$W" "$DEST" 3 clave1
has "$OUT" "Error al construir la transacción: Saldo insuficiente: requerido 3.001 (monto + comisión), disponible 3.00"
REFUSED='{"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: Mempool rechazada: Stake insuficiente: 1.00 (mínimo requerido: 10000.00)"},"id":1}'
answers veko_getUtxos "$UTXOS" veko_sendRawTransaction "$REFUSED"
# A transfer the node did not take ends with a failure status, its reason printed.
rc=0
OUT=$(timeout "$E2E_TIMEOUT" "$BIN" wallet send "$W" "$DEST" 1 clave1 2>"$T/stderr") || rc=$?
[ "$rc" = 1 ] || fail "estado de salida $rc tras el rechazo del nodo (se esperaba 1)"
[ "$(cat "$T/stderr")" = "Error en la ejecución del nodo VEKO" ] || fail "stderr tras el rechazo: $(head -c 300 "$T/stderr")"
has "$OUT" "Respuesta del nodo RPC: $REFUSED"
lacks "$OUT" "exitosamente"
lacks "$OUT" "TxID"

case_name "ruta del archivo por defecto, https y nodo ausente"
OUT=$(cd "$T" && "$BIN" wallet send)
has "$OUT" "Error al leer billetera ./mi_billetera.veko: No se encontró ningún archivo de billetera en: ./mi_billetera.veko"
send "$W" "$DEST" 1 clave1 "https://127.0.0.1:8545"
has "$OUT" "  • Nodo RPC:          https://127.0.0.1:8545"
has "$OUT" "Error de conexión RPC: El cliente RPC no admite https:// (la conexión no iría cifrada); usa http:// o una dirección .onion"
send "$W" "$DEST" 1 clave1 "127.0.0.1:1"
has "$OUT" "Error de conexión RPC: No se pudo conectar al nodo RPC en 127.0.0.1:1: Connection refused"

case_name "Tor: microsocks y un nombre .onion de prueba"
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$ONION" >"$T/hosts"
mount --bind "$T/hosts" /etc/hosts || fail "no se pudo montar el archivo hosts"
microsocks -i 127.0.0.1 -p 9050 >"$T/microsocks.log" 2>&1 &
MS=$!
PIDS+=($MS)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/9050) 2>/dev/null && break; sleep 0.1; done
answers veko_getUtxos "$UTXOS" veko_sendRawTransaction "$ACCEPTED"
send "$W" "$DEST" 1 clave1 "$ONION:8545"
tor_line="[Tor Client] Enrutando petición RPC a través de Tor SOCKS5 (127.0.0.1:9050) -> $ONION:8545"
[ "$(grep -cxF -- "$tor_line" <<<"$OUT")" -eq 2 ] || fail "falta la línea [Tor Client] (dos veces): $OUT"
has "$OUT" "¡Transacción transmitida exitosamente!"
request 1 | grep -qaF "Host: $ONION:8545" || fail "la petición por Tor no lleva Host: $ONION:8545"
[ "$(requests)" -eq 2 ] || fail "se esperaban 2 peticiones por Tor"
# TOR_PROXY with a socket address is used without a probe.
microsocks -i 127.0.0.1 -p 9999 >"$T/microsocks2.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/9999) 2>/dev/null && break; sleep 0.1; done
OUT=$(TOR_PROXY=127.0.0.1:9999 "$BIN" wallet send "$W" "$DEST" 1 clave1 "$ONION:8545")
has "$OUT" "[Tor Client] Enrutando petición RPC a través de Tor SOCKS5 (127.0.0.1:9999) -> $ONION:8545"
has "$OUT" "¡Transacción transmitida exitosamente!"

case_name "Tor: sin cliente local"
kill "$MS"
wait "$MS" 2>/dev/null
for proxy in "" localhost:9050; do
  OUT=$(TOR_PROXY=$proxy "$BIN" wallet send "$W" "$DEST" 1 clave1 "$ONION")
  has "$OUT" "Error de conexión RPC: No se detectó un cliente Tor local en marcha (probados 127.0.0.1:9050 y 127.0.0.1:9150)."
  has "$OUT" "Asegúrate de tener el servicio Tor o Tor Browser iniciado para acceder a destinos .onion."
  lacks "$OUT" "[Tor Client]"
done

case_name "contraseña en una terminal (tmux): sin eco, y el eco vuelve"
answers veko_getUtxos "$UTXOS" veko_sendRawTransaction "$ACCEPTED"
# pane RESULT: runs `wallet send` without a password in a new tmux window; afterwards the
# terminal's settings are written to RESULT. SIGINT is caught by the wrapper shell only, so a
# Ctrl+C ends the node and the settings are still read.
pane() {
  rm -f "$1"
  env -u TMUX tmux -S "$TMUX_SOCK" -f /dev/null new-session -d -s "s$2" -x 200 -y 50 \
    "bash -c 'trap true INT; \"$BIN\" wallet send \"$W\" \"$DEST\" 1.0; stty -a >\"$1\"; sleep 30'"
}
screen() { tmux -S "$TMUX_SOCK" capture-pane -p -t "s$1" -S -100; }
wait_screen() { # wait_screen SESSION TEXT
  for _ in $(seq 600); do screen "$1" | grep -qF -- "$2" && return 0; sleep 0.1; done
  fail "la pantalla no mostró: $2"; screen "$1" >&2
}
wait_file() { for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.1; done; fail "no apareció $1"; }
echo_flag() { tr ' ' '\n' <"$1" | grep -xE -- '-?echo'; }

pane "$T/stty.1" 1
wait_screen 1 "autorizar el env"
tmux -S "$TMUX_SOCK" send-keys -t s1 "clave1" Enter
wait_file "$T/stty.1"
wait_screen 1 "exitosamente"
lacks "$(screen 1)" "clave1"
[ "$(echo_flag "$T/stty.1")" = echo ] || fail "el eco no volvió tras la contraseña: $(echo_flag "$T/stty.1")"

pane "$T/stty.2" 2
wait_screen 2 "autorizar el env"
tmux -S "$TMUX_SOCK" send-keys -t s2 "clave" C-c
wait_file "$T/stty.2"
[ "$(echo_flag "$T/stty.2")" = echo ] || fail "el eco no volvió tras Ctrl+C en la contraseña: $(echo_flag "$T/stty.2")"
lacks "$(screen 2)" "clave"
tmux -S "$TMUX_SOCK" kill-server 2>/dev/null

# Piped, the password is read like any line.
OUT=$(printf 'clave1\n' | "$BIN" wallet send "$W" "$DEST" 1.0)
has "$OUT" "Ingresa la contraseña para autorizar el envío:   • Remitente:         $ADDR"
has "$OUT" "¡Transacción transmitida exitosamente!"

e2e_done
