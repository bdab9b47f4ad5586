# A local 4-validator cluster driven from bash: layout, start and stop by PID, JSON-RPC queries with
# curl, the waits of a transfer, and the loopback check. Shared by scripts/demo-cluster.sh and
# tests/e2e/cluster_test.sh. Source it, set CL_BIN (the veko-node binary) and CL_DIR (an empty
# folder that the caller removes), then call cl_layout.
#
# Every node is a child of this shell, started by `cl_start` and ended by `cl_stop` (SIGINT, then
# its exit status and closing line are checked) or by `cl_cleanup` (SIGINT, SIGKILL after 15 s).
# The caller installs `cl_cleanup` in its EXIT trap, so no node outlives the script however it ends.
#
# Network: every node listens on 127.0.0.1 (the layout's 0.0.0.0 is overridden by a later line),
# dials only its configured 127.0.0.1 peers, serves RPC on 127.0.0.1, has no seed directory, and gets
# TOR_CONTROL_ADDR pointing at a loopback port where nothing listens, so it never reaches a real Tor.

CL_N=4
CL_CLOSING="[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco."
CL_PIDS=()   # by node number; empty when the node is not running
CL_P2P=()    # P2P port by node number
CL_RPC=()    # RPC port by node number
CL_ID=()     # validator identifier by node number
CL_TORCTL=   # a loopback port with no listener, for TOR_CONTROL_ADDR
CL_NETNS=()  # by node, optional: the PID of a process whose network namespace the node runs in
CL_RPC_HOST=()  # by node, optional: the address its RPC is reached on (default 127.0.0.1)
CL_FAILED=0
CL_LAST_LATENCY_MS=

cl_say() { printf '%s\n' "$*"; }
cl_now_ms() { echo $(($(date +%s%N) / 1000000)); }

# cl_dump_logs: the last 50 lines of every node's stdout and stderr (of its latest run).
cl_dump_logs() {
  local j f
  for j in $(seq 1 "$CL_N"); do
    for f in stdout stderr; do
      f="$CL_DIR/logs/node$j.$f"
      [ -f "$f" ] || continue
      echo "===== últimas 50 líneas de node$j ${f##*.} ($f) =====" >&2
      tail -n 50 "$f" >&2
    done
  done
}

# cl_die MESSAGE: fatal failure; the caller's EXIT trap (cl_cleanup) ends the nodes.
cl_die() {
  echo "FALLO: $*" >&2
  CL_FAILED=1
  exit 1
}

# Ports in use on this machine (any state, any address), one per line.
cl_used_ports() { ss -Htan 2>/dev/null | awk '{n=split($4, a, ":"); print a[n]}' | sort -un; }

# cl_free_block COUNT: a base port B such that B .. B+COUNT-1 are all unused, picked at random below
# the kernel's ephemeral range (so no outgoing connection takes one of them meanwhile).
cl_free_block() {
  local count=$1 used lo hi base ok p try
  used=$(cl_used_ports)
  read -r lo hi </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || lo=32768
  hi=$((lo > 20000 + count ? lo - count : 60000))
  for try in $(seq 1 200); do
    base=$((10000 + (RANDOM * 32768 + RANDOM) % (hi - 10000)))
    ok=1
    for ((p = base; p < base + count; p++)); do
      if grep -qx "$p" <<<"$used"; then ok=0; break; fi
    done
    if [ "$ok" = 1 ]; then echo "$base"; return 0; fi
  done
  return 1
}

# cl_ports_free PORT...: true when none of them is in use.
cl_ports_free() {
  local used p
  used=$(cl_used_ports)
  for p in "$@"; do grep -qx "$p" <<<"$used" && return 1; done
  return 0
}

