// The hello handshake against scripted peers: what each side answers to each misstep, and the exact
// frames it wrote before closing.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include <asio/experimental/as_tuple.hpp>

#include "network/service/service_test_support.hpp"

namespace veko {
namespace {

using namespace test_support;

// Used both for the shared settings' time scale and for the timeout window checked at the end of
// the first test.
constexpr std::uint32_t kScale = 20;  // 10 s -> 0.5 s, 15 s -> 0.75 s
// Announced in our_hello, so the expected hello bytes must carry the same port the code under test
// is given.
constexpr std::uint16_t kOurPort = 7001;
constexpr std::uint64_t kOurHeight = 42;

// The side that talks to the code under test. It records every frame the code under test wrote,
// opened when the connection is sealed.
struct Script {
  // The scripted peer's end. Once kem_as_initiator or kem_as_responder installs a cipher,
  // recv_half and send_half exist, and frames are opened and sealed through them.
  Connection conn;
  // Every frame the code under test wrote, in order: key-exchange frames raw, the others as opened
  // plaintext, checked against Row::wrote.
  std::vector<std::pair<std::uint8_t, Bytes>> written;

  // Records the frame before checking its type or decoding it, so an unaccepted or undecodable
  // frame still counts as written. Returns nullopt on a 5 s deadline, a close, a failed open or a
  // failed decode.
  Task<std::optional<NetworkMessage>> read() {
    auto f = co_await with_deadline(read_frame(conn.socket()), std::chrono::seconds(5));
    if (!f || !*f) co_return std::nullopt;
    const std::uint8_t type = (*f)->type();
    Bytes payload = std::move(**f).take_payload();
    if (conn.recv_half()) {
      auto plain = SessionCipher::open(*conn.recv_half(), type, payload);
      if (!plain) co_return std::nullopt;
      payload = std::move(*plain);
    }
    written.emplace_back(type, payload);
    if (!is_accepted_message_type(type)) co_return std::nullopt;
    auto m = network_message_decode(type, payload);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
  // Keeps recording frames until the deadline, the close or a failed open, so frames written after
  // the script's last step are counted too.
  Task<void> drain() {
    for (;;) {
      auto f = co_await with_deadline(read_frame(conn.socket()), std::chrono::seconds(5));
      if (!f || !*f) co_return;
      const std::uint8_t type = (*f)->type();
      Bytes payload = std::move(**f).take_payload();
      if (conn.recv_half()) {
        auto plain = SessionCipher::open(*conn.recv_half(), type, payload);
        if (!plain) co_return;
        payload = std::move(*plain);
      }
      written.emplace_back(type, payload);
    }
  }
  // Writes any type and payload, sealed once a cipher is installed. This lets rows send frames
  // that send_message would not build, such as wrong types and oversized payloads.
  Task<void> raw(std::uint8_t type, Bytes payload) {
    if (conn.send_half()) payload = SessionCipher::seal(*conn.send_half(), type, payload);
    (void)co_await write_frame(conn.socket(), *Frame::create(type, std::move(payload)));
  }
  Task<void> send(NetworkMessage m) { (void)co_await send_message(conn, m); }

  // Sends a fresh encapsulation key as 0x07, records the 0x08 reply raw (no cipher yet), and
  // installs the initiator cipher only if decapsulation succeeds.
  Task<void> kem_as_initiator() {
    auto keys = *ChannelKem::mlkem_keygen();
    co_await raw(kKeyExchangeInitType, keys.encaps_key);
    auto f = co_await with_deadline(read_frame(conn.socket()), std::chrono::seconds(5));
    if (!f || !*f) co_return;
    written.emplace_back((*f)->type(), (*f)->payload());
    auto secret = ChannelKem::mlkem_decapsulate(keys.decaps_key.span(), (*f)->payload());
    if (secret) conn.install(SessionCipher::create(*secret, CipherRole::kInitiator));
  }
  // The 0x08 reply goes out before the cipher is installed, so it travels in the clear, as the
  // code under test expects.
  Task<void> kem_as_responder() {
    auto f = co_await with_deadline(read_frame(conn.socket()), std::chrono::seconds(5));
    if (!f || !*f) co_return;
    written.emplace_back((*f)->type(), (*f)->payload());
    auto enc = ChannelKem::mlkem_encapsulate((*f)->payload());
    if (!enc) co_return;
    co_await raw(kKeyExchangeReplyType, enc->ciphertext);
    conn.install(SessionCipher::create(enc->shared_secret, CipherRole::kResponder));
  }
};

// An acknowledgement as the wire carries it, with any flag byte.
Bytes ack_bytes(std::uint8_t flag, std::string_view reason) {
  // Lays out the flag byte, the reason's length as four bytes low byte first, then the reason. For
  // example, ack_bytes(2, "no") is 02 02 00 00 00 'n' 'o', seven bytes.
  Bytes b{flag};
  const auto n = static_cast<std::uint32_t>(reason.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.insert(b.end(), reason.begin(), reason.end());
  return b;
}

Bytes encoded(const NetworkMessage& m) { return network_message_encode(m); }

// What the code under test wrote: a key-exchange frame (only its type and length are known in
// advance), or a message whose plaintext is given.
struct Wrote {
  std::uint8_t type;
  std::variant<std::size_t, Bytes> body;  // length of a key-exchange payload, or exact plaintext
};

struct Row {
  // The label SCOPED_TRACE shows for a failing row.
  std::string name;
  bool we_dial;  // the code under test is the initiator
  std::function<Task<void>(Script&)> script;
  // Compared through message() only.
  NetworkError want;
  // The frames the code under test must have written, exactly this many and in this order.
  std::vector<Wrote> wrote;
};

// The hello the code under test sends, built from kOurPort, genesis_a and kOurHeight, so `hello`
// below matches it byte for byte.
NetworkMessage our_hello() { return M::Handshake{1, kOurPort, genesis_a(), kOurHeight}; }

std::vector<Row> rows() {
  const Bytes hello = encoded(our_hello());
  const Bytes accepted = encoded(M::HandshakeAck{true, "Handshake exitoso"});
  // 00, u32 29, "Hash de Génesis incompatible": the one failure a peer is told about.
  Bytes refusal{0x00, 29, 0, 0, 0};
  // The é is two bytes in UTF-8, which makes the text 29 bytes, the length written before it.
  const std::string_view text = "Hash de G\xC3\xA9nesis incompatible";
  refusal.insert(refusal.end(), text.begin(), text.end());

  // A scripted peer's hello with port 9001 and height 5; only the genesis and the version vary.
  auto hs = [](Hash512 g, std::uint32_t version = 1) { return hello_msg(version, 9001, g, 5); };
  // message() prefixes the text, as the last test's full strings show, so `want` must be built the
  // same way to compare equal.
  auto fail = [](std::string t) { return NetworkError::handshake_failed(std::move(t)); };
  // Key-exchange frames carry fresh random keys, so only their type and 1568-byte length are
  // checked.
  const Wrote kem_reply{0x08, std::size_t{1568}};
  const Wrote kem_init{0x07, std::size_t{1568}};

  // Rows for the responder side come first, then rows for the initiator side; each lists only the
  // frames written before its failure.
  return {
      // The code under test answers (responder).
      {"silent dialler", false, [](Script&) -> Task<void> { co_return; }, NetworkError::timeout(), {}},
      {"Handshake before the key exchange", false,
       [](Script& s) -> Task<void> { co_await s.raw(0x01, network_message_encode(hello_msg(1, 1, genesis_a(), 0))); },
       fail("Se esperaba inicio ML-KEM (0x07)"), {}},
      {"encapsulation key one byte short", false,
       [](Script& s) -> Task<void> { co_await s.raw(0x07, Bytes(1567, 1)); },
       NetworkError::serialization("Longitud inválida de clave ML-KEM-1024"), {}},
      {"Ping instead of Handshake", false,
       [](Script& s) -> Task<void> {
         co_await s.kem_as_initiator();
         // A Ping where the hello should be: the code under test had written only its key-exchange
         // reply.
         co_await s.send(ping_msg(1));
       },
       fail("Se esperaba mensaje Handshake inicial"), {kem_reply}},
      {"foreign genesis", false,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_initiator();
         // A foreign genesis gets the refusal ack, the only failure answered on the wire; written
         // records it as plaintext, after opening.
         co_await s.send(hs(genesis_b()));
       },
       fail("Génesis incompatible"), {kem_reply, {0x02, refusal}}},
      {"Ping instead of the closing HandshakeAck", false,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_initiator();
         co_await s.send(hs(genesis_a()));
         (void)co_await s.read();
         (void)co_await s.read();
         // Our hello and accepted ack are read and recorded, then a Ping stands where the peer's
         // closing ack should be.
         co_await s.send(ping_msg(1));
       },
       fail("Se esperaba confirmación HandshakeAck"), {kem_reply, {0x01, hello}, {0x02, accepted}}},
      {"closing HandshakeAck with flag byte 2", false,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_initiator();
         co_await s.send(hs(genesis_a()));
         (void)co_await s.read();
         (void)co_await s.read();
         // Flag byte 2 is neither accept nor refuse; the failure text carries the reason "no".
         co_await s.raw(0x02, ack_bytes(2, "no"));
       },
       fail("Peer rechazó el handshake: no"), {kem_reply, {0x01, hello}, {0x02, accepted}}},
      // A hello is a few dozen bytes: a longer frame is refused at its header, before its payload.
      {"Handshake frame of 5,000 bytes", false,
       [](Script& s) -> Task<void> {
         co_await s.kem_as_initiator();
         // raw seals the 5,000 bytes, adding 16, so the refused header announces 5,016.
         co_await s.raw(0x01, Bytes(5000, 0));
       },
       NetworkError::frame_too_large(5000 + 16, kMaxHelloPayload), {kem_reply}},
      {"version 7, port 0, height 0: a session (which challenges at once), ended by the close", false,
       [](Script& s) -> Task<void> {
         co_await s.kem_as_initiator();
         // The code under test accepts version 7, port 0 and height 0 and starts a session. Its
         // first frame is a HandshakeChallenge of 100 bytes of plaintext, and closing the socket
         // ends that session with connection_closed.
         co_await s.send(hello_msg(7, 0, genesis_a(), 0));
         (void)co_await s.read();
         (void)co_await s.read();
         co_await s.send(ack_msg(true, "ok"));
         (void)co_await s.read();
         s.conn.socket().close();
       },
       NetworkError::connection_closed(),
       {kem_reply, {0x01, hello}, {0x02, accepted}, {M::HandshakeChallenge::kType, std::size_t{4 + 64 + 32}}}},

