#!/usr/bin/env bash
# Hostile peers against committee standing and checked gossip: four validators as separate processes
# on loopback, a fifth node that is no validator (node 5, a full node whose JSON-RPC takes the
# transfers), and tests/e2e/hostile_peer run as an attacker would, from 127.0.0.2 and the addresses
# after it. In turn:
#   borrowed standing  against validator 2, four sessions from 127.0.0.2 that hand validator 2's own
#                      challenge back to it (reflect), and four from 127.0.0.3 that get validator 3
#                      to sign it over sessions of their own (relay): no borrowed challenge is
#                      signed, a fifth connection from each address is refused, and the addresses'
#                      GetBlocks answers stay within 8 + 4 a second each;
#   frozen validator   48 relaying sessions per validator (12 addresses of its own each, four
#                      sessions an address) held while validator 4 is frozen (SIGSTOP) for
#                      FREEZE_SECS, longer than the 45 s after which its peers drop it: it must be
#                      level with the others (within LIVE_SPREAD blocks of the lowest, as every
#                      sample of the liveness rules) within HEAL_SECS; once its address alone no longer
#                      stands for it (15 s), JUNK_TXS made-up transfers sent to it stop there: it
#                      logs their refusal and, a transaction going on only once admitted, no other
#                      validator logs any of them; and TWINS real transfers, each signed twice (the
#                      wallet's signatures are randomised: one tx_id, two byte strings), one signing
#                      sent to node 4 and the other to the others at once: each of the others
#                      refuses node 4's relays, which it already holds, with a line naming node 4's
#                      session, and a session that did not prove a committee key has its lines
#                      bounded to 5 a minute per host (the validators share 127.0.0.1): more than
#                      TWIN_LINES_LEAST such lines at each show that the validators proved their
#                      keys on the sessions they hold since; in the window after, the liveness rules
#                      and a block of node 4's;
#   junk votes         votes at the highest rate one connection takes, against validator 2 naming
#                      members with their real signatures over other digests, against validator 3
#                      naming nobody; a session of the tool's own from the next address reads what
#                      the attacked node relays: the chain keeps the liveness rules of
#                      lib/hostile.bash, no junk vote is relayed, the attacker is cut (the junk
#                      budget), and the lines the attacker causes stay within LOG_BOUND bytes an hour;
#   a member gone bad  validator 4 frozen (SIGSTOP) and its key in the tool's hands (member-junk),
#                      against each of the other three from an address of its own: the three alone
#                      for MEMBER_SECS (the control), then as long with timeout votes of the member's
#                      whose signature does not verify at the highest rate one connection takes, then
#                      with the member's second votes in a view, each signed: the sessions prove the
#                      key and are cut; the three keep at least MEMBER_PACE_PCT % of the control's
#                      pace and spend at most MEMBER_CPU_PCT % of its CPU time plus
#                      MEMBER_CPU_SLACK_MS each (without the junk budget on a member's key, and with
#                      its queued gossip checked after the cut, 4-5 s against 0.7 s, and 15 s for
#                      the second votes); the second votes are reported on at least
#                      MEMBER_LINES_LEAST and at most MEMBER_LINES lines per node (the member's own
#                      bound, two minutes of it). Each mode starts once every node reads the
#                      member's gossip again (a probe session of the member's has a vote read: a
#                      member past its junk budget, which outlives its sessions, is refused unread),
#                      and the second votes besides once the member's junk level and its minute of
#                      lines have run out since (MEMBER_QUIET);
#   a junk copy first  (node 5 started now) a transfer signed by the wallet but not yet sent, of
#                      which a copy with a junk signature (the same tx_id) is gossiped to all four
#                      validators; then the real one goes to node 5's JSON-RPC: final on all four
#                      within FINAL_FACTOR times the time a transfer takes without the copy
#                      (measured just before) plus FINAL_SLACK_MS.
#
# The tool's "resumen:" figures are checked so that an attack the node refused at the door never
# reads as one it withstood. Every node, the fake JSON-RPC node and every hostile_peer run are ended
# by their PIDs, on failure too. VEKO_HOSTILE_ONLY="standing freeze junk-votes member tx-copy" runs
# some.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
command -v python3 >/dev/null || { echo "SKIP python3 no está disponible"; exit 77; }
source "$VEKO_ROOT/tests/e2e/lib/hostile.bash"

FULL=$HOSTILE_FULL  # the non-validator node
FAKE_PID=

trust_finish() {
  if [ -n "$FAKE_PID" ]; then
    kill "$FAKE_PID" 2>/dev/null
    wait "$FAKE_PID" 2>/dev/null
  fi
  hostile_finish
}
trap trust_finish EXIT
trap 'CL_FAILED=1; exit 130' INT TERM HUP

