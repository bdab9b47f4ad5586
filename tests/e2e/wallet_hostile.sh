#!/usr/bin/env bash
# `wallet send` against a node that lies (tests/e2e/fakes/fake_node.py). The signature does not
# cover the amounts of the outputs spent, so a node that lists a 1,000 VEKO output as 1.001 VEKO
# would have the wallet sign away the rest as a fee nobody sees: the wallet asks only a local node
# (loopback) or an onion address, and prints the input total and the fee it signs for. A hostile
# reply costs the wallet bounded memory and at most 4,096 signed inputs.
#
# Runs in network and mount namespaces of its own (unshare -r -m -n): 10.77.0.1 on the namespace's
# loopback device stands for a remote node (reached without leaving the machine, yet not a loopback
# address), and a private /etc/hosts names it nodo-remoto.test.
NETNS_UNSHARE="-r -m -n"
source "$(dirname "${BASH_SOURCE[0]}")/lib/netns.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
netns_up "se necesitan espacios de nombres de red y de montaje (unshare -r -m -n)"
BIN=$VEKO_NODE
T=$E2E_TMP
cd "$T"
ip addr add 10.77.0.1/32 dev lo || { echo "FAIL: no se pudo añadir 10.77.0.1" >&2; exit 1; }
printf '127.0.0.1 localhost\n10.77.0.1 nodo-remoto.test\n' >"$T/hosts"
mount --bind "$T/hosts" /etc/hosts || { echo "FAIL: no se pudo montar el archivo hosts" >&2; exit 1; }

PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

has() { grep -qxF -- "$2" <<<"$1" || fail "falta la línea: $2"; }
lacks() { if grep -qF -- "$2" <<<"$1"; then fail "no debía aparecer: $2"; fi; }

PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$E2E_TMP"
}
trap cleanup EXIT

# script FILE METHOD ANSWER-JSON [METHOD ANSWER-JSON ...]
script() {
  local file=$1
  shift
  "$PY" - "$@" >"$file.tmp" <<'PY'
import json, sys
a = sys.argv[1:]
print(json.dumps({m: json.loads(v) for m, v in zip(a[0::2], a[1::2])}))
PY
  mv "$file.tmp" "$file"
}
# fake NAME HOST PORT: a fake node reading $T/NAME.json, logging to $T/NAME.log.
fake() {
  : >"$T/$1.log"
  "$PY" "$VEKO_ROOT/tests/e2e/fakes/fake_node.py" --script "$T/$1.json" --log "$T/$1.log" --host "$2" --port "$3" >"$T/$1.port" &
  PIDS+=($!)
  for _ in $(seq 600); do [ -s "$T/$1.port" ] && return 0; sleep 0.1; done
  echo "FAIL: el nodo falso $1 no arrancó" >&2
  exit 1
}
# methods NAME: the JSON-RPC methods the fake node NAME was asked, one a line.
methods() {
  "$PY" -c '
import json, sys
for line in open(sys.argv[1]):
    raw = bytes.fromhex(json.loads(line)["raw"])
    try:
        print(json.loads(raw.split(b"\r\n\r\n", 1)[1])["method"])
    except Exception:
        print("?")' "$T/$1.log"
}
# send ARGS...: `wallet send`; stdout in $OUT, peak memory (KiB) in $RSS_KB, CPU seconds in $CPU.
send() {
  local stats
  OUT=$(timeout "$E2E_TIMEOUT" "$PY" - "$T/stats" "$BIN" wallet send "$@" <<'PY'
import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write(f"{u.ru_maxrss} {u.ru_utime + u.ru_stime:.2f} {rc}\n")
PY
  )
  read -r RSS_KB CPU rc <"$T/stats"
  [ "$rc" = 0 ] || fail "estado de salida $rc para: $*"
}

W="$T/w.veko"
out=$("$BIN" wallet create "$W" mldsa clave1 <&-)
ADDR=$(grep -F "• Dirección Pública Veko:" <<<"$out" | sed 's/^.*Veko: *//')
[[ $ADDR =~ ^[0-9a-f]{128}$ ]] || { echo "FAIL: billetera sin dirección" >&2; exit 1; }
DEST=$(printf 'd%.0s' $(seq 128))
TXA=$(printf 'a%.0s' $(seq 128))
ACCEPTED='{"body":"{\"jsonrpc\":\"2.0\",\"result\":\"aceptada\",\"id\":1}"}'
# The wallet's real 1,000 VEKO output, listed as 1.001 VEKO.
LIE='{"body":"{\"jsonrpc\":\"2.0\",\"result\":[{\"tx_id\":\"'$TXA'\",\"index\":0,\"amount\":1001000000000000000,\"amount_str\":\"1001000000000000000\"}],\"id\":1}"}'
PORT=18545

