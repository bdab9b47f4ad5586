#!/usr/bin/env bash
# `veko-node start`: a lone validator from a fresh configuration (no committee, no seed, Tor control
# port closed) prints its start-up summary, serves until SIGINT and stops in order with status 0,
# leaving its key, committee, safety record, staking snapshot and chain metadata; a second start
# restores them. Then what `start` refuses: a configuration that does not load, a bad key file, the
# zero reward address (from the file, the command line or the environment), an invalid one, an
# unreadable staking snapshot. Each prints its reason and exits with a non-zero status (a service
# manager reads 0 as a clean stop and would not restart the node); only the stop asked for is 0.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

RULE=--------------------------------------------------------------------------------
export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS
ZERO=$(printf '0%.0s' $(seq 128))
# What the process adds on standard error after the reason of a failed run.
RUN_FAILED="Error en la ejecución del nodo VEKO"

# expect_refused: a non-zero status, and standard error ending with the failed-run line.
expect_refused() {
  expect_nonzero_status
  [ "$(tail -n 1 "$E2E_TMP/stderr")" = "$RUN_FAILED" ] || fail "última línea de stderr: $(tail -n 1 "$E2E_TMP/stderr")"
}

run_node init G >/dev/null
GENESIS=$(sed -n 's/^  • Hash Génesis:        \([0-9a-f]\{128\}\)$/\1/p' "$E2E_TMP/stdout")
[ ${#GENESIS} -eq 128 ] || fail "init no dio el hash génesis"

case_name "primer arranque, SIGINT"
write_node_conf A
run_until_operational a1 start A/veko.conf
expect_status 0
expect_lines_in_order "$E2E_TMP/a1.out" \
  "[Veko] Iniciando Nodo Validador Distribuido #1" "$RULE" \
  "  • Total validadores: 1" "  • Umbral quórum:     1 votos (> 2/3)" \
  "  • Bloque Génesis:    $GENESIS" \
  "    Criptografía Umbral: Activada (Umbral: 1/1, ML-KEM-1024 + Ristretto255)" \
  "$RULE" "[Veko] Nodo operativo. Escuchando conexiones y participando en consenso BFT..." "$RULE" \
  "" "[Veko] Señal de interrupción recibida (Ctrl+C). Apagando nodo validador ordenadamente..." \
  "[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco."
grep -q "^  • Tor Control:       Pendiente (.*$TOR_CONTROL_ADDR.*) — el supervisor reintentará automáticamente en segundo plano$" \
  "$E2E_TMP/a1.out" || fail "falta la línea de Tor pendiente"
[ "$(grep -vxF "[Veko RPC] Servidor JSON-RPC detenido ordenadamente." "$E2E_TMP/a1.out" | tail -n 1)" = \
  "[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco." ] ||
  fail "la última línea no es la de cierre"
[ "$(stat -c %s "$E2E_TMP/A/validator.key")" = 7488 ] || fail "validator.key no mide 7488 bytes"
[ "$(stat -c %a "$E2E_TMP/A/validator.key")" = 600 ] || fail "validator.key no es 600"
for f in committee.txt data/safety/safety_rules.bin data/state/staking.snapshot data/meta/chain.meta; do
  [ -f "$E2E_TMP/A/$f" ] || fail "falta $f"
done
ID=$(sed -n 's/^  • ID Validador:      \([0-9a-f]\{128\}\)$/\1/p' "$E2E_TMP/a1.out")
[ ${#ID} -eq 128 ] || fail "sin ID de validador"

case_name "segundo arranque"
run_until_operational a2 start A/veko.conf
expect_status 0
expect_lines_in_order "$E2E_TMP/a2.out" "  • ID Validador:      $ID" \
  "  • Staking Pool:    Restaurado desde disco (Época 0, 1 candidatos)"

case_name "clave de 7487 bytes"
write_node_conf K
head -c 7487 /dev/zero >"$E2E_TMP/K/validator.key"
run_node start K/veko.conf
expect_refused
grep -q "^Error en el demonio del nodo: .*7487" "$E2E_TMP/stderr" || fail "sin error de tamaño: $(cat "$E2E_TMP/stderr")"
[ ! -e "$E2E_TMP/K/data/meta/chain.meta" ] || fail "se creó chain.meta"
[ "$(stat -c %s "$E2E_TMP/K/validator.key")" = 7487 ] || fail "la clave se tocó"

case_name "dirección de recompensa nula en la configuración"
write_node_conf Z "reward_address = $ZERO"
run_node start Z/veko.conf
expect_refused
expect_stderr_file <(printf '%s\n' "Error crítico: La dirección de recompensa no puede ser nula (0x00..00). Abortando." "$RUN_FAILED")
expect_stdout_empty

case_name "dirección válida en la línea de órdenes sobre la nula del archivo"
run_until_operational z2 start Z/veko.conf "0x$ID"
expect_status 0
expect_lines_in_order "$E2E_TMP/z2.out" "  ★ Pago Recompensas:  $ID"

case_name "dirección nula desde VEKO_REWARD_ADDRESS"
write_node_conf E
VEKO_REWARD_ADDRESS="0x$ZERO" run_node start E/veko.conf
expect_refused
expect_stderr_file <(printf '%s\n' "Error crítico: La dirección de recompensa no puede ser nula (0x00..00). Abortando." "$RUN_FAILED")

case_name "dirección inválida en la línea de órdenes, entre comillas y sin recortar"
VEKO_REWARD_ADDRESS="$ID" run_node start E/veko.conf " xyz "
expect_refused
grep -q "^Error crítico: La dirección de recompensa especificada ' xyz ' es inválida (.*). Abortando.$" "$E2E_TMP/stderr" ||
  fail "stderr: $(cat "$E2E_TMP/stderr")"
expect_stdout_empty

case_name "configuración que no se puede cargar"
write_node_conf C "listen = nada"
run_node start C/veko.conf "0x$ID"
expect_refused
expect_stderr_file <(printf '%s\n' \
  "Error al cargar configuración desde C/veko.conf: Dirección de escucha inválida 'nada': invalid socket address syntax" \
  "$RUN_FAILED")
expect_stdout_empty
[ ! -e "$E2E_TMP/C/data" ] || fail "se creó el directorio de datos"

case_name "sin archivo de configuración"
run_node start nada/veko.conf ""
expect_refused
expect_stdout_file <(echo "No se encontró archivo de configuración en nada/veko.conf. Usando parámetros por defecto...")
grep -q "^Error crítico: La dirección de recompensa especificada '' es inválida" "$E2E_TMP/stderr" || fail "stderr"

case_name "staking.snapshot dañado"
cp -r "$E2E_TMP/A" "$E2E_TMP/S"
SNAP=$E2E_TMP/S/data/state/staking.snapshot
python3 - "$SNAP" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[len(b) // 2] ^= 0x01
open(p, "wb").write(b)
PY
cp "$SNAP" "$E2E_TMP/snap.before"
run_node start S/veko.conf
expect_refused
grep -q "^Error en el demonio del nodo: Error al cargar pool de staking: " "$E2E_TMP/stderr" || fail "stderr: $(cat "$E2E_TMP/stderr")"
cmp -s "$SNAP" "$E2E_TMP/snap.before" || fail "el archivo cambió"
! grep -qF "Nodo operativo" "$E2E_TMP/stdout" || fail "el nodo arrancó"

e2e_done
