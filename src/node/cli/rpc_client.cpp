/*
 * Implements the RPC client. parse_rpc_endpoint turns the endpoint text into host, port and onion
 * flag. rpc_call builds the HTTP request and fixes one deadline for the whole call. It then opens
 * a socket directly (literal address or first resolved answer, optionally loopback only) or
 * through a SOCKS5 CONNECT to a chosen Tor proxy, sends the request, reads until the peer closes
 * and returns the body. Sockets are non-blocking and every wait goes through wait_ready, with each
 * step's deadline being the earlier of its own limit and the call's. Errors are strings, each step
 * prefixing its context.
 */
#include "node/cli/rpc_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/int_parse.hpp"
#include "common/text.hpp"
#include "network/transport/socks5_codec.hpp"

namespace veko {
namespace {

using Clock = std::chrono::steady_clock;

// These are step limits in seconds, each scaled by TimeScale in after() and clipped to the call
// deadline. For example, a connect begun 115 s into a call gets 5 s, not 10.
constexpr std::uint64_t kProbeSecs = 1;
constexpr std::uint64_t kConnectSecs = 10;
constexpr std::uint64_t kSocks5Secs = 30;
constexpr std::uint64_t kCallSecs = 120;

// These are the reasons placed after a colon. kTimedOut is used when a wait's deadline passes, and
// kEarlyEnd when the peer closes before recv_exact has all its bytes.
constexpr std::string_view kTimedOut = "tiempo de espera agotado";
constexpr std::string_view kEarlyEnd = "fin de flujo inesperado";
constexpr std::string_view kHttpsRefused =
    "El cliente RPC no admite https:// (la conexión no iría cifrada); usa http:// o una dirección .onion";
constexpr std::string_view kEmptyEndpoint = "Endpoint RPC vacío o no válido";

// Gives the system category's text for an errno value; every OS failure reason in this file comes
// from here.
std::string os_text(int err) { return std::system_category().message(err); }

// ------------------------------------------------------------------------------------------------
// Endpoint text

std::string ascii_lower(std::string_view s) {
  // Only A-Z change and every other byte passes through as it is, so "NODO.ONION" is recognised as
  // an onion host.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool onion_host(std::string_view host) { return ascii_lower(host).ends_with(".onion"); }

// For example, "abc.onion" defaults to port 80 and "localhost" to 8545.
std::uint16_t default_port(std::string_view host) { return onion_host(host) ? kDefaultOnionRpcPort : kDefaultRpcPort; }

std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  // The 65535 bound passed to parse_unsigned is what keeps the uint16_t cast below in range.
  auto port = parse_unsigned(text, 65535);
  if (!port) return std::unexpected(fmt::format("Puerto RPC inválido '{}': {}", text, port.error().message()));
  return static_cast<std::uint16_t>(*port);
}

// ------------------------------------------------------------------------------------------------
// Blocking sockets with deadlines

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Moving leaves the source at -1, so only one Fd ever closes a descriptor; move-assignment
  // closes the current one first and does nothing on self-assignment.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }

 private:
  // Closing is skipped for -1, and fd_ is reset so that a later reset, such as the destructor
  // after a move, closes nothing twice.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

Clock::time_point earliest(Clock::time_point a, Clock::time_point b) { return std::min(a, b); }

// Saturates at time_point::max() when now plus the scaled duration would overflow, giving an
// unbounded wait instead of a wrapped deadline in the past.
Clock::time_point after(const TimeScale& scale, std::uint64_t secs) {
  const auto d = scale.seconds(secs);
  const auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// 1: ready, 0: the deadline passed, -1: error (errno set). Signals do not shorten or lengthen the
// wait: the time left is recomputed after each interruption.
int wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so an EINTR or an early ppoll wakeup never
    // stretches the total wait past the deadline.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the nanoseconds into ppoll's timespec; for example, 1.5 s is 1'500'000'000 ns, which
    // becomes {1, 500000000}.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd, events, 0};
    // A null signal mask leaves the caller's mask unchanged, so ppoll here acts as a poll with
    // nanosecond resolution.
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) continue;  // the loop head decides whether the deadline has really passed
    // Any returned event counts as ready, POLLERR and POLLHUP included; the send, recv or
    // getsockopt that follows reports the actual error.
    return 1;
  }
}