      // The code under test dials (initiator).
      {"0x07 in reply", true,
       [](Script& s) -> Task<void> {
         (void)co_await s.read();
         // A second 0x07 where the responder's 0x08 should be.
         co_await s.raw(0x07, Bytes(1568, 3));
       },
       fail("Se esperaba respuesta ML-KEM (0x08)"), {kem_init}},
      {"silent responder", true, [](Script& s) -> Task<void> { (void)co_await s.read(); }, NetworkError::timeout(),
       {kem_init}},
      {"responder refuses our genesis", true,
       [](Script& s) -> Task<void> {
         co_await s.kem_as_responder();
         (void)co_await s.read();
         // An ack arrives where the peer's hello should be, so the failure names the missing
         // Handshake and not the refusal.
         co_await s.send(ack_msg(false, "Hash de Génesis incompatible"));
       },
       fail("Se esperaba respuesta Handshake"), {kem_init, {0x01, hello}}},
      {"responder on another chain", true,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_responder();
         (void)co_await s.read();
         co_await s.send(hs(genesis_b()));
         // The peer's hello on genesis_b fails our side before its ack is looked at, and nothing
         // follows our hello.
         co_await s.send(ack_msg(true, "Handshake exitoso"));
       },
       fail("Génesis remoto incompatible"), {kem_init, {0x01, hello}}},
      {"Ping instead of HandshakeAck", true,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_responder();
         (void)co_await s.read();
         co_await s.send(hs(genesis_a(), 0));
         // A Ping where the ack should follow the peer's hello.
         co_await s.send(ping_msg(3));
       },
       fail("Se esperaba HandshakeAck"), {kem_init, {0x01, hello}}},
      {"HandshakeAck of 8,000 bytes", true,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_responder();
         (void)co_await s.read();
         co_await s.send(hs(genesis_a()));
         // 1 flag byte, 4 length bytes and 7,995 reason bytes make 8,000, sealed to 8,016.
         co_await s.raw(0x02, ack_bytes(1, std::string(7995, 'x')));
       },
       NetworkError::frame_too_large(8000 + 16, kMaxHelloPayload), {kem_init, {0x01, hello}}},
      {"HandshakeAck with flag byte 2", true,
       [hs](Script& s) -> Task<void> {
         co_await s.kem_as_responder();
         (void)co_await s.read();
         co_await s.send(hs(genesis_a()));
         // An ack with flag 2 is treated as refusal by the initiator, with the reason in the text.
         co_await s.raw(0x02, ack_bytes(2, "x"));
       },
       fail("Peer remoto rechazó: x"), {kem_init, {0x01, hello}}},
  };
}