# cl_layout RPC_MODE: `cluster-init 4` into $CL_DIR/cluster on free ports, then per node the lines
# that override the layout: 1-second blocks, listening on loopback only, and the RPC port.
# RPC_MODE "default" keeps 8545..8548 (the layout's, and `wallet send`'s default endpoint) when all
# four are free; anything else, or a busy port, takes free ones.
cl_layout() {
  local mode=${1:-free} base j conf
  base=$(cl_free_block 9) || cl_die "no se encontraron 9 puertos libres consecutivos"
  for j in $(seq 1 "$CL_N"); do
    CL_P2P[j]=$((base + j - 1))
    CL_RPC[j]=$((base + 3 + j))
  done
  CL_TORCTL=$((base + 8))
  if [ "$mode" = default ] && cl_ports_free 8545 8546 8547 8548; then
    for j in $(seq 1 "$CL_N"); do CL_RPC[j]=$((8544 + j)); done
  fi
  mkdir -p "$CL_DIR/logs"
  "$CL_BIN" cluster-init "$CL_N" "$CL_DIR/cluster" "${CL_P2P[1]}" </dev/null >"$CL_DIR/logs/cluster-init.out" 2>&1 ||
    { cat "$CL_DIR/logs/cluster-init.out" >&2; cl_die "cluster-init terminó con estado $?"; }
  grep -q "Clúster inicializado exitosamente con $CL_N nodos" "$CL_DIR/logs/cluster-init.out" ||
    { cat "$CL_DIR/logs/cluster-init.out" >&2; cl_die "cluster-init no creó el clúster"; }
  for j in $(seq 1 "$CL_N"); do
    conf="$CL_DIR/cluster/node$j/veko.conf"
    [ -f "$conf" ] || cl_die "falta $conf"
    printf 'block_time_secs = 1\nlisten = 127.0.0.1:%s\nrpc_addr = 127.0.0.1:%s\n' "${CL_P2P[j]}" "${CL_RPC[j]}" >>"$conf"
    # Committee line j+2 holds node j's identifier (cluster-init writes the members in node order).
    CL_ID[j]=$(sed -n "$((j + 2))p" "$CL_DIR/cluster/committee.txt" | cut -d' ' -f1)
    [[ ${CL_ID[j]} =~ ^[0-9a-f]{128}$ ]] || cl_die "identificador del nodo $j ilegible en committee.txt"
  done
}

# cl_append_conf J LINE: one more line in node J's configuration (a later line wins).
cl_append_conf() { printf '%s\n' "$2" >>"$CL_DIR/cluster/node$1/veko.conf"; }

cl_alive() { [ -n "${CL_PIDS[$1]:-}" ] && kill -0 "${CL_PIDS[$1]}" 2>/dev/null; }

# cl_launch J [REWARD_ADDRESS]: starts node J in the background (logs appended to logs/nodeJ.*). The
# subshell resets SIGINT, which bash would otherwise leave ignored in a background job, and execs the
# node, so the recorded PID is the node itself. With CL_NETNS[J] set, the node runs in that process's
# network namespace (nsenter execs it too, so the PID is still the node's).
cl_launch() {
  local j=$1 reward=${2:-} dir="$CL_DIR/cluster/node$1"
  local out="$CL_DIR/logs/node$j.stdout" err="$CL_DIR/logs/node$j.stderr"
  printf '===== start %s =====\n' "$(date -u +%T)" >>"$out"
  printf '===== start %s =====\n' "$(date -u +%T)" >>"$err"
  (
    trap - INT QUIT
    cd "$dir" || exit 97
    export TOR_CONTROL_ADDR="127.0.0.1:$CL_TORCTL"
    unset TOR_PROXY TOR_CONTROL_PASSWORD TOR_CONTROL_COOKIE VEKO_REWARD_ADDRESS
    local bin=${CL_BINS[j]:-$CL_BIN}
    local run=("$bin")
    [ -n "${CL_NETNS[j]:-}" ] && run=(nsenter "--net=/proc/${CL_NETNS[j]}/ns/net" -- "$bin")
    if [ -n "$reward" ]; then exec "${run[@]}" start "$dir/veko.conf" "$reward"; fi
    exec "${run[@]}" start "$dir/veko.conf"
  ) </dev/null >>"$out" 2>>"$err" &
  CL_PIDS[j]=$!
}

# cl_wait_rpc J: waits up to 30 s until node J's RPC answers.
cl_wait_rpc() {
  local j=$1 t rc
  for t in $(seq 1 300); do
    if ! cl_alive "$j"; then
      wait "${CL_PIDS[j]}"
      rc=$?
      CL_PIDS[j]=
      cl_die "el nodo $j terminó al arrancar (estado $rc)"
    fi
    [ -n "$(cl_height "$j")" ] && return 0
    sleep 0.1
  done
  cl_die "el RPC del nodo $j no respondió en 30 s"
}

# cl_start J [REWARD_ADDRESS]: cl_launch, then cl_wait_rpc.
cl_start() {
  cl_launch "$@"
  cl_wait_rpc "$1"
}

# cl_start_all [REWARD_ADDRESS_OF_NODE_1]: all nodes launched back to back, then their RPC awaited.
cl_start_all() {
  local j
  cl_launch 1 "${1:-}"
  for j in $(seq 2 "$CL_N"); do cl_launch "$j"; done
  for j in $(seq 1 "$CL_N"); do cl_wait_rpc "$j"; done
}

