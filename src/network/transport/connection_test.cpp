// Connections over real loopback sockets (127.0.0.1, ports chosen by the system): the key exchange,
// the frame reader's bounds, the message pipelines, time-outs, the reader/writer split and the
// write stall limit.

#include "network/transport/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/runtime.hpp"
#include "network/transport/key_exchange.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, NetworkError>;

constexpr TimeScale kFast = TimeScale::divided_by(1000);       // 15 s -> 15 ms, 10 s -> 10 ms
constexpr TimeScale kComfortable = TimeScale::divided_by(10);  // 10 s -> 1 s: never reached by a live peer
constexpr TimeScale kShort = TimeScale::divided_by(25);        // 10 s -> 400 ms

RuntimeOptions small_runtime() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}; }

// Two connected sockets on the loopback interface; the listening port is picked by the system.
// Buffer sizes, when given, are set before the connection opens so the windows are sized from the
// start: the dialer's send buffer and the accepted socket's receive buffer.
Task<std::pair<TcpSocket, TcpSocket>> loopback_pair(int dialer_send_buffer = 0, int accepted_receive_buffer = 0) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(asio::ip::tcp::v4());
  if (accepted_receive_buffer > 0)
    acceptor.set_option(asio::socket_base::receive_buffer_size(accepted_receive_buffer));
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  TcpSocket dialer(ex);
  dialer.open(asio::ip::tcp::v4());
  if (dialer_send_buffer > 0) dialer.set_option(asio::socket_base::send_buffer_size(dialer_send_buffer));
  dialer.connect(acceptor.local_endpoint());  // completes against the backlog at once on loopback
  TcpSocket accepted = co_await acceptor.async_accept(asio::use_awaitable_t<AsyncExecutor>{});
  co_return std::pair<TcpSocket, TcpSocket>(std::move(dialer), std::move(accepted));
}

Connection connection_of(TcpSocket s, TimeScale scale = {}) {
  auto peer = to_socket_addr(s.remote_endpoint());
  return Connection(std::move(s), peer, scale);
}

Task<void> write_raw(TcpSocket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable_t<AsyncExecutor>{});
}

Bytes frame_bytes(std::uint8_t type, Bytes payload) { return encode_frame(Frame::create(type, std::move(payload)).value()); }

std::string outcome(const Result& r) { return r ? "ok" : r.error().message(); }
template <typename T>
std::string outcome(const std::expected<T, NetworkError>& r) {
  return r ? "ok" : r.error().message();
}

// Runs `peer` on its own task next to `mine`; returns mine's result once both have ended.
template <typename T>
Task<T> alongside(Task<void> peer, Task<T> mine) {
  auto h = spawn(co_await asio::this_coro::executor, std::move(peer));
  T r = co_await std::move(mine);
  (void)co_await h.join();
  co_return r;
}

