/*
 * Maps 32 entropy bytes to 33 words and back, and derives a 64-byte master seed from a phrase.
 * Each byte selects the word at that index, and a 33rd word encodes the first byte of a tagged
 * hash of the entropy. Parsing splits and lower-cases the text, turns each word back into its
 * index, and compares the recomputed checksum with the last word. The seed is derived from the
 * joined word text and the passphrase rather than from the bytes, so matching word lists give the
 * same seed whether they came from entropy_to_phrase or from parse_recovery_phrase.
 */
#include "wallet/phrase.hpp"

#include <cstring>

#include "common/text.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

const std::array<std::string_view, 256> RECOVERY_WORDLIST = {
    // 0-15
    "abaco", "abril", "acero", "actor", "agua", "aire", "aldea", "alerta", "alma", "alpaca", "altura", "amable", "ambar", "amigo", "ancla", "andar",
    // 16-31
    "angel", "anillo", "antena", "apoyo", "arado", "arbol", "arco", "arena", "aroma", "arpa", "arte", "asfalto", "astro", "atlas", "atomo", "aulas",
    // 32-47
    "aurora", "avena", "avion", "aviso", "ayuda", "azucar", "azul", "bache", "bahia", "baile", "balsa", "bambu", "banco", "banda", "barco", "barro",
    // 48-63
    "base", "baston", "batalla", "bateria", "bazar", "bebida", "beca", "belen", "beso", "bicho", "bien", "bodega", "boina", "bolsa", "bomba", "borde",
    // 64-79
    "bosque", "bota", "boton", "bravo", "brazo", "brecha", "brillo", "brisa", "broche", "broma", "bronce", "brote", "bruja", "bruma", "bueno", "buey",
    // 80-95
    "bufanda", "buho", "bulto", "buque", "burro", "buscar", "buzon", "cabal", "cabina", "cabra", "cacao", "cadena", "cafe", "caja", "calma", "calor",
    // 96-111
    "calle", "cama", "camino", "campo", "canal", "canela", "canto", "caoba", "capa", "capaz", "caracol", "carbon", "carga", "carne", "caro", "carta",
    // 112-127
    "casa", "casco", "castor", "cauce", "causa", "caza", "cebada", "cedro", "ceja", "celda", "cena", "ceniza", "centro", "cerca", "cerdo", "cereza",
    // 128-143
    "cero", "cerro", "cesta", "cetro", "chacal", "chaleco", "chapa", "charco", "cheque", "chico", "chile", "chino", "chispa", "chivo", "choza", "ciclo",
    // 144-159
    "ciego", "cielo", "cien", "cierto", "cifra", "cima", "cinco", "cinta", "circo", "ciruela", "cisne", "cita", "ciudad", "claro", "clase", "clave",
    // 160-175
    "clavo", "clima", "club", "cobre", "coche", "codigo", "codo", "cofre", "cohete", "colina", "collar", "colmo", "color", "cometa", "comida", "compas",
    // 176-191
    "comun", "conde", "conejo", "conga", "coral", "corazon", "corcho", "cordero", "corona", "corral", "correo", "corte", "corteza", "cosa", "costa", "costo",
    // 192-207
    "craneo", "crater", "crema", "cresta", "cria", "crimen", "crisol", "cristal", "cromo", "crono", "cruce", "crudo", "cruel", "cruz", "cuadro", "cuarto",
    // 208-223
    "cuatro", "cubo", "cuchara", "cuello", "cuenca", "cuenta", "cuerda", "cuero", "cuerpo", "cuervo", "cuesta", "cueva", "cuidar", "culpa", "culto", "cumbre",
    // 224-239
    "cuna", "cuota", "cupula", "curva", "dado", "daga", "dama", "danza", "dardo", "dato", "deber", "debil", "dedo", "defensa", "dejar", "delta",
    // 240-255
    "denso", "diente", "dieta", "diez", "digno", "dilema", "dinero", "diosa", "disco", "diseno", "doble", "doce", "doctor", "dogma", "dolar", "dolor",
};

