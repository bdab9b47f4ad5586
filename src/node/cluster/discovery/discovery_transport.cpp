/*
 * Fetches and posts seed-directory data over HTTP, either through a Tor SOCKS5 proxy with a
 * request built by hand, or directly with libcurl. SeedClient::get and post_json first probe the
 * proxy candidates (the explicit list, or else TOR_PROXY and then ports 9050 and 9150) and take
 * the first that accepts a TCP connection; with none, they refuse onion URLs and tor_only calls
 * and otherwise fall back to libcurl. The Tor path runs connect_to, the SOCKS5 handshake, and then
 * either a plain send and read or TLS driven through memory BIOs, all against one Limits object,
 * so every read and write shares the exchange's deadline. The raw reply, capped at the body limit
 * plus the header limit, goes to read_seed_reply; the free functions all go through one static
 * default client.
 */
#include "node/cluster/discovery/discovery_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/text.hpp"
#include "network/transport/socks5_codec.hpp"
#include "node/cluster/discovery/discovery_http.hpp"

namespace veko {
namespace {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Probe waits before scaling: a candidate named by TOR_PROXY gets slightly longer than the fixed
// local ports.
constexpr milliseconds kEnvProxyProbe{400};
constexpr milliseconds kFixedProxyProbe{350};
// Unscaled seconds; TimeScale shrinks them, so with divided_by(20) each read waits 1 s and the
// whole exchange 3 s.
constexpr std::uint64_t kProxyConnectSecs = 10;
constexpr std::uint64_t kReadTimeoutSecs = 20;
constexpr std::uint64_t kWriteTimeoutSecs = 15;
constexpr std::uint64_t kExchangeSecs = 60;
constexpr std::uint64_t kDirectTimeoutSecs = 10;
// 16 KiB per recv, which is also the headroom reserved past the cap in the reply buffer.
constexpr std::size_t kReadPiece = 16 * 1024;
// The Tor path keeps the whole raw reply, headers included, so its cap adds the header allowance
// to the body limit.
constexpr std::size_t kTorReplyCap = kSeedMaxBodyBytes + kSeedMaxHeaderBytes;

// The system's message for an errno value, as in "Connection refused" for ECONNREFUSED.
std::string os_text(int err) { return std::system_category().message(err); }
std::string timed_out_text() { return os_text(ETIMEDOUT); }
constexpr std::string_view kEarlyEof = "early eof";

std::string too_large_text(std::string_view url) {
  return fmt::format("Error al leer cuerpo de respuesta desde {}: supera 10 MiB", url);
}

// Move-only owner of a file descriptor, where -1 means empty; moving empties the source, so each
// descriptor is closed exactly once.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int fd() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Waits until `events` can proceed on `fd`, for at most `limit`: 1 ready, 0 timed out, -1 error
// (errno set).
int wait_fd(int fd, short events, Duration limit) {
  // A zero or negative limit counts as a time-out without polling; this is how a used-up Limits
  // ends every wait.
  if (limit <= Duration::zero()) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  // Example: 1.5 s becomes {1, 500000000}.
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd p{fd, events, 0};
  while (true) {
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r < 0 && errno == EINTR) continue;  // ppoll has left the time still to wait in ts
    // Any returned event counts as ready, including POLLERR and POLLHUP; the call that follows
    // then reports the real error.
    return r > 0 ? 1 : r;
  }
}

// A non-blocking TCP connection, established within `limit`.
std::expected<Socket, std::string> connect_to(const SocketAddr& addr, Duration limit) {
  // The address goes into the matching sockaddr form; anything that is not v4 is handled as v6 and
  // carries its scope id.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port());
    const auto o = addr.v4_octets();
    std::memcpy(&sin->sin_addr, o.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(addr.port());
    std::memcpy(&sin6->sin6_addr, addr.v6_octets().data(), 16);
    sin6->sin6_scope_id = addr.scope_id();
    len = sizeof(sockaddr_in6);
  }
  // Non-blocking from the start, so connect returns EINPROGRESS and the wait below enforces the
  // limit; every later send and recv here relies on EAGAIN coming from this flag.
  Socket s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return std::unexpected(os_text(errno));
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
  if (errno != EINPROGRESS) return std::unexpected(os_text(errno));
  const int w = wait_fd(s.fd(), POLLOUT, limit);
  if (w < 0) return std::unexpected(os_text(errno));
  if (w == 0) return std::unexpected(timed_out_text());
  int err = 0;
  socklen_t elen = sizeof(err);
  // After POLLOUT, SO_ERROR holds the outcome of the connect: 0 means connected, anything else is
  // the failure, such as ECONNREFUSED.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return std::unexpected(os_text(errno));
  if (err != 0) return std::unexpected(os_text(err));
  return s;
}

// The time limits of one exchange: each read, each write, and the whole.
class Limits {
 public:
  // The deadline is fixed when the object is built, so Limits is made right before the exchange
  // and shared by reference through all of it.
  explicit Limits(const TimeScale& scale)
      : read_(scale.seconds(kReadTimeoutSecs)),
        write_(scale.seconds(kWriteTimeoutSecs)),
        end_(Clock::now() + scale.seconds(kExchangeSecs)) {}
  // Each single wait is capped by its own limit and by the time left. Example at scale 1: 58 s
  // into the exchange, a read may wait 2 s, not 20.
  Duration read() const { return std::min(read_, left()); }
  Duration write() const { return std::min(write_, left()); }
  Duration left() const { return std::max(Duration::zero(), end_ - Clock::now()); }

