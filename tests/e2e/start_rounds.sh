#!/usr/bin/env bash
# `max_rounds`: a lone validator without peers (block_time_secs 1, max_rounds 3) ends by itself
# within 10 s with status 0; its output ends with the pacemaker's limit line and the closing line,
# without the interruption notice. (The loop wakes when the pacemaker clears `running`; it does not
# wait for a network event that never comes.)
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY

case_name "max_rounds 3 sin peers"
write_node_conf R "block_time_secs = 1" "max_rounds = 3"
daemon_start r start R/veko.conf
wait_for_line r "[Veko] Nodo operativo" 60
daemon_wait 10
expect_status 0
diff <(grep -vxF "[Veko RPC] Servidor JSON-RPC detenido ordenadamente." "$E2E_TMP/r.out" | tail -n 2) <(printf '%s\n%s\n' \
  "[BFT Pacemaker] Límite de 3 rondas alcanzado. Finalizando daemon ordenadamente..." \
  "[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco.") >&2 ||
  fail "final distinto: $(tail -n 4 "$E2E_TMP/r.out")"
! grep -qF "Señal de interrupción" "$E2E_TMP/r.out" || fail "aviso de interrupción sin señal"

e2e_done
