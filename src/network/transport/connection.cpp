#include "network/transport/connection.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>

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

// Up to three byte runs written back to back (header, payload or a piece of it, tag).
using WriteParts = std::array<ByteSpan, 3>;

// What is left of `parts` after `written` of their bytes have gone out.
std::array<asio::const_buffer, 3> remaining_buffers(const WriteParts& parts, std::size_t written) {
  std::array<asio::const_buffer, 3> out{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t skip = std::min(written, parts[i].size());
    written -= skip;
    out[i] = asio::const_buffer(parts[i].data() + skip, parts[i].size() - skip);
  }
  return out;
}

// Every byte of `parts` in one gather write. With a stall limit, each single write must make
// progress within it (a slow but moving peer is fine), else Timeout.
Task<std::expected<void, NetworkError>> write_all(TcpSocket& stream, WriteParts parts,
                                                  std::optional<TimeScale::Duration> stall_limit) {
  if (!stall_limit) {
    auto [ec, n] = co_await asio::async_write(stream, remaining_buffers(parts, 0), io_token());
    if (ec) co_return std::unexpected(NetworkError::io(ec));
    co_return std::expected<void, NetworkError>{};
  }
  const std::size_t total = parts[0].size() + parts[1].size() + parts[2].size();
  std::size_t written = 0;
  while (written < total) {
    auto step = co_await with_deadline(stream.async_write_some(remaining_buffers(parts, written), io_token()),
                                       *stall_limit);
    if (!step) co_return std::unexpected(NetworkError::timeout());
    auto [ec, n] = *step;
    if (ec) co_return std::unexpected(NetworkError::io(ec));
    if (n == 0) co_return std::unexpected(NetworkError::io(std::make_error_code(std::errc::io_error)));
    written += n;
  }
  co_return std::expected<void, NetworkError>{};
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
    on_piece_ = std::move(o.on_piece_);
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

namespace {

// The least a paced payload must have delivered by each moment.
struct Pace {
  std::chrono::steady_clock::time_point granted;
  TimeScale scale;

  // The moment by which more than `received` bytes must have come: the grace, then one byte per
  // 1/kLargeFrameMinRate s.
  std::chrono::steady_clock::time_point next_byte_due(std::size_t received) const {
    const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(received) + 1) * 1'000'000'000ULL / kLargeFrameMinRate));
    return granted + scale.seconds(kLargeFrameGraceSecs) +
           scale.apply(std::chrono::duration_cast<TimeScale::Duration>(ns));
  }
};

Task<std::expected<Frame, NetworkError>> read_payload(TcpSocket& stream, const FrameHeader& header,
                                                      FrameReadProbe* probe, std::size_t paid_for,
                                                      std::optional<Pace> pace) {
  const std::size_t length = header.length;
  // The declared length is the peer's claim: unless a budget paid for it, the buffer grows with what
  // really arrives, never past it.
  Bytes payload;
  payload.reserve(paid_for >= length ? length : std::min(length, kPayloadInitialCapacity));
  if (probe != nullptr) probe->initial_capacity = probe->largest_capacity = payload.capacity();
  if (length > 0) {
    std::array<std::uint8_t, kReadChunk> chunk{};
    while (payload.size() < length) {
      const std::size_t want = std::min(length - payload.size(), kReadChunk);
      std::error_code ec;
      std::size_t got = 0;
      if (pace) {
        auto step = co_await with_deadline_at(stream.async_read_some(asio::buffer(chunk.data(), want), io_token()),
                                              pace->next_byte_due(payload.size()));
        if (!step) co_return std::unexpected(NetworkError::timeout());
        std::tie(ec, got) = *step;
      } else {
        std::tie(ec, got) = co_await stream.async_read_some(asio::buffer(chunk.data(), want), io_token());
      }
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

// A frame whose header is judged against `max_payload` before any payload byte is read.
Task<std::expected<Frame, NetworkError>> read_bounded_frame(TcpSocket& stream, std::size_t max_payload) {
  auto header = co_await read_frame_header(stream);
  if (!header) co_return std::unexpected(header.error());
  if (header->length > max_payload) co_return std::unexpected(NetworkError::frame_too_large(header->length, max_payload));
  co_return co_await read_payload(stream, *header, nullptr, 0, std::nullopt);
}

}  // namespace

Task<std::expected<Frame, NetworkError>> read_frame_payload(TcpSocket& stream, const FrameHeader& header,
                                                            FrameReadProbe* probe, std::size_t paid_for) {
  co_return co_await read_payload(stream, header, probe, paid_for, std::nullopt);
}

Task<std::expected<Frame, NetworkError>> read_frame_payload_paced(TcpSocket& stream, const FrameHeader& header,
                                                                  std::chrono::steady_clock::time_point granted,
                                                                  TimeScale scale) {
  co_return co_await read_payload(stream, header, nullptr, header.length, Pace{granted, scale});
}

Task<std::expected<Frame, NetworkError>> read_frame(TcpSocket& stream, FrameReadProbe* probe) {
  auto header = co_await read_frame_header(stream);
  if (!header) co_return std::unexpected(header.error());
  co_return co_await read_frame_payload(stream, *header, probe);
}

Task<std::expected<void, NetworkError>> write_frame(TcpSocket& stream, const Frame& frame) {
  const auto header = encode_frame_header(frame);
  co_return co_await write_all(stream, WriteParts{header, frame.payload(), {}}, std::nullopt);
}

Task<std::expected<void, NetworkError>> write_frame(TcpSocket& stream, const Frame& frame,
                                                    TimeScale::Duration stall_limit) {
  const auto header = encode_frame_header(frame);
  co_return co_await write_all(stream, WriteParts{header, frame.payload(), {}}, stall_limit);
}

Task<std::expected<void, NetworkError>> send_message(Connection& conn, const NetworkMessage& message) {
  co_return co_await write_framed(conn.socket(), frame_message(conn.send_half(), message), std::nullopt);
}

Task<std::expected<void, NetworkError>> send_message(ConnectionWriter& writer, const NetworkMessage& message) {
  const EncodedMessage encoded(message);
  co_return co_await send_encoded(writer, encoded);
}

Task<std::expected<void, NetworkError>> send_encoded(ConnectionWriter& writer, const EncodedMessage& message) {
  TcpSocket& socket = writer.socket();
  const auto stall = writer.stall_limit();
  const std::uint8_t type = message.type();
  if (message.size() > kMaxFramePayload)
    co_return std::unexpected(NetworkError::frame_too_large(message.size(), kMaxFramePayload));
  const ByteSpan plain = message.bytes().span();
  std::optional<CipherHalf>& half = writer.send_half();
  if (!half) {
    const auto header =
        encode_frame_header(type, static_cast<std::uint32_t>(plain.size()), frame_checksum(type, plain));
    auto w = co_await write_all(socket, WriteParts{header, plain, {}}, stall);
    if (w) writer.piece_written();
    co_return w;
  }
  const std::size_t sealed_len = sealed_payload_size(plain.size());
  if (sealed_len > kMaxFramePayload)
    co_return std::unexpected(NetworkError::frame_too_large(sealed_len, kMaxFramePayload));
  PieceSeal seal(*half, type);  // the counter value is used up from here on

  if (plain.size() <= kSealPiece) {
    // One piece: sealed once, into a buffer of its own.
    Bytes sealed(sealed_len);
    const MutableByteSpan ciphertext(sealed.data(), plain.size());
    seal.encrypt(0, plain, ciphertext);
    seal.absorb(ciphertext);
    const auto tag = seal.tag();
    std::copy(tag.begin(), tag.end(), sealed.begin() + static_cast<std::ptrdiff_t>(plain.size()));
    const auto header = encode_frame_header(type, static_cast<std::uint32_t>(sealed_len), frame_checksum(type, sealed));
    auto w = co_await write_all(socket, WriteParts{header, sealed, {}}, stall);
    if (w) writer.piece_written();
    co_return w;
  }

  // The header carries the checksum of the whole sealed payload, and the tag is its last 16 bytes:
  // the first pass makes the ciphertext for those two only, the second makes it again to send it.
  Bytes piece(kSealPiece);
  Hash512Hasher checksum = frame_checksum_begin(type);
  for (std::size_t off = 0; off < plain.size(); off += kSealPiece) {
    const std::size_t n = std::min(kSealPiece, plain.size() - off);
    const MutableByteSpan out(piece.data(), n);
    seal.encrypt(off, plain.subspan(off, n), out);
    seal.absorb(out);
    checksum.update(out);
  }
  const auto tag = seal.tag();
  checksum.update(tag);
  const auto header = encode_frame_header(type, static_cast<std::uint32_t>(sealed_len), checksum.finalize());
  for (std::size_t off = 0; off < plain.size(); off += kSealPiece) {
    const std::size_t n = std::min(kSealPiece, plain.size() - off);
    seal.encrypt(off, plain.subspan(off, n), MutableByteSpan(piece.data(), n));
    const ByteSpan lead = off == 0 ? ByteSpan(header) : ByteSpan();
    const ByteSpan tail = off + n == plain.size() ? ByteSpan(tag) : ByteSpan();
    if (auto w = co_await write_all(socket, WriteParts{lead, ByteSpan(piece.data(), n), tail}, stall); !w)
      co_return w;
    writer.piece_written();
  }
  co_return std::expected<void, NetworkError>{};
}

std::expected<NetworkMessage, NetworkError> open_and_decode(std::optional<CipherHalf>& half, Frame frame) {
  const std::uint8_t type = frame.type();
  Bytes payload = std::move(frame).take_payload();
  if (half) {
    // Opened where it lies: a 16 MiB payload is not held twice.
    if (auto opened = SessionCipher::open_in_place(*half, type, payload); !opened)
      return std::unexpected(opened.error());
  }
  if (!is_accepted_message_type(type)) return std::unexpected(NetworkError::unknown_message_type(type));
  return network_message_decode(type, payload);
}

Task<std::expected<NetworkMessage, NetworkError>> recv_message(Connection& conn, std::size_t max_payload) {
  auto frame = co_await with_deadline(read_bounded_frame(conn.socket(), max_payload),
                                      conn.time_scale().seconds(kRecvMessageTimeoutSecs));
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

namespace {

Task<std::expected<ReceivedMessage, NetworkError>> recv_admitted(ConnectionReader& reader, FrameAdmission& admission,
                                                                 std::chrono::steady_clock::time_point deadline) {
  // The peer's silence before a header counts against the read time-out; so does a small payload.
  auto header = co_await with_deadline_at(read_frame_header(reader.socket()), deadline);
  if (!header) co_return std::unexpected(NetworkError::timeout());
  if (!*header) co_return std::unexpected(header->error());
  std::shared_ptr<const void> hold;
  std::expected<Frame, NetworkError> frame = std::unexpected(NetworkError::connection_closed());
  if ((*header)->length > kBudgetFreePayload) {
    // The wait for the share has a deadline of its own, the read time-out from the header on: a
    // reader waits for nothing for ever, and a peer whose frame cannot be taken in for that long is
    // as good as silent. From the grant on, the bytes must keep their pace.
    auto granted = co_await with_deadline(admission.admit((*header)->type, (*header)->length), reader.read_timeout());
    if (!granted) co_return std::unexpected(NetworkError::timeout());
    hold = std::move(*granted);
    frame = co_await read_frame_payload_paced(reader.socket(), **header, std::chrono::steady_clock::now(),
                                              reader.time_scale());
  } else {
    auto small = co_await with_deadline_at(read_frame_payload(reader.socket(), **header), deadline);
    if (!small) co_return std::unexpected(NetworkError::timeout());
    frame = std::move(*small);
  }
  if (!frame) co_return std::unexpected(frame.error());
  auto message = open_and_decode(reader.recv_half(), std::move(*frame));
  if (!message) co_return std::unexpected(message.error());
  co_return ReceivedMessage{std::move(*message), std::move(hold)};
}

}  // namespace

// Not a coroutine: the read time-out counts from this call, even when the read itself starts later
// (as one branch of a select, which posts it).
Task<std::expected<ReceivedMessage, NetworkError>> recv_message(ConnectionReader& reader, FrameAdmission& admission) {
  return recv_admitted(reader, admission, deadline_after(reader.read_timeout()));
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