 private:
  Duration read_, write_;
  Clock::time_point end_;
};

std::expected<void, std::string> send_all(const Socket& s, std::string_view data, const Limits& limits) {
  while (!data.empty()) {
    // Checked on every loop, so a peer that takes a few bytes at a time still cannot outlast the
    // deadline.
    if (limits.left() == Duration::zero()) return std::unexpected(timed_out_text());
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, whose default
    // action ends the process.
    const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A send that returns 0, like EAGAIN, falls through to waiting for room.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_text(errno));
    const int w = wait_fd(s.fd(), POLLOUT, limits.write());
    if (w < 0) return std::unexpected(os_text(errno));
    if (w == 0) return std::unexpected(timed_out_text());
  }
  return {};
}

struct ReadOutcome {
  std::size_t n = 0;  // bytes read; 0 with no error is the end of the stream
  std::optional<std::string> error;
};

ReadOutcome read_some(const Socket& s, char* buf, std::size_t cap, const Limits& limits) {
  // Checked before every read, so a peer that always has bytes ready cannot outlast the exchange.
  if (limits.left() == Duration::zero()) return {0, timed_out_text()};
  while (true) {
    const ssize_t n = ::recv(s.fd(), buf, cap, 0);
    // A return of 0 is the end of the stream; it is passed up as n == 0 with no error.
    if (n >= 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, os_text(errno)};
    const int w = wait_fd(s.fd(), POLLIN, limits.read());
    if (w < 0) return {0, os_text(errno)};
    if (w == 0) return {0, timed_out_text()};
  }
}

// Fills exactly N bytes; a stream that ends before that gives the early eof text that the SOCKS5
// errors carry.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> read_exact(const Socket& s, const Limits& limits) {
  std::array<std::uint8_t, N> out{};
  std::size_t got = 0;
  while (got < N) {
    const ReadOutcome r = read_some(s, reinterpret_cast<char*>(out.data()) + got, N - got, limits);
    if (r.error) return std::unexpected(*r.error);
    if (r.n == 0) return std::unexpected(std::string(kEarlyEof));
    got += r.n;
  }
  return out;
}

// Reads n bytes and throws them away, in pieces of at most 258.
std::expected<void, std::string> skip_exact(const Socket& s, std::size_t n, const Limits& limits) {
  std::array<char, 258> buf;  // a bound address is at most 1 + 255 + 2 bytes
  while (n > 0) {
    const ReadOutcome r = read_some(s, buf.data(), std::min(n, buf.size()), limits);
    if (r.error) return std::unexpected(*r.error);
    if (r.n == 0) return std::unexpected(std::string(kEarlyEof));
    n -= r.n;
  }
  return {};
}

