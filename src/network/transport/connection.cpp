#include "network/transport/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/deadline.hpp"

namespace veko {

namespace {

auto io_token() { return asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}); }

// The end of the stream is the peer closing; everything else is an I/O failure with its own text.
NetworkError read_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return NetworkError::connection_closed();
  return NetworkError::io(ec);
}

// The rest of a frame's bytes after `written` of them have gone out: header tail and payload.
std::array<asio::const_buffer, 2> remaining_buffers(const ByteArray<kFrameHeaderLen>& header, const Bytes& payload,
                                                    std::size_t written) {
  if (written < header.size()) {
    return {asio::buffer(header.data() + written, header.size() - written), asio::buffer(payload)};
  }
  const std::size_t in_payload = written - header.size();
  return {asio::const_buffer(), asio::buffer(payload.data() + in_payload, payload.size() - in_payload)};
}

// Encode, size checks, seal. The sealed size is checked before sealing, so a refused message does
// not use up a counter value.
std::expected<Frame, NetworkError> frame_message(std::optional<CipherHalf>& half, const NetworkMessage& message) {
  const std::uint8_t type = message_type(message);
  auto plain = Frame::create(type, network_message_encode(message));
  if (!plain) return std::unexpected(plain.error());
  if (!half) return plain;
  const std::size_t sealed_len = sealed_payload_size(plain->payload().size());
  if (sealed_len > kMaxFramePayload) return std::unexpected(NetworkError::frame_too_large(sealed_len, kMaxFramePayload));
  return Frame::create(type, SessionCipher::seal(*half, type, plain->payload()));
}

Task<std::expected<void, NetworkError>> write_framed(TcpSocket& stream, std::expected<Frame, NetworkError> frame,
                                                     std::optional<TimeScale::Duration> stall_limit) {
  if (!frame) co_return std::unexpected(frame.error());
  if (stall_limit) co_return co_await write_frame(stream, *frame, *stall_limit);
  co_return co_await write_frame(stream, *frame);
}

}  // namespace

Connection::Connection(TcpSocket socket, SocketAddr peer, TimeScale scale)
    : socket_(std::move(socket)), peer_(peer), scale_(scale) {}

void Connection::install(SessionCipher cipher) {
  send_.reset();
  recv_.reset();
  send_.emplace(std::move(cipher.send));
  recv_.emplace(std::move(cipher.recv));
}

ConnectionWriter& ConnectionWriter::operator=(ConnectionWriter&& o) noexcept {
  if (this != &o) {
    shut_down_sending();
    socket_ = std::move(o.socket_);
    send_ = std::move(o.send_);
    peer_ = o.peer_;
    stall_limit_ = o.stall_limit_;
  }
  return *this;
}

ConnectionWriter::~ConnectionWriter() { shut_down_sending(); }

void ConnectionWriter::shut_down_sending() {
  if (!socket_.is_open()) return;
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  socket_.close(ignored);
}

Task<std::expected<FrameHeader, NetworkError>> read_frame_header(TcpSocket& stream) {
  ByteArray<kFrameHeaderLen> header{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), io_token());
  if (ec) co_return std::unexpected(read_error(ec));
  co_return parse_frame_header(header);
}

Task<std::expected<Frame, NetworkError>> read_frame_payload(TcpSocket& stream, const FrameHeader& header,
                                                            FrameReadProbe* probe) {
  const std::size_t length = header.length;
  // The declared length is the peer's claim: the buffer grows with what really arrives, never past it.
  Bytes payload;
  payload.reserve(std::min(length, kPayloadInitialCapacity));
  if (probe != nullptr) probe->initial_capacity = probe->largest_capacity = payload.capacity();
  if (length > 0) {
    std::array<std::uint8_t, kReadChunk> chunk{};
    while (payload.size() < length) {
      const std::size_t want = std::min(length - payload.size(), kReadChunk);
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(chunk.data(), want), io_token());
      if (ec) co_return std::unexpected(read_error(ec));
      if (got == 0) co_return std::unexpected(NetworkError::connection_closed());
      if (payload.size() + got > payload.capacity()) {
        payload.reserve(std::min(length, std::max(2 * payload.capacity(), payload.size() + got)));
      }
      payload.insert(payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      if (probe != nullptr) {
        ++probe->payload_reads;
        probe->largest_read = std::max(probe->largest_read, got);
        probe->largest_capacity = std::max(probe->largest_capacity, payload.capacity());
      }
    }
  }
  auto frame = Frame::create(header.type, std::move(payload));
  if (!frame) co_return std::unexpected(frame.error());
  if (auto ok = verify_frame_checksum(*frame, header.checksum); !ok) co_return std::unexpected(ok.error());
  co_return std::move(*frame);
}

