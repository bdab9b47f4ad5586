#!/usr/bin/env bash
# A process argument that is not valid UTF-8 is a fatal error before any command runs: nothing on
# standard output, the reason and the run failure on standard error, a non-zero status.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

expect_fatal() {
  local position=$1
  expect_nonzero_status
  expect_stdout_empty
  printf 'Argumento de la línea de comandos no válido: el argumento %s no es texto UTF-8\nError en la ejecución del nodo VEKO\n' \
    "$position" >"$E2E_TMP/want_stderr"
  expect_stderr_file "$E2E_TMP/want_stderr"
}

case_name "palabra de comando no UTF-8"
run_node $'\xff'
expect_fatal 1

case_name "argumento posterior no UTF-8 de un comando que funciona"
run_node curve $'caf\xe9'
expect_fatal 2

case_name "secuencia demasiado larga (overlong)"
run_node help $'\xc0\xaf'
expect_fatal 2

case_name "sustituto UTF-16 codificado"
run_node init $'\xed\xa0\x80'
expect_fatal 2

case_name "UTF-8 válido no ASCII no es un error"
run_node curve "ñandú"
expect_status 0
expect_stderr_empty

e2e_done