// The SOCKS5 exchange with the seed client's texts; the socket then carries the HTTP exchange.
std::expected<void, std::string> socks5_connect(const Socket& s, const std::string& host, std::uint16_t port,
                                                const Limits& limits) {
  const std::string_view greeting(reinterpret_cast<const char*>(kSocks5Greeting.data()), kSocks5Greeting.size());
  if (auto w = send_all(s, greeting, limits); !w) return std::unexpected(fmt::format("Error enviando saludo SOCKS5: {}", w.error()));
  auto method = read_exact<kSocks5MethodReplySize>(s, limits);
  if (!method) return std::unexpected(fmt::format("Error leyendo saludo SOCKS5: {}", method.error()));
  // A rejected method reply ends the exchange before the host name is ever sent.
  if (!check_socks5_method_reply(*method)) return std::unexpected("Proxy SOCKS5 rechazó autenticación anónima");

  auto request = encode_socks5_connect(host, port);
  // Encoding comes after the greeting, so an overlong host still costs one greeting round trip,
  // and the proxy never sees a CONNECT.
  if (!request) return std::unexpected("Host excede límite SOCKS5 de 255 bytes");
  const std::string_view req(reinterpret_cast<const char*>(request->data()), request->size());
  if (auto w = send_all(s, req, limits); !w) return std::unexpected(fmt::format("Error enviando CONNECT SOCKS5: {}", w.error()));

  auto head = read_exact<kSocks5ReplyHeadSize>(s, limits);
  if (!head) return std::unexpected(fmt::format("Error leyendo respuesta CONNECT SOCKS5: {}", head.error()));
  // A failed head gives one of two texts: a refused CONNECT reports the host, port and reply code,
  // and an unknown address type reports that type. Example: reply code 4 for h:443 gives "(0x04)".
  auto type = parse_socks5_reply_head(*head);
  if (!type) {
    if (type.error().kind == Socks5Refusal::Kind::kConnectRefused)
      return std::unexpected(fmt::format("Error SOCKS5 CONNECT hacia {}:{} (0x{:02x})", host, port, type.error().reply_code));
    return std::unexpected(fmt::format("Tipo BND.ADDR SOCKS5 desconocido: 0x{:02x}", type.error().address_type));
  }
  // The bound address is read and dropped, so the next byte on the socket is the first byte of the
  // HTTP reply. For a domain, the length byte sets how many bytes follow, and a length of 0 still
  // reads the two port bytes.
  switch (*type) {
    case Socks5AddressType::kIpv4:
      if (auto r = skip_exact(s, socks5_bound_address_size(*type), limits); !r)
        return std::unexpected(fmt::format("Error BND.ADDR IPv4: {}", r.error()));
      break;
    case Socks5AddressType::kIpv6:
      if (auto r = skip_exact(s, socks5_bound_address_size(*type), limits); !r)
        return std::unexpected(fmt::format("Error BND.ADDR IPv6: {}", r.error()));
      break;
    case Socks5AddressType::kDomain: {
      auto len = read_exact<1>(s, limits);
      if (!len) return std::unexpected(fmt::format("Error len BND.ADDR: {}", len.error()));
      if (auto r = skip_exact(s, socks5_domain_rest_size((*len)[0]), limits); !r)
        return std::unexpected(fmt::format("Error BND.ADDR dominio: {}", r.error()));
      break;
    }
  }
  return {};
}

// Reads the plain reply to the end of the connection, a failed read or the end of the exchange's
// time; only its size is an error.
// Room for the largest reply at once: the pages are only touched as bytes arrive, and the buffer
// never moves, so a reply costs its own size, not the sum of every doubling before it.
std::string reply_buffer() {
  std::string raw;
  raw.reserve(kTorReplyCap + kReadPiece);
  return raw;
}

std::expected<std::string, std::string> read_plain_reply(const Socket& s, std::string_view url, const Limits& limits) {
  std::string raw = reply_buffer();
  std::array<char, kReadPiece> buf;
  while (true) {
    const ReadOutcome r = read_some(s, buf.data(), buf.size(), limits);
    // An error and the end of the stream both end the reply with what has arrived. A time-out is
    // therefore not an error here, so a server that holds the connection open still yields its
    // reply after one read wait.
    if (r.error || r.n == 0) return raw;
    raw.append(buf.data(), r.n);
    // Checked after each append, so at most one piece past the cap is ever held.
    if (raw.size() > kTorReplyCap) return std::unexpected(too_large_text(url));
  }
}

// --- TLS over the SOCKS socket -------------------------------------------------------------------
//
// OpenSSL works on two memory BIOs and this code moves the bytes between them and the socket, so
// every wait goes through the same limits as the plain way (a server that trickles a TLS record
// byte by byte cannot stretch one SSL_read past the exchange's end) and no write raises SIGPIPE.

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Drains the whole OpenSSL error queue and joins the entries with "; ", which leaves the queue
// empty for the next operation.
std::string openssl_errors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!out.empty()) out += "; ";
    out += buf.data();
  }
  return out.empty() ? "error TLS desconocido" : out;
}