// sockaddr_storage holds either family, and len records which one to_raw filled, so connect gets
// the exact size.
struct RawAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// The port goes through htons, while the octets are copied in their written order, which is
// already network order; for example, {127,0,0,1} becomes 127.0.0.1.
RawAddr to_raw(const SocketAddr& a) {
  RawAddr raw;
  if (a.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&raw.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port());
    const auto o = a.v4_octets();
    std::memcpy(&sin->sin_addr, o.data(), 4);
    raw.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&raw.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port());
    std::memcpy(&sin6->sin6_addr, a.v6_octets().data(), 16);
    // The scope id is carried over so that a link-local IPv6 address keeps its interface.
    sin6->sin6_scope_id = a.scope_id();
    raw.len = sizeof(sockaddr_in6);
  }
  return raw;
}

// Families other than IPv4 and IPv6 yield nullopt, which the getaddrinfo scan in connect_direct
// skips.
std::optional<SocketAddr> from_raw(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> ip;
    std::memcpy(ip.data(), &sin->sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(sin->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> ip;
    std::memcpy(ip.data(), &sin6->sin6_addr, 16);
    return SocketAddr::v6(ip, ntohs(sin6->sin6_port), sin6->sin6_scope_id);
  }
  return std::nullopt;
}

// A TCP connection established before the deadline, left non-blocking.
std::expected<Fd, std::string> connect_before(const SocketAddr& addr, Clock::time_point deadline) {
  const RawAddr raw = to_raw(addr);
  // SOCK_NONBLOCK makes connect return at once so the deadline can be enforced by wait_ready, and
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  Fd s(::socket(raw.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return std::unexpected(os_text(errno));
  if (::connect(s.get(), raw.get(), raw.len) == 0) return s;
  // On a non-blocking socket, EINTR leaves the connect still in progress, so it is waited on
  // exactly like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_text(errno));
  const int w = wait_ready(s.get(), POLLOUT, deadline);
  if (w < 0) return std::unexpected(os_text(errno));
  if (w == 0) return std::unexpected(std::string(kTimedOut));
  int err = 0;
  socklen_t elen = sizeof err;
  // Writability alone does not mean success: SO_ERROR holds the outcome of the pending connect,
  // for example ECONNREFUSED.
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return std::unexpected(os_text(errno));
  if (err != 0) return std::unexpected(os_text(err));
  return s;
}

std::expected<void, std::string> send_all(const Fd& s, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a partial send
    // trims data and loops.
    const ssize_t n = ::send(s.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send, or EAGAIN/EWOULDBLOCK, falls through to waiting for writability until the
    // deadline.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_text(errno));
    const int w = wait_ready(s.get(), POLLOUT, deadline);
    if (w < 0) return std::unexpected(os_text(errno));
    if (w == 0) return std::unexpected(std::string(kTimedOut));
  }
  return {};
}

std::expected<void, std::string> send_all(const Fd& s, ByteSpan data, Clock::time_point deadline) {
  // The byte overload views the span as characters and runs the same loop; it carries the SOCKS5
  // frames.
  return send_all(s, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), deadline);
}

// Some bytes (0 at the end of the stream) or the reason the read failed.
std::expected<std::size_t, std::string> recv_some(const Fd& s, void* buf, std::size_t cap, Clock::time_point deadline) {
  for (;;) {
    // A return of 0 is passed up as end of stream, and only EAGAIN/EWOULDBLOCK leads to a wait.
    const ssize_t n = ::recv(s.get(), buf, cap, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_text(errno));
    const int w = wait_ready(s.get(), POLLIN, deadline);
    if (w < 0) return std::unexpected(os_text(errno));
    if (w == 0) return std::unexpected(std::string(kTimedOut));
  }
}

std::expected<void, std::string> recv_exact(const Fd& s, std::uint8_t* out, std::size_t n, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    auto r = recv_some(s, out + got, n - got, deadline);
    if (!r) return std::unexpected(r.error());
    // A zero read before n bytes means the peer closed mid-message, so a partial SOCKS5 reply
    // never counts as complete.
    if (*r == 0) return std::unexpected(std::string(kEarlyEnd));
    got += *r;
  }
  return {};
}

// ------------------------------------------------------------------------------------------------
// Routes

std::string with_reason(std::string_view what, std::string_view reason) { return fmt::format("{}: {}", what, reason); }

std::expected<Fd, std::string> connect_direct(const RpcEndpoint& ep, Clock::time_point call_deadline,
                                              const TimeScale& scale, bool local_or_onion_only) {
  // This is only an initial value: each branch below either assigns target or returns.
  SocketAddr target = SocketAddr::v4({0, 0, 0, 0}, 0);
  // When "host:port" (bracketed for IPv6) parses as a literal socket address it is used as it is,
  // with no resolver involved; a host name fails to parse and is resolved below.
  if (auto literal = parse_socket_addr(rpc_host_value(ep))) {
    target = *literal;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(ep.port);
    const int rc = ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      // EAI_SYSTEM means the real cause is in errno; every other code has its own gai_strerror
      // text.
      const std::string reason = rc == EAI_SYSTEM ? os_text(errno) : std::string(::gai_strerror(rc));
      return std::unexpected(fmt::format("Error al resolver destino RPC '{}:{}': {}", ep.host, ep.port, reason));
    }
    // Only the first answer is tried: a node has one address, and a second attempt would double
    // the time an unreachable name can hold the command.
    std::optional<SocketAddr> first;
    // The loop stops at the first entry from_raw accepts, skipping entries of any other family.
    for (const addrinfo* a = found; a != nullptr && !first; a = a->ai_next) first = from_raw(a->ai_addr);
    ::freeaddrinfo(found);
    if (!first) return std::unexpected(fmt::format("No se encontraron direcciones IP para '{}:{}'", ep.host, ep.port));
    target = *first;
  }
  // The check runs on the resolved address, so "localhost" passes only when it resolves to
  // 127.x.y.z, ::1 or a mapped 127 address, and it runs before any connection is opened.
  if (local_or_onion_only && !is_local_rpc_address(target))
    return std::unexpected(fmt::format(fmt::runtime(kUntrustedEndpointText), rpc_host_value(ep), target));
  auto s = connect_before(target, earliest(after(scale, kConnectSecs), call_deadline));
  if (!s) return std::unexpected(fmt::format("No se pudo conectar al nodo RPC en {}: {}", target, s.error()));
  return s;
}