STANDING_SECS=20
HOLD_SESSIONS=48
HOLD_HOSTS=12
# Sessions per tool that must pass the handshake: 192 handshakes at once (each with a relay session
# to another validator beside it) on a loaded machine let some run out of their time (171 of 192
# greeted in one run): the attack's load is three quarters of its sessions or more.
HOLD_LEAST=36
FREEZE_ADVANCE=20   # blocks the other three must make while validator 4 is frozen
FREEZE_SECS=75
HEAL_SECS=90
STANDING_WAIT=20    # after node 4 is level: past the 15 s its address alone stands for it
STANDING_WINDOW=30  # the window watched after that
JUNK_TXS=20         # made-up transfers sent to node 4 then
TWINS=20            # transfers signed twice then, one signing to node 4 and one to the others
# Lines at each of the others for node 4's relayed signings: an unproved session's, 5 a minute per
# host, could print 10 within the few seconds the relays take if a minute ended among them, so 11
# show a proved one. A few signings may reach a node through another path first (a race, whose
# line names another sender): 17 to 20 of 20 seen on a loaded machine.
TWIN_LINES_LEAST=11
JUNK_SECS=45
LOG_BOUND=1048576   # bytes of log lines an anonymous peer may cause in an hour
MEMBER_SECS=30
MEMBER_PACE_PCT=75
MEMBER_CPU_PCT=150
MEMBER_CPU_SLACK_MS=1500
# Two minutes of a member's bound on the lines its faulty input causes (PeerLines: 30 and a count).
MEMBER_LINES=62
# From a known start, the member's first session has 17 second votes read (its budget of 16 junk
# items, and the one past it), each reported on two lines (the report, then the vote's refusal), and
# the first 15 fill the member's minute of 30: a node that reads them reports 15 (more when another
# validator relays the member's vote of that view in the meantime). A window begun inside a minute
# the mode before had started (with its disconnects) finds fewer lines left: 6 to 11 reports.
MEMBER_LINES_LEAST=15
# A known start for each mode (member_reads): the most a probe waits for a node to read the member's
# gossip again, then, after a mode, the quiet before the next: the member's junk level, within its
# budget at the probe, drained whole (16 items, one every 4 s: 64 s), and its minute of lines over
# (60 s from its first line, the probe's disconnect the latest).
MEMBER_PROBE_SECS=120
MEMBER_QUIET=70
FINAL_FACTOR=3
FINAL_SLACK_MS=3000
FINAL_LIMIT=60
MATURE_AT=110
FIGURES=()

# Node 4 frozen: its JSON-RPC would only make a query wait for its time-out.
height_of() { [ "$1" = "$HOSTILE_FROZEN" ] || cl_height "$1"; }

# lowest_of NODES...: the lowest height among NODES that answer.
lowest_of() {
  local j h lo=
  for j in "$@"; do
    h=$(height_of "$j")
    [ -n "$h" ] && { [ -z "$lo" ] || [ "$h" -lt "$lo" ]; } && lo=$h
  done
  echo "$lo"
}