case_name "un nodo remoto que miente no recibe ninguna transacción firmada"
script "$T/remote.json" veko_getUtxos "$LIE" veko_sendRawTransaction "$ACCEPTED"
fake remote 10.77.0.1 "$PORT"
for endpoint in "10.77.0.1:$PORT" "http://nodo-remoto.test:$PORT"; do
  : >"$T/remote.log"
  send "$W" "$DEST" 1 clave1 "$endpoint"
  grep -qF "Error de conexión RPC: El nodo RPC " <<<"$OUT" || fail "$endpoint: sin el rechazo del nodo no local: $OUT"
  grep -qF "(10.77.0.1:$PORT) no es local ni una dirección .onion" <<<"$OUT" || fail "$endpoint: el rechazo no nombra la dirección"
  lacks "$OUT" "Construyendo y firmando"
  [ -z "$(methods remote | grep -x veko_sendRawTransaction)" ] || fail "$endpoint: el nodo remoto recibió una transacción firmada"
  [ ! -s "$T/remote.log" ] || fail "$endpoint: el nodo remoto recibió $(wc -l <"$T/remote.log") peticiones"
done

case_name "un nodo local: el total de entradas y la comisión que se firman"
script "$T/local.json" veko_getUtxos "$LIE" veko_sendRawTransaction "$ACCEPTED"
fake local 127.0.0.1 "$PORT"
send "$W" "$DEST" 1 clave1 "127.0.0.1:$PORT"
has "$OUT" "  • Total de entradas: 1.001 Veko"
has "$OUT" "  • Comisión:          0.001 Veko"
has "$OUT" "  • Comisión pagada:   0.001 Veko"
[ "$(methods local | tr '\n' ' ')" = "veko_getUtxos veko_sendRawTransaction " ] || fail "peticiones: $(methods local | tr '\n' ' ')"

case_name "una respuesta de 8 MiB de objetos vacíos cuesta memoria acotada"
script "$T/local.json" veko_getUtxos '{"repeat":{"head":"{\"jsonrpc\":\"2.0\",\"result\":[","item":"{}","count":2800000,"tail":"],\"id\":1}"}}'
: >"$T/local.log"
send "$W" "$DEST" 1 clave1 "127.0.0.1:$PORT"
has "$OUT" "Error: No se encontraron fondos no gastados (UTXOs) para la dirección del remitente."
echo "objetos vacíos: pico de memoria ${RSS_KB} KiB, ${CPU} s de CPU" >&2
[ "$RSS_KB" -lt 262144 ] || fail "pico de memoria de ${RSS_KB} KiB con 8 MiB de objetos vacíos"

case_name "5,000 salidas listadas: no más de 4,096 entradas firmadas"
ITEM='{\"tx_id\":\"'$TXA'\",\"index\":7,\"amount\":1000000000000000,\"amount_str\":\"1000000000000000\"}'
script "$T/local.json" veko_getUtxos '{"repeat":{"head":"{\"jsonrpc\":\"2.0\",\"result\":[","item":"'"$ITEM"'","count":5000,"tail":"],\"id\":1}"}}' \
  veko_sendRawTransaction "$ACCEPTED"
: >"$T/local.log"
send "$W" "$DEST" 4.5 clave1 "127.0.0.1:$PORT"
echo "5,000 salidas: pico de memoria ${RSS_KB} KiB, ${CPU} s de CPU" >&2
lacks "$OUT" "exitosamente"
grep -qF "Saldo insuficiente: requerido 4.501 (monto + comisión), disponible 4.096" <<<"$OUT" ||
  fail "sin el saldo de las 4,096 primeras: $(grep -F Error <<<"$OUT")"
[ -z "$(methods local | grep -x veko_sendRawTransaction)" ] || fail "se firmaron y enviaron más de 4,096 entradas"

e2e_done
