#!/usr/bin/env bash
# Four validators as separate processes on loopback, driven through `start`, `wallet send` and
# JSON-RPC: a transfer finalised on all four; one node stopped while the other three keep finalising
# (its views time out, the others' commit); the node restarted from its files, caught up by sync and
# voting and proposing again; a second transfer seen by it; all four stopped and restarted with the
# chain continuing where it stood; and a round limit that ends every node by itself. Each transfer's
# finality latency (from `wallet send`'s return to its block on all four nodes) is printed.
#
# Ports are picked free at run time; every node listens and serves RPC on 127.0.0.1 only, which one
# `ss -tanp` snapshot per phase checks. Every node is ended by its PID, on failure too, and then the
# last 50 lines of each node's stdout and stderr are printed. CTest gives this script 15 minutes.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$VEKO_ROOT/scripts/lib/cluster.bash"
CL_BIN=$VEKO_NODE
CL_DIR=$E2E_TMP
trap cl_e2e_finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

VOTE_LINE="  [BFT] Propuesta válida -> Emitiendo voto para Bloque #"
FINAL_LINE="  [BFT Finalidad] Bloque #"
ONE='{"atomic":1000000000000000000,"formatted":"1.00"}'
TWO='{"atomic":2000000000000000000,"formatted":"2.00"}'
log_lines() { wc -l <"$CL_DIR/logs/node$1.stdout"; }
# since J LINE: node J's stdout after its first LINE lines.
since() { tail -n +$(($2 + 1)) "$CL_DIR/logs/node$1.stdout"; }

