#!/usr/bin/env bash
# An honest full node on a slow link beside stalled readers: four validators as separate processes
# on loopback, blocks filled with transfers (bench/cluster_load_tool's load, so 50 of them make an
# answer near the 16 MiB a frame carries), and tests/e2e/hostile_peer run as a person would:
#   slow-reader     from 127.0.0.60, a full node catching up at SLOW_KBITS kilobits a second (a
#                   mobile link, Tor): it asks node 3 for the 50 blocks from the first full one and
#                   reads the answer, a good part of a minute at that pace, for SLOW_SECS;
#   stalled-full    once its first answer is under way, 48 peers from 12 hosts (127.0.0.2 on) that
#                   ask node 3 for the same blocks and a snapshot and stop reading, for STALL_SECS:
#                   the node-wide pool of anonymous queues runs short, and node 3 cuts the stalled
#                   ones 20 s after.
# The slow reader must not be cut: it takes a piece of its answer every fraction of a second, and
# its answer, longer than the 20 s a stalled reader gets, must come whole. The figures: the slow
# reader's answers (the longest in time and bytes), the stalled peers node 3 closed, and node 3's CPU
# seconds over the attack (/proc/PID/stat).
#
# Every node and every hostile_peer run is ended by its PID, on failure too.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"
hostile_need_load_tool

LOAD_RATE=100
LOAD_SECS=20
SLOW_KBITS=4000
SLOW_SECS=55
STALL_SECS=45
# The 20 s a peer holding part of a short pool has to take something: an answer that takes longer
# at the slow reader's pace shows that taking pieces of it counts.
ROOM_MS=20000

hostile_cluster_up

case_name "bloques llenos"
cl_first_reward 1 "$ADDRESS" 60 || cl_die "la billetera no recibió recompensa en 60 s"
cl_wait_height 1 $((CL_FIRST_REWARD + 101)) 600 progress || cl_die "el nodo 1 no llegó a #$((CL_FIRST_REWARD + 101))"
fill_blocks "$LOAD_RATE" "$LOAD_SECS"
wait_level 120

case_name "lector lento junto a lectores parados"
pid=${CL_PIDS[3]}
ticks0=$(cpu_ticks "$pid")
HP_FROM=127.0.0.60 hostile_start slow-reader 3 slow-reader "$SLOW_SECS" "$SLOW_KBITS" "$FILL_FROM"
SLOW_OUT=$HP_OUT
hostile_wait_line leyendo 60
HP_FROM=127.0.0.2 hostile_start stalled-full 3 --hosts 12 stalled-readers-from 48 "$STALL_SECS" "$FILL_FROM"
STALL_OUT=$HP_OUT
hostile_wait $((SLOW_SECS + 30))
ticks1=$(cpu_ticks "$pid")
cl_alive 3 || cl_die "el nodo 3 terminó durante el ataque"

expect_summary slow-reader "$SLOW_OUT" cerrada -eq 0 "el nodo 3 cortó al lector lento"
expect_summary slow-reader "$SLOW_OUT" respuestas -ge 1 "el lector lento no recibió ninguna respuesta entera"
expect_summary slow-reader "$SLOW_OUT" respuesta_max_ms -gt "$ROOM_MS" "ninguna respuesta tardó más de 20 s: la prueba no muestra nada"
expect_summary stalled-full "$STALL_OUT" cerradas -ge 1 "el nodo 3 no cortó ningún lector parado: el fondo común no llegó a faltar"
printf 'lector lento a %s kbit/s: %s respuesta(s) entera(s), la más larga %s ms y %s KiB; %s bytes leídos; cortado %s\n' \
  "$SLOW_KBITS" "$(summary_value "$SLOW_OUT" respuestas)" "$(summary_value "$SLOW_OUT" respuesta_max_ms)" \
  "$(summary_value "$SLOW_OUT" respuesta_max_kib)" "$(summary_value "$SLOW_OUT" bytes_leidos)" "$(summary_value "$SLOW_OUT" cerrada)"
printf 'lectores parados: %s conexiones de %s direcciones, %s cortadas por el nodo 3; CPU del nodo 3 durante el ataque: %s s\n' \
  "$(summary_value "$STALL_OUT" conexiones)" "$(summary_value "$STALL_OUT" direcciones)" "$(summary_value "$STALL_OUT" cerradas)" \
  "$(ticks_seconds $((ticks1 - ticks0)))"
e2e_done
