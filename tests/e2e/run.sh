#!/usr/bin/env bash
# `veko-node run DIR N`: the exact status lines of N rounds over a fresh three-member committee
# (rounds at views 1 and 2 wait, every later one proposes at view 3), the blocks and chain.meta it
# leaves (with the chain's real genesis hash, never zeros), and the directories it refuses: one a
# validator daemon owns, one whose chain.meta is damaged, one that cannot be created.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

GENESIS=765b9b9bb7fc0d754e47c6453f03c5515d6ed31b699a763b4dbab66bfe5a75c6343972b9813310d25f6b8e20be1cd900edb113b02e39209c4bcce7b913e7bf87
RULE=--------------------------------------------------------------------------------
HEX128='[0-9a-f]\{128\}'

# header DIR N: the lines before the first round.
header() {
  printf '[Veko] Ejecución del Motor de Consenso BFT\n%s\n' "$RULE"
  printf '  • Directorio de datos: %s\n  • Rondas a ejecutar:   %s\n' "$1" "$2"
  printf '  • Comité BFT activo:   3 validadores (Umbral Quórum: 3 votos)\n%s\n' "$RULE"
}
footer() { printf '%s\n  • Estado: Sincronizado y finalizado en disco exitosamente\n%s\n' "$RULE" "$RULE"; }
waiting() { printf '[Ronda %s] Vista: View(%s), Proponente: <%s>\n  → Nodo en modo validador esperando propuesta de la red...\n' "$1" "$2" "$3"; }
proposed() {
  printf '[Ronda %s] Vista: View(3), Proponente: <A>\n' "$1"
  printf '  → Bloque propuesto: #%s | Hash: <H%s>\n  → Transacciones: 1 (Coinbase: <C>)\n' "$1" "$1"
}

# The run's stdout with identifiers, hashes and the coinbase amount replaced by names: the
# proposer of round 1 is <B>, of round 2 <C>, of rounds 3 on <A>; block hashes <H3>...
normalised() {
  local out=$E2E_TMP/stdout
  local b c a
  b=$(sed -n 's/^\[Ronda 1\] Vista: View(1), Proponente: \('"$HEX128"'\)$/\1/p' "$out")
  c=$(sed -n 's/^\[Ronda 2\] Vista: View(2), Proponente: \('"$HEX128"'\)$/\1/p' "$out")
  a=$(sed -n 's/^\[Ronda 3\] Vista: View(3), Proponente: \('"$HEX128"'\)$/\1/p' "$out")
  sed -e "${b:+s/$b/<B>/}" -e "${c:+s/$c/<C>/}" -e "${a:+s/$a/<A>/}" \
    -e 's/^\(  → Bloque propuesto: #\([0-9]*\) | Hash: \)'"$HEX128"'$/\1<H\2>/' \
    -e 's/^\(  → Transacciones: 1 (Coinbase: \)[0-9]*\.[0-9]\{2,18\})$/\1<C>)/' "$out"
  [ -z "$b" ] || [ "$b" != "$c" ] || fail "rondas 1 y 2 con el mismo proponente"
  [ -z "$a" ] || { [ "$a" != "$b" ] && [ "$a" != "$c" ]; } || fail "el proponente local coincide con otro miembro"
}

# chain_meta_field DIR OFFSET LENGTH: bytes of chain.meta's payload, in hexadecimal.
chain_meta_field() { tail -c +$((64 + $2 + 1)) "$1/meta/chain.meta" | head -c "$3" | od -An -v -tx1 | tr -d ' \n'; }
index_of() { cat "$1/heights/000000000/$(printf '%012d' "$2").idx"; }

case_name "run D 0"
run_node run D0 0
expect_status 0
expect_stdout_file <({ header D0 0; footer; })
expect_stderr_empty

case_name "run D (2 rondas por defecto)"
run_node run D2
expect_status 0
diff -u <({ header D2 2; waiting 1 1 B; waiting 2 2 C; footer; }) <(normalised) >&2 || fail "stdout distinto"
expect_stderr_empty
[ ! -e "$E2E_TMP/D2/blocks" ] || fail "sin bloque propuesto se escribió un bloque"
[ ! -e "$E2E_TMP/D2/meta/chain.meta" ] || fail "sin bloque propuesto se escribió chain.meta"
[ -f "$E2E_TMP/D2/safety/safety_rules.bin" ] || fail "falta el registro de seguridad"