// The probe's connection is closed as soon as the Fd is dropped; success only shows that something
// accepts TCP connections there.
bool probe(const SocketAddr& addr, Clock::time_point deadline) { return connect_before(addr, deadline).has_value(); }

std::expected<SocketAddr, std::string> choose_proxy(const RpcClientOptions& options, Clock::time_point call_deadline) {
  // The order is the explicit option, then TOR_PROXY, then the probes; only the probes take time,
  // up to 1 s each (scaled), clipped to the call deadline.
  if (options.tor_proxy) return *options.tor_proxy;
  if (options.read_tor_proxy_env) {
    // Taken only as a literal socket address, never looked up; anything else (a host name with a
    // port included) is ignored without a message and the default ports are probed instead.
    if (const char* env = std::getenv("TOR_PROXY"); env != nullptr && is_valid_utf8(env)) {
      if (auto addr = parse_socket_addr(env)) return *addr;
    }
  }
  // Probes run in array order, so with the defaults port 9050 is tried before 9150.
  for (const SocketAddr& candidate : options.probe_addresses) {
    if (probe(candidate, earliest(after(options.scale, kProbeSecs), call_deadline))) return candidate;
  }
  // The message names both entries, matching the array's fixed size of two.
  return std::unexpected(fmt::format(
      "No se detectó un cliente Tor local en marcha (probados {} y {}).\nAsegúrate de tener el servicio Tor o Tor "
      "Browser iniciado para acceder a destinos .onion.",
      options.probe_addresses[0], options.probe_addresses[1]));
}

