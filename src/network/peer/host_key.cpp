#include "network/peer/host_key.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "common/os_random.hpp"

namespace veko {

HostKey host_key(const SocketAddr& addr) {
  HostKey k{};
  const auto& ip = addr.v6_octets();
  if (addr.is_v4()) {
    k[0] = 4;
    std::copy(ip.begin(), ip.begin() + 4, k.begin() + 1);
    return k;
  }
  // ::ffff:a.b.c.d is the IPv4 host a.b.c.d, seen through a dual-stack socket.
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xFF && ip[11] == 0xFF;
  if (mapped) {
    k[0] = 4;
    std::copy(ip.begin() + 12, ip.end(), k.begin() + 1);
    return k;
  }
  k[0] = 6;
  std::copy(ip.begin(), ip.begin() + 8, k.begin() + 1);  // the /64
  return k;
}

HostKey host_group(const HostKey& host) {
  HostKey g{};
  g[0] = host[0];
  const std::size_t octets = host[0] == 4 ? 2 : 4;
  std::copy(host.begin() + 1, host.begin() + 1 + octets, g.begin() + 1);
  return g;
}

KeyedHostHash KeyedHostHash::random() {
  std::array<std::uint8_t, 16> bytes{};
  if (!os_random(bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  std::array<std::uint64_t, 2> key{};
  std::memcpy(key.data(), bytes.data(), bytes.size());
  std::fill(bytes.begin(), bytes.end(), 0);
  return KeyedHostHash(key);
}

namespace {

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

std::uint64_t KeyedHostHash::operator()(const HostKey& k) const {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key_[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key_[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key_[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key_[1];
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(k[at + i]) << (8 * i);
    return m;
  };
  const std::size_t whole = k.size() / 8;
  for (std::size_t i = 0; i < whole; ++i) {
    const std::uint64_t m = word(i * 8, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(k.size()) << 56) | word(whole * 8, k.size() % 8);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::size_t HostKeyHash::operator()(const HostKey& k) const {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : k) h = (h ^ b) * 1099511628211ULL;
  return static_cast<std::size_t>(h);
}

}  // namespace veko
