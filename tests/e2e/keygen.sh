#!/usr/bin/env bash
# Drives `veko-node keygen [ESQUEMA]` with standard input closed and checks the printed lines, that
# the scheme text picks the algorithm without regard to letter case, and that nothing is written.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
BIN=$VEKO_NODE
T=$E2E_TMP
cd "$T"
RULE=$(printf -- '-%.0s' $(seq 80))

MLDSA="  • Algoritmo:          ML-DSA-87 / Dilithium-5 (NIST FIPS 204 Nivel 5)
  • Tamaño Clave Pub:   2592 bytes"
FALCON="  • Algoritmo:          Falcon-1024 / FN-DSA-1024 (NIST Nivel 5)
  • Tamaño Clave Pub:   1793 bytes"
HYBRID="  • Algoritmo:          Híbrido Dual (ML-DSA-87 + Falcon-1024)
  • Tamaño Clave Pub:   4385 bytes (2 retículos matemáticos independientes)"

check() { # check <expected algorithm lines> <keygen arguments...>; leaves the address in $addr
  local want=$1
  shift
  case_name "keygen $*"
  addr=
  local out
  out=$("$BIN" keygen "$@" <&-) || { fail "keygen $* terminó con error"; return; }
  addr=$(sed -n '5p' <<<"$out" | sed 's/^  • Dirección Veko:     //')
  [[ $addr =~ ^[0-9a-f]{128}$ ]] || fail "keygen $*: dirección mal formada: $addr"
  local expected
  expected="[Veko] Generador de Identidad Criptográfica Post-Cuántica
$RULE
$want
  • Dirección Veko:     $addr
  • Resistencia:        Inmune a ataques cuánticos (Algoritmo de Shor/Grover)
$RULE"
  [ "$out" = "$expected" ] || { fail "salida distinta"; diff <(echo "$expected") <(echo "$out") >&2 || true; }
}

check "$MLDSA"
a1=$addr
check "$MLDSA" mldsa
[ "$a1" != "$addr" ] || fail "dos ejecuciones dieron la misma dirección"
check "$MLDSA" falcon1024
check "$MLDSA" cualquiera
check "$FALCON" falcon
check "$FALCON" FALCON
check "$FALCON" Falcon
check "$HYBRID" hybrid
check "$HYBRID" HYBRID

[ -z "$(ls -A "$T")" ] || fail "keygen escribió archivos: $(ls -A "$T")"
e2e_done
