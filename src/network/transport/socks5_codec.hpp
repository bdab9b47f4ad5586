#pragma once
// SOCKS5 (RFC 1928) as the node speaks it to a local Tor client: no authentication, and CONNECT by
// domain name (address type 3) whatever the host looks like, so that the name is resolved inside
// Tor and never by this host. Pure functions over bytes: the callers own the socket, every read and
// write and their time limits. The exchange, client side:
//
//   -> 05 01 00                                  greeting: one method, "no authentication"
//   <- 05 00                                     method chosen (2 bytes)
//   -> 05 01 00 03 n host[n] port_hi port_lo     CONNECT, one buffer of n + 7 bytes
//   <- 05 rep 00 atyp                            reply head (4 bytes); rep 0 is success
//   <- bound address: atyp 1: 6 bytes, atyp 4: 18 bytes, atyp 3: 1 length byte m, then m + 2
//
// Several clients share this codec (peer dialing, the seed-directory client, the wallet's RPC
// client) and each reports failures in its own words, so a refusal is a `Socks5Refusal` value. The
// dialer's texts are `socks5_refusal_error` and `socks5_io_error`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "network/message/network_error.hpp"

namespace veko {

inline constexpr std::array<std::uint8_t, 3> kSocks5Greeting{0x05, 0x01, 0x00};
inline constexpr std::size_t kSocks5MethodReplySize = 2;
inline constexpr std::size_t kSocks5ReplyHeadSize = 4;
// The CONNECT request carries the host's length in one byte.
inline constexpr std::size_t kSocks5MaxHostLength = 255;

// Why the proxy's answer (or our own request) ends the exchange; the bytes are kept so that each
// client can show them as it needs.
struct Socks5Refusal {
  enum class Kind : std::uint8_t {
    kMethodRefused,       // method reply other than 05 00
    kHostTooLong,         // host longer than 255 bytes
    kConnectRefused,      // reply head with a version other than 5 or a reply code other than 0
    kUnknownAddressType,  // bound address of a type other than 1, 3 or 4
  };
  Kind kind;
  std::array<std::uint8_t, 2> method_reply{};  // kMethodRefused
  std::uint8_t version = 0;                     // kConnectRefused
  std::uint8_t reply_code = 0;                  // kConnectRefused
  std::uint8_t address_type = 0;                // kUnknownAddressType
  bool operator==(const Socks5Refusal&) const = default;
};

// The bound address that follows a successful reply head; it is read and thrown away.
enum class Socks5AddressType : std::uint8_t { kIpv4 = 0x01, kDomain = 0x03, kIpv6 = 0x04 };

// Accepts exactly 05 00.
[[nodiscard]] std::expected<void, Socks5Refusal> check_socks5_method_reply(
    std::span<const std::uint8_t, kSocks5MethodReplySize> reply);

// 05 01 00 03, the host's length, the host's bytes unchanged, the port big-endian. A host longer
// than 255 bytes is refused (kHostTooLong); an empty host is sent as it is.
[[nodiscard]] std::expected<Bytes, Socks5Refusal> encode_socks5_connect(std::string_view host, std::uint16_t port);

// Checks the version (5) and the reply code (0); the reserved byte is not looked at. Then the type
// of the bound address that follows.
[[nodiscard]] std::expected<Socks5AddressType, Socks5Refusal> parse_socks5_reply_head(
    std::span<const std::uint8_t, kSocks5ReplyHeadSize> head);

// Bytes of the bound address still to read after the head: 6 for IPv4, 18 for IPv6, 1 (the length
// byte m) for a domain, after which `socks5_domain_rest_size(m)` more follow.
std::size_t socks5_bound_address_size(Socks5AddressType type);
inline std::size_t socks5_domain_rest_size(std::uint8_t length) { return std::size_t{length} + 2; }

// The steps of the exchange that do I/O, for `socks5_io_error`.
enum class Socks5Step : std::uint8_t {
  kConnectProxy,
  kSendGreeting,
  kReadMethodReply,
  kSendConnect,
  kReadReplyHead,
  kReadBoundIpv4,
  kReadBoundDomainLength,
  kReadBoundDomain,
  kReadBoundIpv6,
};

// The step that reads the first bytes of a bound address of this type.
Socks5Step socks5_bound_address_step(Socks5AddressType type);

// The dialer's errors: ConnectFailed "Fallo al conectar al proxy Tor SOCKS5: {}", "Fallo saludo
// SOCKS5: {}", "Fallo respuesta SOCKS5: {}", ... with the I/O error's own text.
NetworkError socks5_io_error(Socks5Step step, std::string_view reason);
// ConnectFailed "Proxy SOCKS5 rechazó la conexión anónima", "Error en circuito Tor al conectar a
// {host}:{port} (código SOCKS5 0x{:02x})", "Tipo de dirección BND.ADDR SOCKS5 desconocido: 0x{:02x}";
// InvalidEndpoint "Dirección Onion excede 255 caracteres".
NetworkError socks5_refusal_error(const Socks5Refusal& refusal, std::string_view host, std::uint16_t port);

}  // namespace veko
