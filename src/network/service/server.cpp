// Handshakes, the peer session and its writer.

#include "network/service/server.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/async/interval.hpp"
#include "network/service/detail.hpp"
#include "network/service/peer_auth.hpp"
#include "network/transport/key_exchange.hpp"

namespace veko {

using service_detail::send_event;
using service_detail::with_book;

namespace {

NetworkMessage own_handshake(const NetworkShared& shared, std::uint16_t listen_port) {
  // Read now, not earlier: a SetLocalHeight that landed during the key exchange is announced.
  return NetworkMessage::Handshake{
      .version = kHandshakeVersion,
      .listen_port = listen_port,
      .genesis_hash = shared.settings.genesis_hash,
      .height = shared.local_height.load(std::memory_order_relaxed),
  };
}

NetworkMessage ack(bool accepted, std::string_view reason) {
  return NetworkMessage::HandshakeAck{.accepted = accepted, .reason = std::string(reason)};
}

std::unexpected<NetworkError> failed(std::string text) {
  return std::unexpected(NetworkError::handshake_failed(std::move(text)));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// What the session and its writer share. Both run on the session's strand, so no lock is needed.
struct SessionLink {
  // The session's reader socket while the read loop runs: a writer that ends cancels its read.
  TcpSocket* reader = nullptr;
  // The writer's socket while the writer runs: a session that ends cancels a write in progress.
  TcpSocket* writer = nullptr;
  // Set by the session when it stops the writer; the writer then ends without writing anything
  // further and without a reason.
  bool stopped = false;
  // Dropped by the session to wake a writer waiting for its next message or tick.
  std::optional<OneShotSender<bool>> wake;
};

}  // namespace

std::uint64_t session_read_timeout_secs(const PeerAddr& peer, std::uint64_t ping_interval_secs) {
  if (peer.is_v4() && peer.v4_octets()[0] == 127 && peer.v4_octets()[1] == 128) {
    return std::max<std::uint64_t>(saturating_mul(5, ping_interval_secs), 90);
  }
  return std::max<std::uint64_t>(saturating_mul(3, ping_interval_secs), 45);
}

Task<std::expected<void, NetworkError>> outbound_handshake(Connection conn, std::shared_ptr<NetworkShared> shared,
                                                           std::uint16_t listen_port,
                                                           std::optional<std::string> endpoint) {
  if (auto kx = co_await key_exchange_initiator(conn); !kx) co_return std::unexpected(kx.error());
  if (auto s = co_await send_message(conn, own_handshake(*shared, listen_port)); !s) co_return std::unexpected(s.error());

  auto reply = co_await recv_message(conn, kMaxHelloPayload);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* hello = reply->get_if<NetworkMessage::Handshake>();
  if (hello == nullptr) co_return failed("Se esperaba respuesta Handshake");
  const std::uint64_t peer_height = hello->height;
  const std::uint16_t peer_port = hello->listen_port;
  if (hello->genesis_hash != shared->settings.genesis_hash) co_return failed("Génesis remoto incompatible");

  auto answer = co_await recv_message(conn, kMaxHelloPayload);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* their_ack = answer->get_if<NetworkMessage::HandshakeAck>();
  if (their_ack == nullptr) co_return failed("Se esperaba HandshakeAck");
  if (!their_ack->accepted) co_return failed(fmt::format("Peer remoto rechazó: {}", their_ack->reason));

  if (auto s = co_await send_message(conn, ack(true, kAckOutboundReason)); !s) co_return std::unexpected(s.error());
  SessionOrigin origin{.outbound = true, .own_listen_port = listen_port, .endpoint = std::move(endpoint), .slot = {}};
  co_return std::unexpected(co_await peer_session(std::move(conn), PeerHello{peer_height, peer_port},
                                                  std::move(origin), std::move(shared)));
}

Task<std::expected<void, NetworkError>> inbound_handshake(Connection conn, std::shared_ptr<NetworkShared> shared,
                                                          std::uint16_t listen_port,
                                                          std::chrono::steady_clock::time_point task_started,
                                                          std::optional<AddressSlots::Slot> slot) {
  if (auto kx = co_await key_exchange_responder(conn, task_started); !kx) co_return std::unexpected(kx.error());

  auto first = co_await recv_message(conn, kMaxHelloPayload);
  if (!first) co_return std::unexpected(first.error());
  const auto* hello = first->get_if<NetworkMessage::Handshake>();
  if (hello == nullptr) co_return failed("Se esperaba mensaje Handshake inicial");
  const std::uint64_t peer_height = hello->height;
  const std::uint16_t peer_port = hello->listen_port;
  if (hello->genesis_hash != shared->settings.genesis_hash) {
    // The one failure a peer is told about; whether it arrives does not matter.
    (void)co_await send_message(conn, ack(false, kAckGenesisReason));
    co_return failed("Génesis incompatible");
  }

  if (auto s = co_await send_message(conn, own_handshake(*shared, listen_port)); !s) co_return std::unexpected(s.error());
  if (auto s = co_await send_message(conn, ack(true, kAckAcceptedReason)); !s) co_return std::unexpected(s.error());

  auto answer = co_await recv_message(conn, kMaxHelloPayload);
  if (!answer) co_return std::unexpected(answer.error());
  const auto* their_ack = answer->get_if<NetworkMessage::HandshakeAck>();
  if (their_ack == nullptr) co_return failed("Se esperaba confirmación HandshakeAck");
  if (!their_ack->accepted) co_return failed(fmt::format("Peer rechazó el handshake: {}", their_ack->reason));

  SessionOrigin origin{.outbound = false, .own_listen_port = listen_port, .endpoint = {}, .slot = std::move(slot)};
  co_return std::unexpected(co_await peer_session(std::move(conn), PeerHello{peer_height, peer_port},
                                                  std::move(origin), std::move(shared)));
}

Task<void> inbound_connection_task(TcpSocket socket, PeerAddr peer, std::shared_ptr<NetworkShared> shared,
                                   std::uint16_t listen_port, std::optional<Permit> permit,
                                   std::optional<AddressSlots::Slot> slot) {
  const auto started = std::chrono::steady_clock::now();
  Connection conn(std::move(socket), peer, shared->settings.time_scale);
  (void)co_await inbound_handshake(std::move(conn), std::move(shared), listen_port, started, std::move(slot));
  permit.reset();  // the accept loop may admit another connection
}

namespace {

using namespace asio::experimental::awaitable_operators;

// The writer's reason, or nothing when the session stopped it.
Task<std::optional<NetworkError>> writer_loop(ConnectionWriter& writer, PeerQueueReceiver& queue,
                                              std::uint64_t ping_interval_secs, const TimeScale& scale,
                                              SessionLink& link, OneShotReceiver<bool>& woken) {
  // A write cut short by the session is not a failure of the peer's.
  auto failed = [&](const NetworkError& e) -> std::optional<NetworkError> {
    if (link.stopped) return std::nullopt;
    return e;
  };

  std::optional<Interval> ticker;
  if (ping_interval_secs != 0) {
    ticker.emplace(co_await asio::this_coro::executor, scale.seconds(ping_interval_secs));
    co_await ticker->tick();  // the first tick is due at once and sends nothing
  }
  std::minstd_rand coin(std::random_device{}());
  std::uint64_t sequence = 1;

  for (;;) {
    if (ticker) {
      co_await (ticker->wait_due() || queue.messages.wait_ready() || woken.wait_ready());
    } else {
      co_await (queue.messages.wait_ready() || woken.wait_ready());
    }
    if (link.stopped) co_return std::nullopt;
    // A tick and a message may both be ready; which goes first is a coin toss each time.
    const bool tick = ticker && ticker->due();
    bool ping_now = tick && (coin() & 1) != 0;
    if (!ping_now) {
      auto next = queue.messages.try_recv();  // the consensus lane first
      if (next) {
        queue.room->note_taken();  // the queue has room again
        // The item, and with it the bytes it holds in this peer's count, is released once written.
        if (auto w = co_await send_encoded(writer, next->message); !w) co_return failed(w.error());
        if (next->on_written) next->on_written();
        next = std::unexpected(TryRecvError::kEmpty);
        queue.room->note_taken();  // the peer took the whole message: it is reading
        continue;
      }
      if (next.error() == TryRecvError::kClosed) co_return NetworkError::connection_closed();
      ping_now = tick;
    }
    if (ping_now) {
      ticker->consume();
      // Straight to the socket: a full queue never delays the keep-alive by more than one write.
      const NetworkMessage ping = NetworkMessage::Ping{sequence++};
      const EncodedMessage keep_alive(ping);
      if (auto w = co_await send_encoded(writer, keep_alive); !w) co_return failed(w.error());
    }
  }
}

// Ends with Timeout once the queue has been full (messages that had to go dropped for this peer) for
// kQueueRoomTimeoutSecs without the writer taking a message; waits for the bell in between.
Task<NetworkError> room_watch(PeerQueueReceiver& queue, TimeScale scale) {
  const auto limit = scale.seconds(kQueueRoomTimeoutSecs);
  for (;;) {
    const auto since = queue.room->full_since();
    if (!since) {
      if (!co_await queue.full_bell.recv()) {
        // Nobody can ring any more (never while the writer holds the room): wait for the end.
        co_await async_detail::sleep_until(std::chrono::steady_clock::time_point::max());
      }
      continue;
    }
    const auto due =
        limit == TimeScale::Duration::max() ? std::chrono::steady_clock::time_point::max() : *since + limit;
    if (std::chrono::steady_clock::now() >= due) co_return NetworkError::timeout();
    co_await async_detail::sleep_until(due);
  }
}

Task<void> writer_task(ConnectionWriter writer, PeerQueueReceiver queue, std::uint64_t ping_interval_secs,
                       OneShotSender<NetworkError> writer_done, TimeScale scale, std::shared_ptr<SessionLink> link,
                       OneShotReceiver<bool> woken) {
  link->writer = &writer.socket();
  auto ended =
      co_await (writer_loop(writer, queue, ping_interval_secs, scale, *link, woken) || room_watch(queue, scale));
  std::optional<NetworkError> reason =
      ended.index() == 0 ? std::move(std::get<0>(ended)) : std::optional<NetworkError>(std::get<1>(ended));
  link->writer = nullptr;
  if (link->stopped || !reason) co_return;  // stopped by the session: nothing more is written or reported
  (void)writer_done.send(std::move(*reason));  // the session may no longer be listening
  // End the session's read now rather than at its next frame or time-out.
  if (link->reader != nullptr) {
    std::error_code ignored;
    link->reader->cancel(ignored);
  }
  // The queue (and what is left in it) and the socket's sending side go with this frame.
}

}  // namespace

Task<void> peer_writer_task(ConnectionWriter writer, PeerQueueReceiver queue, std::uint64_t ping_interval_secs,
                            OneShotSender<NetworkError> writer_done, TimeScale scale) {
  auto link = std::make_shared<SessionLink>();
  auto wake = make_oneshot<bool>();
  link->wake.emplace(std::move(wake.first));
  return writer_task(std::move(writer), std::move(queue), ping_interval_secs, std::move(writer_done), scale,
                     std::move(link), std::move(wake.second));
}

namespace {

// A large frame's share: a committee session's from the committee budget, whatever its type, so no
// anonymous peer can make a validator's link wait; an anonymous session's from the node's receive
// budget, after its host's turn (one pending large frame per host). No node relays a commit-reveal
// list too large to be read without a budget (accept_gossip), so none reaches a committee session
// but from a validator that made it.
class SessionAdmission final : public FrameAdmission {
 public:
  SessionAdmission(NetworkShared& shared, SessionRecord& record) : shared_(shared), record_(record) {}

