// What relayed gossip costs a node in memory. The node is the network service alone in a process of
// its own (network_test_node); this program plays its peers over loopback and reads the node's
// resident memory from /proc (the peak is reset with clear_refs just before each scenario):
//
// - Relay: one 16 MiB GossipCrList from one peer, relayed to N peers that read at full speed;
//   counters: the node's peak resident growth, and that growth per relayed copy.
// - Flood: one peer sends 64 distinct 16 MiB GossipCrLists while another peer reads at 1 MiB/s;
//   counters: the node's peak resident growth over the whole flood, and the CPU time the node used
//   to take all of them in. The transactions are either 16 of about 1 MiB or 20,000 small ones (more
//   decoded objects per byte).
// - Key exchange: K sockets that never finish the handshake each send a 0x07 header declaring
//   16 MiB and then the 16 MiB; counter: the node's peak resident growth.
// - Stalled peer: one peer stops reading while another sends a burst of votes that the node relays
//   to it and to three peers that read; counter: the time from the first vote sent until every
//   reading peer has the whole burst (a peer that stops reading must cost the others nothing).
//
// Every peer dials from a loopback address of its own (127.0.0.2, 127.0.0.3, ...), as separate hosts
// would: the node bounds the connections it takes from one address.
//
// Each scenario runs once (its own node); the figures are what matters, not the time. The node runs
// with glibc's malloc as configured by the environment; NODE_ENV=NAME=value hands it one variable
// more (for example GLIBC_TUNABLES=glibc.malloc.arena_max=1) to see what the allocator keeps.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/async/runtime.hpp"
#include "network/transport/connection.hpp"
#include "network/transport/key_exchange.hpp"
#include "testing/process.hpp"
#include "tx/transaction.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using M = NetworkMessage;
constexpr double kMiB = 1024.0 * 1024.0;

auto io_token() { return asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}); }

// A field of /proc/PID/status given in kB (VmRSS, VmHWM), in bytes.
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  throw std::runtime_error("no " + std::string(field) + " in /proc status");
}

// User and system CPU time a process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Resets the peak resident set to the current one; returns that.
std::size_t reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return status_kib(pid, "VmRSS:");
}

// NODE_ENV=NAME=value hands one variable to the node only (a malloc tunable, say), not to this side.
std::vector<std::string> node_env() {
  const char* extra = std::getenv("NODE_ENV");
  if (extra == nullptr) return {};
  return {extra};
}

struct Node {
  testing::ChildProcess process;
  std::uint16_t port = 0;

  Node()
      : process({VEKO_TEST_NODE, "--listen", "127.0.0.1:0"}, testing::ChildProcess::Output::kCapture, SIGTERM,
                node_env()) {
    auto line = process.read_line(10s);
    const std::string_view prefix = "escuchando en 127.0.0.1:";
    if (!line || !line->starts_with(prefix)) throw std::runtime_error("the node did not start");
    port = static_cast<std::uint16_t>(std::stoul(line->substr(prefix.size())));
  }
  // Every session-start line the node has printed so far.
  std::size_t sessions = 0;
  void await_sessions(std::size_t n) {
    while (sessions < n) {
      auto line = process.read_line(10s);
      if (!line) throw std::runtime_error("a session did not start");
      if (line->starts_with("sesión con")) ++sessions;
    }
  }
};

// The loopback address of the next peer this program plays: 127.0.0.2 and up, one per connection.
asio::ip::address_v4 next_source() {
  static std::atomic<std::uint32_t> next{0};
  const std::uint32_t n = next++;
  return asio::ip::address_v4((127u << 24) | (((n / 250) % 250) << 8) | (2 + n % 250));
}

// A socket bound to the next peer address, connected to the node.
Task<TcpSocket> connect_from_next(std::uint16_t port, int rcvbuf = 0) {
  TcpSocket s(co_await asio::this_coro::executor);
  s.open(asio::ip::tcp::v4());
  if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
  s.bind(asio::ip::tcp::endpoint(next_source(), 0));
  co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                           asio::use_awaitable_t<AsyncExecutor>{});
  co_return s;
}