// Formats bytes as decimals, for example {5, 255} becomes "[5, 255]", to show a method reply the
// proxy sent.
std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", bytes[i]);
  return out + "]";
}

std::expected<Fd, std::string> connect_via_tor(const RpcEndpoint& ep, const RpcClientOptions& options,
                                               Clock::time_point call_deadline) {
  auto proxy = choose_proxy(options, call_deadline);
  if (!proxy) return std::unexpected(proxy.error());
  fmt::print(options.console, "[Tor Client] Enrutando petición RPC a través de Tor SOCKS5 ({}) -> {}:{}\n", *proxy,
             ep.host, ep.port);
  std::fflush(options.console);

  auto s = connect_before(*proxy, earliest(after(options.scale, kConnectSecs), call_deadline));
  if (!s) return std::unexpected(fmt::format("Fallo al conectar al proxy SOCKS5 Tor en {}: {}", *proxy, s.error()));
  // Computed once after the proxy connect, so the greeting, method reply, CONNECT and the whole
  // reply share one 30 s budget, clipped to the call's.
  const auto deadline = earliest(after(options.scale, kSocks5Secs), call_deadline);

  if (auto w = send_all(*s, ByteSpan(kSocks5Greeting), deadline); !w)
    return std::unexpected(with_reason("Fallo al enviar saludo SOCKS5", w.error()));
  std::array<std::uint8_t, kSocks5MethodReplySize> method{};
  if (auto r = recv_exact(*s, method.data(), method.size(), deadline); !r)
    return std::unexpected(with_reason("Fallo al leer respuesta de método SOCKS5", r.error()));
  if (!check_socks5_method_reply(method))
    return std::unexpected(with_reason("El proxy SOCKS5 rechazó la sesión anónima", byte_list(method)));

  // The host name travels to the proxy inside the request, so an onion name is never resolved
  // locally.
  auto request = encode_socks5_connect(ep.host, ep.port);
  if (!request) return std::unexpected("Nombre de host excede los 255 bytes permitidos por SOCKS5");
  if (auto w = send_all(*s, ByteSpan(*request), deadline); !w)
    return std::unexpected(with_reason("Fallo al enviar solicitud CONNECT SOCKS5", w.error()));

  std::array<std::uint8_t, kSocks5ReplyHeadSize> head{};
  if (auto r = recv_exact(*s, head.data(), head.size(), deadline); !r)
    return std::unexpected(with_reason("Fallo al leer respuesta CONNECT de SOCKS5", r.error()));
  // A refusal of kind kConnectRefused is reported as a bad version when the version byte is not 5,
  // and otherwise by its reply code; any other refusal is reported as an unknown address type.
  auto type = parse_socks5_reply_head(head);
  if (!type) {
    const Socks5Refusal& refusal = type.error();
    if (refusal.kind == Socks5Refusal::Kind::kConnectRefused && refusal.version != 0x05)
      return std::unexpected(fmt::format("Versión SOCKS inválida en respuesta: {}", refusal.version));
    if (refusal.kind == Socks5Refusal::Kind::kConnectRefused)
      return std::unexpected(fmt::format("Error SOCKS5 al conectar a {}:{}: {} (código 0x{:02x})", ep.host, ep.port,
                                         socks5_reply_code_text(refusal.reply_code), refusal.reply_code));
    return std::unexpected("Tipo de dirección de enlace SOCKS5 no reconocido");
  }

  // The bound address is read whole and thrown away: at most 1 + 255 + 2 bytes.
  std::array<std::uint8_t, 258> bound{};
  // The bound address must be drained so that the HTTP reply through the tunnel begins at the
  // first byte read_to_end receives.
  switch (*type) {
    case Socks5AddressType::kIpv4:
      if (auto r = recv_exact(*s, bound.data(), socks5_bound_address_size(*type), deadline); !r)
        return std::unexpected(with_reason("Fallo al leer BND.ADDR IPv4", r.error()));
      break;
    case Socks5AddressType::kIpv6:
      if (auto r = recv_exact(*s, bound.data(), socks5_bound_address_size(*type), deadline); !r)
        return std::unexpected(with_reason("Fallo al leer BND.ADDR IPv6", r.error()));
      break;
    case Socks5AddressType::kDomain: {
      if (auto r = recv_exact(*s, bound.data(), 1, deadline); !r)
        return std::unexpected(with_reason("Fallo al leer longitud BND.ADDR", r.error()));
      // The domain form starts with a length byte; the remaining bytes are read into the same
      // buffer over it.
      if (auto r = recv_exact(*s, bound.data(), socks5_domain_rest_size(bound[0]), deadline); !r)
        return std::unexpected(with_reason("Fallo al leer BND.ADDR dominio", r.error()));
      break;
    }
  }
  return s;
}

