#!/usr/bin/env bash
# Hostile peers against node 1's memory: four validators as separate processes on loopback, and
# tests/e2e/hostile_peer run as an attacker would, from 127.0.0.2 and the addresses after it. One
# attack at a time, each on a freshly restarted node 1 (the tool's files tell what each sends):
#   cr-lists 16, 64  that many GossipCrList of 16 MiB while a second connection reads at a few KiB/s
#                    once a list has reached it; every list must be taken (the Pong of a Ping sent
#                    after the last one comes back: the node handles a session's messages in order),
#                    none may take longer than LIST_SEND_LIMIT_MS to go out (a node that holds one
#                    back for the slow reader would stall the sender behind it), and none may be
#                    relayed (a list too long to be read without a receive budget is relayed to no
#                    one): the slow reader sees none, the relay budget holds nothing. The growth per list, from the
#                    difference of the two runs (where the window and the allocator cancel), must
#                    stay under LIST_LIMIT_KIB, for the peak and for what is retained.
#   kex-flood        80 connections from 20 addresses, each declaring a 16 MiB key-exchange frame
#                    and never ending it; every one must reach the node's reading of the header, and
#                    the node must close each once it has read the length
#   get-block-txs    four GetBlockTxs asking 20,000 times for the first transaction of a stored block;
#                    an answer must come, and each must carry as many copies as one answer can hold
#   compact-blocks   eight made-up compact blocks naming a transaction of node 1's mempool 19,999
#                    times and an unknown one once, which must draw no GetBlockTxs, then a control
#                    block naming it once, which must draw one request for one index
# For each: node 1 keeps finalising blocks, agrees with the other three and answers JSON-RPC; what it
# retains after its next periodic release (net of its window of recent views, lib/hostile.bash)
# stays under RETAIN_LIMIT_MIB; its peak (net of the window up to the peak) under the attack's own
# limit (PEAK_LIMIT_MIB), a little above the peaks measured for it (docs/PERFORMANCE.md: cr-lists
# +50 to +66 MiB, kex-flood +0, get-block-txs +23 to +32, compact-blocks +3 to +4), so that an attack
# whose peak grew by what another attack's limit allows still fails; and the receive, committee and
# relay budgets' high-water marks, which node 1 prints as it stops, stay within their configured
# capacity of one frame each (a check of the setting; the lists' lower bounds check behaviour).
#
# Every attack's figures are printed. Every node and every hostile_peer run is ended by its PID, on
# failure too. VEKO_HOSTILE_ONLY="NAME ..." runs only the attacks named (cr-lists runs both counts).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

declare -A PEAK_LIMIT_MIB=([cr-lists-16]=80 [cr-lists-64]=80 [kex-flood]=8 [get-block-txs]=44 [compact-blocks]=12)
RETAIN_LIMIT_MIB=8
LIST_LIMIT_KIB=1024
LIST_SEND_LIMIT_MS=10000
ONE='{"atomic":1000000000000000000,"formatted":"1.00"}'
TWO='{"atomic":2000000000000000000,"formatted":"2.00"}'

# mem_limits NAME: the attack's figures against its own peak limit and the retained limit they share.
mem_limits() {
  local limit=${PEAK_LIMIT_MIB[$1]}
  MEM_LINES[-1]+=" (límites: pico $limit, retenido $RETAIN_LIMIT_MIB MiB)"
  [ "$MEM_PEAK" -lt "$limit" ] || fail "ataque $1: el pico creció $MEM_PEAK MiB (límite $limit MiB)"
  [ "$MEM_RETAINED" -lt "$RETAIN_LIMIT_MIB" ] ||
    fail "ataque $1: tras la liberación periódica el nodo retuvo $MEM_RETAINED MiB (límite $RETAIN_LIMIT_MIB MiB)"
}

