/*
 * Formats a WalletError as the Spanish text the wallet prints, each kind a fixed prefix followed
 * by the detail it carries: its text, its four header bytes or its number.
 */
#include "wallet/wallet_error.hpp"

#include <fmt/format.h>

namespace veko {

std::string WalletError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return fmt::format("Error de E/S en billetera: {}", text_);
    case Kind::kWrongPassword:
      // Carries no detail, so a wrong password and a tampered file print the same.
      return "Contraseña incorrecta o firma de integridad MAC no válida";
    case Kind::kInvalidHeader:
      return fmt::format("Cabecera de archivo de billetera inválida: [{}, {}, {}, {}]", header_[0], header_[1],
                         header_[2], header_[3]);
    case Kind::kUnsupportedVersion:
      return fmt::format("Versión de billetera no soportada: {}", number_);
    case Kind::kUnknownScheme:
      // Two uppercase hex digits, so scheme tag 7 prints as 0x07.
      return fmt::format("Esquema criptográfico desconocido en billetera: 0x{:02X}", number_);
    case Kind::kCorrupt:
      return fmt::format("Archivo de billetera corrupto: {}", text_);
    case Kind::kArgon2:
      return fmt::format("Fallo en derivación de clave Argon2id: {}", text_);
    case Kind::kPqc:
      return fmt::format("Fallo en criptografía post-cuántica: {}", text_);
    case Kind::kInvalidPhrase:
      return fmt::format("Frase semilla inválida: {}", text_);
    case Kind::kAlreadyExists:
      return fmt::format("Ya existe una billetera en la ruta: {}", text_);
    case Kind::kNotFound:
      return fmt::format("No se encontró ningún archivo de billetera en: {}", text_);
    case Kind::kTransaction:
      return fmt::format("Error en transacción de billetera: {}", text_);
  }
  // Reached only if kind_ holds a value outside the enumerators; the message is then empty.
  return {};
}

}  // namespace veko