std::expected<SslCtxPtr, std::string> make_tls_context(std::string_view roots_pem) {
  ERR_clear_error();
  // Cleared first, so errors left behind by earlier calls do not show up in this call's text.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(openssl_errors());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return std::unexpected(openssl_errors());
  // On a client, SSL_VERIFY_PEER makes the handshake fail when the chain does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Only these roots: the context starts with an empty store and the default paths are never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  if (bio == nullptr) return std::unexpected(openssl_errors());
  // Reads every PEM block; entries without a certificate are skipped, and the result of each add
  // is not checked.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return std::unexpected(openssl_errors());
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  // Clears whatever loading left in the queue, so a later openssl_errors reports only new
  // failures.
  ERR_clear_error();
  return ctx;
}

bool is_ip_literal(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;  // inet_pton would read only up to it
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A DNS name a certificate can be checked against: labels of letters, digits, "-" and "_", 1 to 63
// bytes each, not starting or ending with "-", 253 bytes in all (a final "." allowed).
bool is_dns_name(std::string_view host) {
  // Example: "seed.example." loses its final dot and has two labels checked; "a!b" fails on the
  // "!" and ends with the invalid TLS name error.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// Keeps references to the socket and the limits, so it must not outlive either of them.
class TlsOverSocket {
 public:
  TlsOverSocket(SslPtr ssl, BIO* in, BIO* out, const Socket& s, const Limits& limits)
      : ssl_(std::move(ssl)), in_(in), out_(out), s_(s), limits_(limits) {}

  // Handshake (on the first write) and the whole request.
  std::expected<void, std::string> write_all(std::string_view data) {
    while (!data.empty()) {
      std::size_t written = 0;
      // On a client that is not yet connected, SSL_write_ex first runs the handshake, so the first
      // call may need several socket reads before it takes any plaintext.
      auto r = drive([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &written); });
      if (!r) return r;
      // Keeps the loop from spinning forever on data that never shrinks.
      if (written == 0) return std::unexpected("escritura TLS sin bytes");
      data.remove_prefix(written);
    }
    return {};
  }

  // Appends plaintext until the stream or the connection ends, a read fails, or the time is up.
  std::expected<void, std::string> read_to_end(std::string& raw, std::string_view url) {
    std::array<char, kReadPiece> buf;
    while (true) {
      std::size_t got = 0;
      auto r = drive([&] { return SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got); });
      // A failed read ends the stream just like the end of data: its error is dropped and the
      // bytes so far count as the reply, as on the plain path.
      if (!r || got == 0) return {};
      raw.append(buf.data(), got);
      if (raw.size() > kTorReplyCap) return std::unexpected(too_large_text(url));
    }
  }

 private:
  // Runs one SSL operation to completion, feeding it from the socket as it asks.
  template <typename Op>
  std::expected<void, std::string> drive(Op op) {
    while (true) {
      ERR_clear_error();
      // flush runs even after a failure, so any records OpenSSL produced, such as alerts, still
      // reach the server.
      const int rc = op();
      if (auto f = flush(); !f) return f;
      if (rc == 1) return {};
      const int err = SSL_get_error(ssl_.get(), rc);
      // Only WANT_READ is retried, by moving one socket read into the input BIO; every other
      // result is final.
      if (err != SSL_ERROR_WANT_READ) return std::unexpected(failure_text(err));
      std::array<char, kReadPiece> buf;
      const ReadOutcome r = read_some(s_, buf.data(), buf.size(), limits_);
      if (r.error) return std::unexpected(*r.error);
      // A server that closes mid-record gives early eof rather than a TLS error.
      if (r.n == 0) return std::unexpected(std::string(kEarlyEof));
      if (BIO_write(in_, buf.data(), static_cast<int>(r.n)) != static_cast<int>(r.n))
        return std::unexpected(openssl_errors());
    }
  }

  std::expected<void, std::string> flush() {
    std::array<char, kReadPiece> buf;
    // Moves all the ciphertext OpenSSL has queued to the socket, under the write limits.
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (auto w = send_all(s_, std::string_view(buf.data(), static_cast<std::size_t>(n)), limits_); !w)
        return w;
    }
    return {};
  }

  std::string failure_text(int err) {
    // When verification failed, the chain-check reason is appended, so an untrusted certificate
    // reports both the queued error and why the chain was refused.
    std::string text = err == SSL_ERROR_ZERO_RETURN ? std::string("conexión TLS cerrada") : openssl_errors();
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    return text;
  }

  SslPtr ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  const Socket& s_;
  const Limits& limits_;
};

