#!/usr/bin/env bash
# Drives `veko-node wallet create | show | export | restore` for the three schemes with standard input
# closed or piped, and checks the printed lines, the files and what the binary refuses.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
BIN=$VEKO_NODE
T=$E2E_TMP
cd "$T"
has() { # has <output> <exact line>
  grep -qxF -- "$2" <<<"$1" || fail "falta la línea: $2"
}
lacks() { # lacks <output> <fixed text>
  if grep -qF -- "$2" <<<"$1"; then fail "no debía aparecer: $2"; fi
}
field() { # field <output> <label>: the text after the label on its line
  grep -F -- "$2" <<<"$1" | head -n1 | sed "s/^.*$2 *//"
}
RULE=$(printf -- '-%.0s' $(seq 80))

declare -A NAME=([mldsa]="ML-DSA-87 (FIPS 204)" [falcon]="Falcon-1024 (FIPS 206)"
                 [hybrid]="Híbrido Dual (ML-DSA-87 + Falcon-1024)")
declare -A SIZE=([mldsa]=7769 [falcon]=4379 [hybrid]=11867)
declare -A SECRET=([mldsa]=4896 [falcon]=2305 [hybrid]=7201)
declare -A PUBLIC=([mldsa]=2592 [falcon]=1793 [hybrid]=4385)