# cl_stop_all: cl_stop on every node, in order.
cl_stop_all() {
  local j
  for j in $(seq 1 "$CL_N"); do cl_stop "$j"; done
}

# cl_signal_wait J: SIGINT to node J, then up to 30 s for it to exit; sets CL_RC (124: still running,
# then killed).
cl_signal_wait() {
  local j=$1 pid=${CL_PIDS[$1]} t
  kill -INT "$pid" 2>/dev/null
  for t in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    CL_RC=124
  else
    wait "$pid"
    CL_RC=$?
  fi
  CL_PIDS[j]=
}

# cl_stop J: a clean stop, checked: exit status 0 and the closing line after the interruption notice.
cl_stop() {
  local j=$1
  cl_alive "$j" || cl_die "el nodo $j no estaba en marcha al detenerlo"
  cl_signal_wait "$j"
  [ "$CL_RC" = 0 ] || cl_die "el nodo $j terminó con estado $CL_RC tras SIGINT"
  tail -n 5 "$CL_DIR/logs/node$j.stdout" | grep -qxF "$CL_CLOSING" ||
    cl_die "el nodo $j no imprimió la línea de cierre"
}

# cl_wait_exit J SECONDS: waits for node J to end by itself; sets CL_RC (124 when it did not).
cl_wait_exit() {
  local j=$1 pid=${CL_PIDS[$1]} t
  for t in $(seq 1 $(($2 * 10))); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; CL_RC=$?; CL_PIDS[j]=; return 0; }
    sleep 0.1
  done
  CL_RC=124
}

