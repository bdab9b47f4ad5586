#pragma once
// Test support for the session tests (test executables only): a node under test on loopback (shared
// state, a listener feeding inbound_connection_task, a command loop over handle_peer_command, its
// event receiver), scripted peers built from the transport's own pieces, and small message fixtures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/async/runtime.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"
#include "network/transport/key_exchange.hpp"
#include "tx/transaction.hpp"

namespace veko::test_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using M = NetworkMessage;

// Polls `done` every 5 ms for at most `limit`: the wait for a condition another task brings about.
template <typename F>
bool eventually(F done, Clock::duration limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline Hash512 genesis_a() { return hash512(std::string_view("genesis A")); }
inline Hash512 genesis_b() { return hash512(std::string_view("genesis B")); }

// A connection to 127.0.0.1:port, from `source` (another loopback address stands for another host).
inline Task<TcpSocket> connect_loopback(std::uint16_t port, std::optional<int> rcvbuf = std::nullopt,
                                        const char* source = nullptr) {
  TcpSocket s(co_await asio::this_coro::executor);
  s.open(asio::ip::tcp::v4());
  if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(*rcvbuf));
  if (source != nullptr) s.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(source), 0));
  co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                           asio::use_awaitable_t<AsyncExecutor>{});
  co_return s;
}

// g++ 12 destroys a braced temporary with non-trivial members twice when it sits in a co_await
// expression: build messages with these functions (or into named variables) before awaiting.
inline NetworkMessage hello_msg(std::uint32_t version, std::uint16_t port, const Hash512& genesis, std::uint64_t height) {
  return M::Handshake{version, port, genesis, height};
}
inline NetworkMessage ack_msg(bool accepted, std::string_view reason) { return M::HandshakeAck{accepted, std::string(reason)}; }
inline NetworkMessage ping_msg(std::uint64_t sequence) { return M::Ping{sequence}; }
template <typename T>
NetworkMessage msg(T value) {
  return NetworkMessage(std::move(value));
}

// A client built from the transport's pieces: it dials, runs the initiator's side of the handshake
// by hand and then reads and writes messages as the test says. `my_port` is the listen port it
// announces (0: its own source port, so that every scripted peer is a node of its own); `source`
// the loopback address it dials from.
struct ScriptPeer {
  Connection conn;
  NetworkMessage::Handshake their_hello;

  static Task<std::expected<ScriptPeer, NetworkError>> dial(std::uint16_t port, Hash512 genesis, TimeScale scale,
                                                            std::uint16_t my_port = 9001, std::uint64_t my_height = 0,
                                                            std::optional<int> rcvbuf = std::nullopt,
                                                            const char* source = nullptr) {
    TcpSocket s = co_await connect_loopback(port, rcvbuf, source);
    const PeerAddr remote = to_socket_addr(s.remote_endpoint());
    if (my_port == 0) my_port = s.local_endpoint().port();
    ScriptPeer p{Connection(std::move(s), remote, scale), {}};
    if (auto kx = co_await key_exchange_initiator(p.conn); !kx) co_return std::unexpected(kx.error());
    if (auto w = co_await send_message(p.conn, hello_msg(1, my_port, genesis, my_height)); !w)
      co_return std::unexpected(w.error());
    auto hello = co_await recv_message(p.conn);
    if (!hello) co_return std::unexpected(hello.error());
    if (!hello->is<M::Handshake>()) co_return std::unexpected(NetworkError::handshake_failed("no Handshake"));
    p.their_hello = *hello->get_if<M::Handshake>();
    auto ack = co_await recv_message(p.conn);
    if (!ack) co_return std::unexpected(ack.error());
    if (!ack->is<M::HandshakeAck>()) co_return std::unexpected(NetworkError::handshake_failed("no Ack"));
    if (auto w = co_await send_message(p.conn, ack_msg(true, "ok")); !w) co_return std::unexpected(w.error());
    co_return std::move(p);
  }

  Task<std::expected<void, NetworkError>> send(NetworkMessage m) { co_return co_await send_message(conn, m); }
  // The next message within `limit` (any kind but the node's own challenge copies, unless
  // `see_challenges`), or the read's error; Timeout when nothing came.
  Task<std::expected<NetworkMessage, NetworkError>> recv_within(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      auto f = co_await with_deadline(read_frame(conn.socket()), until - Clock::now());
      if (!f) co_return std::unexpected(NetworkError::timeout());
      if (!*f) co_return std::unexpected(f->error());
      auto m = open_and_decode(conn.recv_half(), std::move(**f));
      if (!m || see_challenges || !m->is<M::HandshakeChallenge>()) co_return m;
    }
  }
  PeerAddr local() { return to_socket_addr(conn.socket().local_endpoint()); }

  // The next message other than a keep-alive Ping (or a challenge copy, as above).
  Task<std::expected<NetworkMessage, NetworkError>> recv_skip_pings() {
    for (;;) {
      auto m = co_await recv_message(conn);
      if (!m || !(m->is<M::Ping>() || (!see_challenges && m->is<M::HandshakeChallenge>()))) co_return m;
    }
  }

  // The node challenges every session itself, a few copies apart (peer_auth.hpp); tests of other
  // things do not see them.
  bool see_challenges = false;

  // A HandshakeChallenge this peer (the side that dialled) may send on its connection: the prefix
  // of the connection's binding for its role, then `tail`.
  NetworkMessage bound_challenge(const Bytes& tail = Bytes(32, 7)) const {
    const Hash512 prefix = challenge_prefix(*conn.binding(), CipherRole::kInitiator);
    Bytes nonce(Hash512::kSize + tail.size());
    std::copy(prefix.bytes.begin(), prefix.bytes.end(), nonce.begin());
    std::copy(tail.begin(), tail.end(), nonce.begin() + Hash512::kSize);
    return M::HandshakeChallenge{std::move(nonce)};
  }
};

