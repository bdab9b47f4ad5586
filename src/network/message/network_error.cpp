/*
 * Builds I/O errors and turns each error kind into its Spanish display text. Kinds that carry data
 * format it into the sentence; the others return a fixed sentence.
 */
#include "network/message/network_error.hpp"

#include <fmt/format.h>

namespace veko {

NetworkError NetworkError::io(std::error_code code, std::string description) {
  NetworkError e(Kind::kIo);
  e.code_ = code;
  // An empty description falls back to the error code's own message.
  e.text_ = description.empty() ? code.message() : std::move(description);
  return e;
}

std::string NetworkError::message() const {
  // Each Kind enumerator has its own case, and each reads only the field that its factory sets.
  switch (kind_) {
    case Kind::kIo:
      return fmt::format("Error de E/S en red P2P: {}", text_);
    case Kind::kInvalidMagic:
      // Shows the four received bytes in the order they arrived.
      return fmt::format("Bytes mágicos de red inválidos: [{}, {}, {}, {}]", magic_[0], magic_[1], magic_[2],
                         magic_[3]);
    case Kind::kChecksumMismatch:
      return "Suma de comprobación BLAKE3-512 corrupta o no coincidente";
    case Kind::kFrameTooLarge:
      return fmt::format("Tamaño de marco de red excedido: {} bytes (máximo permitido: {})", length_, maximum_);
    case Kind::kUnknownMessageType:
      // The type is shown as lowercase two-digit hex. For example, 7 gives "0x07".
      return fmt::format("Tipo de mensaje desconocido: 0x{:02x}", type_);
    case Kind::kSerialization:
      return fmt::format("Error de serialización de red: {}", text_);
    case Kind::kPeerBanned:
      return fmt::format("Peer baneado: {}", text_);
    case Kind::kHandshakeFailed:
      return fmt::format("Fallo de handshake P2P: {}", text_);
    case Kind::kConnectionClosed:
      return "Conexión de red cerrada por el peer remoto";
    case Kind::kTimeout:
      return "Tiempo de espera de red agotado";
    case Kind::kChannelClosed:
      return "Canal interno de comunicación de red cerrado";
    case Kind::kPeerNotFound:
      return fmt::format("Peer no encontrado: {}", text_);
    case Kind::kMaxPeersReached:
      return "Límite máximo de peers alcanzado";
    case Kind::kConnectFailed:
      return fmt::format("Fallo al conectar con peer: {}", text_);
    case Kind::kInvalidEndpoint:
      return fmt::format("Dirección o endpoint de peer inválido: {}", text_);
  }
  // Reached only for a value outside the enumerators, such as one made by a cast. It gives an
  // empty text.
  return {};
}

}  // namespace veko