# memory_attack NAME SECONDS TOOL_ARGS...: the tool against node 1 (at most SECONDS), measured; node
# 1 is then restarted, which gives the budgets' line of this run and a fresh node for the next one.
memory_attack() {
  local name=$1 seconds=$2
  shift 2
  case_name "ataque $name"
  mem_begin
  hostile_start "$name" "$HOSTILE_TARGET" "$@"
  mem_wait_tools "$seconds"
  mem_end "$name"
  mem_limits "$name"
  mem_budgets "$name"
}

# cr_lists COUNT: the lists attack with COUNT lists; CR_PEAK[COUNT] and CR_RETAINED[COUNT] in KiB.
declare -A CR_PEAK CR_RETAINED
cr_lists() {
  local out="$CL_DIR/logs/hostile-cr-lists-$1.out"
  memory_attack "cr-lists-$1" 480 cr-lists "$1"
  expect_summary "cr-lists $1" "$out" listas -eq "$1" "no se enviaron todas las listas"
  expect_summary "cr-lists $1" "$out" pong -eq 1 "el Pong tras la última lista no volvió: el nodo no las tomó todas"
  expect_summary "cr-lists $1" "$out" lista_mas_lenta_ms -le "$LIST_SEND_LIMIT_MS" "el nodo retuvo al emisor detrás de una lista"
  expect_summary "cr-lists $1" "$out" lector_listas -eq 0 "una lista de 16 MiB se retransmitió al lector lento"
  # The lists went through the receive budget, and none was relayed.
  [ "${BUDGETS[0]}" -gt $((FRAME_BYTES - 1048576)) ] ||
    fail "ataque cr-lists $1: el presupuesto de recepción solo llegó a ${BUDGETS[0]} bytes: las listas no pasaron por él"
  [ "${BUDGETS[2]}" -eq 0 ] ||
    fail "ataque cr-lists $1: el presupuesto de retransmisión llegó a ${BUDGETS[2]} bytes: una lista de 16 MiB se retransmitió"
  CR_PEAK[$1]=$MEM_PEAK CR_RETAINED[$1]=$MEM_RETAINED
}

hostile_cluster_up
# The node as it will be before each attack: restarted, then measured without an attacker.
case_name "ventana de vistas recientes"
hostile_fresh_node
mem_calibrate
hostile_fresh_node

if selected cr-lists; then
  cr_lists 16
  cr_lists 64
  per_list_peak=$(((CR_PEAK[64] - CR_PEAK[16]) * 1024 / 48))
  per_list_kept=$(((CR_RETAINED[64] - CR_RETAINED[16]) * 1024 / 48))
  MEM_LINES+=("$(printf '%-15s por lista, de 16 a 64 listas: pico %+d KiB, tras liberar %+d KiB' cr-lists "$per_list_peak" "$per_list_kept")")
  echo "ataque ${MEM_LINES[-1]}"
  [ "$per_list_peak" -lt "$LIST_LIMIT_KIB" ] ||
    fail "ataque cr-lists: el pico crece $per_list_peak KiB por lista (límite $LIST_LIMIT_KIB KiB)"
  [ "$per_list_kept" -lt "$LIST_LIMIT_KIB" ] ||
    fail "ataque cr-lists: el nodo retiene $per_list_kept KiB por lista (límite $LIST_LIMIT_KIB KiB)"
fi

if selected kex-flood; then
  memory_attack kex-flood 60 --hosts 20 kex-flood 80
  out="$CL_DIR/logs/hostile-kex-flood.out"
  expect_summary kex-flood "$out" aceptadas -eq 80 "no todas las conexiones llegaron a la lectura de la cabecera"
  expect_summary kex-flood "$out" direcciones -eq 20 "no se aceptaron conexiones de las 20 direcciones"
  expect_summary kex-flood "$out" cerradas_tras_cabecera -eq 80 "el nodo no cerró las conexiones al leer la longitud"
fi