// Sends `m` on `p`; a failed send fails the test.
inline void send(Runtime& rt, ScriptPeer& p, NetworkMessage m) {
  auto r = rt.block_on(p.send(std::move(m)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// Returns once the node has handled everything `p` sent before: it answers Pings in order.
inline void settle(Runtime& rt, ScriptPeer& p, std::uint64_t seq) {
  send(rt, p, M::Ping{seq});
  for (;;) {
    auto m = rt.block_on(p.recv_within(std::chrono::seconds(5)));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (const auto* pong = m->get_if<M::Pong>(); pong != nullptr && pong->sequence == seq) return;
  }
}

// Stops the runtime when the scope ends, before the locals declared ahead of it are destroyed.
struct RuntimeStop {
  Runtime& rt;
  ~RuntimeStop() { rt.stop(); }
};

// The node under test.
class TestNode {
 public:
  // `capacity`: of the event and command channels.
  TestNode(Runtime& rt, SessionSettings settings, std::uint64_t height = 0,
           std::size_t capacity = kNetworkChannelCapacity)
      : rt_(rt), acceptor_(rt.context(), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    auto [etx, erx] = make_network_events(capacity);
    events_.emplace(std::move(erx));
    shared = std::make_shared<NetworkShared>(settings, std::move(etx), height);
    shared->on_session_end = [this](const PeerAddr& a, const NetworkError& e) {
      std::lock_guard lock(ended_mu_);
      ended_.emplace_back(a, e);
    };
    port = acceptor_.local_endpoint().port();
    auto [ctx, crx] = make_channel<NetworkCommand>(capacity);
    handle.emplace(ctx);
    commands_.emplace(std::move(ctx));
    accept_task_ = rt.spawn(accept_loop());
    command_task_ = rt.spawn(command_loop(std::move(crx)));
  }
  // Stops the whole runtime first: its tasks refer to this node. (Tasks of a test that refer to the
  // test's own locals need a RuntimeStop declared after those locals.)
  ~TestNode() { rt_.stop(); }

  std::shared_ptr<NetworkShared> shared;
  std::uint16_t port = 0;
  std::optional<NetworkHandle> handle;

  // The next event within `limit` (real time), the consensus lane first, with the receive budget's
  // share it keeps until released (as the daemon's loop keeps it while the event is handled).
  std::optional<HeldEvent> next_held(Clock::duration limit) {
    return rt_.block_on([](NetworkEventReceiver& rx, Clock::duration d) -> Task<std::optional<HeldEvent>> {
      if (!co_await with_deadline(rx.wait_ready(), d)) co_return std::nullopt;
      auto e = rx.try_recv();
      if (!e) co_return std::nullopt;
      co_return std::move(*e);
    }(*events_, limit));
  }
  // The next event, its share given back at once (the event handled as it is taken).
  std::optional<NetworkEvent> next_event(Clock::duration limit) {
    auto e = next_held(limit);
    if (!e) return std::nullopt;
    return std::move(e->event);
  }
  // An event of kind T and the share it keeps until released.
  template <typename T>
  struct Held : T {
    std::shared_ptr<const void> hold;
  };
  // Skips events until one of kind T (or the limit), which keeps its share.
  template <typename T>
  std::optional<Held<T>> next_held_of(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto e = next_held(until - Clock::now());
      if (!e) return std::nullopt;
      if (auto* t = e->event.get_if<T>()) return Held<T>{std::move(*t), std::move(e->hold)};
    }
    return std::nullopt;
  }
  // The same, its share given back at once.
  template <typename T>
  std::optional<T> next_event_of(Clock::duration limit) {
    auto e = next_held_of<T>(limit);
    if (!e) return std::nullopt;
    return T(std::move(static_cast<T&>(*e)));
  }

  // One lane of the event channel (before run_event_loop).
  const Receiver<HeldEvent>& event_lane(EventLane lane) const { return events_->lane(lane); }

  // Dials a listening port with the node's own initiator side (the session runs in that task), as a
  // Connect of `endpoint` would. The task ends when the handshake fails or the session ends.
  TaskHandle dial(std::uint16_t to_port, std::optional<std::string> endpoint = std::nullopt) {
    return rt_.spawn([](std::shared_ptr<NetworkShared> sh, std::uint16_t to, std::uint16_t me,
                 std::optional<std::string> e) -> Task<void> {
      TcpSocket s = co_await connect_loopback(to);
      const PeerAddr remote = to_socket_addr(s.remote_endpoint());
      (void)co_await outbound_handshake(Connection(std::move(s), remote, sh->settings.time_scale), sh, me,
                                        std::move(e));
    }(shared, to_port, port, std::move(endpoint)));
  }

  // Hands every event, one at a time and each to its end, to `handler` on a task of its own, as the
  // daemon's event loop does (its share given back after the handler returns); next_event must not
  // be used afterwards.
  void run_event_loop(std::function<Task<void>(NetworkEvent)> handler) {
    event_task_ = rt_.spawn([](NetworkEventReceiver rx, std::function<Task<void>(NetworkEvent)> h) -> Task<void> {
      while (auto e = co_await rx.recv()) co_await h(std::move(e->event));
    }(std::move(*events_), std::move(handler)));
    events_.reset();
  }

  // The command channel's sending end, as the node's handles hold it.
  const Sender<NetworkCommand>& commands() const { return *commands_; }

  // Queues a command as any handle would (including those the handle has no method for).
  void command(NetworkCommand c) {
    rt_.block_on([](Sender<NetworkCommand>& tx, NetworkCommand cmd) -> Task<void> {
      (void)co_await tx.send(std::move(cmd));
    }(*commands_, std::move(c)));
  }

  // The next inbound connection is known by this address instead of its own (two connections can
  // then stand for one peer address).
  void accept_next_as(PeerAddr a) {
    std::lock_guard lock(ended_mu_);
    next_addr_ = a;
  }

  std::vector<std::pair<PeerAddr, NetworkError>> ended() {
    std::lock_guard lock(ended_mu_);
    return ended_;
  }
  std::size_t connected() {
    std::lock_guard lock(shared->peers.mu);
    return shared->peers.map.size();
  }
  // The record of the session registered at `peer` (null: none).
  std::shared_ptr<SessionRecord> record(const PeerAddr& peer) {
    std::lock_guard lock(shared->peers.mu);
    auto it = shared->peers.map.find(peer);
    return it == shared->peers.map.end() ? nullptr : it->second;
  }

  // When each command's handling started and ended.
  struct CommandTiming {
    std::size_t kind;
    Clock::time_point start, end;
  };
  std::vector<CommandTiming> timings() {
    std::lock_guard lock(timing_mu_);
    return timings_;
  }

 private:
  Task<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor_.async_accept(
          asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}));
      if (std::get<0>(accepted)) co_return;
      TcpSocket sock = std::move(std::get<1>(accepted));
      std::error_code pe;
      const auto remote = sock.remote_endpoint(pe);
      if (pe) continue;
      PeerAddr peer = to_socket_addr(remote);
      {
        std::lock_guard lock(ended_mu_);
        if (next_addr_) peer = *std::exchange(next_addr_, std::nullopt);
      }
      // The service's per-address bound applies here too (its room filter does not: registration
      // refuses what the accept loop would have turned away first).
      auto place = take_inbound_slot(*shared, peer);
      if (!place) continue;
      rt_.spawn(inbound_connection_task(std::move(sock), peer, shared, port, std::nullopt, std::move(place->slot)));
    }
  }
  Task<void> command_loop(Receiver<NetworkCommand> rx) {
    for (;;) {
      auto c = co_await rx.recv();
      if (!c) co_return;
      const std::size_t kind = c->index();
      const auto start = Clock::now();
      (void)co_await handle_peer_command(shared, std::move(*c));
      std::lock_guard lock(timing_mu_);
      timings_.push_back({kind, start, Clock::now()});
    }
  }

  Runtime& rt_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<NetworkEventReceiver> events_;
  std::optional<Sender<NetworkCommand>> commands_;
  TaskHandle accept_task_, command_task_, event_task_;
  std::mutex ended_mu_;
  std::vector<std::pair<PeerAddr, NetworkError>> ended_;
  std::optional<PeerAddr> next_addr_;
  std::mutex timing_mu_;
  std::vector<CommandTiming> timings_;
};

// A plain transfer whose encoding is about `pad` bytes longer than the smallest one; `n` makes it
// distinct.
inline Transaction transfer(std::uint64_t n, std::size_t pad = 0) {
  TxInput in;
  in.prev_tx_id = hash512(std::string_view("funding"));
  in.output_index = static_cast<std::uint32_t>(n);
  in.signature = Bytes(pad, 0x5A);
  TxOutput out;
  out.amount.brenmar = 1;
  out.recipient = hash512(std::string_view("recipient"));
  return *Transaction::create_transparent(1, {std::move(in)}, {std::move(out)}, n);
}

inline Transaction coinbase_shaped(std::uint64_t height) {
  return *Transaction::coinbase(height, Amount(5), hash512(std::string_view("miner")), {});
}

inline Vote vote(std::uint64_t height, std::size_t sig_len = 64) {
  Vote v;
  v.block_hash = hash512(std::string_view("block"));
  v.view = height;
  v.height = height;
  v.validator_id = hash512(std::string_view("validator"));
  v.signature = Bytes(sig_len, 0x11);
  return v;
}

}  // namespace veko::test_support