// A peer of the node after the whole handshake.
Task<Connection> dial(std::uint16_t port, int rcvbuf = 0) {
  TcpSocket s = co_await connect_from_next(port, rcvbuf);
  const SocketAddr remote = to_socket_addr(s.remote_endpoint());
  Connection c(std::move(s), remote);
  if (!co_await key_exchange_initiator(c)) throw std::runtime_error("key exchange");
  const NetworkMessage hello = M::Handshake{1, 9001, hash512(std::string_view("genesis A")), 0};
  if (!co_await send_message(c, hello)) throw std::runtime_error("hello");
  auto theirs = co_await recv_message(c);
  auto ack = co_await recv_message(c);
  if (!theirs || !ack) throw std::runtime_error("no hello from the node");
  const NetworkMessage mine = M::HandshakeAck{true, "ok"};
  if (!co_await send_message(c, mine)) throw std::runtime_error("ack");
  co_return std::move(c);
}

// A distinct CrList whose encoding is just under the largest sealed frame: `count` transfers padded
// to share the room.
NetworkMessage cr_list(std::uint64_t seed, std::size_t count) {
  auto transfer = [&](std::uint64_t n, std::size_t pad) {
    TxInput in;
    in.prev_tx_id = hash512(std::string_view("funding"));
    in.output_index = static_cast<std::uint32_t>(n);
    in.signature = Bytes(pad, static_cast<std::uint8_t>(seed));
    TxOutput out;
    out.amount.brenmar = 1;
    out.recipient = hash512(std::string_view("recipient"));
    return *Transaction::create_transparent(1, {std::move(in)}, {std::move(out)}, seed);
  };
  const std::size_t base = transfer(0, 0).encoded_len();
  const std::size_t room = kMaxSealedPlaintext - 4 - count * (4 + base);
  M::GossipCrList list;
  for (std::size_t i = 0; i < count; ++i) list.transactions.push_back(transfer(seed * count + i, room / count));
  return NetworkMessage(std::move(list));
}

// Counts the frames of type 0x14 (GossipCrList) that arrive, without opening them.
Task<void> count_cr_lists(ConnectionReader& r, std::atomic<int>& got) {
  for (;;) {
    auto f = co_await read_frame(r.socket());
    if (!f) co_return;
    if (f->type() == 0x14) ++got;
  }
}

// Pings every 5 s so that the node's read time-out never ends the session.
Task<void> keep_alive(ConnectionWriter& w, std::atomic<bool>& stop) {
  for (std::uint64_t i = 1; !stop.load(); ++i) {
    const NetworkMessage ping = M::Ping{i};
    if (!co_await send_message(w, ping)) co_return;
    for (int t = 0; t < 50 && !stop.load(); ++t) co_await sleep_for(100ms);
  }
}

// Takes bytes off the socket at about `rate` bytes a second, without looking at them.
Task<void> read_slowly(ConnectionReader& r, std::size_t rate, std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buf(16 * 1024);
  const auto pause =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(buf.size()) / double(rate)));
  while (!stop.load()) {
    auto [ec, n] = co_await r.socket().async_read_some(asio::buffer(buf), io_token());
    if (ec) co_return;
    co_await sleep_for(pause);
  }
}

// Waits for the Pong to `seq`, skipping everything else: the node has handled all that came before.
Task<void> settle(Connection& c, std::uint64_t seq) {
  const NetworkMessage ping = M::Ping{seq};
  if (!co_await send_message(c, ping)) throw std::runtime_error("ping");
  for (;;) {
    auto m = co_await recv_message(c);
    if (!m) throw std::runtime_error("no pong: " + m.error().message());
    if (const auto* p = m->get_if<M::Pong>(); p != nullptr && p->sequence == seq) co_return;
  }
}