// Both ends run the exchange; then the initiator sends the largest message a frame can carry
// sealed (a 16,777,216-byte sealed payload), then one byte more, then a Ping.
TEST(Connection, KeyExchangeCarriesTheLargestSealedMessage) {
  Runtime rt(small_runtime());
  struct Seen {
    std::string init_kx, resp_kx, big_sent, big_got, too_big, ping_got;
    std::uint64_t counter_after_refusal = 99;
    bool same_snapshot = false;
  };
  auto seen = rt.block_on([]() -> Task<Seen> {
    auto [a, b] = co_await loopback_pair();
    auto init = std::make_shared<Connection>(connection_of(std::move(a)));
    auto resp = std::make_shared<Connection>(connection_of(std::move(b)));
    auto seen = std::make_shared<Seen>();
    constexpr std::size_t kSnapshot = kMaxFramePayload - 16 - 76;  // 76 bytes of fixed fields
    auto big = std::make_shared<NetworkMessage>(NetworkMessage::StateSnapshotResponse{7, Hash512{}, Bytes(kSnapshot, 0xAB)});

    auto responder = [](std::shared_ptr<Connection> c, std::shared_ptr<Seen> seen,
                        std::shared_ptr<NetworkMessage> big) -> Task<void> {
      seen->resp_kx = outcome(co_await key_exchange_responder(*c));
      auto got = co_await recv_message(*c);
      seen->big_got = outcome(got);
      seen->same_snapshot = got && *got == *big;
      auto ping = co_await recv_message(*c);
      seen->ping_got = ping ? (ping->is<NetworkMessage::Ping>() ? "ping" : "other") : ping.error().message();
    };
    auto initiator = [](std::shared_ptr<Connection> c, std::shared_ptr<Seen> seen,
                        std::shared_ptr<NetworkMessage> big) -> Task<int> {
      seen->init_kx = outcome(co_await key_exchange_initiator(*c));
      EXPECT_EQ(encoded_size(*big) + 16, kMaxFramePayload);
      seen->big_sent = outcome(co_await send_message(*c, *big));
      NetworkMessage bigger = *big;
      bigger.get_if<NetworkMessage::StateSnapshotResponse>()->snapshot.push_back(0xAB);
      seen->too_big = outcome(co_await send_message(*c, bigger));
      seen->counter_after_refusal = c->send_half()->counter();
      (void)co_await send_message(*c, NetworkMessage::Ping{1});
      co_return 0;
    };
    (void)co_await alongside(responder(resp, seen, big), initiator(init, seen, big));
    co_return *seen;
  }());
  EXPECT_EQ(seen.init_kx, "ok");
  EXPECT_EQ(seen.resp_kx, "ok");
  EXPECT_EQ(seen.big_sent, "ok");
  EXPECT_EQ(seen.big_got, "ok");
  EXPECT_TRUE(seen.same_snapshot);
  EXPECT_EQ(seen.too_big, "Tamaño de marco de red excedido: 16777217 bytes (máximo permitido: 16777216)");
  EXPECT_EQ(seen.counter_after_refusal, 1u);  // the refused message used no counter value
  EXPECT_EQ(seen.ping_got, "ping");
}

// The binding: both ends of one connection derive the same one, and another connection another, so
// a challenge prefix names one connection and one challenger. The two roles' prefixes differ, so a
// side cannot hand the other's challenge back as its own.
TEST(Connection, BothEndsOfOneConnectionShareABindingNoOtherHas) {
  Runtime rt(small_runtime());
  auto exchange = []() -> Task<std::pair<std::optional<Hash512>, std::optional<Hash512>>> {
    auto [a, b] = co_await loopback_pair();
    auto init = std::make_shared<Connection>(connection_of(std::move(a)));
    auto resp = std::make_shared<Connection>(connection_of(std::move(b)));
    EXPECT_FALSE(init->binding().has_value());
    auto responder = [](std::shared_ptr<Connection> c) -> Task<void> {
      EXPECT_EQ(outcome(co_await key_exchange_responder(*c)), "ok");
    };
    auto initiator = [](std::shared_ptr<Connection> c) -> Task<int> {
      EXPECT_EQ(outcome(co_await key_exchange_initiator(*c)), "ok");
      co_return 0;
    };
    (void)co_await alongside(responder(resp), initiator(init));
    co_return std::pair(init->binding(), resp->binding());
  };
  auto first = rt.block_on(exchange());
  auto second = rt.block_on(exchange());
  ASSERT_TRUE(first.first && first.second && second.first && second.second);
  EXPECT_EQ(*first.first, *first.second);
  EXPECT_EQ(*second.first, *second.second);
  EXPECT_NE(*first.first, *second.first);
  const Hash512 b = *first.first;
  EXPECT_NE(challenge_prefix(b, CipherRole::kInitiator), challenge_prefix(b, CipherRole::kResponder));
  EXPECT_NE(challenge_prefix(b, CipherRole::kInitiator), challenge_prefix(*second.first, CipherRole::kInitiator));
  // The prefix is the tagged hash of the binding and the role byte, as a peer of another code base
  // computes it.
  Bytes input(b.bytes.begin(), b.bytes.end());
  input.push_back(1);
  EXPECT_EQ(challenge_prefix(b, CipherRole::kResponder), hash512_tagged("VEKO-P2P-CHALLENGE-V1", input));
}

