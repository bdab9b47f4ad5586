#!/usr/bin/env bash
# The JSON-RPC door of a running validator against clients that mean harm, run as they would be
# (the attacker on 127.0.0.2 and up, the validator on 127.0.0.1), with the node's figures before and
# after: a slow reader of what used to be a 16 MiB reply (an unknown method name echoed whole) is done
# within seconds, one host holds at most 32 connections while another is still served, and a 16 MiB
# body of empty arrays is refused within bounded memory.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

cleanup() {
  for p in "${DAEMON_PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$E2E_TMP"
}
trap cleanup EXIT

write_node_conf R "block_time_secs = 1"
RPC_PORT=$(sed -n 's/^rpc_addr = 127.0.0.1://p' "$E2E_TMP/R/veko.conf")
daemon_start r start R/veko.conf
NODE_PID=$DAEMON_PID
wait_for_line r "[Veko RPC] Servidor JSON-RPC 2.0 escuchando en http://127.0.0.1:$RPC_PORT" 60 ||
  { fail "el servidor RPC no arrancó: $(tail -n 5 "$E2E_TMP/r.err")"; e2e_done; }

# status FIELD: a line of the node's /proc status in KiB (VmRSS, VmHWM).
status_kb() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$NODE_PID/status"; }

# attack NAME: runs the named attack of the Python client below against the node; prints its report.
attack() {
  "$PY" - "$RPC_PORT" "$@" <<'PY'
import json, socket, sys, time

port, name = int(sys.argv[1]), sys.argv[2]

def connect(src):
    s = socket.socket()
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    return s

def post(body):
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body

def reply(s, limit=30):
    s.settimeout(limit)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return data
        data += chunk

if name == "slow-reader":
    # A 16 MiB method name, then 64 KiB read a second: how long until the server ends the reply?
    method = b"x" * (16 * 1024 * 1024 - 100)
    s = connect("127.0.0.2")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.sendall(post(b'{"jsonrpc":"2.0","method":"' + method + b'","id":1}'))
    start, got, first = time.monotonic(), 0, b""
    s.settimeout(1)
    while time.monotonic() - start < 20:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        if not first:
            first = chunk
        got += len(chunk)
        time.sleep(1)
    else:
        print(json.dumps({"ended": False, "bytes": got, "seconds": round(time.monotonic() - start, 1)}))
        sys.exit(0)
    body = first.split(b"\r\n\r\n", 1)[-1][:300].decode("utf-8", "replace")
    print(json.dumps({"ended": True, "bytes": got, "seconds": round(time.monotonic() - start, 1), "body": body}))
elif name == "per-host":
    # 40 idle connections from one host, then one request from it and one from another host.
    idle = []
    for _ in range(40):
        idle.append(connect("127.0.0.2"))
    time.sleep(0.5)
    s = connect("127.0.0.2")
    s.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
    same = reply(s).split(b"\r\n", 1)[0].decode()
    o = connect("127.0.0.3")
    o.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
    other = reply(o).split(b"\r\n", 1)[0].decode()
    for c in idle:
        c.close()
    print(json.dumps({"same_host": same, "other_host": other}))
elif name == "empty-arrays":
    # A 16 MiB body that is one array of empty arrays.
    n = (16 * 1024 * 1024 - 200) // 3
    body = b'{"jsonrpc":"2.0","method":"veko_chainId","params":[' + b",".join([b"[]"] * n) + b'],"id":1}'
    s = connect("127.0.0.4")
    s.sendall(post(body))
    print(json.dumps({"reply": reply(s, 120).split(b"\r\n\r\n", 1)[-1].decode("utf-8", "replace")[:200]}))
PY
}

json_field() { "$PY" -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$1" "$2"; }

case_name "un lector lento de un nombre de método de 16 MiB termina en segundos"
t0=$(cpu_ticks "$NODE_PID")
r=$(attack slow-reader)
echo "lector lento: $r; CPU del nodo $(( $(cpu_ticks "$NODE_PID") - t0 )) ticks" >&2
[ "$(json_field "$r" ended)" = True ] || fail "la respuesta seguía abierta a los 20 s: $r"
[ "$(json_field "$r" bytes)" -lt 4096 ] || fail "la respuesta devolvió el nombre entero: $(json_field "$r" bytes) bytes"
grep -qF '"Method not found: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"' <<<"$(json_field "$r" body)" ||
  fail "sin el eco de 64 bytes: $r"

case_name "un host tiene como mucho 32 conexiones; otro sigue atendido"
r=$(attack per-host)
echo "por host: $r" >&2
[ "$(json_field "$r" same_host)" = "HTTP/1.1 503 Service Unavailable" ] || fail "la conexión 41 del mismo host: $r"
[ "$(json_field "$r" other_host)" = "HTTP/1.1 200 OK" ] || fail "otro host no fue atendido: $r"

case_name "un cuerpo de 16 MiB de arrays vacíos se rechaza con memoria acotada"
rss0=$(status_kb VmRSS)
t0=$(cpu_ticks "$NODE_PID")
r=$(attack empty-arrays)
hwm=$(status_kb VmHWM)
echo "arrays vacíos: RSS antes ${rss0} KiB, pico ${hwm} KiB, CPU $(( $(cpu_ticks "$NODE_PID") - t0 )) ticks; $r" >&2
grep -qF '"error":{"code":-32700,"message":"Parse error"}' <<<"$(json_field "$r" reply)" || fail "sin el error de análisis: $r"
[ $((hwm - rss0)) -lt 196608 ] || fail "el nodo creció $(( (hwm - rss0) / 1024 )) MiB con un cuerpo de 16 MiB"
kill -0 "$NODE_PID" 2>/dev/null || fail "el nodo terminó"

kill -INT "$NODE_PID"
daemon_wait 30
e2e_done