void BM_RelayOneMessage(benchmark::State& state) {
  const auto peers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Node node;
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    std::vector<std::unique_ptr<std::pair<ConnectionReader, ConnectionWriter>>> readers;
    std::vector<std::unique_ptr<std::atomic<int>>> got;
    std::atomic<bool> stop{false};
    for (std::size_t i = 0; i < peers; ++i) {
      auto halves = split_connection(rt.block_on(dial(node.port)), 1000);
      readers.push_back(std::make_unique<std::pair<ConnectionReader, ConnectionWriter>>(std::move(*halves)));
      got.push_back(std::make_unique<std::atomic<int>>(0));
      rt.spawn(count_cr_lists(readers.back()->first, *got.back()));
      rt.spawn(keep_alive(readers.back()->second, stop));
    }
    Connection source = rt.block_on(dial(node.port));
    node.await_sessions(peers + 1);
    const NetworkMessage message = cr_list(1, 16);
    const std::size_t base = reset_peak(node.process.pid());
    if (!rt.block_on(send_message(source, message))) throw std::runtime_error("send");
    for (auto& g : got) {
      while (g->load() < 1) std::this_thread::sleep_for(5ms);
    }
    rt.block_on(settle(source, 1));
    const double growth = double(status_kib(node.process.pid(), "VmHWM:") - base);
    state.counters["node_peak_growth_MiB"] = growth / kMiB;
    state.counters["per_peer_MiB"] = growth / kMiB / double(peers);
    state.counters["message_MiB"] = double(encoded_size(message)) / kMiB;
    stop = true;
    rt.stop();
  }
}

void BM_FloodWithOneSlowReader(benchmark::State& state) {
  const auto messages = static_cast<std::uint64_t>(state.range(0));
  const auto txs_per_list = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    Node node;
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    std::atomic<bool> stop{false};
    auto slow = split_connection(rt.block_on(dial(node.port, 64 * 1024)), 1000);
    rt.spawn(read_slowly(slow->first, 1024 * 1024, stop));
    rt.spawn(keep_alive(slow->second, stop));
    Connection flooder = rt.block_on(dial(node.port));
    node.await_sessions(2);
    // The lists differ in their first transaction only, so that making them costs this side little.
    NetworkMessage m = cr_list(1, txs_per_list);
    auto& txs = m.get_if<M::GossipCrList>()->transactions;
    const Transaction first = txs.front();
    const std::size_t base = reset_peak(node.process.pid());
    const double cpu_before = cpu_seconds(node.process.pid());
    for (std::uint64_t i = 0; i < messages; ++i) {
      std::vector<TxInput> inputs = first.inputs();
      inputs.front().output_index = static_cast<std::uint32_t>(1'000'000 + i);
      txs.front() = *Transaction::create_transparent(1, std::move(inputs), first.outputs(), first.lock_time());
      if (!rt.block_on(send_message(flooder, m))) throw std::runtime_error("flood send");
    }
    rt.block_on(settle(flooder, 1));
    const double growth = double(status_kib(node.process.pid(), "VmHWM:") - base);
    state.counters["node_peak_growth_MiB"] = growth / kMiB;
    state.counters["node_cpu_s"] = cpu_seconds(node.process.pid()) - cpu_before;
    stop = true;
    rt.stop();
  }
}

// Header and payload of a key-exchange frame declaring `length` bytes, all sent on one socket as fast
// as the node takes them (or until it closes the connection).
Task<void> send_declared(std::uint16_t port, std::uint32_t length, std::atomic<int>& done) {
  TcpSocket s = co_await connect_from_next(port);
  Bytes frame = encode_frame(*Frame::create(kKeyExchangeInitType, Bytes(length, 0x33)));
  (void)co_await asio::async_write(s, asio::buffer(frame), io_token());
  // Whatever the node does with the frame, it has done it once it closes this connection.
  std::uint8_t b = 0;
  (void)co_await s.async_read_some(asio::buffer(&b, 1), io_token());
  ++done;
}