// A responder that alters one byte of its ciphertext: ML-KEM's implicit rejection makes the
// initiator's decapsulation succeed with a secret the responder does not have, and the exchange
// fails at the first sealed message, not earlier.
TEST(Connection, TamperedCiphertextFailsAtTheFirstSealedMessage) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [a, b] = co_await loopback_pair();
    auto init = std::make_shared<Connection>(connection_of(std::move(a)));
    auto fake = [](Connection c) -> Task<void> {
      auto first = co_await read_frame(c.socket());
      auto enc = ChannelKem::mlkem_encapsulate(first->payload());
      Bytes ct = enc->ciphertext;
      ct[700] ^= 0x10;
      (void)co_await write_frame(c.socket(), Frame::create(kKeyExchangeReplyType, ct).value());
      c.install(SessionCipher::create(enc->shared_secret, CipherRole::kResponder));
      (void)co_await send_message(c, NetworkMessage::Ping{1});
      (void)co_await sleep_for(50ms);
    };
    auto mine = [](std::shared_ptr<Connection> c) -> Task<std::string> {
      std::string t = outcome(co_await key_exchange_initiator(*c)) + "; ";
      t += outcome(co_await recv_message(*c));
      co_return t;
    };
    co_return co_await alongside(fake(connection_of(std::move(b))), mine(init));
  }());
  EXPECT_EQ(got, "ok; Suma de comprobación BLAKE3-512 corrupta o no coincidente");
}

