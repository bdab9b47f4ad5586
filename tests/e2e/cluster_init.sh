#!/usr/bin/env bash
# `veko-node cluster-init N DIR PORT` lays out N nodes: one committee file shared byte for byte,
# per node a private 7,488-byte key whose public half (and its BLAKE3-512 identifier, computed here
# with b3sum) is the node's committee line, the same genesis as `init`, and a configuration that
# lists the other nodes on loopback with RPC on loopback too. Refusals: fewer than 4 nodes creates
# nothing, a port overflow stops where it is met, and a huge count is refused before any key.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

RULE=--------------------------------------------------------------------------------
umask 022

run_node init ref
expect_status 0
GENESIS=$(sed -n 's/^  • Hash Génesis:        //p' "$E2E_TMP/stdout")
[ ${#GENESIS} -eq 128 ] || fail "init no dio un hash génesis"

# expected_header N DIR PORT F
expected_header() {
  printf '[Veko] Inicializando Clúster Distribuido de %s Nodos\n%s\n' "$1" "$RULE"
  printf '  • Directorio base:     %s\n' "$2"
  printf '  • Puerto base P2P:     %s\n' "$3"
  printf '  • Tolerancia a fallos: f = %s servidor(es) caídos o bizantinos\n' "$4"
}

expected_layout() {
  expected_header 4 ./c 9001 1
  printf '  • Archivo de comité:   ./c/committee.txt\n'
  for j in 1 2 3 4; do printf '  • Nodo %s: Génesis hash %s\n' "$j" "$GENESIS"; done
  printf '%s\n  • Estado: Clúster inicializado exitosamente con 4 nodos redundantes.\n%s\n' "$RULE" "$RULE"
}

# hex_of FILE OFFSET LENGTH
hex_of() { tail -c +$(($2 + 1)) "$1" | head -c "$3" | od -An -v -tx1 | tr -d ' \n'; }

check_layout() {
  local c=$E2E_TMP/c
  [ -f "$c/committee.txt" ] || { fail "falta committee.txt"; return; }
  [ "$(sed -n 1p "$c/committee.txt")" = "# Comité BFT de Validadores Veko" ] || fail "cabecera 1 del comité"
  [ "$(sed -n 2p "$c/committee.txt")" = "# Formato: <hex_id> <peso> <hex_public_key>" ] || fail "cabecera 2 del comité"
  [ "$(wc -l <"$c/committee.txt")" -eq 6 ] || fail "el comité no tiene 2 + 4 líneas"
  for j in 1 2 3 4; do
    local n=$c/node$j
    cmp -s "$c/committee.txt" "$n/committee.txt" || fail "node$j/committee.txt no es copia exacta"
    [ "$(stat -c %s "$n/validator.key")" -eq 7488 ] || fail "node$j/validator.key no mide 7488 bytes"
    [ "$(stat -c %a "$n/validator.key")" = 600 ] || fail "node$j/validator.key tiene modo $(stat -c %a "$n/validator.key")"
    [ -f "$n/data/meta/chain.meta" ] || fail "node$j/data sin chain.meta"
    [ "$(hex_of "$n/data/meta/chain.meta" 64 64)" = "$GENESIS" ] || fail "node$j: chain.meta no guarda el génesis"
    # Committee line j: identifier = BLAKE3-512 of the key file's public half, weight 1, that half.
    local pk id
    pk=$(hex_of "$n/validator.key" 0 2592)
    id=$(head -c 2592 "$n/validator.key" | b3sum --length 64 --no-names)
    [ "$(sed -n "$((j + 2))p" "$c/committee.txt")" = "$id 1 $pk" ] || fail "línea de comité del nodo $j"
    ls "$n" | grep -q '\.tmp$' && fail "node$j: archivo temporal olvidado"
  done
  local ids
  ids=$(sed -n '3,$p' "$c/committee.txt" | cut -d' ' -f1 | sort -u | wc -l)
  [ "$ids" -eq 4 ] || fail "las cuatro claves no son distintas"
}

case_name "cluster-init 4 ./c 9001"
run_node cluster-init 4 ./c 9001
expect_status 0
expect_stdout_file <(expected_layout)
expect_stderr_empty
check_layout
expect_conf() {
  diff -u <(printf '%s\n' "$@") "$E2E_TMP/c/node$J/veko.conf" >&2 || fail "node$J/veko.conf distinto"
}
J=1 expect_conf '# Configuración del Nodo Validador Veko' 'node_id = 1' 'listen = 0.0.0.0:9001' \
  'peer = 127.0.0.1:9002' 'peer = 127.0.0.1:9003' 'peer = 127.0.0.1:9004' 'data_dir = ./data' \
  'validator_key = ./validator.key' 'committee_file = ./committee.txt' 'block_time_secs = 4' \
  'rpc_addr = 127.0.0.1:8545' 'max_peers = 50'
J=4 expect_conf '# Configuración del Nodo Validador Veko' 'node_id = 4' 'listen = 0.0.0.0:9004' \
  'peer = 127.0.0.1:9001' 'peer = 127.0.0.1:9002' 'peer = 127.0.0.1:9003' 'data_dir = ./data' \
  'validator_key = ./validator.key' 'committee_file = ./committee.txt' 'block_time_secs = 4' \
  'rpc_addr = 127.0.0.1:8548' 'max_peers = 50'
cp "$E2E_TMP/c/node1/validator.key" "$E2E_TMP/old.key"

case_name "una segunda vez: claves nuevas, la cadena se conserva"
run_node cluster-init 4 ./c 9001
expect_status 0
expect_stdout_file <(expected_layout)
check_layout
cmp -s "$E2E_TMP/old.key" "$E2E_TMP/c/node1/validator.key" && fail "la clave del nodo 1 no cambió"

case_name "3 nodos: nada se crea"
run_node cluster-init 3 ./tres 9001
expect_status 0
expect_stdout_empty
expect_stderr_file <(printf 'Error al inicializar el clúster: Un clúster BFT con tolerancia a fallos bizantinos requiere al menos 4 nodos (3f + 1)\n')
[ -e "$E2E_TMP/tres" ] && fail "se creó ./tres"

case_name "7 nodos: f = 2"
run_node cluster-init 7 ./siete 20000
expect_status 0
expect_stdout_contains "  • Tolerancia a fallos: f = 2 servidor(es) caídos o bizantinos"
expect_stdout_contains "  • Nodo 7: Génesis hash $GENESIS"
expect_stderr_empty
grep -qx 'rpc_addr = 127.0.0.1:8551' "$E2E_TMP/siete/node7/veko.conf" || fail "RPC del nodo 7"
grep -qx 'listen = 0.0.0.0:20006' "$E2E_TMP/siete/node7/veko.conf" || fail "listen del nodo 7"

case_name "puerto 65534: falla en el peer 3 con el nodo 1 a medias"
run_node cluster-init 4 ./p 65534
expect_status 0
expect_stderr_file <(printf 'Error al inicializar el clúster: Desbordamiento de puerto P2P para peer 3\n')
expect_stdout_file <(expected_header 4 ./p 65534 1
  printf '  • Archivo de comité:   ./p/committee.txt\n  • Nodo 1: Génesis hash %s\n' "$GENESIS")
p=$E2E_TMP/p
[ -f "$p/committee.txt" ] || fail "falta el comité base"
[ "$(stat -c %s "$p/node1/validator.key" 2>/dev/null)" = 7488 ] || fail "falta la clave del nodo 1"
cmp -s "$p/committee.txt" "$p/node1/committee.txt" || fail "falta la copia del comité del nodo 1"
[ -f "$p/node1/data/meta/chain.meta" ] || fail "falta el génesis del nodo 1"
[ -e "$p/node1/veko.conf" ] && fail "el nodo 1 no debía tener veko.conf"
[ -e "$p/node2" ] && fail "no debía existir node2"

case_name "100000000 nodos: rechazado antes de generar claves"
start=$(date +%s%N)
run_node cluster-init 100000000 ./c2 9001
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
expect_status 0
expect_stderr_file <(printf 'Error al inicializar el clúster: Desbordamiento de puerto P2P para peer 56536\n')
expect_stdout_file <(expected_header 100000000 ./c2 9001 33333333)
[ -d "$E2E_TMP/c2" ] || fail "falta ./c2"
[ -z "$(ls -A "$E2E_TMP/c2")" ] || fail "./c2 no está vacío: $(ls -A "$E2E_TMP/c2")"
[ "$elapsed_ms" -lt 1000 ] || fail "tardó $elapsed_ms ms"

case_name "más de 65536 nodos desde el puerto 0: índice de peer"
run_node cluster-init 65537 ./c3 0
expect_stderr_file <(printf 'Error al inicializar el clúster: Índice de peer 65537 excede rango u16\n')
[ -z "$(ls -A "$E2E_TMP/c3")" ] || fail "./c3 no está vacío"

e2e_done
