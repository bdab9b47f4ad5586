/*
 * Generates a key pair of the chosen post-quantum scheme and prints its algorithm, the public-key
 * size and the hash512 of the public key as the Veko address. keygen_scheme maps the argument to a
 * scheme without regard to letter case, and print_identity writes the three lines the schemes
 * share. A generation failure goes to fatal with the scheme's message. The pair lives only inside
 * its switch case and nothing of it but the public key's hash and size is printed.
 */
#include "node/cli/keygen_cmd.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "crypto-hash/hash512.hpp"
#include "crypto-pqc/falcon_keys.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cli/console.hpp"
#include "node/cli/fatal.hpp"

namespace veko {
namespace {

enum class KeygenScheme { kMlDsa87, kFalcon1024, kHybrid };

// The scheme words are ASCII and no other character lower-cases into their letters, so ASCII
// lower-casing decides as full Unicode lower-casing would.
KeygenScheme keygen_scheme(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "falcon") return KeygenScheme::kFalcon1024;
  if (t == "hybrid") return KeygenScheme::kHybrid;
  // Any other word, the empty text included, selects ML-DSA-87. For example, "FALCON" becomes
  // "falcon" and selects Falcon-1024, while "ed25519" selects ML-DSA-87.
  return KeygenScheme::kMlDsa87;
}

void print_identity(std::string_view algorithm, std::string_view size_line, ByteSpan public_key) {
  fmt::print("  • Algoritmo:          {}\n", algorithm);
  fmt::print("{}\n", size_line);
  fmt::print("  • Dirección Veko:     {}\n", hash512(public_key));
}

}  // namespace

void keygen_cmd(std::string_view scheme) {
  fmt::print("[Veko] Generador de Identidad Criptográfica Post-Cuántica\n{}\n", kRule);
  switch (keygen_scheme(scheme)) {
    case KeygenScheme::kMlDsa87: {
      auto pair = MlDsa87KeyPair::generate();
      if (!pair) fatal("Error al generar ML-DSA-87", pair.error());
      // The ML-DSA-87 size line prints the constant kMlDsa87PublicKeyBytes, while the Falcon and
      // hybrid cases print the size of the actual key span.
      print_identity("ML-DSA-87 / Dilithium-5 (NIST FIPS 204 Nivel 5)",
                     fmt::format("  • Tamaño Clave Pub:   {} bytes", kMlDsa87PublicKeyBytes), pair->public_key().bytes());
      break;
    }
    case KeygenScheme::kFalcon1024: {
      auto pair = Falcon1024KeyPair::generate();
      if (!pair) fatal("Error al generar Falcon-1024", pair.error());
      // pk is a view into pair's public key, and pair lives until the end of this case, so the
      // view stays valid through print_identity.
      ByteSpan pk = pair->public_key().bytes();
      print_identity("Falcon-1024 / FN-DSA-1024 (NIST Nivel 5)", fmt::format("  • Tamaño Clave Pub:   {} bytes", pk.size()),
                     pk);
      break;
    }
    case KeygenScheme::kHybrid: {
      auto pair = HybridKeyPair::generate();
      if (!pair) fatal("Error al generar par Híbrido", pair.error());
      ByteSpan pk = pair->public_key().bytes();
      print_identity("Híbrido Dual (ML-DSA-87 + Falcon-1024)",
                     fmt::format("  • Tamaño Clave Pub:   {} bytes (2 retículos matemáticos independientes)", pk.size()),
                     pk);
      break;
    }
  }
  fmt::print("  • Resistencia:        Inmune a ataques cuánticos (Algoritmo de Shor/Grover)\n{}\n", kRule);
  std::fflush(stdout);
}

}  // namespace veko