// What each side of the exchange makes of a peer that breaks the protocol. A key-exchange header
// that declares the wrong type or length is refused on the header alone: the payload bytes the peer
// sent after it are still unread, and the attempt ends although the peer neither sends the rest nor
// closes before the time-out.
TEST(Connection, KeyExchangeRefusals) {
  Runtime rt(small_runtime());
  struct Case {
    const char* name;
    bool test_initiator;  // else the responder is under test
    std::function<Task<void>(TcpSocket&)> peer;
    std::string want;
    TimeScale scale = kComfortable;  // the silent-peer rows use kFast: their wait is the point
    std::optional<std::size_t> unread = std::nullopt;  // bytes left on the socket after the attempt
  };
  auto send_frame = [](std::uint8_t type, std::size_t len) {
    return [=](TcpSocket& s) -> Task<void> {
      if (type != 0 || len != 0) co_await write_raw(s, frame_bytes(type, Bytes(len, 0)));
      co_await sleep_for(100ms);
    };
  };
  auto after_init_frame = [](std::uint8_t type, std::size_t len) {
    return [=](TcpSocket& s) -> Task<void> {
      (void)co_await read_frame(s);
      co_await write_raw(s, frame_bytes(type, Bytes(len, 0)));
      co_await sleep_for(100ms);
    };
  };
  // A header declaring `declared` bytes, 1000 of them, and then nothing more for longer than the
  // time-out (kShort makes it 400 ms), with the socket open.
  auto header_only = [](bool after_init_frame, std::uint8_t type, std::uint32_t declared) {
    return [=](TcpSocket& s) -> Task<void> {
      if (after_init_frame) (void)co_await read_frame(s);
      Bytes b = frame_bytes(type, {});
      for (int i = 0; i < 4; ++i) b[5 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
      b.resize(b.size() + 1000, 0x5A);
      co_await write_raw(s, std::move(b));
      co_await sleep_for(600ms);
    };
  };
  constexpr std::uint32_t k16MiB = 16 * 1024 * 1024;
  const Case cases[] = {
      {"responder given a 0x07 header declaring 16 MiB", false, header_only(false, 0x07, k16MiB),
       "Error de serialización de red: Longitud inválida de clave ML-KEM-1024", kShort, 1000},
      {"responder given a 0x01 header declaring 1568 bytes", false, header_only(false, 0x01, 1568),
       "Fallo de handshake P2P: Se esperaba inicio ML-KEM (0x07)", kShort, 1000},
      {"responder given a 0x01 header declaring 16 MiB", false, header_only(false, 0x01, k16MiB),
       "Fallo de handshake P2P: Se esperaba inicio ML-KEM (0x07)", kShort, 1000},
      {"initiator given a 0x08 header declaring 16 MiB", true, header_only(true, 0x08, k16MiB),
       "Error de serialización de red: Longitud inválida de ciphertext ML-KEM-1024", kShort, 1000},
      {"initiator given a 0x04 header declaring 16 MiB", true, header_only(true, 0x04, k16MiB),
       "Fallo de handshake P2P: Se esperaba respuesta ML-KEM (0x08)", kShort, 1000},
      {"responder given a Handshake first", false,
       send_frame(0x01, 78), "Fallo de handshake P2P: Se esperaba inicio ML-KEM (0x07)"},
      {"responder given a 1567-byte key", false, send_frame(0x07, 1567),
       "Error de serialización de red: Longitud inválida de clave ML-KEM-1024"},
      {"responder given a 1569-byte key", false, send_frame(0x07, 1569),
       "Error de serialización de red: Longitud inválida de clave ML-KEM-1024"},
      {"responder, silent peer", false, send_frame(0, 0), "Tiempo de espera de red agotado", kFast},
      {"initiator given a Pong as reply", true, after_init_frame(0x04, 8),
       "Fallo de handshake P2P: Se esperaba respuesta ML-KEM (0x08)"},
      {"initiator given a 1567-byte ciphertext", true, after_init_frame(0x08, 1567),
       "Error de serialización de red: Longitud inválida de ciphertext ML-KEM-1024"},
      {"initiator given an empty reply", true, after_init_frame(0x08, 0),
       "Error de serialización de red: Longitud inválida de ciphertext ML-KEM-1024"},
      {"initiator, silent peer", true,
       [](TcpSocket& s) -> Task<void> {
         (void)co_await read_frame(s);
         co_await sleep_for(100ms);
       },
       "Tiempo de espera de red agotado", kFast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t unread = 0;
    auto got = rt.block_on([](const Case& c, std::size_t& unread) -> Task<std::string> {
      auto [a, b] = co_await loopback_pair();
      auto peer = [](std::function<Task<void>(TcpSocket&)> script, TcpSocket s) -> Task<void> { co_await script(s); };
      auto mine = [](bool initiator, TcpSocket s, TimeScale scale, std::size_t& unread) -> Task<std::string> {
        Connection conn = connection_of(std::move(s), scale);
        Result r;
        if (initiator) {
          r = co_await key_exchange_initiator(conn);
        } else {
          r = co_await key_exchange_responder(conn);
        }
        unread = conn.socket().available();
        co_return outcome(r) + (conn.encrypted() ? " (encrypted)" : "");
      };
      co_return co_await alongside(peer(c.peer, std::move(b)), mine(c.test_initiator, std::move(a), c.scale, unread));
    }(c, unread));
    EXPECT_EQ(got, c.want);
    if (c.unread) {
      EXPECT_EQ(unread, *c.unread);
    }
  }
}

// read_frame's buffers and errors for what a peer sends before closing.
TEST(Connection, ReadFrameBoundsWhatThePeerMakesItHold) {
  Runtime rt(small_runtime());
  struct Case {
    const char* name;
    std::function<Bytes()> sent;  // then the peer closes
    std::string want;
    std::size_t max_capacity;
    std::size_t max_read;
    std::size_t reads;  // payload reads, or SIZE_MAX for "don't care"
  };
  auto header_declaring = [](std::uint32_t len) {
    Bytes h = frame_bytes(0x21, {});
    h[5] = static_cast<std::uint8_t>(len);
    h[6] = static_cast<std::uint8_t>(len >> 8);
    h[7] = static_cast<std::uint8_t>(len >> 16);
    h[8] = static_cast<std::uint8_t>(len >> 24);
    return h;
  };
  const Case cases[] = {
      {"40 header bytes, then close",
       [] {
         Bytes b = frame_bytes(0x03, Bytes(8));
         b.resize(40);
         return b;
       },
       "Conexión de red cerrada por el peer remoto", 0, 0, 0},
      {"16 MiB declared, 1 KiB sent",
       [&] {
         Bytes b = header_declaring(16 * 1024 * 1024);
         b.resize(b.size() + 1024, 0x11);
         return b;
       },
       "Conexión de red cerrada por el peer remoto", 64 * 1024, 1024, SIZE_MAX},
      {"empty payload", [] { return frame_bytes(0x12, {}); }, "ok", 0, 0, 0},
      {"100,000-byte payload", [] { return frame_bytes(0x27, Bytes(100000, 0x42)); }, "ok", 100000, 16384, SIZE_MAX},
      {"length above 16 MiB", [&] { return header_declaring(16 * 1024 * 1024 + 1); },
       "Tamaño de marco de red excedido: 16777217 bytes (máximo permitido: 16777216)", 0, 0, 0},
      {"bad magic", [] {
         Bytes b = frame_bytes(0x03, Bytes(8));
         b[0] = 'X';
         return b;
       },
       "Bytes mágicos de red inválidos: [88, 69, 75, 79]", 0, 0, 0},
      {"payload byte changed", [] {
         Bytes b = frame_bytes(0x03, Bytes(8));
         b.back() ^= 1;
         return b;
       },
       "Suma de comprobación BLAKE3-512 corrupta o no coincidente", 8, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReadProbe probe;
    auto got = rt.block_on([](const Case& c, FrameReadProbe& probe) -> Task<std::string> {
      auto [a, b] = co_await loopback_pair();
      auto peer = [](Bytes bytes, TcpSocket s) -> Task<void> {
        co_await write_raw(s, std::move(bytes));
        s.close();
      };
      auto mine = [](TcpSocket s, FrameReadProbe& probe) -> Task<std::string> {
        auto f = co_await read_frame(s, &probe);
        co_return outcome(f);
      };
      co_return co_await alongside(peer(c.sent(), std::move(b)), mine(std::move(a), probe));
    }(c, probe));
    EXPECT_EQ(got, c.want);
    EXPECT_LE(probe.largest_capacity, std::max<std::size_t>(c.max_capacity, 64 * 1024));
    if (c.max_capacity == 100000) {
      EXPECT_EQ(probe.initial_capacity, 65536u);
    }
    EXPECT_LE(probe.largest_read, c.max_read == 0 ? 0 : c.max_read);
    if (c.reads != SIZE_MAX) {
      EXPECT_EQ(probe.payload_reads, c.reads);
    }
  }
}

// A payload whose declared length a budget already paid for is read into a buffer made whole at
// once: no growth, so no copies and no freed buffers behind it.
TEST(Connection, APaidForPayloadIsMadeWholeAtOnce) {
  Runtime rt(small_runtime());
  const Bytes payload(3 * 1024 * 1024, 0x42);
  FrameReadProbe probe;
  auto got = rt.block_on([](Bytes sent, FrameReadProbe& probe) -> Task<std::string> {
    auto [a, b] = co_await loopback_pair();
    auto peer = [](Bytes bytes, TcpSocket s) -> Task<void> {
      co_await write_raw(s, std::move(bytes));
      s.close();
    };
    auto mine = [](TcpSocket s, FrameReadProbe& probe) -> Task<std::string> {
      auto header = co_await read_frame_header(s);
      if (!header) co_return header.error().message();
      auto f = co_await read_frame_payload(s, *header, &probe, header->length);
      co_return outcome(f);
    };
    co_return co_await alongside(peer(std::move(sent), std::move(b)), mine(std::move(a), probe));
  }(frame_bytes(0x27, payload), probe));
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(probe.initial_capacity, payload.size());
  EXPECT_EQ(probe.largest_capacity, payload.size());
}

// Receiving on an encrypted connection: the frame checksum is checked before opening (a bad frame
// leaves the counter alone), and a frame that opens but has an unknown type still uses up its
// counter value.
TEST(Connection, ReceiveOrderChecksumThenOpenThenType) {
  Runtime rt(small_runtime());
  struct Case {
    const char* name;
    std::function<Bytes(CipherHalf&)> frame;  // built with the peer's sending half
    std::string want;
    std::uint64_t counter_after;
  };
  const Case cases[] = {
      {"sealed Ping", [](CipherHalf& h) {
         return frame_bytes(0x03, SessionCipher::seal(h, 0x03, network_message_encode(NetworkMessage::Ping{5})));
       },
       "ok", 1},
      {"checksum broken", [](CipherHalf& h) {
         Bytes b = frame_bytes(0x03, SessionCipher::seal(h, 0x03, network_message_encode(NetworkMessage::Ping{5})));
         b[20] ^= 1;  // inside the header checksum
         return b;
       },
       "Suma de comprobación BLAKE3-512 corrupta o no coincidente", 0},
      {"sealed with type 0x30", [](CipherHalf& h) { return frame_bytes(0x30, SessionCipher::seal(h, 0x30, Bytes(8))); },
       "Tipo de mensaje desconocido: 0x30", 1},
      {"sealed key-exchange type 0x07", [](CipherHalf& h) { return frame_bytes(0x07, SessionCipher::seal(h, 0x07, Bytes(8))); },
       "Tipo de mensaje desconocido: 0x07", 1},
      {"plain Ping on an encrypted connection",
       [](CipherHalf&) { return frame_bytes(0x03, network_message_encode(NetworkMessage::Ping{5})); },
       "Suma de comprobación BLAKE3-512 corrupta o no coincidente", 0},
      {"sealed Ping with a short payload", [](CipherHalf& h) { return frame_bytes(0x03, SessionCipher::seal(h, 0x03, Bytes(3))); },
       "Error de serialización de red: Ping truncado", 1},
  };
  SecretArray<32> shared;
  shared.bytes.fill(0x33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rt.block_on([](const Case& c, const SecretArray<32>& shared) -> Task<std::pair<std::string, std::uint64_t>> {
      auto [a, b] = co_await loopback_pair();
      auto peer_cipher = SessionCipher::create(shared, CipherRole::kInitiator);
      co_await write_raw(b, c.frame(peer_cipher.send));
      Connection conn = connection_of(std::move(a), kComfortable);
      conn.install(SessionCipher::create(shared, CipherRole::kResponder));
      auto m = co_await recv_message(conn);
      co_return std::pair{outcome(m), conn.recv_half()->counter()};
    }(c, shared));
    EXPECT_EQ(got.first, c.want);
    EXPECT_EQ(got.second, c.counter_after);
  }
}

// Before the key exchange the pipelines carry the plain encoding.
TEST(Connection, PlainBeforeTheKeyExchange) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [a, b] = co_await loopback_pair();
    Connection left = connection_of(std::move(a), kComfortable);
    Connection right = connection_of(std::move(b), kComfortable);
    const NetworkMessage hello = NetworkMessage::HandshakeAck{true, "bienvenido"};
    (void)co_await send_message(left, hello);
    auto raw = co_await read_frame(right.socket());
    std::string t = raw && raw->payload() == network_message_encode(hello) ? "plain on the wire; " : "not plain; ";
    (void)co_await send_message(left, hello);
    auto m = co_await recv_message(right);
    t += m && *m == hello ? "decoded" : "not decoded";
    co_return t;
  }());
  EXPECT_EQ(got, "plain on the wire; decoded");
}