if selected get-block-txs || selected compact-blocks; then
  case_name "transferencia"
  cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
  cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
  cl_send "$WALLET" "$DEST" 1.0 "$PASSWORD" "$HOSTILE_TARGET"
  cl_wait_final "$DEST" "$CL_TXID" "$ONE" 120
  stored_block=$(cl_hash_at "$HOSTILE_TARGET" "$CL_TX_HEIGHT")
  # The transfer's own waits moved the node on: measured afresh.
  hostile_fresh_node
fi

if selected get-block-txs; then
  memory_attack get-block-txs 120 get-block-txs "$stored_block"
  out="$CL_DIR/logs/hostile-get-block-txs.out"
  expect_summary get-block-txs "$out" pong -eq 1 "el nodo no leyó los cuatro GetBlockTxs"
  # The node may drop answers that do not fit what it holds for one peer; at least one must come.
  expect_summary get-block-txs "$out" respuestas -ge 1 "ninguna respuesta BlockTxsResponse a los cuatro GetBlockTxs"
  # Every answer's size line read (the count of lines must match the answers, so a changed line can
  # not leave the check with nothing to look at), each answer as full as one answer can be.
  sizes=$(sed -n 's/^  <- BlockTxsResponse: \([0-9]*\) transacciones de [0-9]* bytes (caben \([0-9]*\) en una respuesta)$/\1 \2/p' "$out")
  parsed=$(grep -c . <<<"$sizes")
  expect_summary get-block-txs "$out" respuestas -eq "$parsed" "se leyeron $parsed tamaños de respuesta"
  while read -r got most; do
    [ -n "$got" ] || continue
    [ "$got" -gt 0 ] && [ "$got" = "$most" ] || fail "una respuesta BlockTxsResponse llevó $got copias; caben $most"
  done <<<"$sizes"
fi

# The compact blocks must find the transfer in node 1's mempool: the tool sends them as soon as node 1
# gossips it, and its block must not have committed before they were sent. The tool reports the
# highest height that node 1's own gossip (certificates and proposals, read in order on the same
# connection) showed committed by the end of the sending; an RPC read after the fact would count the
# blocks committed since.
if selected compact-blocks; then
  case_name "ataque compact-blocks"
  mem_begin
  hostile_start compact-blocks "$HOSTILE_TARGET" compact-blocks
  hostile_wait_line listo 90
  cl_send "$WALLET" "$DEST" 1.0 "$PASSWORD" "$HOSTILE_TARGET" >/dev/null
  mem_wait_tools 120
  out=$HP_OUT
  mem_end compact-blocks
  mem_limits compact-blocks
  committed_before=$(sed -n 's/^confirmado antes del envío: #\([0-9]*\)$/\1/p' "$out")
  grep -q "^enviados .* la transacción $CL_TXID," "$out" || fail "hostile_peer no usó la transferencia $CL_TXID"
  expect_summary compact-blocks "$out" bloques -eq 9 "no se enviaron los nueve bloques compactos"
  expect_summary compact-blocks "$out" pong -eq 1 "el nodo no leyó los bloques compactos"
  asked=$(grep '^  <- GetBlockTxs: ' "$out")
  [ "$asked" = "  <- GetBlockTxs: 1 índices" ] ||
    fail "se esperaba un solo GetBlockTxs, de 1 índice, para el bloque de control; llegó: ${asked:-nada}"
  cl_wait_final "$DEST" "$CL_TXID" "$TWO" 120 >/dev/null
  [ -n "$committed_before" ] && [ "$CL_TX_HEIGHT" -gt "$committed_before" ] ||
    fail "la transferencia se confirmó en #$CL_TX_HEIGHT, ya confirmado antes del envío (#${committed_before:-?}): no estaba en el mempool"
  mem_budgets compact-blocks
fi

echo "memoria del nodo $HOSTILE_TARGET por ataque:"
printf '  %s\n' "${MEM_LINES[@]}"
e2e_done