std::expected<std::string, std::string> exchange_tls(const Socket& s, const SeedUrl& u, std::string_view url,
                                                     const std::string& request, std::string_view roots_pem,
                                                     const Limits& limits) {
  auto ctx = make_tls_context(roots_pem);
  if (!ctx) return std::unexpected(fmt::format("Error TLS inicializando {}: {}", u.host, ctx.error()));
  const bool ip = is_ip_literal(u.host);
  // A host that is neither an IP literal nor a valid DNS name is refused before any TLS byte is
  // sent.
  if (!ip && !is_dns_name(u.host)) return std::unexpected(fmt::format("Nombre TLS inválido '{}'", u.host));

  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx->get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The BIOs are not attached yet, so they are freed here; after SSL_set_bio they belong to ssl
  // and must not be freed on their own.
  if (!ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return std::unexpected(fmt::format("Error TLS inicializando {}: {}", u.host, openssl_errors()));
  }
  SSL_set_bio(ssl.get(), in, out);
  // Client role, so the first write starts the handshake.
  SSL_set_connect_state(ssl.get());
  bool named = true;
  if (ip) {
    // An address is checked against the certificate's IP entries and is never sent as SNI.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), u.host.c_str()) == 1;
  } else {
    // A wildcard has to cover a whole label, and the host is set both as SNI and as the name the
    // certificate must carry.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl.get(), u.host.c_str()) == 1 && SSL_set1_host(ssl.get(), u.host.c_str()) == 1;
  }
  if (!named) return std::unexpected(fmt::format("Error TLS inicializando {}: {}", u.host, openssl_errors()));

  TlsOverSocket tls(std::move(ssl), in, out, s, limits);
  if (auto w = tls.write_all(request); !w)
    return std::unexpected(fmt::format("Error enviando HTTPS vía Tor a {}: {}", url, w.error()));
  // The same reserved buffer as the plain path, with the same cap check inside read_to_end.
  std::string raw = reply_buffer();
  // read_to_end fails only on the cap, so its text comes back without an HTTPS prefix.
  if (auto r = tls.read_to_end(raw, url); !r) return std::unexpected(r.error());
  return raw;
}

// --- libcurl (the direct way) --------------------------------------------------------------------

void ensure_curl_global() {
  static std::once_flag once;
  // Runs once per process, before the first handle is made, whichever thread gets here first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct BodySink {
  std::string body;
  bool keep = true;       // false: read and drop
  bool too_large = false;
  bool headers_done = false;
};

// Keeps at most kSeedMaxBodyBytes: a piece that would pass the limit sets too_large and stops the
// transfer through the write-error return. The subtraction cannot go below zero, because body
// never grows past the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t len = size * n;
  // A POST needs only the status, so its body is reported as taken and then dropped.
  if (!sink->keep) return len;
  if (len > kSeedMaxBodyBytes - sink->body.size()) {
    sink->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::string_view line(data, size * n);
  // The empty line ends the headers, so headers_done separates a failure during the body from a
  // failure before any reply arrived.
  if (line == "\r\n" || line == "\n") sink->headers_done = true;
  return size * n;
}

// Owns the handle and everything libcurl points into (the error buffer, the sink and the header
// list); it lives on the heap, so those addresses stay fixed after make_curl returns.
struct CurlCall {
  std::unique_ptr<CURL, CurlFree> handle;
  std::array<char, CURL_ERROR_SIZE> error{};
  BodySink sink;
  std::unique_ptr<curl_slist, SlistFree> headers;

  std::string reason(CURLcode rc) const {
    // Uses the error buffer's more specific message when libcurl filled it, and otherwise the
    // general text for the code.
    return error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
  }
};