// recv_message gives up at 15 s; on the time scale, a silent peer and a peer that stops halfway
// through a frame both end in Timeout.
TEST(Connection, RecvMessageTimesOut) {
  Runtime rt(small_runtime());
  struct Case {
    const char* name;
    Bytes sent;
  };
  const Case cases[] = {
      {"silent peer", {}},
      {"half a frame", [] {
         Bytes b = frame_bytes(0x03, Bytes(8));
         b.resize(50);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rt.block_on([](Bytes sent) -> Task<std::string> {
      auto [a, b] = co_await loopback_pair();
      if (!sent.empty()) co_await write_raw(b, sent);
      Connection conn = connection_of(std::move(a), kFast);
      co_return outcome(co_await recv_message(conn));
    }(c.sent));
    EXPECT_EQ(got, "Tiempo de espera de red agotado");
  }
}

// The one real-time check of a network wait: 15 seconds.
TEST(Connection, RecvMessageWaitsFifteenRealSeconds) {
  Runtime rt(small_runtime());
  auto [text, waited] = rt.block_on([]() -> Task<std::pair<std::string, Clock::duration>> {
    auto [a, b] = co_await loopback_pair();
    Connection conn = connection_of(std::move(a));
    auto start = Clock::now();
    auto r = co_await recv_message(conn);
    co_return std::pair{outcome(r), Clock::now() - start};
  }());
  EXPECT_EQ(text, "Tiempo de espera de red agotado");
  EXPECT_GE(waited, 15s);
  EXPECT_LT(waited, 17s);
}

// One encoding written by two writers, as a relay writes it: each seals it with its own key and
// counter (a long message in pieces, with and without a stall limit), and each peer reads the
// message whole. Too long for a frame, plain or once sealed, it is refused with FrameTooLarge before
// anything is written, and no counter value is used up.
TEST(Connection, WritersShareOneEncodingAndSealItThemselves) {
  Runtime rt(small_runtime());
  using M = NetworkMessage;
  auto snapshot = [](std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return NetworkMessage(M::StateSnapshotResponse{9, Hash512{}, std::move(b)});
  };
  const NetworkMessage small = M::Ping{5};
  const NetworkMessage medium = snapshot(300'007);  // five pieces, the last one short
  const EncodedMessage shared_small(small), shared_medium(medium);
  const EncodedMessage sealed_too_long(snapshot(kMaxSealedPlaintext - 76 + 1));
  const EncodedMessage plain_too_long(snapshot(kMaxFramePayload));
  EXPECT_TRUE(plain_too_long.bytes().empty());

  for (const bool with_stall_limit : {false, true}) {
    SCOPED_TRACE(with_stall_limit ? "stall limit" : "no stall limit");
    auto got = rt.block_on([](bool limit, const EncodedMessage& s, const EncodedMessage& m, const EncodedMessage& sealed,
                              const EncodedMessage& plain) -> Task<std::vector<std::string>> {
      std::vector<std::string> out;
      std::vector<std::pair<Connection, ConnectionWriter>> ends;
      std::vector<ConnectionReader> readers;
      for (std::uint8_t key : {0x51, 0x52}) {
        auto [a, b] = co_await loopback_pair();
        SecretArray<32> secret;
        secret.bytes.fill(key);
        Connection mine = connection_of(std::move(a));
        mine.install(SessionCipher::create(secret, CipherRole::kInitiator));
        Connection peer = connection_of(std::move(b));
        peer.install(SessionCipher::create(secret, CipherRole::kResponder));
        auto split = split_connection(std::move(mine), 45);
        if (limit) split->second.set_stall_limit(std::chrono::seconds(5));
        readers.push_back(std::move(split->first));
        ends.emplace_back(std::move(peer), std::move(split->second));
      }
      for (auto& [peer, writer] : ends) {
        out.push_back(outcome(co_await send_encoded(writer, sealed)));
        out.push_back(outcome(co_await send_encoded(writer, plain)));
        const std::uint64_t before = writer.send_half()->counter();
        // The peer reads while the writer writes: the medium message does not fit the socket buffers.
        auto ex = co_await asio::this_coro::executor;
        auto w = spawn(ex, [](ConnectionWriter& wr, const EncodedMessage& s, const EncodedMessage& m) -> Task<void> {
          (void)co_await send_encoded(wr, m);
          (void)co_await send_encoded(wr, s);
        }(writer, s, m));
        auto first = co_await recv_message(peer);
        auto second = co_await recv_message(peer);
        (void)co_await w.join();
        out.push_back(first ? std::to_string(network_message_encode(*first) == m.bytes()) : first.error().message());
        out.push_back(second ? std::to_string(network_message_encode(*second) == s.bytes()) : second.error().message());
        out.push_back(std::to_string(writer.send_half()->counter() - before));
      }
      co_return out;
    }(with_stall_limit, shared_small, shared_medium, sealed_too_long, plain_too_long));
    const std::vector<std::string> per_writer = {
        "Tamaño de marco de red excedido: 16777217 bytes (máximo permitido: 16777216)",
        "Tamaño de marco de red excedido: 16777292 bytes (máximo permitido: 16777216)", "1", "1", "2"};
    std::vector<std::string> want = per_writer;
    want.insert(want.end(), per_writer.begin(), per_writer.end());
    EXPECT_EQ(got, want);
  }
}

// After the split: the reader and the writer work at the same time; releasing the writer ends our
// sending direction (the peer reads the end of the stream) while the reader keeps receiving; the
// socket closes once the reader is released too.
TEST(Connection, SplitSidesWorkAndCloseIndependently) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [a, b] = co_await loopback_pair();
    SecretArray<32> shared;
    shared.bytes.fill(0x44);
    Connection mine = connection_of(std::move(a), TimeScale::divided_by(100));
    mine.install(SessionCipher::create(shared, CipherRole::kInitiator));
    Connection peer = connection_of(std::move(b), TimeScale::divided_by(10));
    peer.install(SessionCipher::create(shared, CipherRole::kResponder));

    auto split = split_connection(std::move(mine), 45);
    if (!split) co_return split.error().message();
    auto reader = std::make_shared<ConnectionReader>(std::move(split->first));
    auto writer = std::make_shared<ConnectionWriter>(std::move(split->second));
    std::string t;
    // both directions at once
    auto ex = co_await asio::this_coro::executor;
    auto w = spawn(ex, [](std::shared_ptr<ConnectionWriter> w) -> Task<void> {
      for (std::uint64_t i = 1; i <= 50; ++i) (void)co_await send_message(*w, NetworkMessage::Ping{i});
    }(writer));
    for (std::uint64_t i = 1; i <= 50; ++i) (void)co_await send_message(peer, NetworkMessage::Pong{i});
    std::uint64_t pongs = 0, pings = 0;
    for (int i = 0; i < 50; ++i) {
      auto m = co_await recv_message(*reader);
      if (m && m->is<NetworkMessage::Pong>()) ++pongs;
      auto p = co_await recv_message(peer);
      if (p && p->is<NetworkMessage::Ping>()) ++pings;
    }
    (void)co_await w.join();
    t += std::to_string(pings) + " pings, " + std::to_string(pongs) + " pongs; ";

    writer.reset();  // shuts down our sending direction
    t += "peer reads: " + outcome(co_await recv_message(peer)) + "; ";
    (void)co_await send_message(peer, NetworkMessage::Pong{51});
    t += "reader still reads: " + outcome(co_await recv_message(*reader)) + "; ";
    t += "reader on silence: " + outcome(co_await recv_message(*reader)) + "; ";

    reader.reset();  // both sides gone: the socket is closed, the peer's writes fail
    Result sent;
    for (int i = 0; i < 50 && sent; ++i) {
      sent = co_await send_message(peer, NetworkMessage::Pong{100});
      co_await sleep_for(2ms);
    }
    t += sent ? "peer writes still accepted" : "peer write fails";
    co_return t;
  }());
  EXPECT_EQ(got,
            "50 pings, 50 pongs; peer reads: Conexión de red cerrada por el peer remoto; reader still reads: ok; "
            "reader on silence: Tiempo de espera de red agotado; peer write fails");
}