struct Outcome {
  std::expected<void, NetworkError> ours;
  // Time from just before the task was spawned until its handshake returned.
  Clock::duration took;
  std::vector<std::pair<std::uint8_t, Bytes>> written;
};

// Opens a loopback pair and gives the code under test one end chosen by we_dial. It runs that code
// as a task of its own, plays the script and drains, then waits for the task's result.
Task<Outcome> play(const Row& row, const std::shared_ptr<NetworkShared>& shared) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  TcpSocket dialled = co_await connect_loopback(acceptor.local_endpoint().port());
  TcpSocket accepted = co_await acceptor.async_accept(asio::use_awaitable_t<AsyncExecutor>{});
  const TimeScale scale = shared->settings.time_scale;

  TcpSocket& mine = row.we_dial ? dialled : accepted;
  TcpSocket& theirs = row.we_dial ? accepted : dialled;
  const PeerAddr my_peer = to_socket_addr(mine.remote_endpoint());
  const PeerAddr their_peer = to_socket_addr(theirs.remote_endpoint());
  // The scripted side gets the same time scale, so its Connection works on the same clock as the
  // code under test.
  Script script{Connection(std::move(theirs), their_peer, scale), {}};

  // The code under test runs as a task of its own, as it does in the node.
  std::promise<std::pair<std::expected<void, NetworkError>, Clock::duration>> done;
  auto result = done.get_future();
  // Taken before the spawn and passed as t0, so a responder's timeout and `took` both count from
  // the same instant.
  const auto start = Clock::now();
  spawn(ex, [](Connection c, std::shared_ptr<NetworkShared> sh, bool dial, Clock::time_point t0,
               std::promise<std::pair<std::expected<void, NetworkError>, Clock::duration>> p) -> Task<void> {
    // No co_await inside a conditional expression: g++ 12 miscompiles it.
    std::expected<void, NetworkError> r;
    if (dial) {
      r = co_await outbound_handshake(std::move(c), sh, kOurPort);
    } else {
      r = co_await inbound_handshake(std::move(c), sh, kOurPort, t0);
    }
    // Pairs the result with the elapsed time, for the timeout window check.
    p.set_value({std::move(r), Clock::now() - t0});
  }(Connection(std::move(mine), my_peer, scale), shared, row.we_dial, start, std::move(done)));

  co_await row.script(script);
  // Draining after the script lets the code under test finish writing, and close, before the
  // frames are compared.
  co_await script.drain();
  while (result.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
  auto r = result.get();
  co_return Outcome{std::move(r.first), r.second, std::move(script.written)};
}

