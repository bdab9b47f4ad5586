/*
 * Checks and builds the SOCKS5 bytes the dialer exchanges with the Tor proxy, and turns each
 * outcome into the dialer's `NetworkError` texts. A caller sends `kSocks5Greeting`, passes the
 * 2-byte answer to `check_socks5_method_reply`, sends the buffer from `encode_socks5_connect`, and
 * passes the 4-byte reply head to `parse_socks5_reply_head`. The type it returns gives, through
 * `socks5_bound_address_size` and `socks5_bound_address_step`, how many bytes to read next and
 * which step to blame if that read fails. Every function is stateless, so no call order is kept
 * here beyond the one the caller follows.
 */
#include "network/transport/socks5_codec.hpp"

#include <fmt/format.h>

namespace veko {

// Only version 5 with method 0 passes. Any other pair is kept whole in the refusal, so a caller
// can show, say, 05 FF or 04 00 as it came.
std::expected<void, Socks5Refusal> check_socks5_method_reply(std::span<const std::uint8_t, kSocks5MethodReplySize> reply) {
  if (reply[0] == 0x05 && reply[1] == 0x00) return {};
  Socks5Refusal r{Socks5Refusal::Kind::kMethodRefused};
  r.method_reply = {reply[0], reply[1]};
  return std::unexpected(r);
}

std::expected<Bytes, Socks5Refusal> encode_socks5_connect(std::string_view host, std::uint16_t port) {
  // The length travels in a single byte, so 256 bytes or more cannot be encoded. The refusal is
  // returned before anything is built.
  if (host.size() > kSocks5MaxHostLength) return std::unexpected(Socks5Refusal{Socks5Refusal::Kind::kHostTooLong});
  Bytes out;
  // Five header bytes plus two port bytes: a 9-byte host gives a 16-byte request.
  out.reserve(host.size() + 7);
  // Address type 3 (domain) is used for every host. The cast cannot truncate because the size was
  // checked against 255 above.
  out.insert(out.end(), {0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())});
  append(out, as_bytes(host));
  // High byte first: port 9001 (0x2329) goes out as 23 29.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

std::expected<Socks5AddressType, Socks5Refusal> parse_socks5_reply_head(std::span<const std::uint8_t, kSocks5ReplyHeadSize> head) {
  // A wrong version and a nonzero reply code give the same refusal kind, and both bytes are kept.
  // head[2], the reserved byte, is never read.
  if (head[0] != 0x05 || head[1] != 0x00) {
    Socks5Refusal r{Socks5Refusal::Kind::kConnectRefused};
    r.version = head[0];
    r.reply_code = head[1];
    return std::unexpected(r);
  }
  switch (head[3]) {
    case 0x01:
      return Socks5AddressType::kIpv4;
    case 0x03:
      return Socks5AddressType::kDomain;
    case 0x04:
      return Socks5AddressType::kIpv6;
    default: {
      Socks5Refusal r{Socks5Refusal::Kind::kUnknownAddressType};
      r.address_type = head[3];
      return std::unexpected(r);
    }
  }
}

// Address bytes plus the two port bytes: 4 + 2 for IPv4 and 16 + 2 for IPv6. For a domain only the
// length byte is counted here, and `socks5_domain_rest_size` gives the rest.
std::size_t socks5_bound_address_size(Socks5AddressType type) {
  switch (type) {
    case Socks5AddressType::kIpv4:
      return 6;
    case Socks5AddressType::kIpv6:
      return 18;
    case Socks5AddressType::kDomain:
      return 1;
  }
  // Reached only for a value that is none of the three enumerators.
  return 0;
}

Socks5Step socks5_bound_address_step(Socks5AddressType type) {
  switch (type) {
    case Socks5AddressType::kIpv4:
      return Socks5Step::kReadBoundIpv4;
    case Socks5AddressType::kIpv6:
      return Socks5Step::kReadBoundIpv6;
    case Socks5AddressType::kDomain:
      return Socks5Step::kReadBoundDomainLength;
  }
  return Socks5Step::kReadBoundIpv4;
}

// The template is picked at run time, so it goes through `fmt::runtime`. Each template has one
// `{}` slot, which is filled with the I/O reason.
NetworkError socks5_io_error(Socks5Step step, std::string_view reason) {
  std::string_view text;
  switch (step) {
    case Socks5Step::kConnectProxy:
      text = "Fallo al conectar al proxy Tor SOCKS5: {}";
      break;
    case Socks5Step::kSendGreeting:
      text = "Fallo saludo SOCKS5: {}";
      break;
    case Socks5Step::kReadMethodReply:
      text = "Fallo respuesta SOCKS5: {}";
      break;
    case Socks5Step::kSendConnect:
      text = "Fallo al enviar comando SOCKS5 CONNECT: {}";
      break;
    case Socks5Step::kReadReplyHead:
      text = "Fallo al leer respuesta CONNECT: {}";
      break;
    case Socks5Step::kReadBoundIpv4:
      text = "Fallo leyendo BND.ADDR IPv4 SOCKS5: {}";
      break;
    case Socks5Step::kReadBoundDomainLength:
      text = "Fallo leyendo longitud BND.ADDR SOCKS5: {}";
      break;
    case Socks5Step::kReadBoundDomain:
      text = "Fallo leyendo BND.ADDR dominio SOCKS5: {}";
      break;
    case Socks5Step::kReadBoundIpv6:
      text = "Fallo leyendo BND.ADDR IPv6 SOCKS5: {}";
      break;
  }
  return NetworkError::connect_failed(fmt::format(fmt::runtime(text), reason));
}

// Only kConnectRefused uses host and port. Its text shows the reply code and not the version, so a
// version-4 head reads as code 0x00.
NetworkError socks5_refusal_error(const Socks5Refusal& refusal, std::string_view host, std::uint16_t port) {
  switch (refusal.kind) {
    case Socks5Refusal::Kind::kMethodRefused:
      return NetworkError::connect_failed("Proxy SOCKS5 rechazó la conexión anónima");
    case Socks5Refusal::Kind::kHostTooLong:
      return NetworkError::invalid_endpoint("Dirección Onion excede 255 caracteres");
    case Socks5Refusal::Kind::kConnectRefused:
      return NetworkError::connect_failed(fmt::format("Error en circuito Tor al conectar a {}:{} (código SOCKS5 0x{:02x})",
                                                      host, port, refusal.reply_code));
    case Socks5Refusal::Kind::kUnknownAddressType:
      return NetworkError::connect_failed(
          fmt::format("Tipo de dirección BND.ADDR SOCKS5 desconocido: 0x{:02x}", refusal.address_type));
  }
  return NetworkError::connect_failed("");
}

}  // namespace veko
