#pragma once
// A peer connection: the TCP stream (direct, or a stream the SOCKS5 proxy has already tunnelled), the
// peer's address and the two cipher halves, and the frame and message pipelines over it.
//
//   receive: read 73 header bytes -> header checks -> payload in <= 16 KiB reads -> frame checksum
//            -> open in place (when encrypted) -> accepted-type test -> decode
//   send:    encode -> size check -> seal (when encrypted) -> frame -> one gather write
//            (a peer writer: the encoding is made once and shared by every peer it goes to, and a
//            long one is sealed and written in kSealPiece pieces)
//
// The frame checksum is verified before anything is opened, and a payload is opened before its type
// byte is tested, so a sealed frame with an unknown type still uses up one receiving counter value.
//
// Ownership: a `Connection` belongs to one task (the handshake) until `split_connection` turns it
// into a reader (the peer session's) and a writer (the peer writer's). The two sides hold separate
// descriptors of the one socket (dup), so reading and writing run at the same time without sharing
// any object; the socket closes when both are released. Releasing the writer shuts down the sending
// direction, so the peer sees the end of our stream even while we still read. No side takes a lock.
//
// Time-outs: `recv_message` waits 15 s for a frame, a reader its own read time-out, the key exchange
// 10 s; all are seconds on the connection's `TimeScale`, which is real time in the node.
//
// Large frames: a frame whose header declares more than kBudgetFreePayload bytes is read only once
// its reader's `FrameAdmission` has granted it a share (a session: of a receive budget), and then at
// no less than kLargeFrameMinRate bytes a second after a grace of kLargeFrameGraceSecs, counted from
// the grant: a peer that trickles a frame loses its share as soon as it falls behind. The wait for
// the share is bounded by the reader's read time-out (Timeout after it): no reader waits for a
// budget without a deadline, and one kept waiting that long ends its session as silence would. A frame during the hello exchange is refused at its
// header when it is longer than a hello can be (kMaxHelloPayload), before any payload is read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "common/async/byte_budget.hpp"
#include "common/async/time_scale.hpp"
#include "common/socket_addr.hpp"
#include "common/async/wait_node.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"
#include "network/message/network_error.hpp"
#include "network/transport/session_cipher.hpp"

namespace veko {

using TcpSocket = asio::ip::tcp::socket;

// The hello exchange's wait for one message.
inline constexpr std::uint64_t kRecvMessageTimeoutSecs = 15;
// A payload buffer starts at no more than this, and the socket is read in pieces of at most kReadChunk:
// a peer that declares 16 MiB and sends little makes us hold only what has arrived.
inline constexpr std::size_t kPayloadInitialCapacity = 64 * 1024;
inline constexpr std::size_t kReadChunk = 16 * 1024;
// A writer seals a message longer than this in pieces of this size (send_encoded).
inline constexpr std::size_t kSealPiece = 64 * 1024;
// A payload up to this long is read without the receive budget: votes, certificates, compact blocks
// and ordinary transactions never wait behind a block, a sync answer or a list being taken in.
inline constexpr std::size_t kBudgetFreePayload = 1024 * 1024;
// The pace a large frame's payload must keep once its share is granted, after the grace: 16 MiB then
// takes at most 256 s + 5 s, and a peer that stops sending loses its share at once after the grace.
inline constexpr std::size_t kLargeFrameMinRate = 64 * 1024;
inline constexpr std::uint64_t kLargeFrameGraceSecs = 5;
// The longest payload a Handshake or HandshakeAck can need (sealed): a hello is under 100 bytes, an
// acknowledgement carries a short reason.
inline constexpr std::size_t kMaxHelloPayload = 4 * 1024;

// What one read_frame did with its buffers; filled only when a test asks for it.
struct FrameReadProbe {
  std::size_t initial_capacity = 0;
  std::size_t largest_capacity = 0;
  std::size_t largest_read = 0;
  std::size_t payload_reads = 0;
};

class Connection;
class ConnectionReader;
class ConnectionWriter;
[[nodiscard]] std::expected<std::pair<ConnectionReader, ConnectionWriter>, NetworkError> split_connection(
    Connection&& conn, std::uint64_t read_timeout_secs);

class Connection {
 public:
  // No cipher halves yet: frames are plain until the key exchange installs them.
  Connection(TcpSocket socket, SocketAddr peer, TimeScale scale = {});
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  TcpSocket& socket() { return socket_; }
  const SocketAddr& peer() const { return peer_; }
  const TimeScale& time_scale() const { return scale_; }

