# Helpers for the scripts that run `veko-node start` as a background daemon. Source after e2e.bash.
#
#   free_port                       a loopback TCP port nobody listens on right now
#   write_node_conf DIR [LINES...]  $E2E_TMP/DIR/veko.conf for a lone validator: listen and RPC on free
#                                   loopback ports, data, key and committee inside DIR, plus LINES
#   daemon_start NAME ARGS...       runs `veko-node ARGS...` in the background (cwd $E2E_TMP);
#                                   stdout/stderr in $E2E_TMP/NAME.out / NAME.err, pid in DAEMON_PID;
#                                   with DAEMON_MERGED=1 both in NAME.out, so that their order shows
#   wait_for_line NAME TEXT SECS    waits until NAME.out holds a line containing TEXT
#   daemon_wait SECS                waits for DAEMON_PID to end; its status in RC (124: still running,
#                                   then killed)
#   expect_lines_in_order FILE LINE...   every LINE appears, whole, in FILE, in this order
#   accept_listener PORT LOG [ADDRESS]   a listener that counts the connections made to it in LOG
#   run_until_operational NAME ARGS...   daemon_start, waits for "Nodo operativo", SIGINT, daemon_wait;
#                                   the exit status in RC
#
#   daemon_track PID                one more process for the end of the script to kill
#
# Every process started here is killed when the script ends, if it is still the process that was
# started: one that ended (and was reaped) may have left its PID to another program by then.

DAEMON_PIDS=()
declare -A DAEMON_STARTS=()
# pid_start PID: the process's start time (field 22 of /proc/PID/stat, counted after the command
# name's closing parenthesis); fails once it has ended.
pid_start() {
  local stat f
  stat=$(<"/proc/$1/stat") 2>/dev/null || return 1
  stat=${stat##*) }
  read -r -a f <<<"$stat"
  echo "${f[19]}"
}
daemon_track() {
  DAEMON_PIDS+=("$1")
  DAEMON_STARTS[$1]=$(pid_start "$1" || echo gone)
}
daemon_kill_all() {
  local p
  for p in "${DAEMON_PIDS[@]}"; do
    [ "$(pid_start "$p" 2>/dev/null)" = "${DAEMON_STARTS[$p]:-}" ] && kill -KILL "$p" 2>/dev/null
  done
}
trap 'daemon_kill_all; rm -rf "$E2E_TMP"' EXIT

# Picked below 32768: the kernel gives outgoing connections their ports from above it, so one of
# them cannot take this port between now and the daemon's bind.
free_port() {
  python3 -c '
import random, socket
for _ in range(1000):
    p = random.randint(10000, 32767)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
'
}

write_node_conf() {
  local dir=$E2E_TMP/$1
  shift
  mkdir -p "$dir"
  {
    echo "node_id = 1"
    echo "listen = 127.0.0.1:$(free_port)"
    echo "data_dir = ./data"
    echo "validator_key = ./validator.key"
    echo "committee_file = ./committee.txt"
    echo "rpc_addr = 127.0.0.1:$(free_port)"
    for line in "$@"; do echo "$line"; done
  } >"$dir/veko.conf"
}

daemon_start() {
  local name=$1
  shift
  (cd "$E2E_TMP" && { [ -z "${DAEMON_MERGED:-}" ] || exec 2>&1; } && exec "$VEKO_NODE" "$@") \
    >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" &
  DAEMON_PID=$!
  daemon_track "$DAEMON_PID"
}

wait_for_line() {
  local file=$E2E_TMP/$1.out deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF -- "$2" "$file" 2>/dev/null && return 0
    kill -0 "$DAEMON_PID" 2>/dev/null || break
    sleep 0.1
  done
  fail "no apareció (en $3 s o antes del final del proceso): $2 ($(tail -c 300 "$file"))"
  return 1
}

daemon_wait() {
  e2e_wait_pid "$DAEMON_PID" $(($1 * 1000))
  RC=$E2E_RC
}

run_until_operational() {
  local name=$1
  shift
  daemon_start "$name" "$@"
  wait_for_line "$name" "[Veko] Nodo operativo" 60
  kill -INT "$DAEMON_PID"
  daemon_wait 30
}

expect_lines_in_order() {
  local file=$1
  shift
  python3 - "$file" "$@" <<'PY' || fail "líneas fuera de orden o ausentes en $(basename "$file")"
import sys
lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().split("\n")
pos = 0
for want in sys.argv[2:]:
    try:
        pos = lines.index(want, pos) + 1
    except ValueError:
        sys.stderr.write("falta (en orden): %r\n" % want)
        sys.exit(1)
PY
}

# accept_listener PORT LOG [ADDRESS]: a listener in the background on ADDRESS (127.0.0.1 by default)
# and PORT that takes every connection and closes it, one line "ACCEPT" in LOG (made empty first)
# for each; its errors in LOG.err.
accept_listener() {
  : >"$2"
  python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[3], int(sys.argv[1]))); s.listen(1024)