// Everything the server sends until it closes, at most `cap` bytes.
std::expected<std::string, std::string> read_to_end(const Fd& s, std::size_t cap, Clock::time_point deadline) {
  std::string raw;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto n = recv_some(s, buf.data(), buf.size(), deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return raw;
    // The cap is checked before appending, so raw never exceeds cap, and a reply of exactly cap
    // bytes is accepted.
    if (raw.size() + *n > cap) {
      // A cap that is a whole number of MiB is shown in MiB (64 << 20 gives "64 MiB"), any other
      // in bytes.
      if (cap % (1u << 20) == 0) return std::unexpected(fmt::format("la respuesta supera {} MiB", cap >> 20));
      return std::unexpected(fmt::format("la respuesta supera {} bytes", cap));
    }
    raw.append(buf.data(), *n);
  }
}

}  // namespace

std::expected<RpcEndpoint, std::string> parse_rpc_endpoint(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.starts_with("https://")) return std::unexpected(std::string(kHttpsRefused));
  if (text.starts_with("http://")) text.remove_prefix(7);
  const std::string_view host_port = text.substr(0, text.find('/'));

  RpcEndpoint ep;
  if (host_port.starts_with('[')) {
    // Between '[' and ']' is the host, and only nothing or ":port" may follow: "[::1]" gives ::1
    // on port 8545, while "[::1]x" is rejected.
    const std::size_t close = host_port.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected("Dirección IPv6 sin corchete de cierre ']'");
    const std::string_view host = host_port.substr(1, close - 1);
    const std::string_view rest = host_port.substr(close + 1);
    if (rest.empty()) {
      ep.port = default_port(host);
    } else if (rest.front() == ':') {
      auto port = read_port(rest.substr(1));
      if (!port) return std::unexpected(port.error());
      ep.port = *port;
    } else {
      return std::unexpected(fmt::format("Endpoint IPv6 inválido '{}'", host_port));
    }
    ep.host = host;
  } else {
    const std::size_t colon = host_port.rfind(':');
    // rfind takes the last colon; another colon before it marks an unbracketed IPv6 address. For
    // example, "::1" is all host on port 8545, while "nodo:9000" gives port 9000.
    if (colon == std::string_view::npos || host_port.substr(0, colon).find(':') != std::string_view::npos) {
      // No port, or an IPv6 address written without brackets: the whole text is the host.
      ep.host = host_port;
      ep.port = default_port(host_port);
    } else {
      auto port = read_port(host_port.substr(colon + 1));
      if (!port) return std::unexpected(port.error());
      ep.host = host_port.substr(0, colon);
      ep.port = *port;
    }
  }
  // For example, ":8545" has a valid port but an empty host, so it fails here.
  if (ep.host.empty()) return std::unexpected(std::string(kEmptyEndpoint));
  ep.is_onion = onion_host(ep.host);
  return ep;
}