# cl_cleanup: ends every node still running (SIGINT, then SIGKILL after 15 s), by PID; prints the logs
# when the run failed. Safe to call twice.
cl_cleanup() {
  local j pid t any=0
  for j in $(seq 1 "$CL_N"); do
    pid=${CL_PIDS[j]:-}
    [ -n "$pid" ] || continue
    kill -INT "$pid" 2>/dev/null && any=1
  done
  if [ "$any" = 1 ]; then
    for t in $(seq 1 150); do
      local left=0
      for j in $(seq 1 "$CL_N"); do
        pid=${CL_PIDS[j]:-}
        [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && left=1
      done
      [ "$left" = 0 ] && break
      sleep 0.1
    done
  fi
  for j in $(seq 1 "$CL_N"); do
    pid=${CL_PIDS[j]:-}
    [ -n "$pid" ] || continue
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    CL_PIDS[j]=
  done
  if [ "$CL_FAILED" != 0 ]; then cl_dump_logs; fi
}

# ------------------------------------------------------------------------------------------------
# JSON-RPC through curl. The replies are the node's fixed templates, so a few sed patterns read them.

# cl_rpc J METHOD PARAMS_JSON: the raw reply body, or nothing when the node does not answer.
# A node admits 120 JSON-RPC connections a minute from one client address. These polls (every 100 ms
# while a transfer is awaited, every 200 ms through a catch-up) would use that up for 127.0.0.1 and
# then leave `wallet send`, which connects from there, with "Too Many Requests". So a poll of a node
# on 127.0.0.1 comes from an address of its own, picked at random in 127.77.0.0/16 (all of it is
# loopback), and the limit falls on the commands being run alone.
cl_rpc() {
  local host=${CL_RPC_HOST[$1]:-127.0.0.1} from=()
  [ "$host" = 127.0.0.1 ] && from=(--interface "127.77.$((RANDOM % 256)).$((RANDOM % 254 + 1))")
  curl -s --max-time 5 "${from[@]}" -H 'Content-Type: application/json' \
    --data "{\"jsonrpc\":\"2.0\",\"method\":\"$2\",\"params\":$3,\"id\":1}" \
    "http://$host:${CL_RPC[$1]}/" 2>/dev/null || true
}

# cl_height J: node J's committed height, or nothing.
cl_height() { cl_rpc "$1" veko_blockNumber '[]' | sed -n 's/^{"jsonrpc":"2.0","result":\([0-9]*\),.*/\1/p'; }

# cl_hash_at J H: the hash of node J's block at height H, or nothing.
cl_hash_at() { cl_rpc "$1" veko_getBlockByNumber "[$2,false]" | sed -n 's/.*"block_hash":"\([0-9a-f]\{128\}\)".*/\1/p' | head -n 1; }

# cl_proposer_at J H: the proposer of node J's block at height H, or nothing.
cl_proposer_at() { cl_rpc "$1" veko_getBlockByNumber "[$2,false]" | sed -n 's/.*"proposer":"\([0-9a-f]\{128\}\)".*/\1/p' | head -n 1; }

# cl_balance J ADDRESS: the result object of veko_getBalance, or nothing.
cl_balance() { cl_rpc "$1" veko_getBalance "[\"$2\"]" | sed -n 's/^{"jsonrpc":"2.0","result":\({[^}]*}\),.*/\1/p'; }

# cl_history_heights J ADDRESS: the heights of ADDRESS's transactions that node J reports.
cl_history_heights() { cl_rpc "$1" veko_getAccountHistory "[\"$2\",100]" | grep -o '"height":[0-9]*' | cut -d: -f2; }

# cl_tx_height J ADDRESS TXID: the height of the block holding TXID in ADDRESS's history, or nothing.
cl_tx_height() {
  cl_rpc "$1" veko_getAccountHistory "[\"$2\",100]" | grep -o "\"tx_id\":\"$3\",\"height\":[0-9]*" | cut -d: -f3
}

# cl_wait_height J TARGET SECONDS [PROGRESS]: waits until node J's height reaches TARGET; with
# PROGRESS, prints a line every 10 blocks.
cl_wait_height() {
  local j=$1 target=$2 deadline=$(($(cl_now_ms) + $3 * 1000)) progress=${4:-} h printed=0
  while :; do
    h=$(cl_height "$j")
    if [ -n "$h" ]; then
      if [ -n "$progress" ] && [ $((h / 10)) -gt "$printed" ]; then
        printed=$((h / 10))
        cl_say "  … nodo $j en el bloque #$h (objetivo #$target)"
      fi
      [ "$h" -ge "$target" ] && return 0
    fi
    [ "$(cl_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# cl_first_reward J ADDRESS SECONDS: waits for ADDRESS's first coinbase on node J; sets CL_FIRST_REWARD
# to the lowest height in its history.
cl_first_reward() {
  local deadline=$(($(cl_now_ms) + $3 * 1000)) hs
  while :; do
    hs=$(cl_history_heights "$1" "$2" | sort -n | head -n 1)
    if [ -n "$hs" ]; then CL_FIRST_REWARD=$hs; return 0; fi
    [ "$(cl_now_ms)" -lt "$deadline" ] || return 1
    sleep 0.5
  done
}

# cl_send WALLET DEST AMOUNT PASSWORD [J]: `wallet send` through node J's RPC (node 1 by default).
# The password goes on standard input when node J serves on the default endpoint 127.0.0.1:8545;
# for another endpoint the command line must carry it (the endpoint is the argument after it).
# Sets CL_TXID and CL_SENT_MS (the moment the command returned); the output goes to stdout.
cl_send() {
  local wallet=$1 dest=$2 amount=$3 password=$4 j=${5:-1} out rc=0
  if [ "${CL_RPC[j]}" = 8545 ]; then
    out=$(printf '%s\n' "$password" | timeout 60 "$CL_BIN" wallet send "$wallet" "$dest" "$amount" 2>&1) || rc=$?
  else
    out=$(timeout 60 "$CL_BIN" wallet send "$wallet" "$dest" "$amount" "$password" "127.0.0.1:${CL_RPC[j]}" </dev/null 2>&1) || rc=$?
  fi
  CL_SENT_MS=$(cl_now_ms)
  printf '%s\n' "$out"
  [ "$rc" = 0 ] || cl_die "wallet send terminó con estado $rc"
  grep -qxF "¡Transacción transmitida exitosamente!" <<<"$out" || cl_die "wallet send no transmitió la transacción"
  CL_TXID=$(sed -n 's/^  • TxID: *\([0-9a-f]\{128\}\)$/\1/p' <<<"$out")
  [ -n "$CL_TXID" ] || cl_die "wallet send no mostró un TxID"
}

# cl_new_wallet NAME: a fresh ML-DSA-87 wallet $CL_DIR/NAME.veko under the password clave-NAME; its
# address in NEW_ADDRESS.
cl_new_wallet() {
  printf 'clave-%s\n' "$1" | "$CL_BIN" wallet create "$CL_DIR/$1.veko" mldsa >"$CL_DIR/logs/$1-create.out" 2>&1
  NEW_ADDRESS=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/$1-create.out")
  [ -n "$NEW_ADDRESS" ] || cl_die "wallet create no dio la dirección de $1"
}

# cl_wait_final DEST TXID BALANCE SECONDS: polls all running nodes every 100 ms until each holds TXID
# in a committed block (found through DEST's history); CL_LAST_LATENCY_MS is then the time from
# CL_SENT_MS to the last of them, CL_TX_HEIGHT the block's height. Then waits until every node has the
# same hash at that height and reports BALANCE for DEST (not looked at when BALANCE is empty), and
# prints one line per node.
cl_wait_final() {
  local dest=$1 txid=$2 balance=$3 deadline=$(($(cl_now_ms) + $4 * 1000)) j h pending
  local -A seen=()
  while :; do
    pending=0
    for j in $(seq 1 "$CL_N"); do
      cl_alive "$j" || continue
      [ -n "${seen[$j]:-}" ] && continue
      h=$(cl_tx_height "$j" "$dest" "$txid")
      if [ -n "$h" ]; then seen[$j]=$h; else pending=1; fi
    done
    [ "$pending" = 0 ] && break
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "la transacción $txid no se confirmó en todos los nodos en $4 s"
    sleep 0.1
  done
  CL_LAST_LATENCY_MS=$(($(cl_now_ms) - CL_SENT_MS))
  CL_TX_HEIGHT=
  for j in $(seq 1 "$CL_N"); do
    cl_alive "$j" || continue
    if [ -z "$CL_TX_HEIGHT" ]; then CL_TX_HEIGHT=${seen[$j]}; fi
    [ "${seen[$j]}" = "$CL_TX_HEIGHT" ] || cl_die "la transacción está en #${seen[$j]} en el nodo $j y en #$CL_TX_HEIGHT en otro"
  done
  local hash ref ok
  while :; do
    ok=1 ref=
    for j in $(seq 1 "$CL_N"); do
      cl_alive "$j" || continue
      h=$(cl_height "$j")
      hash=$(cl_hash_at "$j" "$CL_TX_HEIGHT")
      [ -n "$h" ] && [ "$h" -ge "$CL_TX_HEIGHT" ] || ok=0
      [ -n "$hash" ] || ok=0
      [ -z "$ref" ] && ref=$hash
      [ "$hash" = "$ref" ] || ok=0
      [ -z "$balance" ] || [ "$(cl_balance "$j" "$dest")" = "$balance" ] || ok=0
    done
    [ "$ok" = 1 ] && break
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "los nodos no coinciden en el bloque #$CL_TX_HEIGHT o en el saldo $balance"
    sleep 0.2
  done
  for j in $(seq 1 "$CL_N"); do
    cl_alive "$j" || continue
    cl_say "  • Nodo $j finalised at #$CL_TX_HEIGHT $(cl_hash_at "$j" "$CL_TX_HEIGHT")"
  done
  cl_say "  • Latencia de finalidad: $((CL_LAST_LATENCY_MS / 1000)).$(printf '%03d' $((CL_LAST_LATENCY_MS % 1000))) s desde el retorno de wallet send hasta el bloque #$CL_TX_HEIGHT confirmado en todos los nodos"
}

# cl_check_loopback: one snapshot of the TCP sockets of the running nodes (ss -tanp): every one must
# be on 127.0.0.1 at both ends, and the nodes must hold at least MIN connections (default 1).
cl_check_loopback() {
  local min=${1:-1} snap line pids j laddr peer n=0 bad=0
  snap=$(ss -Htanp 2>/dev/null)
  pids=()
  for j in $(seq 1 "$CL_N"); do [ -n "${CL_PIDS[j]:-}" ] && pids+=("${CL_PIDS[j]}"); done
  while read -r line; do
    local mine=0 p
    for p in "${pids[@]}"; do [[ $line == *"pid=$p,"* ]] && mine=1; done
    [ "$mine" = 1 ] || continue
    read -r _ _ _ laddr peer _ <<<"$line"
    if [[ $laddr != 127.0.0.1:* ]]; then bad=1; echo "socket fuera de loopback: $line" >&2; fi
    if [[ $peer != 127.0.0.1:* && $peer != "*:*" && $peer != "0.0.0.0:*" ]]; then bad=1; echo "socket fuera de loopback: $line" >&2; fi
    [[ $line == ESTAB* ]] && n=$((n + 1))
  done <<<"$snap"
  [ "$bad" = 0 ] || cl_die "hay sockets de los nodos fuera de 127.0.0.1"
  [ "$n" -ge "$min" ] || cl_die "solo $n conexiones TCP establecidas de los nodos (se esperaban al menos $min)"
  cl_say "  • Comprobación ss -tanp: $n conexiones de los nodos, todas en 127.0.0.1"
}