std::expected<std::unique_ptr<CurlCall>, std::string> make_curl(std::string_view url, const SeedTransportOptions& o) {
  ensure_curl_global();
  auto call = std::make_unique<CurlCall>();
  call->handle.reset(curl_easy_init());
  if (!call->handle) return std::unexpected(std::string("no se pudo crear el cliente HTTP"));
  CURL* h = call->handle.get();
  const std::string u(url);
  // Example: a scale divided by 20 turns 10 s into 500 ms; the max below keeps at least 1 ms,
  // because 0 would mean no time-out at all.
  const auto timeout = std::chrono::duration_cast<milliseconds>(o.scale.seconds(kDirectTimeoutSecs)).count();
  curl_easy_setopt(h, CURLOPT_URL, u.c_str());
  // Only http and https URLs are accepted.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout)));
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kSeedUserAgent).c_str());
  // A status of 400 or more ends the transfer as CURLE_HTTP_RETURNED_ERROR, which both callers
  // report as a failed request.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, call->error.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call->sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call->sink);
  // With trust_pem set, those roots take the place of the default bundle, and the CA path is
  // cleared.
  if (o.trust_pem) {
    curl_blob blob{const_cast<char*>(o.trust_pem->data()), o.trust_pem->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  return call;
}

std::vector<ProxyCandidate> default_proxy_candidates() {
  std::vector<ProxyCandidate> out;
  // TOR_PROXY comes first only when it is valid UTF-8 and parses as an address; otherwise it is
  // skipped without a message, and only 9050 and 9150 are tried.
  if (const char* env = std::getenv("TOR_PROXY"); env != nullptr && is_valid_utf8(env)) {
    if (auto addr = parse_socket_addr(env)) out.push_back({*addr, kEnvProxyProbe});
  }
  out.push_back({SocketAddr::v4({127, 0, 0, 1}, 9050), kFixedProxyProbe});
  out.push_back({SocketAddr::v4({127, 0, 0, 1}, 9150), kFixedProxyProbe});
  return out;
}

}  // namespace

SeedClient::SeedClient(SeedTransportOptions options) : options_(std::move(options)) {}