# tools_ready PREFIX: waits until every running tool's output has a line starting with PREFIX.
tools_ready() {
  local out deadline=$(($(cl_now_ms) + 60000))
  for out in "${HP_OUTS[@]}"; do
    until grep -q "^$1" "$out"; do
      [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "hostile_peer no imprimió «$1» en $out"
      sleep 0.1
    done
  done
}

# ------------------------------------------------------------------------------------------------
# Borrowed standing.

# standing_figures NAME FILE: the checks of one reflect or relay run of four sessions from one
# address against node 2.
standing_figures() {
  local name=$1 out=$2 tope
  tope=$(summary_value "$out" tope)
  expect_summary "$name" "$out" conexiones -eq 4 "las cuatro sesiones no pasaron el handshake"
  expect_summary "$name" "$out" desafios -eq 4 "el nodo no desafió a las cuatro sesiones"
  expect_summary "$name" "$out" firmas -eq 0 "un validador firmó un desafío de otra sesión o el suyo propio"
  expect_summary "$name" "$out" quinta_probada -eq 1 "no se probó una quinta conexión desde la dirección"
  expect_summary "$name" "$out" quinta_aceptada -eq 0 "el nodo aceptó una quinta conexión desde la dirección"
  expect_summary "$name" "$out" quinta_rechazada -eq 1 "el nodo no cerró la quinta conexión (un handshake que solo expiró no es un rechazo)"
  expect_budget "$name" "$out" GetBlocks
  expect_summary "$name" "$out" sobre_tope -eq 0 "una dirección obtuvo más respuestas que su presupuesto"
  FIGURES+=("$(printf '%-8s desafíos %s, firmas %s, quinta conexión aceptada %s, rechazada por el nodo %s, respuestas %s de %s solicitudes (tope %s)' "$name" \
    "$(summary_value "$out" desafios)" "$(summary_value "$out" firmas)" "$(summary_value "$out" quinta_aceptada)" "$(summary_value "$out" quinta_rechazada)" \
    "$(summary_value "$out" respuestas)" "$(summary_value "$out" solicitudes)" "$tope")")
}

borrowed_standing() {
  case_name "respuestas prestadas"
  HOSTILE_FROM=127.0.0.2 hostile_start reflect 2 reflect 4 "$STANDING_SECS"
  HOSTILE_FROM=127.0.0.3 hostile_start relay 2 relay "${CL_P2P[3]}" 4 "$STANDING_SECS"
  hostile_wait $((STANDING_SECS + 40))
  standing_figures reflect "$CL_DIR/logs/hostile-reflect.out"
  standing_figures relay "$CL_DIR/logs/hostile-relay.out"
}

# ------------------------------------------------------------------------------------------------
# A frozen validator beside 48 attacker sessions per node.

# led_by NODE FROM TO: how many of the blocks FROM..TO node NODE proposed (read from node 1).
led_by() {
  local h n=0
  for ((h = $2; h <= $3; h++)); do [ "$(cl_proposer_at 1 "$h")" = "${CL_ID[$1]}" ] && n=$((n + 1)); done
  echo "$n"
}

frozen_validator() {
  local j witness out resumed others led h from_others to_others
  case_name "validador congelado entre $HOLD_SESSIONS sesiones atacantes por nodo"
  wait_level 120
  # The chain's pace before: the window after the freeze is held to half of it (or of its own).
  window_watch after_window
  LIVE_BEFORE=$W_RATE
  for j in 1 2 3 4; do
    witness=$((j % 4 + 1))
    HOSTILE_FROM=127.0.$((10 + j)).1 hostile_start "hold-$j" "$j" --hosts "$HOLD_HOSTS" relay "${CL_P2P[witness]}" \
      "$HOLD_SESSIONS" 600
  done
  tools_ready "desafíos del nodo"
  for j in 1 2 3 4; do W_MARKS[j]=$(log_lines "$j"); done
  from_others=$(lowest_of 1 2 3)
  freeze 4 || cl_die "no se pudo congelar el nodo 4"
  echo "nodo 4 congelado durante $FREEZE_SECS s"
  sleep "$FREEZE_SECS"
  to_others=$(lowest_of 1 2 3)
  thaw
  resumed=$(cl_now_ms)
  # The others went on without it, so the rejoin below is a catch-up and not a chain that halted
  # and resumed with it; and its views timed out meanwhile (the timeout pattern's positive control).
  [ "$((to_others - from_others))" -ge "$FREEZE_ADVANCE" ] ||
    fail "sin el nodo 4 los demás solo avanzaron de #$from_others a #$to_others en $FREEZE_SECS s (al menos $FREEZE_ADVANCE bloques)"
  expect_timeouts_of 4 "con el nodo 4 congelado sus vistas debían expirar"
  local rejoined= rejoin_height=
  while [ "$(cl_now_ms)" -lt $((resumed + HEAL_SECS * 1000)) ]; do
    h=$(cl_height 4)
    others=$(lowest_of 1 2 3)
    # Level as the liveness rules count it: the chain goes on meanwhile, and a loaded machine can
    # keep a node that follows it a block or two behind at every look.
    if [ -n "$h" ] && [ -n "$others" ] && [ "$h" -ge $((others - LIVE_SPREAD)) ]; then
      rejoined=$(($(cl_now_ms) - resumed))
      rejoin_height=$h
      break
    fi
    sleep 0.5
  done
  if [ -z "$rejoined" ]; then
    fail "el nodo 4 no alcanzó a los demás en $HEAL_SECS s tras descongelarse (altura $(cl_height 4), los demás desde #$(lowest_of 1 2 3))"
  else
    echo "el nodo 4 alcanzó a los demás (#$rejoin_height) $rejoined ms después de descongelarse"
    # The same chain, not one of its own: its block at that height is the others'.
    for j in 1 2 3; do
      [ "$(cl_hash_at 4 "$rejoin_height")" = "$(cl_hash_at "$j" "$rejoin_height")" ] ||
        fail "el nodo 4 tiene otro bloque en #$rejoin_height que el nodo $j"
    done
  fi
  # Past the time its address alone stands for it, a session of node 4's that proved no key would be
  # an anonymous one.
  sleep "$STANDING_WAIT"
  local txs="$CL_DIR/logs/junk-txs.ids" taken_in=() line_counts= marks=() twin_ids="$CL_DIR/logs/twins.ids" twin_in=() twin_counts=
  # The twins spend the wallet's oldest rewards: mature once the chain is 100 blocks past them.
  cl_wait_height 1 $((MATURE_AT + TWINS)) 300 progress || cl_die "el nodo 1 no llegó a #$((MATURE_AT + TWINS)): sin recompensas maduras"
  cl_rpc 1 veko_getUtxos "[\"$ADDRESS\"]" >"$CL_DIR/logs/twins-utxos.json"
  for j in 1 2 3 4; do marks[j]=$(log_lines "$j"); done
  HOSTILE_FROM=127.0.0.6 hostile_start junk-txs 4 junk-txs "$JUNK_TXS"
  HOSTILE_FROM=127.0.0.7 hostile_start twins 4 twin-transfers "$WALLET" "$PASSWORD" "$DEST" "$CL_DIR/logs/twins-utxos.json" \
    "$TWINS" "${CL_P2P[1]},${CL_P2P[2]},${CL_P2P[3]}"
  # Every liveness rule over the window and the one after it; no leader attacked any more.
  check_window freeze "for_seconds $STANDING_WINDOW"
  sed -n 's/^tx_id \([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/hostile-junk-txs.out" >"$txs"
  # Each validator's lines refusing one of them, from any sender (node 4's from the attacker's host
  # are bounded to 5 a minute: at least one shows).
  for j in 1 2 3 4; do
    taken_in[j]=$(tail -n +$((marks[j] + 1)) "$CL_DIR/logs/node$j.stdout" |
      grep -E '^  \[Mempool\] Tx [0-9a-f]{128} rechazada desde ' | grep -oFf "$txs" | sort -u | wc -l)
    line_counts+="${line_counts:+, }nodo $j ${taken_in[j]}"
  done
  # Node 4's relayed signings, refused at the others from a session on 127.0.0.1 (node 4's: the
  # others were sent theirs straight from the attacker, and relay copies of it to one another).
  sed -n 's/^tx_id \([0-9a-f]\{128\}\)$/\1/p' "$CL_DIR/logs/hostile-twins.out" >"$twin_ids"
  for j in 1 2 3; do
    twin_in[j]=$(tail -n +$((marks[j] + 1)) "$CL_DIR/logs/node$j.stdout" |
      grep -E '^  \[Mempool\] Tx [0-9a-f]{128} rechazada desde 127\.0\.0\.1:' | grep -oFf "$twin_ids" | sort -u | wc -l)
    twin_counts+="${twin_counts:+, }nodo $j ${twin_in[j]}"
  done
  led=$(led_by 4 $((CW_H0 + 1)) "$CW_H1")
  local firmas=0 sessions=0 open=0 refused=0
  for j in 1 2 3 4; do
    out="$CL_DIR/logs/hostile-hold-$j.out"
    expect_summary "hold-$j" "$out" direcciones -eq "$HOLD_HOSTS" "no se conectaron sesiones desde las $HOLD_HOSTS direcciones"
    expect_summary "hold-$j" "$out" conexiones -ge "$HOLD_LEAST" "menos de $HOLD_LEAST de las $HOLD_SESSIONS sesiones pasaron el handshake: el nodo no tuvo la carga"
    expect_summary "hold-$j" "$out" firmas -eq 0 "un validador firmó un desafío retransmitido"
    firmas=$((firmas + $(summary_value "$out" firmas)))
    sessions=$((sessions + $(summary_value "$out" conexiones)))
    open=$((open + $(summary_value "$out" abiertas_al_final)))
    refused=$((refused + $(summary_value "$out" rechazadas)))
  done
  FIGURES+=("$(printf 'congelado los demás de #%d a #%d en %d s (%d vistas del nodo 4 expiradas); nodo 4 al día %s ms después, mismo bloque en #%s; sesiones atacantes %d (rechazadas %d, abiertas al final %d), firmas %d; después: %s (#%d a #%d, %d propuestos por el nodo 4); transacciones basura (%d) con rechazo registrado: %s; firmas gemelas del nodo 4 rechazadas (de %d): %s' \
    "$from_others" "$to_others" "$FREEZE_SECS" "$TIMEOUTS_OF" "${rejoined:--}" "${rejoin_height:--}" "$sessions" "$refused" "$open" "$firmas" \
    "$(sed 's/^freeze *//' <<<"${LIVE_LINES[-1]}")" "$CW_H0" "$CW_H1" "$led" "$(wc -l <"$txs")" "$line_counts" "$(wc -l <"$twin_ids")" "$twin_counts")")
  echo "ataque ${FIGURES[-1]}"
  [ "$led" -ge 1 ] || fail "el nodo 4 no propuso ningún bloque de #$((CW_H0 + 1)) a #$CW_H1"
  expect_summary junk-txs "$CL_DIR/logs/hostile-junk-txs.out" enviadas -eq "$JUNK_TXS" "no se enviaron las transacciones basura"
  expect_summary junk-txs "$CL_DIR/logs/hostile-junk-txs.out" pong -eq 1 "el nodo 4 no leyó las transacciones basura"
  [ "$(wc -l <"$txs")" -eq "$JUNK_TXS" ] || fail "el atacante no dio los tx_id de sus $JUNK_TXS transacciones basura"
  [ "${taken_in[4]}" -ge 1 ] || fail "el nodo 4 no registró el rechazo de ninguna transacción basura"
  for j in 1 2 3; do
    [ "${taken_in[j]}" -eq 0 ] ||
      fail "el nodo $j registró el rechazo de ${taken_in[j]} transacciones basura enviadas al nodo 4: el nodo 4 las retransmitió"
  done
  expect_summary twins "$CL_DIR/logs/hostile-twins.out" enviadas -eq "$TWINS" "no se enviaron las transferencias gemelas"
  expect_summary twins "$CL_DIR/logs/hostile-twins.out" gemelas -eq "$TWINS" "las dos firmas de una transferencia no difieren"
  expect_summary twins "$CL_DIR/logs/hostile-twins.out" pong -eq 1 "los nodos no leyeron las transferencias gemelas"
  for j in 1 2 3; do
    [ "${twin_in[j]}" -ge "$TWIN_LINES_LEAST" ] ||
      fail "el nodo $j registró $((twin_in[j])) de $TWINS firmas retransmitidas por el nodo 4 (al menos $TWIN_LINES_LEAST): sus sesiones no probaron la clave del comité"
  done
}

# ------------------------------------------------------------------------------------------------
# Junk votes.

# since_marks NODE: NODE's stdout since W_MARKS and its stderr since E_MARKS.
since_marks() {
  tail -n +$((W_MARKS[$1] + 1)) "$CL_DIR/logs/node$1.stdout"
  tail -n +$((E_MARKS[$1] + 1)) "$CL_DIR/logs/node$1.stderr"
}

# attacker_log_bytes NODE ADDRESS: bytes of the lines naming ADDRESS in NODE's logs (both streams).
attacker_log_bytes() { since_marks "$1" | grep -F "$2:" | wc -c; }

# invalid_votes NODE: NODE's "Voto inválido" lines, one "sender" per line.
invalid_votes() { since_marks "$1" | sed -n 's/^  \[BFT\] Voto inválido desde \([^ ]*\): .*/\1/p'; }

junk_votes() {
  local n out mode from bytes marks=() per_hour
  case_name "votos basura"
  wait_level 120
  for n in 1 2 3 4; do
    marks[n]=$(log_lines "$n")
    E_MARKS[n]=$(wc -l <"$CL_DIR/logs/node$n.stderr")
  done
  HOSTILE_FROM=127.0.0.2 hostile_start junk-member 2 --hosts 2 junk-votes MEMBER "$JUNK_SECS" "${CL_P2P[2]}"
  HOSTILE_FROM=127.0.0.4 hostile_start junk-random 3 --hosts 2 junk-votes RANDOM "$JUNK_SECS" "${CL_P2P[3]}"
  local t0
  t0=$(cl_now_ms)
  check_window junk-votes hostile_running 2 3
  local secs=$((($(cl_now_ms) - t0) / 1000))
  for n in 1 2 3 4; do W_MARKS[n]=${marks[n]}; done
  for n in 2 3; do
    if [ "$n" = 2 ]; then mode=member from=127.0.0.2; else mode=random from=127.0.0.4; fi
    out="$CL_DIR/logs/hostile-junk-$mode.out"
    expect_summary "junk-$mode" "$out" votos -ge 100 "el atacante no llegó a enviar votos"
    expect_summary "junk-$mode" "$out" cerradas -ge 1 "el nodo no cortó al atacante tras su presupuesto de basura"
    expect_summary "junk-$mode" "$out" pong_tras_presupuesto -eq 1 "16 votos basura y un Ping no obtuvieron el Pong: el presupuesto es menor que 16"
    expect_summary "junk-$mode" "$out" abierta_tras_presupuesto -eq 1 "el nodo cortó la sesión tras 16 votos basura: el presupuesto es menor que 16"
    if [ "$mode" = member ]; then
      expect_summary "junk-$mode" "$out" cerrada_tras_uno_mas -eq 1 "el voto basura 17 no terminó la sesión: el presupuesto es mayor que 16"
    else
      # A vote naming no member this node knows is ignored, not junk (a lagging node meets honest
      # ones across a committee change): 1/512 of a junk item, so the 17th leaves the session open,
      # and only the flood after it ends the session.
      expect_summary "junk-$mode" "$out" cerrada_tras_uno_mas -eq 0 "17 votos de un validador desconocido terminaron la sesión: contaron como basura, no como ignorados"
    fi
    expect_summary "junk-$mode" "$out" observados -ge 1 "el observador no recibió ningún voto: no mostraría uno retransmitido"
    expect_summary "junk-$mode" "$out" basura_retransmitida -eq 0 "el nodo retransmitió votos basura"
    expect_summary "junk-$mode" "$out" observador_abierto -eq 1 "el nodo cortó al observador"
    bytes=$(attacker_log_bytes "$n" "$from")
    per_hour=$((bytes * 3600 / (secs > 0 ? secs : 1)))
    # The node cut the attacker: lines naming it must be found, or the bound below measures nothing.
    [ "$bytes" -ge 1 ] || fail "no se encontró ninguna línea del nodo $n con la dirección del atacante $from"
    # Junk votes stop at the node they were sent to: every "Voto inválido" line of a validator names
    # its own attacker (at least one does, the pattern's positive control), none another validator.
    local own
    own=$(invalid_votes "$n" | grep -c "^$from:")
    [ "$own" -ge 1 ] || fail "el nodo $n no registró ningún voto inválido de su atacante $from"
    FIGURES+=("$(printf 'junk-%-6s nodo %d: %s votos en %s sesiones cortadas (a lo sumo %s por sesión), observados %s, basura retransmitida %s; registro por el atacante %d bytes en %d s (%d KiB/h, límite %d KiB/h)' \
      "$mode" "$n" "$(summary_value "$out" votos)" "$(summary_value "$out" cerradas)" "$(summary_value "$out" por_sesion_max)" \
      "$(summary_value "$out" observados)" "$(summary_value "$out" basura_retransmitida)" "$bytes" "$secs" $((per_hour / 1024)) $((LOG_BOUND / 1024)))")
    echo "ataque ${FIGURES[-1]}"
    [ "$per_hour" -le "$LOG_BOUND" ] ||
      fail "el atacante hizo escribir al nodo $n $bytes bytes en $secs s ($((per_hour / 1024)) KiB/h, límite $((LOG_BOUND / 1024)) KiB/h)"
  done
  # No junk vote went on to another validator: no node logged one from a sender but its own attacker.
  local attacker=([1]=- [2]=127.0.0.2 [3]=127.0.0.4 [4]=-) foreign
  for n in 1 2 3 4; do
    foreign=$(invalid_votes "$n" | grep -vc "^${attacker[n]}:")
    [ "$foreign" -eq 0 ] ||
      fail "el nodo $n registró $foreign voto(s) inválido(s) de otros que su atacante: $(invalid_votes "$n" | grep -v "^${attacker[n]}:" | sort | uniq -c | tr '\n' ' ')"
  done
}

# ------------------------------------------------------------------------------------------------
# A member gone bad.

# member_window NAME [START...]: MEMBER_SECS with nodes 1 to 3 watched: M_BLOCKS[NAME] (blocks the
# lowest of them gained), M_CPU[NAME] (their CPU ticks, "n1 n2 n3"), and M_ERR marks of their error
# logs (for the lines counted after). START, the command that starts the attack, runs once every
# mark is taken: a node may report a member's second votes within milliseconds of its first session,
# before a mark taken after the tools started.
member_window() {
  local name=$1 j from c0=() c1=()
  shift
  for j in 1 2 3; do
    M_ERR[j]=$(wc -l <"$CL_DIR/logs/node$j.stderr")
    c0[j]=$(cpu_ticks "${CL_PIDS[j]}")
  done
  from=$(lowest_of 1 2 3)
  [ "$#" = 0 ] || "$@"
  sleep "$MEMBER_SECS"
  for j in 1 2 3; do c1[j]=$(cpu_ticks "${CL_PIDS[j]}"); done
  M_BLOCKS[$name]=$(($(lowest_of 1 2 3) - from))
  M_CPU[$name]="$((c1[1] - c0[1])) $((c1[2] - c0[2])) $((c1[3] - c0[3]))"
}

# member_tools KEY MODE: the member-junk tool in MODE against each of nodes 1 to 3, from an address
# of its own (127.0.0.31 to 127.0.0.33).
member_tools() {
  local j
  for j in 1 2 3; do
    HP_FROM=127.0.0.$((30 + j)) hostile_start "member-$2-$j" "$j" member-junk "$1" "$2" "$MEMBER_SECS"
  done
}

# equivocation_lines NODE: NODE's reports of node 4's second votes since the window's marks.
equivocation_lines() {
  tail -n +$((M_ERR[$1] + 1)) "$CL_DIR/logs/node$1.stderr" | grep -c "\[Equivocación\] El validador ${CL_ID[4]} " || true
}

# member_reads KEY MODE QUIET: a known start for MODE. A node refuses a member's gossip unread while
# its junk level for the member's key, which outlives the member's sessions, is past the budget, and
# prints the lines of the member's faulty input, its disconnects among them, at most 30 a minute: a
# mode begun while what the one before charged still stands at a node would find that node reading
# nothing, or holding its lines back. The member-junk probe, at nodes 1 to 3 at once, waits until a
# session of the member's has a vote read at each (MEMBER_PROBE_SECS at most); then QUIET seconds
# without the member. M_PROBED[MODE] tells how long each node took.
member_reads() {
  local key=$1 mode=$2 quiet=$3 j out
  for j in 1 2 3; do
    HP_FROM=127.0.0.$((30 + j)) hostile_start "member-probe-$mode-$j" "$j" member-junk "$key" PROBE "$MEMBER_PROBE_SECS"
  done
  hostile_wait $((MEMBER_PROBE_SECS + 30))
  M_PROBED[$mode]=
  for j in 1 2 3; do
    out="$CL_DIR/logs/hostile-member-probe-$mode-$j.out"
    expect_summary "member-probe-$mode-$j" "$out" leida -eq 1 \
      "el nodo $j siguió rehusando sin leer la difusión del miembro durante $MEMBER_PROBE_SECS s"
    M_PROBED[$mode]+="${M_PROBED[$mode]:+, }nodo $j $(summary_value "$out" espera_ms) ms ($(summary_value "$out" sondas) sondas)"
  done
  echo "$mode: la difusión del miembro se lee de nuevo: ${M_PROBED[$mode]}"
  [ "$quiet" = 0 ] || { echo "$mode: $quiet s sin el miembro"; sleep "$quiet"; }
}

member_gone_bad() {
  local j mode out key="$CL_DIR/cluster/node4/validator.key" control cpu line lines quiet=0
  declare -gA M_BLOCKS=() M_CPU=() M_PROBED=()
  case_name "miembro bizantino con la clave del nodo 4"
  wait_level 120
  freeze 4 || cl_die "no se pudo congelar el nodo 4"
  echo "nodo 4 congelado; su clave, en manos del atacante"
  member_window control
  read -r -a control <<<"${M_CPU[control]}"
  for mode in TIMEOUTS EQUIVOCATE; do
    # Nothing of the member's ran before the first mode: the probe alone.
    member_reads "$key" "$mode" "$quiet"
    quiet=$MEMBER_QUIET
    member_window "$mode" member_tools "$key" "$mode"
    hostile_wait 60
    read -r -a cpu <<<"${M_CPU[$mode]}"
    line="$(printf '%-10s' "$mode") bloques ${M_BLOCKS[$mode]} (control ${M_BLOCKS[control]}); CPU"
    lines=
    for j in 1 2 3; do
      out="$CL_DIR/logs/hostile-member-$mode-$j.out"
      expect_summary "member-$mode-$j" "$out" probadas -ge 1 "ninguna sesión probó la clave del miembro"
      expect_summary "member-$mode-$j" "$out" votos -ge 100 "el atacante no llegó a enviar votos"
      expect_summary "member-$mode-$j" "$out" cerradas -ge 1 "el nodo $j no cortó la sesión del miembro"
      line+=" nodo $j $(ticks_seconds "${cpu[j - 1]}") s (control $(ticks_seconds "${control[j - 1]}"));"
      [ "${cpu[j - 1]}" -le $((control[j - 1] * MEMBER_CPU_PCT / 100 + MEMBER_CPU_SLACK_MS * $(getconf CLK_TCK) / 1000)) ] ||
        fail "$mode: el nodo $j gastó $(ticks_seconds "${cpu[j - 1]}") s de CPU en $MEMBER_SECS s (control $(ticks_seconds "${control[j - 1]}") s)"
      if [ "$mode" = EQUIVOCATE ]; then
        lines+="${lines:+, }nodo $j $(equivocation_lines "$j")"
        [ "$(equivocation_lines "$j")" -ge "$MEMBER_LINES_LEAST" ] ||
          fail "el nodo $j informó $(equivocation_lines "$j") votos dobles del nodo 4 en $MEMBER_SECS s (al menos $MEMBER_LINES_LEAST)"
        [ "$(equivocation_lines "$j")" -le "$MEMBER_LINES" ] ||
          fail "el nodo $j informó $(equivocation_lines "$j") votos dobles del nodo 4 en $MEMBER_SECS s (a lo sumo $MEMBER_LINES)"
      fi
      line+=" votos enviados $(summary_value "$out" votos), sesiones cortadas $(summary_value "$out" cerradas);"
    done
    [ -z "$lines" ] || line+=" líneas de equivocación: $lines;"
    line+=" leída de nuevo: ${M_PROBED[$mode]}"
    FIGURES+=("$line")
    echo "ataque $line"
    [ $((M_BLOCKS[$mode] * 100)) -ge $((M_BLOCKS[control] * MEMBER_PACE_PCT)) ] ||
      fail "$mode: los nodos 1 a 3 avanzaron ${M_BLOCKS[$mode]} bloques en $MEMBER_SECS s (control ${M_BLOCKS[control]})"
  done
  thaw
}

# ------------------------------------------------------------------------------------------------
# A junk copy of a transaction, seen before it.

# capture_transfer AMOUNT: `wallet send` of AMOUNT to DEST against a fake JSON-RPC node that
# answers veko_getUtxos with node 1's answer and keeps what veko_sendRawTransaction carries:
# RAW_TX (hex) and RAW_TXID. Nothing reaches the chain.
capture_transfer() {
  local dir="$CL_DIR/fake" port out
  mkdir -p "$dir"
  rm -f "$dir/requests.jsonl"
  # Node 5's view: the node the transfer goes to.
  cl_wait_height "$FULL" "$(cl_height 1)" 30 || cl_die "el nodo 5 no alcanzó al nodo 1"
  # Through a file: the answer lists every reward, longer than one argument may be.
  cl_rpc "$FULL" veko_getUtxos "[\"$ADDRESS\"]" >"$dir/utxos.json"
  [ -s "$dir/utxos.json" ] || cl_die "el nodo 5 no respondió veko_getUtxos"
  python3 -c 'import json, sys; json.dump({"veko_getUtxos": {"body": open(sys.argv[1]).read()},
    "veko_sendRawTransaction": {"body": "{\"jsonrpc\":\"2.0\",\"result\":\"retenida\",\"id\":1}"}}, open(sys.argv[2], "w"))' \
    "$dir/utxos.json" "$dir/script.json"
  python3 "$VEKO_ROOT/tests/e2e/fakes/fake_node.py" --script "$dir/script.json" --log "$dir/requests.jsonl" >"$dir/port" 2>"$dir/stderr" &
  FAKE_PID=$!
  local deadline=$(($(cl_now_ms) + 10000))
  until port=$(head -n 1 "$dir/port" 2>/dev/null) && [ -n "$port" ]; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || cl_die "el nodo JSON-RPC falso no arrancó"
    sleep 0.05
  done
  out=$(timeout 60 "$CL_BIN" wallet send "$WALLET" "$DEST" "$1" "$PASSWORD" "127.0.0.1:$port" </dev/null 2>&1)
  kill "$FAKE_PID" 2>/dev/null
  wait "$FAKE_PID" 2>/dev/null
  FAKE_PID=
  RAW_TXID=$(sed -n 's/^  • TxID: *\([0-9a-f]\{128\}\)$/\1/p' <<<"$out")
  RAW_TX=$(python3 -c 'import json, sys
for line in open(sys.argv[1]):
    raw = bytes.fromhex(json.loads(line)["raw"])
    body = json.loads(raw.partition(b"\r\n\r\n")[2])
    if body.get("method") == "veko_sendRawTransaction":
        print(body["params"][0])' "$dir/requests.jsonl")
  [ -n "$RAW_TXID" ] && [[ $RAW_TX =~ ^[0-9a-f]+$ ]] || { echo "$out"; cl_die "no se obtuvo la transferencia firmada"; }
}

