#pragma once
// The error of the whole peer-to-peer network: frames, message decoding, the secure channel,
// connections, dialing, sessions and the service. Variants keep one fixed order; message() gives the
// display text.

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "common/error.hpp"

namespace veko {

class NetworkError {
 public:
  enum class Kind : std::uint8_t {
    kIo,
    kInvalidMagic,
    kChecksumMismatch,
    kFrameTooLarge,
    kUnknownMessageType,
    kSerialization,
    kPeerBanned,
    kHandshakeFailed,
    kConnectionClosed,
    kTimeout,
    kChannelClosed,
    kPeerNotFound,
    kMaxPeersReached,
    kConnectFailed,
    kInvalidEndpoint,
  };

  // `description` is the I/O error's own wording; when empty, the code's message is shown.
  static NetworkError io(std::error_code code, std::string description = {});
  static NetworkError invalid_magic(std::array<std::uint8_t, 4> received) {
    NetworkError e(Kind::kInvalidMagic);
    e.magic_ = received;
    return e;
  }
  static NetworkError checksum_mismatch() { return NetworkError(Kind::kChecksumMismatch); }
  static NetworkError frame_too_large(std::uint64_t length, std::uint64_t maximum) {
    NetworkError e(Kind::kFrameTooLarge);
    e.length_ = length;
    e.maximum_ = maximum;
    return e;
  }
  static NetworkError unknown_message_type(std::uint8_t type) {
    NetworkError e(Kind::kUnknownMessageType);
    e.type_ = type;
    return e;
  }
  static NetworkError serialization(std::string text) { return with_text(Kind::kSerialization, std::move(text)); }
  static NetworkError peer_banned(std::string text) { return with_text(Kind::kPeerBanned, std::move(text)); }
  static NetworkError handshake_failed(std::string text) { return with_text(Kind::kHandshakeFailed, std::move(text)); }
  static NetworkError connection_closed() { return NetworkError(Kind::kConnectionClosed); }
  static NetworkError timeout() { return NetworkError(Kind::kTimeout); }
  static NetworkError channel_closed() { return NetworkError(Kind::kChannelClosed); }
  static NetworkError peer_not_found(std::string text) { return with_text(Kind::kPeerNotFound, std::move(text)); }
  static NetworkError max_peers_reached() { return NetworkError(Kind::kMaxPeersReached); }
  static NetworkError connect_failed(std::string text) { return with_text(Kind::kConnectFailed, std::move(text)); }
  static NetworkError invalid_endpoint(std::string text) { return with_text(Kind::kInvalidEndpoint, std::move(text)); }

  Kind kind() const { return kind_; }
  std::error_code io_code() const { return code_; }                         // Io
  const std::array<std::uint8_t, 4>& magic() const { return magic_; }        // InvalidMagic
  std::uint64_t length() const { return length_; }                           // FrameTooLarge
  std::uint64_t maximum() const { return maximum_; }                         // FrameTooLarge
  std::uint8_t message_type() const { return type_; }                        // UnknownMessageType
  // Io (description), Serialization, PeerBanned, HandshakeFailed, PeerNotFound, ConnectFailed,
  // InvalidEndpoint.
  const std::string& text() const { return text_; }

  // "Tamaño de marco de red excedido: 16777217 bytes (máximo permitido: 16777216)" and the others.
  std::string message() const;

  bool operator==(const NetworkError&) const = default;

 private:
  explicit NetworkError(Kind k) : kind_(k) {}
  static NetworkError with_text(Kind k, std::string text) {
    NetworkError e(k);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind_;
  std::error_code code_{};
  std::array<std::uint8_t, 4> magic_{};
  std::uint64_t length_ = 0;
  std::uint64_t maximum_ = 0;
  std::uint8_t type_ = 0;
  std::string text_;
};

}  // namespace veko
