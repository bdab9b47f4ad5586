/*
 * Opens a TCP connection through a SOCKS5 proxy to a named host and port, returning the socket
 * once the proxy has connected, ready to carry the tunnelled stream. The byte layouts and reply
 * checks come from the socks5 codec. This file runs the exchange in order: greeting, method reply,
 * connect request, reply head and bound address. It maps each failure either to an I/O error
 * naming its step or to a refusal naming the host and port.
 */
#include "network/transport/socks5.hpp"

#include <array>
#include <span>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/endpoint.hpp"
#include "network/transport/socks5_codec.hpp"

namespace veko {
namespace {

// as_tuple makes each awaited operation return its error code as a value instead of throwing,
// which is how every step below tests `ec`.
auto io_token() { return asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}); }

// Reads exactly `out.size()` bytes.
Task<std::error_code> read_exact(TcpSocket& s, std::span<std::uint8_t> out) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(out.data(), out.size()), io_token());
  // A short count without an error is treated as end of stream.
  if (!ec && n != out.size()) ec = asio::error::eof;
  co_return ec;
}

Task<std::error_code> write_all(TcpSocket& s, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), io_token());
  (void)n;
  co_return ec;
}

std::unexpected<NetworkError> io_failed(Socks5Step step, const std::error_code& ec) {
  return std::unexpected(socks5_io_error(step, socks5_io_text(ec)));
}

}  // namespace

std::string socks5_io_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

Task<std::expected<TcpSocket, NetworkError>> socks5_connect_onion(PeerAddr proxy, std::string host,
                                                                  std::uint16_t port) {
  TcpSocket s(co_await asio::this_coro::executor);
  {
    auto [ec] = co_await s.async_connect(to_endpoint(proxy), io_token());
    if (ec) co_return io_failed(Socks5Step::kConnectProxy, ec);
  }
  if (auto ec = co_await write_all(s, kSocks5Greeting); ec) co_return io_failed(Socks5Step::kSendGreeting, ec);

  std::array<std::uint8_t, kSocks5MethodReplySize> method{};
  if (auto ec = co_await read_exact(s, method); ec) co_return io_failed(Socks5Step::kReadMethodReply, ec);
  if (auto ok = check_socks5_method_reply(method); !ok)
    co_return std::unexpected(socks5_refusal_error(ok.error(), host, port));

  // Checked only now, so an over-long host still costs one greeting exchange, as the proxy sees it.
  auto request = encode_socks5_connect(host, port);
  if (!request) co_return std::unexpected(socks5_refusal_error(request.error(), host, port));
  if (auto ec = co_await write_all(s, *request); ec) co_return io_failed(Socks5Step::kSendConnect, ec);

  std::array<std::uint8_t, kSocks5ReplyHeadSize> head{};
  if (auto ec = co_await read_exact(s, head); ec) co_return io_failed(Socks5Step::kReadReplyHead, ec);
  auto type = parse_socks5_reply_head(head);
  if (!type) co_return std::unexpected(socks5_refusal_error(type.error(), host, port));

  // The bound address: at most 1 + 255 + 2 bytes, read and dropped.
  std::array<std::uint8_t, 258> bound{};
  // The first read takes the size the address type gives. For a domain, its first byte is the
  // name's length, and the rest, sized from that byte, is read over the same buffer, whose 258
  // bytes hold the largest case.
  const std::size_t first = socks5_bound_address_size(*type);
  if (auto ec = co_await read_exact(s, std::span(bound.data(), first)); ec)
    co_return io_failed(socks5_bound_address_step(*type), ec);
  if (*type == Socks5AddressType::kDomain) {
    const std::size_t rest = socks5_domain_rest_size(bound[0]);
    if (auto ec = co_await read_exact(s, std::span(bound.data(), rest)); ec)
      co_return io_failed(Socks5Step::kReadBoundDomain, ec);
  }
  co_return std::move(s);
}

}  // namespace veko