  Task<std::shared_ptr<const void>> admit(std::uint8_t /*type*/, std::size_t length) override {
    struct Shares {
      KeyedGate<HostKey>::Hold turn;
      BudgetHold bytes;
    };
    record_.large_frame.store(LargeFrame::kWaiting, std::memory_order_relaxed);
    Shares shares;
    if (record_.is_committee()) {
      shares.bytes = co_await shared_.committee_budget->acquire(length);
    } else {
      shares.turn = co_await shared_.large_frames->acquire(record_.host);
      shares.bytes = co_await shared_.receive_budget->acquire(length);
    }
    record_.large_frame.store(LargeFrame::kReading, std::memory_order_relaxed);
    co_return std::make_shared<const Shares>(std::move(shares));
  }

 private:
  NetworkShared& shared_;
  SessionRecord& record_;
};

// One wait of the read loop: the writer's end, or the next message (under the read time-out, and for
// a large frame its share and pace). A writer that ends leaves its reason and cancels the read's
// socket; the select also takes the session out of a budget's or gate's queue, where no socket
// operation is pending.
Task<std::expected<ReceivedMessage, NetworkError>> session_read_select(ConnectionReader& reader,
                                                                       OneShotReceiver<NetworkError>& writer_done,
                                                                       FrameAdmission& admission) {
  auto writer_end = [&]() -> std::optional<NetworkError> {
    auto w = writer_done.try_recv();
    if (w) return std::move(*w);
    if (w.error() == TryRecvError::kClosed) return NetworkError::connection_closed();
    return std::nullopt;
  };
  // The writer may have ended while the last message was handled.
  if (auto w = writer_end()) co_return std::unexpected(std::move(*w));
  auto read = co_await (recv_message(reader, admission) || writer_done.wait_ready());
  if (read.index() == 0) {
    auto message = std::move(std::get<0>(read));
    if (message) co_return message;
    // A writer that ends cancels this read after leaving its reason: that reason is the session's.
    if (auto w = writer_end()) co_return std::unexpected(std::move(*w));
    co_return message;
  }
  if (auto w = writer_end()) co_return std::unexpected(std::move(*w));
  co_return std::unexpected(NetworkError::connection_closed());
}

// What registration needs to know of this connection.
SessionRecord::Start session_start(const Connection& conn, const TcpSocket& socket, const PeerHello& hello,
                                const SessionOrigin& origin, const NetworkShared& shared) {
  const PeerAddr addr = conn.peer();
  SessionRecord::Start s;
  s.addr = addr;
  s.outbound = origin.outbound;
  s.endpoint = origin.endpoint;
  s.listen_port = hello.listen_port;
  s.height = hello.height;
  std::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const IpKey own_ip = ec ? IpKey{} : ip_key(to_socket_addr(local));
  s.own_key = SessionKey{own_ip, origin.own_listen_port};
  s.peer_key = SessionKey{ip_key(addr), hello.listen_port};
  // The peer's identity: its address and the port it takes connections on (dialled, or announced).
  const std::uint16_t identity_port = origin.outbound ? addr.port() : hello.listen_port;
  const bool behind_tor = !origin.outbound && shared.settings.tor_only && is_loopback_address(addr);
  if (identity_port != 0 && !behind_tor) s.identity = SessionKey{ip_key(addr), identity_port};
  if (origin.outbound) {
    // The dialled port is where the peer listens, whatever its hello says.
    s.peer_key.port = addr.port();
  }
  s.trusted = (origin.endpoint && shared.trusted.contains_text(*origin.endpoint)) ||
              (s.identity && shared.trusted.contains_addr(addr.with_port(identity_port)));
  s.binding = conn.binding();
  return s;
}

}  // namespace

Task<NetworkError> peer_session(Connection conn, PeerHello hello, SessionOrigin origin,
                                std::shared_ptr<NetworkShared> shared) {
  const PeerAddr addr = conn.peer();
  auto finish = [&](NetworkError reason) {
    if (shared->on_session_end) shared->on_session_end(addr, reason);
    return reason;
  };

  auto [queue_tx, own_queue, queue_rx] = make_peer_queue(shared->settings.peer_queue_byte_cap, shared->settings.anonymous_queue_byte_cap);
  SessionRecord::Start start = session_start(conn, conn.socket(), hello, origin, *shared);
  // A connection from a configured address was let in uncounted; once its hello shows it is not the
  // configured endpoint, it is an anonymous host's like any other and takes its address's place now.
  if (!origin.outbound && !origin.slot && !start.trusted &&
      !(shared->settings.tor_only && is_loopback_address(addr))) {
    origin.slot = shared->address_slots->try_take(addr);
    if (!origin.slot) co_return finish(NetworkError::max_peers_reached());
  }
  Registration registered =
      register_session(*shared, std::move(start), std::move(queue_tx), own_queue, std::move(origin.slot));
  if (!registered.record) co_return finish(std::move(*registered.refused));
  // Sessions this one evicted or replaced as the pair's loser end as DisconnectPeer ends them.
  for (const PeerAddr& gone : registered.taken_out) {
    with_book(*shared, [&](PeerBook& b) { b.mark_disconnected(gone); });
  }
  std::shared_ptr<SessionRecord> record = std::move(registered.record);
  // The session's challenge goes out now, ahead of the node's events (peer_auth.hpp).
  asio::co_spawn(co_await asio::this_coro::executor, challenge_session(shared, record, shared->settings.time_scale),
                 asio::detached);
  with_book(*shared, [&](PeerBook& b) { b.mark_connected(addr, hello.listen_port, unix_now()); });
  NetworkEvent connected =
      NetworkEvent::PeerConnected{addr, hello.height, hello.listen_port, record->outbound, record->endpoint};
  co_await send_event(*shared, std::move(connected));

  NetworkError reason = NetworkError::connection_closed();
  auto halves = split_connection(std::move(conn), session_read_timeout_secs(addr, shared->settings.ping_interval_secs));
  if (!halves) {
    reason = halves.error();
  } else {
    ConnectionReader& reader = halves->first;
    ConnectionWriter& writer = halves->second;
    if (shared->on_session_start) shared->on_session_start(addr, reader.read_timeout_secs());
    // A peer that stops reading fails our write after as long as its silence would end our read.
    writer.set_stall_limit(reader.read_timeout());
    // A peer taking a long answer piece by piece is reading: its queue is not full (peer_queue.hpp).
    writer.set_on_piece([room = queue_rx.room] { room->note_taken(); });
    auto done = make_oneshot<NetworkError>();
    OneShotSender<NetworkError> done_tx = std::move(done.first);
    OneShotReceiver<NetworkError> done_rx = std::move(done.second);
    auto link = std::make_shared<SessionLink>();
    auto wake = make_oneshot<bool>();
    link->wake.emplace(std::move(wake.first));
    link->reader = &reader.socket();
    // Same strand as this session: the two never run at once.
    asio::co_spawn(co_await asio::this_coro::executor,
                   writer_task(std::move(writer), std::move(queue_rx), shared->settings.ping_interval_secs,
                               std::move(done_tx), shared->settings.time_scale, link, std::move(wake.second)),
                   asio::detached);

    SessionAdmission admission(*shared, *record);
    for (;;) {
      auto received = co_await session_read_select(reader, done_rx, admission);
      record->large_frame.store(LargeFrame::kNone, std::memory_order_relaxed);
      if (!received) {
        reason = received.error();
        break;
      }
      // A large frame's share goes with the event the message makes, or back once it has been handled.
      co_await handle_inbound_message(std::move(received->message), record, shared, std::move(received->hold));
      if (record->cut_off.load(std::memory_order_relaxed)) {
        // Past its buckets: nothing more is read; what it was granted may still go out.
        auto drained = co_await (sleep_for(shared->settings.time_scale.seconds(kCutOffDrainSecs)) ||
                                 done_rx.wait_ready());
        (void)drained;
        auto w = done_rx.try_recv();
        reason = w ? std::move(*w) : NetworkError::connection_closed();
        break;
      }
    }
    link->reader = nullptr;
    // Stop the writer where it is: a wait ends at once, a write is cut short; a finished writer is
    // unaffected. Its queue receiver and the socket's sending side are released as it unwinds.
    link->stopped = true;
    link->wake.reset();
    if (link->writer != nullptr) {
      std::error_code ignored;
      link->writer->cancel(ignored);
    }
  }

  with_book(*shared, [&](PeerBook& b) { b.mark_disconnected(addr); });
  if (end_session(*shared, *record)) {
    NetworkEvent gone = NetworkEvent::PeerDisconnected{addr};
    co_await send_event(*shared, std::move(gone));
  }
  co_return finish(std::move(reason));
}

}  // namespace veko