void BM_KeyExchangeFramesOf16MiB(benchmark::State& state) {
  const auto sockets = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Node node;
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    std::atomic<int> done{0};
    const std::size_t base = reset_peak(node.process.pid());
    for (int i = 0; i < sockets; ++i) rt.spawn(send_declared(node.port, kMaxFramePayload, done));
    while (done.load() < sockets) std::this_thread::sleep_for(5ms);
    const double growth = double(status_kib(node.process.pid(), "VmHWM:") - base);
    state.counters["node_peak_growth_MiB"] = growth / kMiB;
    state.counters["per_socket_MiB"] = growth / kMiB / double(sockets);
    rt.stop();
  }
}

// A vote of `sig` signature bytes; `height` makes it distinct.
NetworkMessage padded_vote(std::uint64_t height, std::size_t sig) {
  Vote v;
  v.block_hash = hash512(std::string_view("block"));
  v.view = height;
  v.height = height;
  v.validator_id = hash512(std::string_view("validator"));
  v.signature = Bytes(sig, 0x11);
  return M::GossipVote{std::move(v)};
}

// Counts the votes (frames of type 0x12) that arrive, without opening them.
Task<void> count_votes(ConnectionReader& r, std::atomic<std::uint64_t>& got) {
  for (;;) {
    auto f = co_await read_frame(r.socket());
    if (!f) co_return;
    if (f->type() == 0x12) ++got;
  }
}

// One peer that never reads (its socket buffers small, its session kept alive by pings), three that
// read everything, and a source that sends `votes` votes of 32 KiB: more than the stalled peer's
// socket and queue hold, so the node has to do something about it for the last ones. Measured: from
// the first vote written until every reading peer has counted all of them.
void BM_VoteBurstWithOneStalledPeer(benchmark::State& state) {
  const auto votes = static_cast<std::uint64_t>(state.range(0));
  constexpr std::size_t kReaders = 3;
  constexpr std::size_t kVoteSignature = 32 * 1024;
  for (auto _ : state) {
    Node node;
    Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    std::atomic<bool> stop{false};
    auto stalled = split_connection(rt.block_on(dial(node.port, 4096)), 1000);
    rt.spawn(keep_alive(stalled->second, stop));
    std::vector<std::unique_ptr<std::pair<ConnectionReader, ConnectionWriter>>> readers;
    std::vector<std::unique_ptr<std::atomic<std::uint64_t>>> got;
    for (std::size_t i = 0; i < kReaders; ++i) {
      auto halves = split_connection(rt.block_on(dial(node.port)), 1000);
      readers.push_back(std::make_unique<std::pair<ConnectionReader, ConnectionWriter>>(std::move(*halves)));
      got.push_back(std::make_unique<std::atomic<std::uint64_t>>(0));
      rt.spawn(count_votes(readers.back()->first, *got.back()));
      rt.spawn(keep_alive(readers.back()->second, stop));
    }
    Connection source = rt.block_on(dial(node.port));
    node.await_sessions(kReaders + 2);
    std::vector<NetworkMessage> burst;
    for (std::uint64_t i = 1; i <= votes; ++i) burst.push_back(padded_vote(i, kVoteSignature));
    const auto started = Clock::now();
    for (const auto& v : burst) {
      if (!rt.block_on(send_message(source, v))) throw std::runtime_error("vote send");
    }
    const auto sent = Clock::now();
    for (auto& g : got) {
      while (g->load() < votes) {
        if (Clock::now() - started > 120s) throw std::runtime_error("the readers did not get every vote");
        std::this_thread::sleep_for(1ms);
      }
    }
    const auto all_in = Clock::now();
    state.counters["burst_ms"] = std::chrono::duration<double, std::milli>(all_in - started).count();
    state.counters["send_ms"] = std::chrono::duration<double, std::milli>(sent - started).count();
    stop = true;
    rt.stop();
  }
}

}  // namespace
}  // namespace veko

BENCHMARK(veko::BM_VoteBurstWithOneStalledPeer)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(veko::BM_KeyExchangeFramesOf16MiB)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(veko::BM_RelayOneMessage)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(veko::BM_FloodWithOneSlowReader)
    ->Args({64, 16})
    ->Args({64, 20000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