  // Replaces both halves (an old half is wiped as it is released).
  void install(SessionCipher cipher);
  // The connection's binding (key_exchange.hpp), set by the key exchange; none before it.
  void set_binding(const Hash512& binding) { binding_ = binding; }
  const std::optional<Hash512>& binding() const { return binding_; }
  bool encrypted() const { return send_.has_value() && recv_.has_value(); }
  std::optional<CipherHalf>& send_half() { return send_; }
  std::optional<CipherHalf>& recv_half() { return recv_; }

 private:
  TcpSocket socket_;
  SocketAddr peer_;
  TimeScale scale_;
  std::optional<CipherHalf> send_;
  std::optional<CipherHalf> recv_;
  std::optional<Hash512> binding_;
};

// The peer session's side after the split.
class ConnectionReader {
 public:
  ConnectionReader(ConnectionReader&&) noexcept = default;
  ConnectionReader& operator=(ConnectionReader&&) noexcept = default;

  TcpSocket& socket() { return socket_; }
  const SocketAddr& peer() const { return peer_; }
  std::optional<CipherHalf>& recv_half() { return recv_; }
  std::uint64_t read_timeout_secs() const { return read_timeout_secs_; }
  // The read time-out as a wait on this connection's scale; Duration::max() (no deadline) when too
  // large to represent.
  TimeScale::Duration read_timeout() const { return scale_.seconds(read_timeout_secs_); }
  const TimeScale& time_scale() const { return scale_; }

 private:
  friend std::expected<std::pair<ConnectionReader, ConnectionWriter>, NetworkError> split_connection(
      Connection&& conn, std::uint64_t read_timeout_secs);
  ConnectionReader(TcpSocket s, std::optional<CipherHalf> half, std::uint64_t timeout, SocketAddr peer, TimeScale scale)
      : socket_(std::move(s)), recv_(std::move(half)), read_timeout_secs_(timeout), peer_(peer), scale_(scale) {}

  TcpSocket socket_;
  std::optional<CipherHalf> recv_;
  std::uint64_t read_timeout_secs_;
  SocketAddr peer_;
  TimeScale scale_;
};

// The peer writer's side after the split. Destroying it shuts down the sending direction.
class ConnectionWriter {
 public:
  ConnectionWriter(ConnectionWriter&&) noexcept = default;
  ConnectionWriter& operator=(ConnectionWriter&& o) noexcept;
  ~ConnectionWriter();

  TcpSocket& socket() { return socket_; }
  const SocketAddr& peer() const { return peer_; }
  std::optional<CipherHalf>& send_half() { return send_; }

  // When set, a write fails with Timeout once the socket has accepted no byte for this long (a peer
  // that stops reading cannot hold its writer, and what waits on it, forever). Unset by default.
  void set_stall_limit(std::optional<TimeScale::Duration> limit) { stall_limit_ = limit; }
  const std::optional<TimeScale::Duration>& stall_limit() const { return stall_limit_; }
  // Called each time a piece of a message (kSealPiece bytes of it, or the whole of a shorter one)
  // has gone to the socket: a peer taking a long message slowly is still taking it.
  void set_on_piece(std::function<void()> on_piece) { on_piece_ = std::move(on_piece); }
  void piece_written() const {
    if (on_piece_) on_piece_();
  }

 private:
  friend std::expected<std::pair<ConnectionReader, ConnectionWriter>, NetworkError> split_connection(
      Connection&& conn, std::uint64_t read_timeout_secs);
  ConnectionWriter(TcpSocket s, std::optional<CipherHalf> half, SocketAddr peer)
      : socket_(std::move(s)), send_(std::move(half)), peer_(peer) {}
  void shut_down_sending();

