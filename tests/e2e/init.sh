#!/usr/bin/env bash
# `veko-node init DIR` writes the genesis block, the ledger snapshots and the chain metadata; every
# directory gets the same genesis hash (the value testdata/node/genesis_golden.py derives with b3sum
# from the field layouts), a second run reports the stored hash, and damaged or unusable
# directories are reported without writing anything.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

GENESIS=765b9b9bb7fc0d754e47c6453f03c5515d6ed31b699a763b4dbab66bfe5a75c6343972b9813310d25f6b8e20be1cd900edb113b02e39209c4bcce7b913e7bf87
RULE=--------------------------------------------------------------------------------

expected_success() {
  printf '[Veko] Inicialización de Base de Datos y Bloque Génesis\n%s\n' "$RULE"
  printf '  • Directorio de datos: %s\n' "$1"
  printf '  • Estado:              Inicializado con éxito\n'
  printf '  • Hash Génesis:        %s\n%s\n' "$GENESIS" "$RULE"
}

# size_of FILE
size_of() { stat -c %s "$1"; }

# expect_envelope FILE: the first 64 bytes are the BLAKE3-512 of the rest.
expect_envelope() {
  local stored computed
  stored=$(head -c 64 "$1" | od -An -v -tx1 | tr -d ' \n')
  computed=$(tail -c +65 "$1" | b3sum --length 64 --no-names)
  [ "$stored" = "$computed" ] || fail "$1: la cabecera no es el BLAKE3-512 del resto"
}

# expect_size FILE BYTES
expect_size() {
  if [ ! -f "$1" ]; then
    fail "falta $1"
  elif [ "$(size_of "$1")" -ne "$2" ]; then
    fail "$1 mide $(size_of "$1") bytes, se esperaban $2"
  fi
}

# hex_at FILE OFFSET LENGTH
hex_at() { tail -c +$(($2 + 1)) "$1" | head -c "$3" | od -An -v -tx1 | tr -d ' \n'; }

# expect_utxo_snapshot FILE: 247 bytes of envelope and sections (magic, one record, four empty
# sections), optionally followed by the store's 12-byte covered-height trailer ("UTCH", height 0),
# which readers of the sections alone skip as trailing bytes.
expect_utxo_snapshot() {
  [ -f "$1" ] || { fail "falta $1"; return; }
  local size
  size=$(size_of "$1")
  if [ "$size" -eq 259 ]; then
    [ "$(hex_at "$1" 247 12)" = "555443480000000000000000" ] || fail "$1: cola de altura cubierta inesperada"
  elif [ "$size" -ne 247 ]; then
    fail "$1 mide $size bytes, se esperaban 247"
  fi
  [ "$(hex_at "$1" 64 8)" = "3258545501000000" ] || fail "$1: magic o número de registros inesperado"
  # Record flags (coinbase 1, no commitment, no range proof), then four empty sections.
  [ "$(hex_at "$1" $((72 + 156)) 19)" = "01000000000000000000000000000000000000" ] ||
    fail "$1: banderas o secciones inesperadas"
}

case_name "init A, init B, init A"
for d in A B A; do
  run_node init "$d"
  expect_status 0
  expect_stdout_file <(expected_success "$d")
  expect_stderr_empty
done

case_name "tamaños y sobres"
for d in A B; do
  dir=$E2E_TMP/$d
  block=$dir/blocks/${GENESIS:0:2}/${GENESIS:2:2}/$GENESIS.dat
  header=$dir/headers/000000000/000000000000.hdr
  index=$dir/heights/000000000/000000000000.idx
  expect_size "$block" 721
  expect_size "$header" 432
  expect_size "$index" 128
  expect_size "$dir/meta/chain.meta" 232
  expect_utxo_snapshot "$dir/state/utxo_set.snapshot"
  expect_size "$dir/state/accounts.snapshot" 168
  [ "$(cat "$index")" = "$GENESIS" ] || fail "el índice de altura 0 no es el hash génesis"
  for f in "$block" "$header" "$dir/meta/chain.meta" "$dir/state/utxo_set.snapshot" "$dir/state/accounts.snapshot"; do
    [ -f "$f" ] && expect_envelope "$f"
  done
  # chain.meta payload: genesis_hash first.
  [ "$(hex_at "$dir/meta/chain.meta" 64 64)" = "$GENESIS" ] || fail "chain.meta no guarda el hash génesis"
done
cmp -s "$E2E_TMP/A/state/utxo_set.snapshot" "$E2E_TMP/B/state/utxo_set.snapshot" || fail "los snapshots UTXO difieren"

case_name "raíz de estado = hoja etiquetada del único registro"
snapshot=$E2E_TMP/A/state/utxo_set.snapshot
header=$E2E_TMP/A/headers/000000000/000000000000.hdr
if [ -f "$snapshot" ] && [ -f "$header" ]; then
  # Payload: magic (4), count (4), then the record; its first 158 bytes are the leaf preimage.
  [ "$(hex_at "$snapshot" 68 4)" = "01000000" ] || fail "el snapshot no tiene exactamente un registro"
  tag=VEKO-STATE-COMMITMENT-V1
  leaf=$({ printf '\x18\x00\x00\x00\x00\x00\x00\x00%s' "$tag"; tail -c +73 "$snapshot" | head -c 158; } |
    b3sum --length 64 --no-names)
  # Header payload: state_root at offset 144.
  [ "$(hex_at "$header" $((64 + 144)) 64)" = "$leaf" ] || fail "la raíz de estado de la cabecera no es la hoja del registro"
fi

case_name "padre que es un archivo"
printf 'x' >"$E2E_TMP/plain"
run_node init plain/sub/data
expect_status 0
expect_stdout_file <(printf '[Veko] Inicialización de Base de Datos y Bloque Génesis\n%s\n  • Directorio de datos: plain/sub/data\n' "$RULE")
grep -q '^Error al abrir base de datos en plain/sub/data: ' "$E2E_TMP/stderr" || fail "stderr: $(cat "$E2E_TMP/stderr")"
[ "$(cat "$E2E_TMP/plain")" = x ] || fail "el archivo padre cambió"

case_name "chain.meta corrupto"
cp -a "$E2E_TMP/A" "$E2E_TMP/A.before"
meta=$E2E_TMP/A/meta/chain.meta
printf '\xff' | dd of="$meta" bs=1 seek=100 conv=notrunc status=none
cp "$meta" "$E2E_TMP/meta.damaged"
run_node init A
expect_status 0
grep -q '^  • Error:               ' "$E2E_TMP/stderr" || fail "no se informó el error: $(cat "$E2E_TMP/stderr")"
grep -q 'Hash Génesis' "$E2E_TMP/stdout" && fail "se informó un hash con chain.meta corrupto"
[ "$(tail -n 1 "$E2E_TMP/stdout")" = "$RULE" ] || fail "falta la regla final"
cmp -s "$meta" "$E2E_TMP/meta.damaged" || fail "chain.meta cambió"
rm "$meta" "$E2E_TMP/A.before/meta/chain.meta"
diff -r "$E2E_TMP/A" "$E2E_TMP/A.before" >&2 || fail "init cambió el directorio con chain.meta corrupto"

e2e_done
