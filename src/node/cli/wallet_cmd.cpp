/*
 * Carries out the `wallet` subcommands on a keystore file: show, create, restore and export.
 * wallet_cmd lower-cases the action and hands it to one handler, which prints to standard output
 * through line and linef and returns as soon as it has printed an error. create and restore look
 * at the path before prompting and again just before saving, so they never replace anything
 * already there. Each draws a fresh salt and nonce from the operating system, and create also
 * draws the phrase entropy. Phrase, entropy and typed text are kept in inner blocks so they go out
 * of scope as soon as they are used.
 */
#include "node/cli/wallet_cmd.hpp"

#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/os_random.hpp"
#include "common/secure.hpp"
#include "common/text.hpp"
#include "node/cli/console.hpp"
#include "node/cli/fatal.hpp"
#include "node/cli/prompt.hpp"
#include "wallet/wallet.hpp"

namespace veko {
namespace {

// fwrite takes the view's size, so the text needs no terminating null. An empty text prints just
// the newline.
void line(std::string_view text = {}) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

template <typename... Args>
void linef(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// The command words and scheme names are ASCII, and no character outside ASCII lower-cases into an
// ASCII letter they contain, so ASCII lower-casing decides exactly as full Unicode lower-casing.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Anything at the path counts, a dangling symbolic link included: a create never replaces it.
bool something_at(std::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

// The password as passed on the command line, or asked for (without echo on a terminal).
SecureString password_or_prompt(const std::optional<SecureString>& given, std::string_view prompt) {
  if (given) return *given;
  return prompt_password(prompt);
}

// Counts UTF-8 characters, not bytes, after trimming whitespace at both ends. For example, "  ab c
// " trims to "ab c", which is 4 characters and accepted, while "ñññ" is 6 bytes but 3 characters
// and refused.
bool password_too_short(const SecureString& password) {
  return utf8_char_count(trim_unicode_whitespace(password.view())) < 4;
}

template <std::size_t N>
void fill_random(ByteArray<N>& out) {
  // Callers use the bytes straight after this returns, so a failure is passed to fatal instead of
  // being returned to them.
  if (auto ok = os_random(out); !ok) fatal("Error al obtener entropía del sistema operativo", ok.error());
}

// Prints the secret key in hexadecimal through a small buffer that is wiped afterwards.
void print_secret_hex(ByteSpan secret) {
  // Each secret byte becomes two lowercase digits, high nibble first.
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[256];
  std::size_t used = 0;
  for (std::uint8_t b : secret) {
    buf[used++] = kDigits[b >> 4];
    buf[used++] = kDigits[b & 15];
    // The buffer is written out whenever it is full, which is every 128 secret bytes.
    if (used == sizeof buf) {
      std::fwrite(buf, 1, used, stdout);
      used = 0;
    }
  }
  // Writes what is left of the last chunk, which may be nothing.
  std::fwrite(buf, 1, used, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // Wipes the whole buffer, so the digits of the last chunk do not stay on the stack.
  secure_wipe(buf, sizeof buf);
}

void show(std::string_view path, const std::optional<SecureString>& given) {
  line("[Veko] Billetera");
  line(kRule);
  // The public fields come from the file alone and are printed before any password is asked.
  auto ks = load_keystore(path);
  if (!ks) {
    linef("Error al leer el archivo de billetera: {}", ks.error());
    return;
  }
  linef("  • Archivo Keystore:       {}", path);
  linef("  • Dirección Pública Veko: {}", ks->address);
  linef("  • Algoritmo de Firma:     {}", wallet_scheme_name(ks->scheme));
  linef("  • Tamaño Clave Pública:   {} bytes", ks->public_key.size());
  linef("  • Timestamp de Creación:  {}", ks->created_at);
  line(kRule);
  SecureString password = password_or_prompt(given, "Ingresa tu contraseña para verificar la clave privada: ");
  // The unlocked wallet serves only as a pass or fail check of the password.
  if (auto unlocked = wallet_unlock(*ks, password.bytes())) {
    line("  • Estado de Contraseña:   [OK] Contraseña correcta. Integridad verificada.");
    line("  • Acceso a Clave Privada: AUTORIZADO (Lista para firmar transacciones)");
  } else {
    line("  • Estado de Contraseña:   [ERROR] Contraseña incorrecta. Acceso denegado.");
  }
  line(kRule);
}

void print_exists(std::string_view path) { linef("Error: Ya existe un archivo de billetera en: {}", path); }

void create(std::string_view path, std::string_view scheme_text, const std::optional<SecureString>& given) {
  line("[Veko] Creación de Billetera Cifrada con Argon2id");
  line(kRule);
  // The same refusal is used both before the prompt and after key generation.
  auto refuse = [&] {
    print_exists(path);
    line("Por seguridad, no se sobreescribirá. Elige otra ruta o elimina el archivo existente.");
  };
  // The first check runs before the prompt, so nobody types a password for a path that will be
  // refused.
  if (something_at(path)) return refuse();
  SecureString password = password_or_prompt(given, "Ingresa la contraseña para proteger tu billetera: ");
  if (password_too_short(password)) {
    line("Error: La contraseña debe tener al menos 4 caracteres.");
    return;
  }
  // Any text other than the two known names gives the hybrid scheme.
  const std::uint8_t scheme = wallet_scheme_from_text(scheme_text);
  line();
  line(">> Generando identidad matemática post-cuántica determinista...");
  std::fflush(stdout);

  PhraseWords words;
  {
    SecretArray<kPhraseEntropyBytes> entropy;
    fill_random(entropy.bytes);
    words = entropy_to_phrase(entropy.bytes);
  }
  ByteArray<32> salt, nonce;
  fill_random(salt);
  fill_random(nonce);
  // create and restore pass the same empty string here, so the phrase and the scheme are the only
  // inputs the user carries between them.
  auto made = wallet_from_phrase(scheme, words, "", password.bytes(), salt, nonce);
  if (!made) {
    linef("Error al crear billetera: {}", made.error());
    return;
  }
  // The password prompt can take a while; a file that appeared meanwhile is not replaced either.
  if (something_at(path)) return refuse();
  if (auto saved = save_keystore(path, made->keystore); !saved) {
    linef("Error al guardar la billetera en disco: {}", saved.error());
    return;
  }
  line("¡Billetera creada y cifrada con éxito!");
  line(kRule);
  linef("  • Dirección Pública Veko: {}", made->keystore.address);
  linef("  • Algoritmo de Firma:     {}", wallet_scheme_name(scheme));
  linef("  • Archivo Keystore:       {}", path);
  line("  • Cifrado Local:          Argon2id (64 MiB RAM, 3 iter) + BLAKE3-XOF Keyed MAC");
  line(kRule);
  line("FRASE SEMILLA DE RECUPERACIÓN (33 PALABRAS — ANÓTALA EN PAPEL):");
  {
    // The phrase is built inside a SecureString, indented by two spaces, and printed once.
    SecureString phrase("  ");
    phrase.append(join_words(words).view());
    line(phrase.view());
  }
  line(kRule);
  line("IMPORTANTE:");
  line("Con estas 33 palabras puedes restaurar tu dirección y claves en cualquier equipo");
  // Echoes the scheme exactly as typed, so the printed restore command picks the same scheme
  // through wallet_scheme_from_text.
  linef("usando: veko-node wallet restore {} {} <PASSWORD>", path, scheme_text);
  line(kRule);
}

void restore(std::string_view path, std::string_view scheme_text, const std::optional<SecureString>& given) {
  line("[Veko] Restauración de Billetera desde Frase Semilla (33 palabras)");
  line(kRule);
  // The path is checked before asking for the 33 words, so the phrase is not typed for nothing.
  if (something_at(path)) return print_exists(path);
  PhraseWords words;
  {
    SecureString typed = prompt_line("Ingresa las 33 palabras de recuperación separadas por espacios: ");
    auto parsed = parse_recovery_phrase(typed.view());
    if (!parsed) {
      linef("Error en frase semilla: {}", parsed.error());
      return;
    }
    words = std::move(*parsed);
  }
  SecureString password = password_or_prompt(given, "Ingresa la nueva contraseña local para cifrar la billetera: ");
  if (password_too_short(password)) {
    line("Error: La contraseña debe tener al menos 4 caracteres.");
    return;
  }
  const std::uint8_t scheme = wallet_scheme_from_text(scheme_text);
  ByteArray<32> salt, nonce;
  fill_random(salt);
  fill_random(nonce);
  auto made = wallet_from_phrase(scheme, words, "", password.bytes(), salt, nonce);
  if (!made) {
    linef("Error al restaurar billetera: {}", made.error());
    return;
  }
  // Checked again because the prompts and key derivation take time, and a file may have appeared
  // meanwhile.
  if (something_at(path)) return print_exists(path);
  if (auto saved = save_keystore(path, made->keystore); !saved) {
    linef("Error al guardar billetera restaurada: {}", saved.error());
    return;
  }
  line("¡Billetera restaurada con éxito!");
  linef("  • Dirección Pública Veko: {}", made->keystore.address);
  linef("  • Algoritmo de Firma:     {}", wallet_scheme_name(scheme));
  linef("  • Archivo Keystore:       {}", path);
  line(kRule);
}

void export_key(std::string_view path, const std::optional<SecureString>& given) {
  line("[Veko] Exportación de Clave Privada Post-Cuántica");
  line(kRule);
  auto ks = load_keystore(path);
  if (!ks) {
    linef("Error al leer el archivo de billetera: {}", ks.error());
    return;
  }
  SecureString password = password_or_prompt(given, "Ingresa tu contraseña para autorizar la exportación: ");
  // The secret key is only reachable through a successful unlock, so a wrong password prints
  // nothing secret.
  auto unlocked = wallet_unlock(*ks, password.bytes());
  if (!unlocked) {
    line("Error: Contraseña incorrecta. Operación de exportación cancelada.");
    line(kRule);
    return;
  }
  line("ADVERTENCIA EXTREMA: NUNCA compartas esta clave privada con nadie.");
  line("Cualquiera con esta clave puede transferir y gastar todos tus fondos.");
  line(kRule);
  linef("  • Dirección Pública: {}", unlocked->address);
  linef("  • Clave Privada Hex ({} bytes):", unlocked->secret_key.size());
  print_secret_hex(unlocked->secret_key.span());
  line(kRule);
}

}  // namespace

// Case-insensitive, and anything unrecognised, the empty text included, falls to hybrid. For
// example, "MLDSA" gives ML-DSA-87 and "dilithium" gives the hybrid scheme.
std::uint8_t wallet_scheme_from_text(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "mldsa") return kWalletSchemeMlDsa87;
  if (t == "falcon") return kWalletSchemeFalcon1024;
  return kWalletSchemeHybrid;
}

// An unknown scheme byte is named as hybrid, the same default wallet_scheme_from_text falls back
// to.
std::string_view wallet_scheme_name(std::uint8_t scheme) {
  switch (scheme) {
    case kWalletSchemeMlDsa87:
      return "ML-DSA-87 (FIPS 204)";
    case kWalletSchemeFalcon1024:
      return "Falcon-1024 (FIPS 206)";
    default:
      return "Híbrido Dual (ML-DSA-87 + Falcon-1024)";
  }
}

void wallet_cmd(std::string_view action, std::string_view path, std::string_view scheme,
                const std::optional<SecureString>& password) {
  // Lower-cased so that "Create" or "SHOW" work, while the error message repeats the action as it
  // was typed.
  const std::string a = ascii_lower(action);
  if (a == "show") {
    show(path, password);
  } else if (a == "restore") {
    restore(path, scheme, password);
  } else if (a == "create") {
    create(path, scheme, password);
  } else if (a == "export") {
    export_key(path, password);
  } else {
    linef("Acción de billetera no reconocida: {}", action);
    line("Uso: veko-node wallet <create|restore|show|export> [RUTA] [ESQUEMA] [PASSWORD]");
  }
  // Flushes once at the end so every handler's output is written out before returning.
  std::fflush(stdout);
}

}  // namespace veko