TEST(Handshake, EachMisstepFailsWithItsTextAfterTheExpectedFrames) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto [etx, erx] = make_network_events(16);
  // One NetworkShared serves every row, each on a fresh loopback connection; ping_interval_secs 15
  // becomes 0.75 s on this scale.
  auto shared = std::make_shared<NetworkShared>(
      SessionSettings{.genesis_hash = genesis_a(), .max_peers = 8, .ping_interval_secs = 15,
                      .time_scale = TimeScale::divided_by(kScale)},
      std::move(etx), kOurHeight);

  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Outcome out = rt.block_on(play(row, shared));
    // Every row describes a misstep, so every handshake must fail.
    ASSERT_FALSE(out.ours.has_value());
    EXPECT_EQ(out.ours.error().message(), row.want.message());
    ASSERT_EQ(out.written.size(), row.wrote.size());
    for (std::size_t i = 0; i < row.wrote.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out.written[i].first, row.wrote[i].type);
      // Key-exchange frames are checked by length only; message frames must match their plaintext
      // exactly.
      if (const auto* len = std::get_if<std::size_t>(&row.wrote[i].body)) {
        EXPECT_EQ(out.written[i].second.size(), *len);
      } else {
        EXPECT_EQ(out.written[i].second, std::get<Bytes>(row.wrote[i].body));
      }
    }
    // The silent peers: 10 s on the test's scale, counted from the task's start (responder) or from
    // frame 1 (initiator); the responder writes nothing at all.
    if (row.want.kind() == NetworkError::Kind::kTimeout) {
      // 10 s divided by 20 is 0.5 s, so `took` must fall in [0.5 s, 0.75 s): late enough to be the
      // timeout, but not the 15 s one.
      const auto ten = TimeScale::divided_by(kScale).seconds(10);
      EXPECT_GE(out.took, ten);
      EXPECT_LT(out.took, ten + ten / 2);
    }
  }
}