  TcpSocket socket_;
  std::optional<CipherHalf> send_;
  SocketAddr peer_;
  std::optional<TimeScale::Duration> stall_limit_;
  std::function<void()> on_piece_;
};

// One frame, neither opened nor decoded. End of stream before a whole frame is ConnectionClosed,
// any other read failure Io; bad magic, oversized length and a wrong checksum as the frame checks say.
[[nodiscard]] Task<std::expected<Frame, NetworkError>> read_frame(TcpSocket& stream, FrameReadProbe* probe = nullptr);
// read_frame in two steps, for a reader that judges the header before it takes in any payload: the
// 73 header bytes and their checks; then the payload the header declares and the checksum. The
// payload's buffer grows with what arrives, unless `paid_for` (bytes the caller already took from a
// budget for this frame) covers the declared length: it is then made whole at once, which spares
// the copies and the freed buffers of growing it.
[[nodiscard]] Task<std::expected<FrameHeader, NetworkError>> read_frame_header(TcpSocket& stream);
[[nodiscard]] Task<std::expected<Frame, NetworkError>> read_frame_payload(TcpSocket& stream, const FrameHeader& header,
                                                                          FrameReadProbe* probe = nullptr,
                                                                          std::size_t paid_for = 0);

// Writes header and payload in one gather write; Io on any failure.
[[nodiscard]] Task<std::expected<void, NetworkError>> write_frame(TcpSocket& stream, const Frame& frame);
// The same, failing with Timeout when the socket accepts no byte for `stall_limit`.
[[nodiscard]] Task<std::expected<void, NetworkError>> write_frame(TcpSocket& stream, const Frame& frame,
                                                                  TimeScale::Duration stall_limit);

// Encode, check the size, seal when the sending half is present, frame, write. FrameTooLarge (plain
// length, or sealed length) is reported before anything is sealed or written, so a refused message
// leaves the counter where it was. On a writer this is send_encoded of the message.
[[nodiscard]] Task<std::expected<void, NetworkError>> send_message(Connection& conn, const NetworkMessage& message);
[[nodiscard]] Task<std::expected<void, NetworkError>> send_message(ConnectionWriter& writer,
                                                                   const NetworkMessage& message);

// A message encoded once (shared by every peer it goes to), written as send_message writes one: the
// same size checks and errors, sealed with this writer's own sending half. A long message is sealed
// and written in pieces of kSealPiece bytes (made twice: once for the tag and the frame checksum,
// which the header needs first, once to send), so a writer holds one piece, never a sealed copy.
[[nodiscard]] Task<std::expected<void, NetworkError>> send_encoded(ConnectionWriter& writer,
                                                                   const EncodedMessage& message);

// The next message within 15 s (Timeout otherwise): read_frame, open when encrypted, type test, decode.
// A header declaring more than `max_payload` fails with FrameTooLarge before any payload is read
// (the hello exchange passes kMaxHelloPayload).
[[nodiscard]] Task<std::expected<NetworkMessage, NetworkError>> recv_message(Connection& conn,
                                                                             std::size_t max_payload = kMaxFramePayload);
// The same on a reader, under its read time-out measured from this call.
[[nodiscard]] Task<std::expected<NetworkMessage, NetworkError>> recv_message(ConnectionReader& reader);

// What a large frame waits for before its payload is read: its share of whatever bounds the memory
// of large frames (a session's receive budget), kept until the frame's message has been handled.
class FrameAdmission {
 public:
  virtual ~FrameAdmission() = default;
  // Waits for the share and returns the hold; the reader gives up after its read time-out (the wait
  // must honour cancellation), and the payload's pace is counted from the return. `type` is the
  // frame's type byte, `length` its declared payload.
  [[nodiscard]] virtual Task<std::shared_ptr<const void>> admit(std::uint8_t type, std::size_t length) = 0;
};

// A message read by a session, with the share its frame was admitted under (empty for a frame of at
// most kBudgetFreePayload bytes). The share goes back when the hold is released.
struct ReceivedMessage {
  NetworkMessage message;
  std::shared_ptr<const void> hold;
};
// recv_message on a reader for a session: the header within the read time-out, measured from this
// call even when the returned task starts later; a payload of at most kBudgetFreePayload bytes within
// the same time-out; a larger one only once `admission` granted its share (within the read time-out
// from the header), then at kLargeFrameMinRate after kLargeFrameGraceSecs from the grant (Timeout
// otherwise). Every failure gives the share back.
[[nodiscard]] Task<std::expected<ReceivedMessage, NetworkError>> recv_message(ConnectionReader& reader,
                                                                              FrameAdmission& admission);

// read_frame_payload at a minimum pace: by every moment t after `granted`, (t - granted - grace) x
// kLargeFrameMinRate bytes must have arrived, on `scale` (Timeout otherwise).
[[nodiscard]] Task<std::expected<Frame, NetworkError>> read_frame_payload_paced(
    TcpSocket& stream, const FrameHeader& header, std::chrono::steady_clock::time_point granted, TimeScale scale);

// The steps after read_frame: open with `half` when present, the accepted-type test, decode.
[[nodiscard]] std::expected<NetworkMessage, NetworkError> open_and_decode(std::optional<CipherHalf>& half,
                                                                          Frame frame);

// The reader takes the receiving half, the read time-out and the peer address; the writer the sending
// half and a copy of the address. Io only when the system refuses a second descriptor for the socket.
[[nodiscard]] std::expected<std::pair<ConnectionReader, ConnectionWriter>, NetworkError> split_connection(
    Connection&& conn, std::uint64_t read_timeout_secs);

}  // namespace veko