bool is_local_rpc_address(const SocketAddr& addr) {
  if (addr.is_v4()) return addr.v4_octets()[0] == 127;
  const auto& b = addr.v6_octets();
  // Ten zero bytes followed by ff ff is the IPv4-mapped form, which is loopback when its first
  // IPv4 byte is 127; otherwise only ::1 counts.
  const bool zero_head = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (zero_head && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
  return zero_head && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
}

std::string rpc_host_value(const RpcEndpoint& endpoint) {
  // A host holding a colon is bracketed to keep the port separable; for example, ::1 with port
  // 8545 becomes "[::1]:8545".
  if (endpoint.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

std::string rpc_request_text(const RpcEndpoint& endpoint, std::string_view method, std::string_view params_json) {
  // The doubled braces are fmt escapes for literal { and }, and the id is fixed at 1 because each
  // connection carries one call.
  const std::string body = fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params_json);
  // "Connection: close" is what lets read_to_end treat the server's close as the end of the reply.
  return fmt::format(
      "POST / HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      rpc_host_value(endpoint), body.size(), body);
}

std::string rpc_reply_body(std::string_view raw) {
  // Decoded first so the search runs on valid text; the CR LF CR LF separator is tried before a
  // bare LF LF.
  std::string text = utf8_lossy(raw);
  if (std::size_t at = text.find("\r\n\r\n"); at != std::string::npos) return text.substr(at + 4);
  if (std::size_t at = text.find("\n\n"); at != std::string::npos) return text.substr(at + 2);
  return text;
}

std::string_view socks5_reply_code_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "Fallo general del servidor proxy SOCKS";
    case 2:
      return "Conexión rechazada por políticas del proxy";
    case 3:
      return "Red destino inalcanzable";
    case 4:
      return "Host destino inalcanzable (verifica que el servicio .onion esté activo)";
    case 5:
      return "Conexión rechazada por el servidor destino";
    case 6:
      return "TTL expirado en el circuito";
    case 7:
      return "Comando SOCKS no soportado";
    case 8:
      return "Tipo de dirección no soportado";
    default:
      return "Error desconocido de proxy SOCKS5";
  }
}

std::expected<std::string, std::string> rpc_call(std::string_view endpoint_text, std::string_view method,
                                                 std::string_view params_json, const RpcClientOptions& options) {
  auto ep = parse_rpc_endpoint(endpoint_text);
  if (!ep) return std::unexpected(ep.error());
  const std::string request = rpc_request_text(*ep, method, params_json);
  // Taken before connecting, so the connect, the SOCKS5 exchange, the send and the read all count
  // against the one 120 s limit, while name resolution is not bounded by it.
  const auto call_deadline = after(options.scale, kCallSecs);

  // Onion hosts always take the Tor route; local_or_onion_only restricts only the direct route.
  auto s = ep->is_onion ? connect_via_tor(*ep, options, call_deadline) : connect_direct(*ep, call_deadline, options.scale, options.local_or_onion_only);
  if (!s) return std::unexpected(s.error());
  if (auto w = send_all(*s, std::string_view(request), call_deadline); !w)
    return std::unexpected(with_reason("Error al enviar petición RPC", w.error()));
  auto raw = read_to_end(*s, options.max_reply_bytes, call_deadline);
  if (!raw) return std::unexpected(with_reason("Error al leer respuesta RPC", raw.error()));
  // The socket is closed when s leaves scope, after the peer has closed its side.
  return rpc_reply_body(*raw);
}

}  // namespace veko
