#pragma once
// Socket addresses as the node's files and settings write them: "a.b.c.d:port" and
// "[v6-address]:port" (optionally "[v6-address%scope]:port"). Parsing is strict and never resolves
// a name, so "localhost:9001" is refused rather than looked up; printing gives one canonical form
// (IPv6 in RFC 5952 style: lower-case, no leading zeros, the first longest run of two or more zero
// groups as "::", ::ffff:a.b.c.d for IPv4-mapped addresses).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.hpp"

namespace veko {

class SocketAddrError {
 public:
  std::string message() const { return "invalid socket address syntax"; }
  bool operator==(const SocketAddrError&) const = default;
};

class SocketAddr {
 public:
  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t scope_id = 0);

  bool is_v4() const { return v4_; }
  // The four octets of an IPv4 address (meaningless for IPv6).
  std::array<std::uint8_t, 4> v4_octets() const { return {ip_[0], ip_[1], ip_[2], ip_[3]}; }
  // The sixteen octets of an IPv6 address (for IPv4 the first four hold the address).
  const std::array<std::uint8_t, 16>& v6_octets() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t scope_id() const { return scope_id_; }
  SocketAddr with_port(std::uint16_t port) const {
    SocketAddr a = *this;
    a.port_ = port;
    return a;
  }
  // 0.0.0.0 or ::
  bool is_unspecified() const;

  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;

 private:
  SocketAddr() = default;
  bool v4_ = true;
  std::array<std::uint8_t, 16> ip_{};
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;
};

// IPv4: four decimal octets of at most three digits, no leading zero on a multi-digit octet, each
// at most 255. IPv6: one to four hex digits per group, at most one "::" standing for at least one
// zero group, an IPv4 address allowed in the last two groups, an optional numeric "%scope". Port:
// decimal digits only (leading zeros allowed), at most 65535. Nothing else, not even white space.
[[nodiscard]] std::expected<SocketAddr, SocketAddrError> parse_socket_addr(std::string_view text);

}  // namespace veko

template <>
struct fmt::formatter<veko::SocketAddr, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const veko::SocketAddr& a, Ctx& ctx) const {
    const std::string text = a.to_string();
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};