Task<std::expected<Frame, NetworkError>> read_frame(TcpSocket& stream, FrameReadProbe* probe) {
  auto header = co_await read_frame_header(stream);
  if (!header) co_return std::unexpected(header.error());
  co_return co_await read_frame_payload(stream, *header, probe);
}

Task<std::expected<void, NetworkError>> write_frame(TcpSocket& stream, const Frame& frame) {
  const auto header = encode_frame_header(frame);
  auto [ec, n] = co_await asio::async_write(stream, remaining_buffers(header, frame.payload(), 0), io_token());
  if (ec) co_return std::unexpected(NetworkError::io(ec));
  co_return std::expected<void, NetworkError>{};
}

Task<std::expected<void, NetworkError>> write_frame(TcpSocket& stream, const Frame& frame,
                                                    TimeScale::Duration stall_limit) {
  const auto header = encode_frame_header(frame);
  const std::size_t total = header.size() + frame.payload().size();
  std::size_t written = 0;
  while (written < total) {
    // Each single write must make progress within the limit; a slow but moving peer is fine.
    auto step = co_await with_deadline(
        stream.async_write_some(remaining_buffers(header, frame.payload(), written), io_token()), stall_limit);
    if (!step) co_return std::unexpected(NetworkError::timeout());
    auto [ec, n] = *step;
    if (ec) co_return std::unexpected(NetworkError::io(ec));
    if (n == 0) co_return std::unexpected(NetworkError::io(std::make_error_code(std::errc::io_error)));
    written += n;
  }
  co_return std::expected<void, NetworkError>{};
}

Task<std::expected<void, NetworkError>> send_message(Connection& conn, const NetworkMessage& message) {
  co_return co_await write_framed(conn.socket(), frame_message(conn.send_half(), message), std::nullopt);
}

Task<std::expected<void, NetworkError>> send_message(ConnectionWriter& writer, const NetworkMessage& message) {
  co_return co_await write_framed(writer.socket(), frame_message(writer.send_half(), message), writer.stall_limit());
}

std::expected<NetworkMessage, NetworkError> open_and_decode(std::optional<CipherHalf>& half, Frame frame) {
  const std::uint8_t type = frame.type();
  Bytes payload = std::move(frame).take_payload();
  if (half) {
    auto plain = SessionCipher::open(*half, type, payload);
    if (!plain) return std::unexpected(plain.error());
    payload = std::move(*plain);
  }
  if (!is_accepted_message_type(type)) return std::unexpected(NetworkError::unknown_message_type(type));
  return network_message_decode(type, payload);
}

Task<std::expected<NetworkMessage, NetworkError>> recv_message(Connection& conn) {
  auto frame = co_await with_deadline(read_frame(conn.socket()), conn.time_scale().seconds(kRecvMessageTimeoutSecs));
  if (!frame) co_return std::unexpected(NetworkError::timeout());
  if (!*frame) co_return std::unexpected(frame->error());
  co_return open_and_decode(conn.recv_half(), std::move(**frame));
}

Task<std::expected<NetworkMessage, NetworkError>> recv_message(ConnectionReader& reader) {
  auto frame = co_await with_deadline(read_frame(reader.socket()), reader.read_timeout());
  if (!frame) co_return std::unexpected(NetworkError::timeout());
  if (!*frame) co_return std::unexpected(frame->error());
  co_return open_and_decode(reader.recv_half(), std::move(**frame));
}

std::expected<std::pair<ConnectionReader, ConnectionWriter>, NetworkError> split_connection(
    Connection&& conn, std::uint64_t read_timeout_secs) {
  Connection c = std::move(conn);
  std::error_code ec;
  auto protocol = c.socket().local_endpoint(ec).protocol();
  if (ec) protocol = c.peer().is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  auto ex = c.socket().get_executor();
  // release() takes the descriptor out of the reactor before we hand it on; both sides then own a
  // descriptor that Asio knows may be a duplicate, so each removes its own reactor registration
  // when it closes (epoll keeps a registration alive while any duplicate of the socket is open).
  const int fd = c.socket().release(ec);
  if (ec) return std::unexpected(NetworkError::io(ec));
  const int dup_fd = ::dup(fd);
  if (dup_fd < 0) {
    auto err = std::error_code(errno, std::system_category());
    ::close(fd);
    return std::unexpected(NetworkError::io(err));
  }
  TcpSocket read_side(ex), write_side(ex);
  read_side.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    ::close(dup_fd);
    return std::unexpected(NetworkError::io(ec));
  }
  write_side.assign(protocol, dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    return std::unexpected(NetworkError::io(ec));
  }
  ConnectionReader reader(std::move(read_side), std::move(c.recv_half()), read_timeout_secs, c.peer(),
                          c.time_scale());
  ConnectionWriter writer(std::move(write_side), std::move(c.send_half()), c.peer());
  return std::pair<ConnectionReader, ConnectionWriter>(std::move(reader), std::move(writer));
}

}  // namespace veko