std::optional<SocketAddr> SeedClient::probe_tor_proxy() const {
  // The candidates are rebuilt on every call, so a change to TOR_PROXY applies from the next probe
  // on.
  const std::vector<ProxyCandidate> candidates =
      options_.proxy_candidates ? *options_.proxy_candidates : default_proxy_candidates();
  for (const ProxyCandidate& c : candidates) {
    // The first candidate that accepts a TCP connection wins; the probe socket closes right away,
    // so that proxy sees one extra connection before the real one.
    if (connect_to(c.address, options_.scale.apply(c.connect_timeout))) return c.address;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> SeedClient::get(std::string_view url, bool tor_only) const {
  const bool onion = is_onion_url(url);
  // A proxy that answers is used even for plain URLs that are not onions; only when none answers
  // do onion URLs and tor_only calls fail instead of going direct.
  if (auto proxy = probe_tor_proxy()) return http_via_tor(*proxy, "GET", url, std::nullopt);
  if (tor_only || onion)
    return std::unexpected(
        fmt::format("No se detectó proxy Tor SOCKS5 (9050/9150) para consultar {} sin exponer la IP real", url));
  return direct_get(url);
}

std::expected<void, std::string> SeedClient::post_json(std::string_view url, const std::string& body,
                                                       bool tor_only) const {
  const bool onion = is_onion_url(url);
  if (auto proxy = probe_tor_proxy()) {
    auto reply = http_via_tor(*proxy, "POST", url, body);
    // Only an error from http_via_tor fails the POST; the reply body is dropped.
    if (!reply) return std::unexpected(reply.error());
    return {};
  }
  if (tor_only || onion)
    return std::unexpected(
        fmt::format("No se detectó proxy Tor SOCKS5 (9050/9150) para publicar en {} sin exponer la IP real", url));
  return direct_post(url, body);
}

std::expected<std::string, std::string> SeedClient::http_via_tor(const SocketAddr& proxy, std::string_view method,
                                                                 std::string_view url,
                                                                 const std::optional<std::string>& body) const {
  auto u = parse_seed_url(url);
  if (!u) return std::unexpected(u.error());
  // Limits starts here, so the proxy connect, the SOCKS5 handshake and the HTTP exchange all draw
  // on one deadline; the connect gets at most 10 scaled seconds of it.
  const Limits limits(options_.scale);
  auto s = connect_to(proxy, std::min(options_.scale.seconds(kProxyConnectSecs), limits.left()));
  if (!s) return std::unexpected(fmt::format("Fallo conectando al proxy Tor SOCKS5 {}: {}", proxy, s.error()));
  if (auto c = socks5_connect(*s, u->host, u->port, limits); !c) return std::unexpected(c.error());

  const std::string request = build_seed_request(method, *u, body);
  std::string raw;
  if (u->tls) {
    // trust_pem replaces the built-in roots rather than adding to them.
    auto r = exchange_tls(*s, *u, url, request,
                          options_.trust_pem ? std::string_view(*options_.trust_pem) : builtin_seed_roots_pem(), limits);
    if (!r) return std::unexpected(r.error());
    raw = std::move(*r);
  } else {
    if (auto w = send_all(*s, request, limits); !w)
      return std::unexpected(fmt::format("Error enviando HTTP vía Tor a {}: {}", url, w.error()));
    auto r = read_plain_reply(*s, url, limits);
    if (!r) return std::unexpected(r.error());
    raw = std::move(*r);
  }
  // Both paths hand the full raw bytes, headers included, to read_seed_reply.
  return read_seed_reply(raw, url);
}

std::expected<std::string, std::string> SeedClient::direct_get(std::string_view url) const {
  auto call = make_curl(url, options_);
  if (!call) return std::unexpected(fmt::format("Fallo en petición HTTP a {}: {}", url, call.error()));
  const CURLcode rc = curl_easy_perform((*call)->handle.get());
  const BodySink& sink = (*call)->sink;
  // too_large is checked first, because stopping the write also makes rc non-OK.
  if (sink.too_large) return std::unexpected(too_large_text(url));
  if (rc != CURLE_OK) {
    // A failure after the headers, other than a bad status, is a body read error; a bad status, or
    // any failure before the headers, is a failed request.
    if (sink.headers_done && rc != CURLE_HTTP_RETURNED_ERROR)
      return std::unexpected(fmt::format("Error al leer cuerpo de respuesta desde {}: {}", url, (*call)->reason(rc)));
    return std::unexpected(fmt::format("Fallo en petición HTTP a {}: {}", url, (*call)->reason(rc)));
  }
  return utf8_lossy(sink.body);
}

std::expected<void, std::string> SeedClient::direct_post(std::string_view url, const std::string& body) const {
  std::string compact;
  try {
    // Parsing and dumping with ordered_json keeps the key order but drops the whitespace, so the
    // compact form is what gets sent, and a body that is not JSON never reaches the network.
    compact = nlohmann::ordered_json::parse(body).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("JSON interno inválido: {}", e.what()));
  }
  auto call = make_curl(url, options_);
  if (!call) return std::unexpected(fmt::format("Fallo en petición POST de registro a {}: {}", url, call.error()));
  CurlCall& c = **call;
  CURL* h = c.handle.get();
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // libcurl would otherwise ask for "100 Continue" before a body of over a kilobyte (a real key is
  // five) and wait a second for a server that never sends it.
  if (list != nullptr) list = curl_slist_append(list, "Expect:");
  c.headers.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // The size is set first, so the copy uses it instead of stopping at a zero byte.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(compact.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, compact.c_str());
  // The reply body is not needed, so it is read and dropped rather than capped.
  c.sink.keep = false;
  const CURLcode rc = curl_easy_perform(h);
  // A reply whose body fails to arrive still has a status; only a failed request is an error.
  if (rc != CURLE_OK && (!c.sink.headers_done || rc == CURLE_HTTP_RETURNED_ERROR))
    return std::unexpected(fmt::format("Fallo en petición POST de registro a {}: {}", url, c.reason(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Example: a 204 passes, while a 302, which is not followed, fails with code 302.
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Error HTTP al registrar nodo (código {})", status));
  return {};
}

const SeedClient& default_seed_client() {
  // A function-local static built on first use with default options, shared by all the free
  // functions below.
  static const SeedClient client;
  return client;
}

std::optional<SocketAddr> probe_tor_proxy() { return default_seed_client().probe_tor_proxy(); }

std::expected<std::string, std::string> discovery_get(std::string_view url, bool tor_only) {
  return default_seed_client().get(url, tor_only);
}

std::expected<std::string, std::string> http_via_tor(const SocketAddr& proxy, std::string_view method,
                                                     std::string_view url, const std::optional<std::string>& body) {
  return default_seed_client().http_via_tor(proxy, method, url, body);
}

bool is_onion_url(std::string_view url) {
  std::string lower(url);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find(".onion") != std::string::npos;
}

}  // namespace veko