case_name "disposición y billeteras"
cl_layout free
password=clave-del-cluster
wallet="$CL_DIR/w.veko"
printf '%s\n' "$password" | "$CL_BIN" wallet create "$wallet" mldsa >"$CL_DIR/logs/wallet-create.out" 2>&1
address=$(sed -n 's/^  • Dirección Pública Veko: *\([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/wallet-create.out")
[ -n "$address" ] || cl_die "wallet create (contraseña por stdin) no dio una dirección"
dest=$("$CL_BIN" keygen mldsa | sed -n 's/^  • Dirección Veko: *\([0-9a-f]\{128\}\)$/\1/p')
[ -n "$dest" ] || cl_die "keygen no dio una dirección"

case_name "primera transferencia"
cl_start_all "$address"
grep -qxF "  ★ Pago Recompensas:  $address" "$CL_DIR/logs/node1.stdout" || fail "el nodo 1 no anunció la dirección de recompensa"
cl_first_reward 1 "$address" 120 || cl_die "la billetera no recibió recompensa en 120 s"
target=$((CL_FIRST_REWARD + 101))
echo "primera recompensa en #$CL_FIRST_REWARD; esperando #$target"
cl_wait_height 1 "$target" 600 progress || cl_die "el nodo 1 no llegó al bloque #$target"
cl_send "$wallet" "$dest" 1.0 "$password" 1
cl_wait_final "$dest" "$CL_TXID" "$ONE" 120
latency1=$CL_LAST_LATENCY_MS
cl_check_loopback 6

case_name "nodo 3 detenido: los otros tres siguen finalizando"
mark1=$(log_lines 1)
cl_stop 3
h_stop=$(cl_height 1)
cl_wait_height 1 $((h_stop + 10)) 180 || cl_die "sin el nodo 3 el nodo 1 no avanzó 10 bloques desde #$h_stop"
for j in 2 4; do
  cl_wait_height "$j" $((h_stop + 10)) 30 || fail "el nodo $j no llegó a #$((h_stop + 10))"
  [ "$(cl_hash_at "$j" $((h_stop + 10)))" = "$(cl_hash_at 1 $((h_stop + 10)))" ] || fail "hash distinto en #$((h_stop + 10)) (nodo $j)"
done
# While node 3 is away, only its views time out; the other views end in commits. The view that was
# running when node 3 stopped may time out as well (its vote may have been the one missing), so the
# count starts at node 3's first timed-out view. A leader whose tick came before the previous view's
# certificate reached it used to propose on an older one and lose its view; it now waits for that
# certificate (within its tick, else until its next one), so another leader's timeout is a fault.
timeouts=$(since 1 "$mark1" | timeout_leaders | sed -n "/^${CL_ID[3]}\$/,\$p")
n3=$(grep -cx "${CL_ID[3]}" <<<"$timeouts")
others=$(grep -cvx "${CL_ID[3]}" <<<"$timeouts")
[ -n "$timeouts" ] || others=0
[ "$n3" -ge 2 ] || fail "solo $n3 vista(s) del nodo 3 expiraron en su ausencia"
[ "$others" -eq 0 ] ||
  fail "$others vista(s) de otros líderes expiraron sin el nodo 3 (del nodo 3: $n3): $(grep -F '[BFT Timeout]' <<<"$(since 1 "$mark1")" | cut -c1-60 | tr '\n' ' ')"
# Searched in a here-string, not through a pipe: with pipefail, grep -q leaving at its first match
# would end a still-writing `since` with SIGPIPE and fail the check once the lines pass 64 KiB.
grep -qF "$FINAL_LINE" <<<"$(since 1 "$mark1")" || fail "el nodo 1 no imprimió líneas de finalidad sin el nodo 3"

case_name "nodo 3 reiniciado desde sus archivos"
h_restart=$(cl_height 1)
mark3=$(log_lines 3)
restart_ms=$(cl_now_ms)
cl_start 3
caught=0
while [ $(($(cl_now_ms) - restart_ms)) -lt 60000 ]; do
  h3=$(cl_height 3)
  if [ -n "$h3" ] && [ "$h3" -ge "$h_restart" ] && [ "$(cl_hash_at 3 "$h_restart")" = "$(cl_hash_at 1 "$h_restart")" ]; then
    caught=1
    break
  fi
  sleep 0.2
done
[ "$caught" = 1 ] || cl_die "el nodo 3 no alcanzó #$h_restart con el mismo hash en 60 s (altura ${h3:-?})"
echo "nodo 3 al día en $(($(cl_now_ms) - restart_ms)) ms (#$h_restart)"
# Its console: sync lines, then a vote within 10 views, then finality lines.
vote_seen=0
for _ in $(seq 1 300); do
  grep -qF "$VOTE_LINE" <<<"$(since 3 "$mark3")" && { vote_seen=1; break; }
  sleep 0.1
done
[ "$vote_seen" = 1 ] || fail "el nodo 3 no votó tras reiniciar"
run3=$(since 3 "$mark3")
first_sync=$(grep -nF "  [Sync] " <<<"$run3" | head -n 1 | cut -d: -f1)
first_vote=$(grep -nF "$VOTE_LINE" <<<"$run3" | head -n 1 | cut -d: -f1)
[ -n "$first_sync" ] || fail "el nodo 3 no imprimió líneas [Sync]"
if [ -n "$first_sync" ] && [ -n "$first_vote" ]; then
  [ "$first_sync" -lt "$first_vote" ] || fail "el nodo 3 votó antes de sincronizar"
  views=$(head -n "$first_vote" <<<"$run3" | grep -E '^\[BFT (Pacemaker|Timeout)\]' | grep -oE 'Vista View\([0-9]+\)' | grep -oE '[0-9]+' | sort -u | wc -l)
  [ "$views" -le 10 ] || fail "el nodo 3 tardó $views vistas en votar"
fi
cl_wait_height 3 $((h_restart + 3)) 30 || fail "el nodo 3 no siguió finalizando"
# Catch-up may already have carried it past that height; the finality line of a block it voted on
# follows once the next certificate reaches it.
final_seen=0
for _ in $(seq 1 300); do
  grep -qF "$FINAL_LINE" <<<"$(tail -n +"${first_vote:-1}" <<<"$(since 3 "$mark3")")" && { final_seen=1; break; }
  sleep 0.1
done
[ "$final_seen" = 1 ] || fail "el nodo 3 no imprimió finalidad tras votar"

case_name "segunda transferencia, vista por el nodo 3"
cl_send "$wallet" "$dest" 1.0 "$password" 1
cl_wait_final "$dest" "$CL_TXID" "$TWO" 120
latency2=$CL_LAST_LATENCY_MS
[ "$(cl_balance 3 "$dest")" = "$TWO" ] || fail "veko_getBalance del nodo 3: $(cl_balance 3 "$dest")"

case_name "un bloque propuesto por el nodo 3 tras su reinicio"
proposed=
deadline=$(($(cl_now_ms) + 60000))
next=$((h_restart + 1))
while [ -z "$proposed" ] && [ "$(cl_now_ms)" -lt "$deadline" ]; do
  top=$(cl_height 1)
  while [ -n "$top" ] && [ "$next" -le "$top" ]; do
    [ "$(cl_proposer_at 1 "$next")" = "${CL_ID[3]}" ] && { proposed=$next; break; }
    next=$((next + 1))
  done
  [ -n "$proposed" ] || sleep 0.5
done
[ -n "$proposed" ] || fail "ningún bloque del nodo 3 se confirmó tras su reinicio"
[ -n "$proposed" ] && echo "bloque #$proposed propuesto por el nodo 3 y confirmado"
cl_check_loopback 6

case_name "los cuatro detenidos y reiniciados: la finalidad sigue donde estaba"
h_before=
for j in 1 2 3 4; do
  hj=$(cl_height "$j")
  [ -z "$h_before" ] || [ "${hj:-0}" -lt "$h_before" ] && h_before=${hj:-0}
done
cl_stop_all
cl_start_all "$address"
hash_before=$(cl_hash_at 1 "$h_before")
for j in 1 2 3 4; do
  hj=$(cl_height "$j")
  [ -n "$hj" ] && [ "$hj" -ge "$h_before" ] || fail "el nodo $j reinició en #${hj:-?}, antes de #$h_before"
done
cl_wait_height 1 $((h_before + 5)) 90 || cl_die "tras reiniciar los cuatro, el nodo 1 no avanzó de #$h_before"
for j in 2 3 4; do
  cl_wait_height "$j" $((h_before + 5)) 30 || fail "el nodo $j no llegó a #$((h_before + 5))"
  [ "$(cl_hash_at "$j" $((h_before + 5)))" = "$(cl_hash_at 1 $((h_before + 5)))" ] || fail "hash distinto en #$((h_before + 5)) (nodo $j)"
  [ "$(cl_hash_at "$j" "$h_before")" = "$hash_before" ] || fail "hash distinto en #$h_before (nodo $j)"
done
cl_check_loopback 6
cl_stop_all

case_name "max_rounds en los cuatro: línea de límite y salida 0"
marks=()
for j in 1 2 3 4; do
  cl_append_conf "$j" "max_rounds = 8"
  marks[j]=$(log_lines "$j")
done
cl_start_all
for j in 1 2 3 4; do
  cl_wait_exit "$j" 60
  [ "$CL_RC" = 0 ] || fail "el nodo $j terminó con estado $CL_RC con max_rounds = 8"
  out=$(since "$j" "${marks[j]}")
  grep -qxF "[BFT Pacemaker] Límite de 8 rondas alcanzado. Finalizando daemon ordenadamente..." <<<"$out" ||
    fail "el nodo $j no imprimió la línea de límite"
  grep -qxF "$CL_CLOSING" <<<"$out" || fail "el nodo $j no imprimió la línea de cierre tras el límite"
done

echo "latencia de finalidad: transferencia 1 ${latency1} ms, transferencia 2 ${latency2} ms"
e2e_done