// Two nodes with different genesis hashes meet over loopback, and each side must fail with its own
// text.
TEST(Handshake, TwoNodesOnDifferentChainsEachFailWithTheirOwnText) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  auto settings = [](Hash512 g) {
    return SessionSettings{.genesis_hash = g, .max_peers = 8, .ping_interval_secs = 15,
                           .time_scale = TimeScale::divided_by(kScale)};
  };
  auto [etx, erx] = make_network_events(16);
  auto a = std::make_shared<NetworkShared>(settings(genesis_a()), etx, 1);
  // Both nodes share one event channel and announce height 1; a dials with port 1 and b answers
  // with port 2.
  auto b = std::make_shared<NetworkShared>(settings(genesis_b()), etx, 1);
  auto results = rt.block_on([](std::shared_ptr<NetworkShared> a, std::shared_ptr<NetworkShared> b)
                                 -> Task<std::pair<std::expected<void, NetworkError>, std::expected<void, NetworkError>>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    TcpSocket dialled = co_await connect_loopback(acceptor.local_endpoint().port());
    TcpSocket accepted = co_await acceptor.async_accept(asio::use_awaitable_t<AsyncExecutor>{});
    const PeerAddr pa = to_socket_addr(dialled.remote_endpoint()), pb = to_socket_addr(accepted.remote_endpoint());
    // Runs both handshakes at once and waits for both, since each side needs the other's frames.
    auto both = co_await (outbound_handshake(Connection(std::move(dialled), pa, a->settings.time_scale), a, 1) &&
                          inbound_handshake(Connection(std::move(accepted), pb, b->settings.time_scale), b, 2,
                                            Clock::now()));
    co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }(a, b));
  ASSERT_FALSE(results.first.has_value());
  ASSERT_FALSE(results.second.has_value());
  // b answers a's hello with a refusal ack instead of its own hello, so a fails expecting a
  // Handshake reply.
  EXPECT_EQ(results.first.error().message(), "Fallo de handshake P2P: Se esperaba respuesta Handshake");
  // b is the side that finds the genesis mismatch in a's hello.
  EXPECT_EQ(results.second.error().message(), "Fallo de handshake P2P: Génesis incompatible");
}

}  // namespace
}  // namespace veko