out = open(sys.argv[2], "a", buffering=1)
while True:
    c, _ = s.accept(); out.write("ACCEPT\n"); c.close()' "$1" "$2" "${3:-127.0.0.1}" 2>"$2.err" &
  daemon_track "$!"
  disown "$!"
}

# write_seed_routes FILE PATH BODY [DELAY_MS] [PATH BODY DELAY_MS ...]: routes of fake_seed.py that
# answer PATH with "200 OK" and BODY (PATH "*" matches every other request).
write_seed_routes() {
  python3 - "$@" <<'PY'
import json, sys
out, args = sys.argv[1], sys.argv[2:]
routes = {}
while args:
    path, body, delay = args[0], args[1].encode(), int(args[2]) if len(args) > 2 else 0
    args = args[3:]
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    routes[path] = {"head": (head + body).hex(), "delay_ms": delay}
json.dump(routes, open(out, "w"))
PY
}

# start_fake_seed ROUTES LOG: a fake seed directory in the background; its port in SEED_PORT. The
# time and path of each request go to LOG.times.
start_fake_seed() {
  python3 "$VEKO_ROOT/tests/e2e/fakes/fake_seed.py" --routes "$1" --log "$2" --times "$2.times" >"$E2E_TMP/seed.port" 2>"$E2E_TMP/seed.err" &
  daemon_track "$!"
  disown "$!"
  # A loaded machine (or a Python version manager's shim) can take seconds to start the interpreter.
  local deadline=$((SECONDS + 60))
  while [ ! -s "$E2E_TMP/seed.port" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  SEED_PORT=$(head -n 1 "$E2E_TMP/seed.port")
  [ -n "$SEED_PORT" ] || fail "la semilla falsa no arrancó: $(cat "$E2E_TMP/seed.err")"
}

# seed_requests LOG: the request lines the fake seed received, one per line.
seed_requests() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    raw = bytes.fromhex(json.loads(line)["raw"])
    print(raw.split(b"\r\n", 1)[0].decode("latin-1"))' "$1" 2>/dev/null
}

# start_tor_fake TRANSCRIPT [OPTIONS...]: tests/e2e/fakes/tor_control_fake.py in the background;
# its port in TOR_FAKE_PORT, its pid in TOR_FAKE_PID.
start_tor_fake() {
  local out=$E2E_TMP/torfake.$RANDOM
  python3 "$VEKO_ROOT/tests/e2e/fakes/tor_control_fake.py" "$@" >"$out" 2>&1 &
  TOR_FAKE_PID=$!
  daemon_track "$TOR_FAKE_PID"
  disown "$TOR_FAKE_PID"
  local deadline=$((SECONDS + 60))
  while ! grep -q '^PORT ' "$out" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  TOR_FAKE_PORT=$(sed -n 's/^PORT //p' "$out")
  [ -n "$TOR_FAKE_PORT" ] || fail "el puerto de control falso no arrancó: $(cat "$out")"
}
