#!/usr/bin/env bash
# `veko-node start` when another socket already listens on its P2P port: the node can neither accept
# nor (with its network service gone) dial, so it must not call itself operational. It prints
# "[P2P Server Error] ..." and then its closing line, never "Nodo operativo", exits with a non-zero
# status, and leaves in its data directory nothing an ordinary start and stop would not write: a
# fresh directory holds only files an ordinary run also makes, and a directory an earlier run
# used is byte for byte as it was.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
source "$(dirname "${BASH_SOURCE[0]}")/lib/daemon.bash"

export TOR_CONTROL_ADDR=127.0.0.1:$(free_port)
unset VEKO_REWARD_ADDRESS TOR_PROXY
CLOSING="[Veko] Nodo validador finalizado. Todos los bloques y estados están sincronizados en disco."
TAKEN="[P2P Server Error] Error de E/S en red P2P: Address already in use"

# A listener on a free loopback port below the ephemeral range, until the script ends; its port in
# HELD. Later `listen` lines point the nodes at it.
python3 -c '
import random, socket, sys, time
for _ in range(500):
    s = socket.socket()
    port = random.randint(10000, 32767)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    s.listen(8)
    print("LISTENING", port, flush=True)
    break
else:
    sys.exit(1)
while True:
    time.sleep(60)' >"$E2E_TMP/holder.out" 2>&1 &
daemon_track "$!"
disown "$!"
# A loaded machine can take many seconds to start the interpreter.
deadline=$((SECONDS + 60))
until grep -q '^LISTENING ' "$E2E_TMP/holder.out" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || { fail "no se pudo ocupar un puerto: $(cat "$E2E_TMP/holder.out")"; e2e_done; }
  sleep 0.05
done
HELD=$(sed -n 's/^LISTENING //p' "$E2E_TMP/holder.out")

# listen_on_held DIR: DIR/veko.conf listens on the held port.
listen_on_held() { sed -i "s/^listen = .*/listen = 127.0.0.1:$HELD/" "$E2E_TMP/$1/veko.conf"; }

# start_taken NAME DIR: `start DIR/veko.conf` to its end, standard output and error in one file
# (NAME.all) so that their order shows; the status in RC.
start_taken() {
  RC=0
  (cd "$E2E_TMP" && timeout 60 "$VEKO_NODE" start "$2/veko.conf") >"$E2E_TMP/$1.all" 2>&1 || RC=$?
}

expect_stopped_before_operational() {
  local out=$E2E_TMP/$1.all
  expect_nonzero_status
  expect_lines_in_order "$out" "$TAKEN" "$CLOSING"
  ! grep -qF "Nodo operativo" "$out" || fail "se anunció operativo: $(cat "$out")"
  [ "$(grep -cxF "$TAKEN" "$out")" = 1 ] || fail "la línea de error no aparece una sola vez"
}

# files_of DIR: the data directory's files, one relative path per line, sorted.
files_of() { (cd "$E2E_TMP/$1/data" && find . -type f | sort); }
# state_of DIR: every file of the data directory with its SHA-256.
state_of() { (cd "$E2E_TMP/$1/data" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

case_name "arranque y parada normales (referencia)"
write_node_conf REF
daemon_start ref start REF/veko.conf
wait_for_line ref "[Veko] Nodo operativo" 60
kill -INT "$DAEMON_PID"
daemon_wait 30
expect_status 0

case_name "puerto ocupado con un directorio de datos nuevo"
write_node_conf NEW
listen_on_held NEW
start_taken new NEW
expect_stopped_before_operational new
extra=$(comm -23 <(files_of NEW) <(files_of REF))
[ -z "$extra" ] || fail "archivos que un arranque normal no escribe: $extra"

case_name "puerto ocupado con el directorio de un arranque anterior"
state_of REF >"$E2E_TMP/ref.before"
listen_on_held REF
start_taken again REF
expect_stopped_before_operational again
diff -u "$E2E_TMP/ref.before" <(state_of REF) >&2 || fail "el directorio de datos cambió"

e2e_done