for scheme in mldsa falcon hybrid; do
  case_name "$scheme: create, show, export, restore"
  w="$T/$scheme.veko"
  out=$("$BIN" wallet create "$w" "$scheme" clave1 <&-)
  has "$out" "[Veko] Creación de Billetera Cifrada con Argon2id"
  has "$out" "$RULE"
  has "$out" ">> Generando identidad matemática post-cuántica determinista..."
  has "$out" "¡Billetera creada y cifrada con éxito!"
  has "$out" "  • Algoritmo de Firma:     ${NAME[$scheme]}"
  has "$out" "  • Archivo Keystore:       $w"
  has "$out" "  • Cifrado Local:          Argon2id (64 MiB RAM, 3 iter) + BLAKE3-XOF Keyed MAC"
  has "$out" "FRASE SEMILLA DE RECUPERACIÓN (33 PALABRAS — ANÓTALA EN PAPEL):"
  has "$out" "usando: veko-node wallet restore $w $scheme <PASSWORD>"
  addr=$(field "$out" "• Dirección Pública Veko:")
  [[ $addr =~ ^[0-9a-f]{128}$ ]] || fail "$scheme: dirección mal formada: $addr"
  phrase=$(grep -A1 -F "FRASE SEMILLA" <<<"$out" | tail -n1)
  [[ $phrase == "  "* ]] || fail "$scheme: la frase no empieza con dos espacios"
  [ "$(wc -w <<<"$phrase")" -eq 33 ] || fail "$scheme: la frase no tiene 33 palabras"

  # The file: its size, private mode, and a BLAKE3-512 of the rest in its first 64 bytes.
  [ "$(stat -c %s "$w")" -eq "${SIZE[$scheme]}" ] || fail "$scheme: tamaño $(stat -c %s "$w")"
  [ "$(stat -c %a "$w")" = 600 ] || fail "$scheme: modo $(stat -c %a "$w")"
  head_hex=$(head -c 64 "$w" | od -An -tx1 -v | tr -d ' \n')
  body_hex=$(tail -c +65 "$w" | b3sum --length 64 --no-names)
  [ "$head_hex" = "$body_hex" ] || fail "$scheme: la cabecera no es el BLAKE3-512 del resto"
  ls "$T" | grep -q '\.tmp$' && fail "$scheme: quedó un archivo temporal"

  # show: the five facts, then the password verdict.
  out=$("$BIN" wallet show "$w" clave1 <&-)
  has "$out" "[Veko] Billetera"
  has "$out" "  • Archivo Keystore:       $w"
  has "$out" "  • Dirección Pública Veko: $addr"
  has "$out" "  • Algoritmo de Firma:     ${NAME[$scheme]}"
  has "$out" "  • Tamaño Clave Pública:   ${PUBLIC[$scheme]} bytes"
  has "$out" "  • Estado de Contraseña:   [OK] Contraseña correcta. Integridad verificada."
  has "$out" "  • Acceso a Clave Privada: AUTORIZADO (Lista para firmar transacciones)"
  created=$(field "$out" "• Timestamp de Creación:")
  [[ $created =~ ^[0-9]+$ ]] && [ "$created" -gt 1700000000 ] || fail "$scheme: timestamp $created"

  # export: the secret key in hexadecimal, two digits per byte.
  out=$("$BIN" wallet export "$w" clave1 <&-)
  has "$out" "[Veko] Exportación de Clave Privada Post-Cuántica"
  has "$out" "ADVERTENCIA EXTREMA: NUNCA compartas esta clave privada con nadie."
  has "$out" "  • Dirección Pública: $addr"
  has "$out" "  • Clave Privada Hex (${SECRET[$scheme]} bytes):"
  key=$(grep -A1 -F "Clave Privada Hex" <<<"$out" | tail -n1)
  [[ $key =~ ^[0-9a-f]+$ ]] && [ ${#key} -eq $((2 * SECRET[$scheme])) ] || fail "$scheme: clave exportada de ${#key} caracteres"

  # restore from the printed phrase typed in capitals with extra blanks: same address and scheme.
  typed=$(tr 'a-z' 'A-Z' <<<"$phrase" | sed 's/ /   /g')
  out=$(printf '\t%s  \n' "$typed" | "$BIN" wallet restore "$T/$scheme-restored.veko" "$scheme" otra-clave)
  has "$out" "[Veko] Restauración de Billetera desde Frase Semilla (33 palabras)"
  # The prompt has no line end and piped input is not echoed, so the answer follows on its line.
  has "$out" "Ingresa las 33 palabras de recuperación separadas por espacios: ¡Billetera restaurada con éxito!"
  has "$out" "  • Dirección Pública Veko: $addr"
  has "$out" "  • Algoritmo de Firma:     ${NAME[$scheme]}"
  out=$("$BIN" wallet show "$T/$scheme-restored.veko" otra-clave <&-)
  has "$out" "  • Dirección Pública Veko: $addr"
  has "$out" "  • Estado de Contraseña:   [OK] Contraseña correcta. Integridad verificada."
done

case_name "contraseña incorrecta, archivo existente, contraseña corta"
w="$T/mldsa.veko"
before=$(b3sum --no-names "$w")

# A wrong password: the facts are still shown, the key is not.
out=$("$BIN" wallet show "$w" clave2 <&-)
has "$out" "  • Estado de Contraseña:   [ERROR] Contraseña incorrecta. Acceso denegado."
has "$out" "  • Tamaño Clave Pública:   2592 bytes"
lacks "$out" "AUTORIZADO"
out=$("$BIN" wallet export "$w" "clave1 " <&-)
has "$out" "Error: Contraseña incorrecta. Operación de exportación cancelada."
lacks "$out" "Clave Privada Hex"

# create and restore never replace an existing file.
out=$("$BIN" wallet create "$w" mldsa clave1 <&-)
has "$out" "Error: Ya existe un archivo de billetera en: $w"
has "$out" "Por seguridad, no se sobreescribirá. Elige otra ruta o elimina el archivo existente."
lacks "$out" "Generando"
out=$(echo "abaco" | "$BIN" wallet restore "$w" mldsa clave1)
has "$out" "Error: Ya existe un archivo de billetera en: $w"
lacks "$out" "Por seguridad"
[ "$(b3sum --no-names "$w")" = "$before" ] || fail "el archivo existente cambió"

# Passwords of fewer than 4 characters (after trimming) are refused; nothing is written.
for short in abc "  ab " "ñññ"; do
  out=$("$BIN" wallet create "$T/corta.veko" mldsa "$short" <&-)
  has "$out" "Error: La contraseña debe tener al menos 4 caracteres."
done
[ -e "$T/corta.veko" ] && fail "se creó una billetera con contraseña corta"

case_name "entrada estándar cerrada, vacía o por tubería"
# Standard input closed or empty: every prompt gets an empty answer.
out=$("$BIN" wallet create "$T/vacia.veko" mldsa <&-)
has "$out" "Ingresa la contraseña para proteger tu billetera: Error: La contraseña debe tener al menos 4 caracteres."
out=$("$BIN" wallet restore "$T/vacia.veko" mldsa </dev/null)
has "$out" "Ingresa las 33 palabras de recuperación separadas por espacios: Error en frase semilla: Frase semilla inválida: Se requieren 33 palabras para entropía de 256 bits + checksum (encontradas 0)"
out=$("$BIN" wallet show "$w" <&-)
has "$out" "Ingresa tu contraseña para verificar la clave privada:   • Estado de Contraseña:   [ERROR] Contraseña incorrecta. Acceso denegado."

# Passwords piped on standard input, the action word in capitals, the scheme text in capitals.
out=$(printf '  clave-tubo \n' | "$BIN" wallet create "$T/tubo.veko" MLDSA)
has "$out" "  • Algoritmo de Firma:     ML-DSA-87 (FIPS 204)"
out=$(printf 'clave-tubo\n' | "$BIN" wallet SHOW "$T/tubo.veko")
has "$out" "Ingresa tu contraseña para verificar la clave privada:   • Estado de Contraseña:   [OK] Contraseña correcta. Integridad verificada."
# A phrase word outside the list, reported with its position.
out=$(echo "abaco abaco abaco abaco zzz $(printf 'abaco %.0s' $(seq 28))" | "$BIN" wallet restore "$T/x.veko" mldsa clave1)
has "$out" "Ingresa las 33 palabras de recuperación separadas por espacios: Error en frase semilla: Frase semilla inválida: Palabra desconocida en posición 5: 'zzz'"

case_name "contraseña en una terminal: sin eco"
# On a terminal the password prompt turns echo off: the typed password never reaches the screen,
# and the wallet opens with it afterwards. Python's pty module plays the terminal.
out=$(python3 - "$BIN" "$T/tty.veko" <<'PY'
import os, pty, select, sys, time
binary, path = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execv(binary, [binary, "wallet", "create", path, "mldsa"])
out = b""
def read_until(token, timeout=60):
    global out
    end = time.time() + timeout
    while token not in out and time.time() < end:
        if select.select([fd], [], [], 0.5)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            out += chunk
read_until("contraseña para proteger tu billetera: ".encode())
os.write(fd, b"secreto-tty\n")
read_until(b"<end of output>")
os.waitpid(pid, 0)
sys.stdout.write(out.replace(b"\r\n", b"\n").decode("utf-8", "replace"))
PY
)
has "$out" "¡Billetera creada y cifrada con éxito!"
lacks "$out" "secreto-tty"
out=$("$BIN" wallet show "$T/tty.veko" secreto-tty <&-)
has "$out" "  • Estado de Contraseña:   [OK] Contraseña correcta. Integridad verificada."

case_name "acción desconocida y archivos dañados"
# An unknown action.
out=$("$BIN" wallet borrar "$w" <&-)
has "$out" "Acción de billetera no reconocida: borrar"
has "$out" "Uso: veko-node wallet <create|restore|show|export> [RUTA] [ESQUEMA] [PASSWORD]"

# A flipped byte after the checksum: the integrity text with both values.
cp "$w" "$T/roto.veko"
old=$(od -An -tu1 -j 5000 -N 1 "$T/roto.veko" | tr -d ' ')
printf "\\x$(printf %02x $((old ^ 1)))" | dd of="$T/roto.veko" bs=1 seek=5000 conv=notrunc status=none
cmp -s "$w" "$T/roto.veko" && fail "el byte no cambió"
stored=$(head -c 64 "$T/roto.veko" | od -An -tx1 -v | tr -d ' \n')
actual=$(tail -c +65 "$T/roto.veko" | b3sum --length 64 --no-names)
out=$("$BIN" wallet show "$T/roto.veko" clave1 <&-)
has "$out" "Error al leer el archivo de billetera: Archivo de billetera corrupto: Fallo de integridad: Checksum BLAKE3-512 no coincide (esperado: $stored, calculado: $actual)"
# The same flip with the checksum recomputed: only the MAC can tell, and it refuses the password.
tail -c +65 "$T/roto.veko" >"$T/payload"
{ b3sum --length 64 --raw "$T/payload"; cat "$T/payload"; } >"$T/resellado.veko"
out=$("$BIN" wallet show "$T/resellado.veko" clave1 <&-)
has "$out" "  • Estado de Contraseña:   [ERROR] Contraseña incorrecta. Acceso denegado."
out=$("$BIN" wallet show "$T/no-existe.veko" clave1 <&-)
has "$out" "Error al leer el archivo de billetera: No se encontró ningún archivo de billetera en: $T/no-existe.veko"

e2e_done
