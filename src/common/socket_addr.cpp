#include "common/socket_addr.hpp"

#include <optional>

namespace veko {
namespace {

// A cursor over the text. Every read_* either consumes what it read and returns it, or consumes
// nothing and returns nullopt, so alternatives can be tried in turn.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // At least one digit of `radix`, at most `max_digits` (0: no limit), value at most `max`; a
  // number with a leading zero and more digits is refused unless `allow_zero_prefix`.
  std::optional<std::uint64_t> read_number(unsigned radix, std::size_t max_digits, std::uint64_t max,
                                           bool allow_zero_prefix) {
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (pos_ < text_.size()) {
      int d = digit_value(text_[pos_], radix);
      if (d < 0) break;
      ++pos_;
      ++digits;
      if ((max_digits != 0 && digits > max_digits) || v > (max - static_cast<std::uint64_t>(d)) / radix) {
        pos_ = start;
        return std::nullopt;
      }
      v = v * radix + static_cast<std::uint64_t>(d);
    }
    if (digits == 0 || (!allow_zero_prefix && digits > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return v;
  }

  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    const std::size_t start = pos_;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::optional<std::uint64_t> octet;
      if (i == 0 || read_char('.')) octet = read_number(10, 3, 255, false);
      if (!octet) {
        pos_ = start;
        return std::nullopt;
      }
      out[i] = static_cast<std::uint8_t>(*octet);
    }
    return out;
  }

  std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
    const std::size_t start = pos_;
    std::array<std::uint16_t, 8> head{};
    auto [head_size, head_ipv4] = read_groups(head.data(), 8);
    if (head_size == 8) return to_octets(head);
    // An embedded IPv4 address may only end the address.
    if (head_ipv4 || !read_char(':') || !read_char(':')) {
      pos_ = start;
      return std::nullopt;
    }
    // "::" stands for at least one zero group, so the tail holds at most 7 - head_size groups.
    std::array<std::uint16_t, 7> tail{};
    auto [tail_size, tail_ipv4] = read_groups(tail.data(), 8 - (head_size + 1));
    (void)tail_ipv4;
    for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
    return to_octets(head);
  }

  std::optional<std::uint16_t> read_port() {
    const std::size_t start = pos_;
    if (!read_char(':')) return std::nullopt;
    auto v = read_number(10, 0, 65535, true);
    if (!v) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(*v);
  }

  std::optional<std::uint32_t> read_scope_id() {
    const std::size_t start = pos_;
    if (!read_char('%')) return std::nullopt;
    auto v = read_number(10, 0, UINT32_MAX, true);
    if (!v) {
      pos_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(*v);
  }

 private:
  static int digit_value(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16) {
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
  }

  static std::array<std::uint8_t, 16> to_octets(const std::array<std::uint16_t, 8>& groups) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return out;
  }

  // Up to `limit` groups separated by ":"; an IPv4 address may take the place of the last two.
  // Returns the number of groups read and whether an IPv4 address ended them. A separator that
  // is not followed by a group is left unread (it may start a "::").
  std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      const std::size_t before = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (auto v4 = read_ipv4()) {
            groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
            groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
            return {i + 2, true};
          }
        }
        pos_ = before;
      }
      std::optional<std::uint64_t> g;
      if (i == 0 || read_char(':')) g = read_number(16, 4, 0xFFFF, true);
      if (!g) {
        pos_ = before;
        return {i, false};
      }
      groups[i] = static_cast<std::uint16_t>(*g);
    }
    return {limit, false};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string format_ipv6(const std::array<std::uint8_t, 16>& ip) {
  std::array<std::uint16_t, 8> seg{};
  for (std::size_t i = 0; i < 8; ++i) seg[i] = static_cast<std::uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  bool mapped = true;
  for (std::size_t i = 0; i < 5; ++i) mapped = mapped && seg[i] == 0;
  if (mapped && seg[5] == 0xFFFF) return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);

  // The first longest run of zero groups; a single zero group is written out.
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (seg[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && seg[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  auto join = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.push_back(':');
      out += fmt::format("{:x}", seg[i]);
    }
    return out;
  };
  if (best_len > 1) return join(0, best_start) + "::" + join(best_start + best_len, 8);
  return join(0, 8);
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr a;
  a.v4_ = true;
  for (std::size_t i = 0; i < 4; ++i) a.ip_[i] = ip[i];
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddr a;
  a.v4_ = false;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

bool SocketAddr::is_unspecified() const {
  const std::size_t n = v4_ ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i)
    if (ip_[i] != 0) return false;
  return true;
}

std::string SocketAddr::to_string() const {
  if (v4_) return fmt::format("{}.{}.{}.{}:{}", ip_[0], ip_[1], ip_[2], ip_[3], port_);
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", format_ipv6(ip_), scope_id_, port_);
  return fmt::format("[{}]:{}", format_ipv6(ip_), port_);
}

std::expected<SocketAddr, SocketAddrError> parse_socket_addr(std::string_view text) {
  {
    Parser p(text);
    if (auto ip = p.read_ipv4()) {
      if (auto port = p.read_port(); port && p.at_end()) return SocketAddr::v4(*ip, *port);
    }
  }
  Parser p(text);
  if (!p.read_char('[')) return std::unexpected(SocketAddrError{});
  auto ip = p.read_ipv6();
  if (!ip) return std::unexpected(SocketAddrError{});
  const std::uint32_t scope = p.read_scope_id().value_or(0);
  if (!p.read_char(']')) return std::unexpected(SocketAddrError{});
  auto port = p.read_port();
  if (!port || !p.at_end()) return std::unexpected(SocketAddrError{});
  return SocketAddr::v6(*ip, *port, scope);
}

}  // namespace veko