TEST(Connection, ReaderWithUnrepresentableTimeoutWaitsWithoutDeadline) {
  Runtime rt(small_runtime());
  auto got = rt.block_on([]() -> Task<std::string> {
    auto [a, b] = co_await loopback_pair();
    auto split = split_connection(connection_of(std::move(a), kFast), UINT64_MAX);
    if (!split) co_return split.error().message();
    auto late = [](TcpSocket s) -> Task<void> {
      co_await sleep_for(60ms);  // far beyond any scaled time-out of this test
      Connection c = connection_of(std::move(s));
      (void)co_await send_message(c, NetworkMessage::Ping{3});
      co_await sleep_for(20ms);
    };
    auto mine = [](ConnectionReader r) -> Task<std::string> { co_return outcome(co_await recv_message(r)); };
    co_return co_await alongside(late(std::move(b)), mine(std::move(split->first)));
  }());
  EXPECT_EQ(got, "ok");
}

// A peer that stops reading: a write with a stall limit fails with Timeout once the socket has
// accepted nothing for that long; a slow peer that keeps reading never trips it, however long the
// whole write takes.
TEST(Connection, WriteStallLimitCountsOnlyTimeWithoutProgress) {
  Runtime rt(small_runtime());
  struct Case {
    const char* name;
    bool peer_reads;
    std::string want;
  };
  const Case cases[] = {
      {"peer never reads", false, "Tiempo de espera de red agotado"},
      {"peer reads slowly", true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rt.block_on([](bool peer_reads) -> Task<std::string> {
      auto [a, b] = co_await loopback_pair(64 * 1024, 64 * 1024);
      auto split = split_connection(connection_of(std::move(a)), 45);
      if (!split) co_return split.error().message();
      ConnectionWriter writer = std::move(split->second);
      writer.set_stall_limit(150ms);
      auto [done_tx, done_rx] = make_oneshot<bool>();
      auto peer = [](bool reads, TcpSocket s, OneShotReceiver<bool> writer_done) -> Task<void> {
        if (!reads) {  // holds the connection open, reading nothing, until the writer has given up
          (void)co_await with_deadline(writer_done.recv(), 10s);
          co_return;
        }
        std::array<std::uint8_t, 64 * 1024> buf;
        for (;;) {
          co_await sleep_for(10ms);
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                    asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}));
          if (ec) co_return;
        }
      };
      auto mine = [](ConnectionWriter& w, OneShotSender<bool> done) -> Task<std::string> {
        // 3 MiB: far more than both socket buffers hold, and at 64 KiB per 10 ms about three times the
        // limit in total
        const NetworkMessage big = NetworkMessage::StateSnapshotResponse{1, Hash512{}, Bytes(3 << 20, 1)};
        auto r = co_await send_message(w, big);
        std::error_code ignored;
        w.socket().shutdown(asio::socket_base::shutdown_send, ignored);  // the peer's reads end
        (void)done.send(true);
        co_return outcome(r);
      };
      co_return co_await alongside(peer(peer_reads, std::move(b), std::move(done_rx)), mine(writer, std::move(done_tx)));
    }(c.peer_reads));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace veko
