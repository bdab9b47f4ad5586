/*
 * Opens the TCP connection to a Tor control port and frames its traffic into lines. send_line adds
 * CR LF; read_line returns one LF-terminated line from a fixed read buffer, under a per-line
 * time-out and the kTorMaxLineBytes cap. A time-out or an over-long line marks the connection
 * fatal through set_fatal, which closes the socket; every later send or read then fails at once
 * with that first error. Secrets registered with add_secret are masked by redact in any reply text
 * quoted into an error. open_tor_control resolves the address and connects to the first endpoint
 * that answers in time.
 */
#include "network/transport/tor_control_connection.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/text.hpp"

namespace veko {

namespace {

// Completion token that hands back the error code as a value, so failed I/O is checked with `if
// (ec)` instead of being thrown.
auto io_token() { return asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` in `hay` with ASCII case ignored, or npos.
std::size_t find_ignoring_case(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// "host:port" or "[v6]:port"; none when there is no port or it is not a decimal u16.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // close + 1 >= size means nothing follows the closing bracket, so there is no ":port".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
  }
  // At most five digits keeps `value` below 100000, so the sum cannot overflow before the 65535
  // check. The port stays as text for the resolver.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

NetworkError connect_error(std::string_view addr, std::string_view why) {
  return NetworkError::connect_failed(fmt::format("No se pudo conectar al puerto de control de Tor ({}): {}", addr, why));
}

}  // namespace

TorEnvironment TorEnvironment::from_process() {
  TorEnvironment env;
  // A variable that is unset, or whose value is not valid UTF-8, counts as absent.
  env.var = [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  // Tried in this order: 9151 first, then 9051.
  env.default_control_addrs = {"127.0.0.1:9151", "127.0.0.1:9051"};
  env.system_cookie_files = {"/var/run/tor/control.authcookie", "/run/tor/control.authcookie"};
  return env;
}

NetworkError tor_timeout_error(std::string_view control_addr) {
  return NetworkError::connect_failed(
      fmt::format("Tiempo de espera agotado en el puerto de control de Tor ({})", control_addr));
}

NetworkError tor_too_long_error(std::string_view control_addr) {
  return NetworkError::connect_failed(
      fmt::format("Respuesta demasiado larga del puerto de control de Tor ({})", control_addr));
}

TorControlConnection::TorControlConnection(asio::ip::tcp::socket socket, std::string control_addr, TimeScale scale)
    : socket_(std::move(socket)), addr_(std::move(control_addr)), scale_(scale), buf_(kTorReadBufferBytes) {}

// Only the first fatal error is kept, so a later time-out cannot replace an earlier over-long
// report. Each call returns that first error.
NetworkError TorControlConnection::set_fatal(NetworkError e) {
  if (!fatal_) fatal_ = std::move(e);
  // Nothing more is read or written: what follows on the stream has no line framing we could trust.
  std::error_code ignored;
  socket_.close(ignored);
  return *fatal_;
}

NetworkError TorControlConnection::fail_too_long() { return set_fatal(tor_too_long_error(addr_)); }

// Once the connection is fatal, its fatal error is returned as it is, without the step's prefix.
NetworkError TorControlConnection::step_error(std::string_view prefix, const TorIoFailure& failure) const {
  if (fatal_) return *fatal_;
  return NetworkError::connect_failed(fmt::format("{}{}", prefix, failure.text));
}

// Empty and repeated secrets are skipped.
void TorControlConnection::add_secret(std::string_view secret) {
  if (secret.empty()) return;
  for (const auto& s : secrets_) {
    if (s.view() == secret) return;
  }
  secrets_.emplace_back(secret);
}

// Matching ignores ASCII case: with the secret "ab", "xABy" becomes "x***y". The search resumes
// after the inserted "***", and each secret is applied to text the earlier ones have already
// masked.
std::string TorControlConnection::redact(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : secrets_) {
    std::size_t at = 0;
    while ((at = find_ignoring_case(out, secret.view(), at)) != std::string::npos) {
      out.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return out;
}

Task<std::expected<void, TorIoFailure>> TorControlConnection::send_line(std::string_view line) {
  // After a fatal error nothing is written.
  if (fatal_) co_return std::unexpected(TorIoFailure{fatal_->message()});
  static constexpr char kCrLf[] = {'\r', '\n'};
  // The line and the CR LF go out as two buffers in one async_write, so the line is never copied
  // to append them.
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(line.data(), line.size()), asio::buffer(kCrLf)};
  auto [ec, n] = co_await asio::async_write(socket_, parts, io_token());
  if (ec) co_return std::unexpected(TorIoFailure{ec.message()});
  co_return std::expected<void, TorIoFailure>{};
}

Task<std::expected<std::string, TorIoFailure>> TorControlConnection::read_line() {
  if (fatal_) co_return std::unexpected(TorIoFailure{fatal_->message()});
  // The deadline covers one line, not the whole reply. Its expiry makes the connection fatal, so
  // the reply cannot be resumed.
  auto got = co_await with_deadline(read_line_untimed(), scale_.seconds(kTorLineTimeoutSecs));
  if (!got) co_return std::unexpected(TorIoFailure{set_fatal(tor_timeout_error(addr_)).message()});
  co_return std::move(*got);
}

// Bytes read past one line stay in buf_ between begin_ and end_ for the next call. With "250
// OK\r\n250-…" in the buffer, the first call takes 8 bytes and leaves begin_ at 8. The returned
// line keeps its CR LF; at the end of the stream it is whatever came before, possibly empty.
Task<std::expected<std::string, TorIoFailure>> TorControlConnection::read_line_untimed() {
  std::string line;  // a fresh buffer for every line
  for (;;) {
    if (begin_ < end_) {
      const auto* start = buf_.data() + begin_;
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
      // Checked before appending, so the buffer never grows past the cap whatever the port sends.
      if (line.size() + take > kTorMaxLineBytes) {
        co_return std::unexpected(TorIoFailure{fail_too_long().message()});
      }
      line.append(reinterpret_cast<const char*>(start), take);
      largest_line_capacity_ = std::max(largest_line_capacity_, line.capacity());
      begin_ += take;
      if (lf != nullptr) break;
    }
    // The buffer has been fully consumed here, so the next read fills it from the start.
    begin_ = end_ = 0;
    // Once the port has closed, every read is the end again without asking the socket: Asio's
    // edge-triggered reactor reports the end of a stream once, and a second wait would never end.
    if (closed_) break;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_.data(), buf_.size()), io_token());
    // A read of zero bytes without an error is also treated as the end of the stream.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      closed_ = true;
      break;  // whatever came before the end, or nothing
    }
    if (ec) co_return std::unexpected(TorIoFailure{ec.message()});
    end_ = n;
  }
  // Checked only on the whole line, since a chunk boundary may split a multi-byte character. This
  // failure does not make the connection fatal.
  if (!is_valid_utf8(line)) co_return std::unexpected(TorIoFailure{"la respuesta no es texto UTF-8 válido"});
  co_return line;
}

// Each resolved endpoint gets a fresh socket and its own connect time-out, tried in the resolver's
// order. The first endpoint that connects wins; otherwise the error reported is that of the last
// endpoint tried.
Task<std::expected<TorControlConnection, NetworkError>> open_tor_control(std::string control_addr, TimeScale scale) {
  auto ex = co_await asio::this_coro::executor;
  auto parts = split_host_port(control_addr);
  if (!parts) co_return std::unexpected(connect_error(control_addr, "dirección de socket inválida"));

  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(parts->host, parts->port, io_token());
  if (rec) co_return std::unexpected(connect_error(control_addr, rec.message()));

  // This text remains only when the resolver returns no endpoints.
  std::string last_error = "la dirección no se resolvió a ninguna dirección IP";
  for (const auto& entry : results) {
    asio::ip::tcp::socket socket(ex);
    auto attempt = [](asio::ip::tcp::socket& s, asio::ip::tcp::endpoint ep) -> Task<std::error_code> {
      auto [ec] = co_await s.async_connect(ep, io_token());
      co_return ec;
    };
    auto done = co_await with_deadline(attempt(socket, entry.endpoint()), scale.seconds(kTorConnectTimeoutSecs));
    if (!done) {
      last_error = std::error_code(asio::error::timed_out).message();
      continue;
    }
    if (*done) {
      last_error = done->message();
      continue;
    }
    co_return TorControlConnection(std::move(socket), std::move(control_addr), scale);
  }
  co_return std::unexpected(connect_error(control_addr, last_error));
}

}  // namespace veko