namespace {

constexpr std::string_view kChecksumTag = "VEKO-MNEMONIC-CHECKSUM-V1";
constexpr std::string_view kSeedTag = "VEKO-MNEMONIC-MASTER-SEED-V1";

// Only byte 0 of the tagged hash is kept, so the checksum word is one of the 256 list entries.
std::uint8_t checksum_byte(ByteSpan entropy) { return hash512_tagged(kChecksumTag, entropy).bytes[0]; }

// Linear search from index 0, length first: the first matching index is the byte.
int word_index(std::string_view word) {
  for (std::size_t i = 0; i < RECOVERY_WORDLIST.size(); ++i) {
    const std::string_view w = RECOVERY_WORDLIST[i];
    // Comparing lengths first keeps memcmp within both strings. A word with no match, such as one
    // holding non-ASCII bytes, returns -1.
    if (w.size() == word.size() && std::memcmp(w.data(), word.data(), w.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

PhraseWords entropy_to_phrase(const ByteArray<kPhraseEntropyBytes>& entropy) {
  PhraseWords words;
  words.reserve(kPhraseWords);
  // A uint8_t ranges over 0..255, so it always indexes inside the 256-entry list.
  for (std::uint8_t b : entropy) words.emplace_back(RECOVERY_WORDLIST[b]);
  // The 33rd word is the checksum; for 32 zero bytes it is "andar".
  words.emplace_back(RECOVERY_WORDLIST[checksum_byte(entropy)]);
  return words;
}

PhraseWords split_phrase_words(std::string_view text) {
  PhraseWords words;
  for (std::string_view raw : split_unicode_whitespace(text)) {
    SecureString w;
    // Only ASCII A-Z are lowered. Bytes of multi-byte UTF-8 letters pass through unchanged, so an
    // accented word stays unknown.
    for (char c : raw) w.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    words.push_back(std::move(w));
  }
  return words;
}

std::expected<PhraseWords, WalletError> parse_recovery_phrase(std::string_view text) {
  PhraseWords words = split_phrase_words(text);
  // The count is checked before any lookup, so a wrong count is reported even when some words are
  // also unknown.
  if (words.size() != kPhraseWords)
    return std::unexpected(WalletError::invalid_phrase(
        fmt::format("Se requieren 33 palabras para entropía de 256 bits + checksum (encontradas {})", words.size())));
  // There are 33 slots: the 32 entropy bytes, then the checksum byte at index 32.
  SecretArray<kPhraseWords> bytes;
  for (std::size_t i = 0; i < kPhraseWords; ++i) {
    int idx = word_index(words[i].view());
    if (idx < 0)
      return std::unexpected(WalletError::invalid_phrase(
          fmt::format("Palabra desconocida en posición {}: '{}'", i + 1, words[i].view())));
    bytes.bytes[i] = static_cast<std::uint8_t>(idx);
  }
  // Recomputes the checksum over the first 32 bytes and compares it with the 33rd. For example, 32
  // "abaco" words give zero entropy, whose checksum byte must be the index of "andar".
  if (checksum_byte(bytes.span().first(kPhraseEntropyBytes)) != bytes.bytes[kPhraseEntropyBytes])
    return std::unexpected(WalletError::invalid_phrase(
        "Checksum de frase semilla inválido; verifique el orden o escritura de las palabras"));
  // Returns the normalised words, not the indices, so the seed is always computed from lower-cased
  // text.
  return words;
}

SecureString join_words(const PhraseWords& words) {
  SecureString out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Words are joined with single spaces, with no leading or trailing space.
    if (i != 0) out.push_back(' ');
    out.append(words[i].view());
  }
  return out;
}

MasterSeed phrase_to_seed(const PhraseWords& words, std::string_view passphrase) {
  SecureBuffer buf;
  {
    // The joined copy lives in its own scope, so it is released as soon as its bytes are appended.
    SecureString joined = join_words(words);
    buf.append(joined.bytes());
  }
  // The zero byte marks where the phrase ends and the passphrase begins. Words from the list never
  // contain one.
  const std::uint8_t zero = 0;
  buf.append(ByteSpan(&zero, 1));
  buf.append(as_bytes(passphrase));
  Hash512 h = hash512_tagged(kSeedTag, buf);
  MasterSeed seed;
  // Copies seed.size() bytes out of the hash, then wipes the local hash.
  std::memcpy(seed.data(), h.data(), seed.size());
  secure_wipe(h.bytes.data(), h.bytes.size());
  return seed;
}

}  // namespace veko