# submit_and_time: RAW_TX through node 5's JSON-RPC; FINAL_MS is the time until all four validators
# hold it in a block (found through DEST's history), empty when that took more than FINAL_LIMIT s.
submit_and_time() {
  local sent reply j h deadline
  local -A seen=()
  reply=$(cl_rpc "$FULL" veko_sendRawTransaction "[\"$RAW_TX\"]")
  sent=$(cl_now_ms)
  grep -q '"result"' <<<"$reply" || { fail "el nodo 5 no aceptó la transferencia: $reply"; return; }
  deadline=$((sent + FINAL_LIMIT * 1000))
  FINAL_MS=
  while [ "$(cl_now_ms)" -lt "$deadline" ]; do
    for j in 1 2 3 4; do
      [ -n "${seen[$j]:-}" ] && continue
      h=$(cl_tx_height "$j" "$DEST" "$RAW_TXID")
      [ -n "$h" ] && seen[$j]=$h
    done
    if [ "${#seen[@]}" = 4 ]; then
      FINAL_MS=$(($(cl_now_ms) - sent))
      return 0
    fi
    sleep 0.1
  done
}

# wait_spent_listed: waits until node 5's veko_getUtxos no longer lists the output RAW_TX spent
# (its first input: the previous transaction's identifier and index after the version and the input
# count), so that the next `wallet send` does not build the same transfer again.
wait_spent_listed() {
  local prev=${RAW_TX:16:128} index deadline=$(($(cl_now_ms) + 30000)) started=$(cl_now_ms)
  index=$((16#${RAW_TX:150:2}${RAW_TX:148:2}${RAW_TX:146:2}${RAW_TX:144:2}))
  while cl_rpc "$FULL" veko_getUtxos "[\"$ADDRESS\"]" | grep -q "\"tx_id\":\"$prev\",\"index\":$index,"; do
    [ "$(cl_now_ms)" -lt "$deadline" ] || { fail "el nodo 5 siguió listando la salida gastada $prev:$index 30 s"; return; }
    sleep 0.2
  done
  echo "el nodo 5 dejó de listar la salida gastada $((($(cl_now_ms) - started))) ms después"
}

tx_copy() {
  local usual n out
  case_name "copia basura de una transferencia"
  cl_launch "$FULL"
  cl_wait_rpc "$FULL"
  cl_wait_height "$FULL" "$(cl_height 1)" 120 || cl_die "el nodo 5 no alcanzó a los validadores"
  # Every block from #1 pays the wallet: a reward is spendable 100 blocks after its own.
  cl_wait_height 1 "$MATURE_AT" 300 progress || cl_die "el nodo 1 no llegó a #$MATURE_AT: sin recompensa madura"
  wait_level 120
  capture_transfer 1.0
  submit_and_time
  usual=$FINAL_MS
  [ -n "$usual" ] || { fail "sin copia la transferencia no fue final en los cuatro en $FINAL_LIMIT s"; return; }
  echo "sin copia: final en los cuatro validadores en $usual ms"
  wait_spent_listed
  wait_level 120
  capture_transfer 1.0
  for n in 1 2 3 4; do HOSTILE_FROM=127.0.0.5 hostile_start "tx-copy-$n" "$n" tx-copy "$RAW_TX"; done
  hostile_wait 60
  for n in 1 2 3 4; do
    out="$CL_DIR/logs/hostile-tx-copy-$n.out"
    expect_summary "tx-copy contra el nodo $n" "$out" pong -eq 1 "el nodo no leyó la copia"
    expect_summary "tx-copy contra el nodo $n" "$out" misma_txid -eq 1 "la copia no tiene el tx_id de la real"
  done
  submit_and_time
  local limit=$((FINAL_FACTOR * usual + FINAL_SLACK_MS))
  local shown=">$FINAL_LIMIT s"
  [ -z "$FINAL_MS" ] || shown="$FINAL_MS ms"
  FIGURES+=("$(printf 'tx-copy  final en los cuatro validadores: sin copia %s ms, con la copia vista antes %s (límite %d ms)' "$usual" "$shown" "$limit")")
  echo "ataque ${FIGURES[-1]}"
  if [ -z "$FINAL_MS" ]; then
    fail "con la copia basura vista antes, la transferencia real no fue final en los cuatro en $FINAL_LIMIT s"
  elif [ "$FINAL_MS" -gt "$limit" ]; then
    fail "con la copia basura vista antes, la transferencia real tardó $FINAL_MS ms (límite $limit ms)"
  fi
}

# ------------------------------------------------------------------------------------------------

# Node 5 (full_node_layout, the validators its peers) is started for the transfers only: before, the
# validators are the only peers on 127.0.0.1, so that the lines they cause one another tell whether
# they proved their keys.
HOSTILE_BEFORE_LAUNCH=full_node_layout
hostile_cluster_up

selected standing && borrowed_standing
selected freeze && frozen_validator
selected junk-votes && junk_votes
selected member && member_gone_bad
selected tx-copy && tx_copy

echo "cifras:"
printf '  %s\n' "${FIGURES[@]}"
e2e_done
