/*
 * Makes blocking JSON-RPC calls over loopback. Each call opens a non-blocking TCP socket bound to
 * a chosen 127.x.y.z source and connects to the node's port on 127.0.0.1. It sends the whole
 * request and reads until the server closes, all under one deadline. SourceAddresses hands out the
 * sources from one atomic counter, so threads that call at the same moment still get different
 * addresses. open_connection may return with the connect still pending; call waits for it with
 * poll, and reply_body turns the raw HTTP text into the body or an error text.
 */
#include "cluster_load_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "node/cli/rpc_client.hpp"

namespace veko::load {
namespace {

// The text of an errno value, prefixed by the failing call's name, for example "bind: Cannot
// assign requested address".
std::string os_text(std::string_view what, int err) {
  return fmt::format("{}: {}", what, std::system_category().message(err));
}

// 1 ready, 0 the deadline passed, -1 error.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out again on every pass, so a poll interrupted by a signal resumes
    // with what remains and does not start the full wait over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return 1;
  }
}

}  // namespace

std::uint32_t SourceAddresses::next() {
  constexpr std::uint64_t kPerBlock = 254;
  // Each caller gets a different counter value, so a relaxed add is enough. Worked example: n 0
  // gives 127.s.0.1, n 253 gives 127.s.0.254, n 254 gives 127.s.1.1, and n 65,024 wraps back to
  // 127.s.0.1.
  const std::uint64_t n = n_.fetch_add(1, std::memory_order_relaxed) % (256 * kPerBlock);
  const auto a = static_cast<std::uint32_t>(n / kPerBlock);
  // Adding one keeps the last octet in 1..254, so it is never 0 and never 255.
  const auto b = static_cast<std::uint32_t>(n % kPerBlock + 1);
  return (127u << 24) | (std::uint32_t{second_} << 16) | (a << 8) | b;
}

std::expected<int, std::string> open_connection(std::uint32_t source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_text("socket", errno));
  // The port is picked at connect time, for the whole four-tuple: binding with port 0 alone would
  // reserve one local port per source address out of the ephemeral range for nothing.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_text("bind", err));
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal answer for a non-blocking connect; the caller learns the outcome
  // when the socket turns writable.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_text("connect", err));
  }
  return fd;
}

std::string request_text(std::uint16_t port, std::string_view method, std::string_view params_json) {
  RpcEndpoint ep;
  ep.host = "127.0.0.1";
  ep.port = port;
  return rpc_request_text(ep, method, params_json);
}

std::expected<std::string, std::string> reply_body(std::string_view raw) {
  constexpr std::string_view kOk = "HTTP/1.1 200 ";
  if (!raw.starts_with(kOk)) {
    // The check for at least 12 bytes makes sure the three status digits after "HTTP/1.1 " are
    // there, so a 404 reply becomes "HTTP 404".
    if (raw.size() >= 12 && raw.starts_with("HTTP/1.1 ")) return std::unexpected(fmt::format("HTTP {}", raw.substr(9, 3)));
    return std::unexpected(raw.empty() ? std::string("respuesta vacía") : std::string("respuesta no HTTP"));
  }
  return rpc_reply_body(raw);
}

std::expected<std::string, std::string> call(std::uint32_t source, std::uint16_t port, std::string_view method,
                                             std::string_view params_json, std::chrono::milliseconds limit) {
  // One deadline covers the send and the read together, so a slow write leaves less time for the
  // reply.
  const auto deadline = Clock::now() + limit;
  auto fd = open_connection(source, port);
  if (!fd) return std::unexpected(fd.error());
  // Closes the descriptor on every return path below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};

  const std::string request = request_text(port, method, params_json);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const int w = wait_for(*fd, POLLOUT, deadline);
    if (w == 0) return std::unexpected("tiempo de espera agotado al enviar");
    if (w < 0) return std::unexpected(os_text("poll", errno));
    // With MSG_NOSIGNAL, a peer that has already closed gives EPIPE instead of a SIGPIPE that
    // would kill the tool.
    const ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(os_text("send", errno));
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const int w = wait_for(*fd, POLLIN, deadline);
    if (w == 0) return std::unexpected("tiempo de espera agotado al leer");
    if (w < 0) return std::unexpected(os_text("poll", errno));
    const ssize_t n = ::recv(*fd, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::unexpected(os_text("recv", errno));
    // The server closes after it answers, so end of stream marks a complete reply.
    if (n == 0) break;
    // Replies here are block listings and short answers; 64 MiB is far above any of them.
    if (raw.size() + static_cast<std::size_t>(n) > kMaxRpcReplyBytes) return std::unexpected("respuesta demasiado larga");
    raw.append(buf.data(), static_cast<std::size_t>(n));
  }
  return reply_body(raw);
}

}  // namespace veko::load