case_name "run D 5"
run_node run D5 5
expect_status 0
diff -u <({ header D5 5; waiting 1 1 B; waiting 2 2 C; proposed 3; proposed 4; proposed 5; footer; }) <(normalised) >&2 ||
  fail "stdout distinto"
expect_stderr_empty
for h in 3 4 5; do
  printed=$(sed -n "s/^  → Bloque propuesto: #$h | Hash: \($HEX128\)\$/\1/p" "$E2E_TMP/stdout")
  [ "$(index_of "$E2E_TMP/D5" "$h")" = "$printed" ] || fail "el índice de la altura $h no es el hash impreso"
done
[ ! -e "$E2E_TMP/D5/heights/000000000/000000000002.idx" ] || fail "se escribió la altura 2"
[ "$(chain_meta_field "$E2E_TMP/D5" 0 64)" = "$GENESIS" ] || fail "chain.meta no guarda el hash génesis de la cadena"
[ "$(chain_meta_field "$E2E_TMP/D5" 64 16)" = "05000000000000000300000000000000" ] || fail "chain.meta: altura 5, vista 3"
# init now reports the chain's genesis hash from chain.meta, not zeros.
run_node init D5
expect_status 0
expect_stdout_contains "  • Hash Génesis:        $GENESIS"
# A later run over it: no vote was recorded, so it starts again at view 1 with a new committee.
run_node run D5 5
expect_status 0
diff -u <({ header D5 5; waiting 1 1 B; waiting 2 2 C; proposed 3; proposed 4; proposed 5; footer; }) <(normalised) >&2 ||
  fail "stdout distinto en la segunda ejecución"

case_name "run sobre un directorio de init"
run_node init I
run_node run I 3
expect_status 0
expect_stdout_contains "  → Bloque propuesto: #3 | Hash: "
[ "$(index_of "$E2E_TMP/I" 0)" = "$GENESIS" ] || fail "se perdió el génesis"
[ "$(chain_meta_field "$E2E_TMP/I" 0 64)" = "$GENESIS" ] || fail "chain.meta perdió el hash génesis"
[ "$(chain_meta_field "$E2E_TMP/I" 64 8)" = "0300000000000000" ] || fail "chain.meta no está en la altura 3"

case_name "directorio de un nodo validador"
run_node init V
printf 'staking' >"$E2E_TMP/V/state/staking.snapshot"
printf 'wal' >"$E2E_TMP/V/state/utxo.wal"
cp -a "$E2E_TMP/V" "$E2E_TMP/V.before"
run_node run V 5
expect_nonzero_status
expect_stdout_file <(header V 5 | head -n 5)
grep -qx 'Fallo al inicializar NodeService: el directorio de datos pertenece a un nodo validador (staking.snapshot presente)' \
  "$E2E_TMP/stderr" || fail "stderr: $(cat "$E2E_TMP/stderr")"
diff -r "$E2E_TMP/V" "$E2E_TMP/V.before" >&2 || fail "run cambió el directorio del validador"

case_name "chain.meta dañado"
run_node init M
printf '\xff' | dd of="$E2E_TMP/M/meta/chain.meta" bs=1 seek=100 conv=notrunc status=none
run_node run M 3
expect_nonzero_status
grep -q '^Fallo al proponer bloque: Fallo de integridad en almacenamiento' "$E2E_TMP/stderr" ||
  fail "stderr: $(cat "$E2E_TMP/stderr")"
[ ! -e "$E2E_TMP/M/heights/000000000/000000000003.idx" ] || fail "se escribió el bloque 3 sobre chain.meta dañado"

case_name "directorio imposible"
printf 'x' >"$E2E_TMP/plain"
run_node run plain/data 3
expect_nonzero_status
expect_stdout_file <(printf '[Veko] Ejecución del Motor de Consenso BFT\n%s\n  • Directorio de datos: plain/data\n  • Rondas a ejecutar:   3\n' "$RULE")
grep -q '^Fallo al abrir base de datos: ' "$E2E_TMP/stderr" || fail "stderr: $(cat "$E2E_TMP/stderr")"

e2e_done
