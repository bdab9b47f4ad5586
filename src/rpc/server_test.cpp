// The listener and connection tasks in-process, with time limits scaled down: the process-level
// tests in tests/rpc cover the real limits; these run under the sanitizers with the unit tests.

#include "rpc/server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "rpc/router.hpp"

namespace veko {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs rpc_accept_task on a strand of io_ served by three threads, with handler work on pool_, and
// talks to it over loopback through blocking sockets on client_io_, which is never run because
// every client call here is synchronous.
class ServerFixture : public ::testing::Test {
 protected:
  void start(RpcServerOptions options) {
    // Handler calls run on pool_, which TearDown joins only after the accept task has stopped.
    options.blocking_pool = &pool_;
    options.limits.poll = 20ms;
    // The listener binds port 0, so the chosen port is learned only through on_listening; if it
    // never reports within 5 s, the ASSERT records a fatal failure and returns from start.
    std::promise<std::uint16_t> bound;
    auto bound_future = bound.get_future();
    options.on_listening = [&bound](const tcp::endpoint& e) { bound.set_value(e.port()); };
    RpcContext ctx;
    // The value veko_chainId must return in the tests below.
    ctx.chain_id = "veko-mainnet-1";
    // The completion handler fulfils stopped_ whatever the task returns, and TearDown waits on
    // that.
    asio::co_spawn(asio::make_strand(io_),
                   rpc_accept_task(SocketAddr::v4({127, 0, 0, 1}, 0), ctx, running_,
                                   std::move(options)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { stopped_.set_value(); });
    // The work guard keeps these run() calls from returning while the accept task has no operation
    // pending.
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    ASSERT_EQ(bound_future.wait_for(5s), std::future_status::ready);
    port_ = bound_future.get();
  }

  void TearDown() override {
    // The order matters: clearing running_ lets the accept task end and fulfil stopped_ before the
    // guard is dropped, io_ stops and the threads and pool are joined; waiting at most 5 s keeps a
    // hung server from hanging teardown.
    running_->store(false);
    stopped_.get_future().wait_for(5s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  // A small receive buffer (4096 in the writer tests) lets a large reply fill the socket so the
  // server's write stalls. The source address picks the host the server counts the connection
  // under.
  tcp::socket connect(int rcvbuf = 0, const char* source = "127.0.0.1") {
    tcp::socket s(client_io_);
    s.open(tcp::v4());
    if (rcvbuf != 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // The reply to a request sent whole from `source`.
  std::string exchange_from(const char* source, std::string_view request) {
    // The send side stays open here, unlike in exchange, so the server must answer from the
    // request bytes alone.
    auto s = connect(0, source);
    asio::write(s, asio::buffer(request.data(), request.size()));
    return read_all(s);
  }

  // Everything until the server closes.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    std::error_code ec;
    // The error is dropped: end of stream and reset both just end the read, and out keeps whatever
    // arrived.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  std::string exchange(std::string_view request) {
    auto s = connect();
    asio::write(s, asio::buffer(request.data(), request.size()));
    // Shutting down the send side tells the server the request is complete. With an empty request
    // it sees only end of stream and replies nothing (see the exchange("") check).
    s.shutdown(tcp::socket::shutdown_send);
    return read_all(s);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  std::promise<void> stopped_;
  std::uint16_t port_ = 0;
  asio::io_context client_io_;
};

TEST_F(ServerFixture, AnswersOneRequestPerConnection) {
  start({});
  // Two requests on one connection: only the first is answered before the close, so the reply ends
  // with the health body and carries nothing for /ping.
  const std::string health = exchange("GET /health HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(health.ends_with(kHealthBody));
  EXPECT_EQ(exchange(""), "");
  // 70 000 header bytes with no blank line ending the headers.
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a')), kHeaderTooLargeReply);
  const std::string body = R"({"jsonrpc":"2.0","method":"veko_chainId","id":3})";
  const std::string reply = exchange("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(reply.ends_with(R"({"jsonrpc":"2.0","result":"veko-mainnet-1","id":3})")) << reply;
}

TEST_F(ServerFixture, SilentClientGetsTheTimeoutReply) {
  RpcServerOptions options;
  // The client connects and sends nothing; after 200 ms the server writes the timeout reply and
  // closes.
  options.limits.request_time = 200ms;
  start(std::move(options));
  auto s = connect();
  EXPECT_EQ(read_all(s), kTimeoutReply);
}

TEST_F(ServerFixture, StalledWriterFreesItsPermitAndPoisonedCellLeavesNoReply) {
  RpcServerOptions options;
  // With a single place, the stalled connection keeps it while its 8 MB reply cannot drain into a
  // 4096-byte buffer, so the next connection gets the busy reply.
  options.limits.max_connections = 1;
  options.limits.write_stall = 300ms;
  options.limits.drain = 50ms;
  const std::string big(8 << 20, 'x');
  // The exact-equality checks below show that the handler's string is the whole reply on the wire;
  // returning CellPoisoned makes the server close without writing anything.
  options.handler = [&big](std::string_view request, const RpcContext&) -> std::expected<std::string, CellPoisoned> {
    if (request.starts_with("GET /poison")) return std::unexpected(CellPoisoned{});
    if (request.starts_with("GET /big")) return big;
    return std::string(kHealthBody);
  };
  start(std::move(options));

  auto stalled = connect(4096);
  asio::write(stalled, asio::buffer(std::string_view("GET /big HTTP/1.1\r\n\r\n")));
  // This gives the server time to admit the stalled connection and start its write.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), kBusyReply);

  std::string after;
  // Retries every 50 ms, up to 40 times (2 s), until the 300 ms write_stall has cut the stalled
  // writer and freed the one place.
  for (int i = 0; i < 40 && after != kHealthBody; ++i) {
    std::this_thread::sleep_for(50ms);
    after = exchange("GET / HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(after, kHealthBody);
  // A poisoned call closes with no bytes, and the next call is still served.
  EXPECT_EQ(exchange("GET /poison HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), kHealthBody);
}

TEST_F(ServerFixture, SlowReaderIsCutAtTheReplyDeadline) {
  RpcServerOptions options;
  options.limits.write_stall = 300ms;
  // The reply deadline (500 ms) is what must end this connection; write_stall alone never fires
  // for this reader.
  options.limits.reply_time = 500ms;
  options.limits.drain = 50ms;
  const std::string big(8 << 20, 'x');
  options.handler = [&big](std::string_view, const RpcContext&) -> std::expected<std::string, CellPoisoned> {
    return big;
  };
  start(std::move(options));

  // A reader that keeps bytes moving, never stalling the writer for long.
  auto slow = connect(4096);
  asio::write(slow, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  const auto begin = std::chrono::steady_clock::now();
  std::size_t got = 0;
  std::array<char, 4096> buf;
  std::error_code ec;
  // Reading 4096 bytes every 20 ms is about 200 KB/s, so 8 MB would take about 40 s. The writer
  // never waits 300 ms, so only reply_time can close the connection, well within 5 s and before
  // the whole body arrives.
  while (!ec && std::chrono::steady_clock::now() - begin < 10s) {
    got += slow.read_some(asio::buffer(buf), ec);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ec) << "still open after 10 s";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_LT(got, big.size());
}

TEST_F(ServerFixture, OneHostHoldsAtMostItsSlots) {
  RpcServerOptions options;
  options.limits.max_per_host = 2;
  options.limits.drain = 50ms;
  start(std::move(options));
  auto first = connect();
  auto second = connect();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\r\n"), kBusyReply);
  first.close();
  second.close();
  std::string after;
  // The server notices the closes only after some delay, so this retries until a normal reply
  // comes back.
  for (int i = 0; i < 40 && !after.ends_with(kServiceBody); ++i) {
    std::this_thread::sleep_for(50ms);
    after = exchange("GET / HTTP/1.1\r\n\r\n");
  }
  EXPECT_TRUE(after.ends_with(kServiceBody)) << after;
}

// A host's calls beyond its share of the handler threads wait for its own; another host's call is
// answered while they all still hold theirs.
TEST_F(ServerFixture, OneHostsSlowCallsLeaveThreadsForOthers) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  RpcServerOptions options;
  options.blocking_pool_threads = 2;  // one per host
  options.handler = [released](std::string_view request, const RpcContext&) -> std::expected<std::string, CellPoisoned> {
    // Each slow call holds its thread for up to 10 s, or until released.
    if (request.starts_with("GET /slow")) released.wait_for(10s);
    return std::string(kHealthBody);
  };
  start(std::move(options));
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::async(std::launch::async, [this] { return exchange_from("127.0.0.2", "GET /slow HTTP/1.1\r\n\r\n"); }));
  }
  std::this_thread::sleep_for(100ms);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange_from("127.0.0.3", "GET / HTTP/1.1\r\n\r\n"), kHealthBody);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  // Releasing lets the running slow call finish; the queued one then runs and also returns the
  // health body.
  release->set_value();
  for (auto& f : slow) EXPECT_EQ(f.get(), kHealthBody);
}

// With every place held, a newcomer of a host holding fewer takes the place of the connection that
// has waited longest; that one gets the busy reply.
TEST_F(ServerFixture, NewcomerTakesThePlaceOfTheLongestWaiting) {
  RpcServerOptions options;
  options.limits.max_connections = 3;
  options.limits.drain = 50ms;
  start(std::move(options));
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect(0, "127.0.0.2"));
    std::this_thread::sleep_for(20ms);  // admitted in this order
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(exchange_from("127.0.0.3", "GET / HTTP/1.1\r\n\r\n").ends_with(kServiceBody));
  EXPECT_EQ(read_all(idle[0]), kBusyReply);
}

// A body that stops moving is cut after the stall limit, not the request limit, and the read
// budget it held serves the next large request of its host.
TEST_F(ServerFixture, StalledBodyGetsTheTimeoutReply) {
  RpcServerOptions options;
  options.limits.body_stall = 200ms;
  // The body is 48 + 100 000 = 100 048 bytes, above the 100 000 share, so the stalled request
  // holds the host's whole share. The next request waits until body_stall (200 ms) cuts the
  // stalled one and frees the share.
  options.limits.read_budget = 400'000;  // a host's quarter: one 100 KB body at a time
  options.limits.drain = 50ms;
  start(std::move(options));
  const std::string body = R"({"jsonrpc":"2.0","method":"veko_chainId","id":3})" + std::string(100'000, ' ');
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto stalled = connect();
  asio::write(stalled, asio::buffer(request + body.substr(0, 1000)));
  std::this_thread::sleep_for(50ms);
  // The next request comes from the same address as the stalled one, so it draws on the same
  // host's share.
  auto next = std::async(std::launch::async, [&] { return exchange_from("127.0.0.1", request + body); });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(stalled), kTimeoutReply);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(next.get().ends_with(R"({"jsonrpc":"2.0","result":"veko-mainnet-1","id":3})"));
}

TEST_F(ServerFixture, BindFailureIsReportedWithTheAddress) {
  start({});
  asio::io_context io;
  asio::thread_pool pool(1);
  RpcServerOptions options;
  options.blocking_pool = &pool;
  // Same address and port as the fixture's running listener, so this bind must fail.
  const SocketAddr taken = SocketAddr::v4({127, 0, 0, 1}, port_);
  auto result = std::make_shared<std::expected<void, std::string>>();
  asio::co_spawn(io, rpc_accept_task(taken, RpcContext{}, std::make_shared<std::atomic<bool>>(true), options),
                 [result](std::exception_ptr, std::expected<void, std::string> r) { *result = std::move(r); });
  // With no work guard, run() returns once the task completes and result is filled.
  io.run();
  pool.join();
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().starts_with(fmt::format("Fallo al vincular servidor RPC en 127.0.0.1:{}: ", port_)))
      << result->error();
}

}  // namespace
}  // namespace veko
