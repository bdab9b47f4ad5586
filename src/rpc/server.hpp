#pragma once
// The JSON-RPC front door: the listener, its admission limits (256 connections at a time; per
// client host, an IPv4 address or an IPv6 /64, 32 at a time and 120 a minute) and the task that
// serves one admitted connection: one request read under a time limit, one reply written within
// another, then the connection is closed.
//
// Shares: one host holds at most a quarter of the request bytes being read and runs at most half
// the handler threads; its further requests wait in a line of its own (server_shares.hpp). When
// every place is held, a newcomer takes the place of a connection still waiting for its request,
// from a host holding more (RpcPlaces).
//
// Tasks: the accept loop is one task; every connection it takes gets a detached task of its own
// (connection, busy or rate-limited). Method handlers take the node's blocking mutex cells and read
// files, so they run on the RPC's own small pool (the daemon's `rpc` pool), never on a reactor
// thread nor on the pool that serves peers. A submission that joins the batched admission does not
// keep its pool thread: the connection task awaits its outcome. The places, the read budgets and
// the handler shares are what the loop shares with the connection tasks; the rate table is the
// loop's alone.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include "common/async/byte_budget.hpp"
#include "common/async/wait_node.hpp"
#include "common/socket_addr.hpp"
#include "rpc/context.hpp"
#include "rpc/http_request.hpp"
#include "rpc/rate_limit.hpp"
#include "rpc/server_shares.hpp"

namespace veko {

// The coroutines of the server are the async toolkit's tasks.
template <typename T>
using RpcTask = Task<T>;

// The server's fixed limits. Only in-process tests and the test server change them (to scale time
// down or to hold fewer connections); nothing reads them from a file or the environment.
struct RpcServerLimits {
  std::size_t max_connections = 256;
  // From the start of the connection task to the last byte of the request.
  std::chrono::steady_clock::duration request_time = std::chrono::seconds(30);
  // A body that brings no byte for this long ends the connection (the timeout reply), so a client
  // that declares a large body and sends none of it holds its share of the read budget for seconds,
  // not for the whole request time.
  std::chrono::steady_clock::duration body_stall = std::chrono::seconds(5);
  // A reply write that moves no byte for this long ends the connection, so a client that never
  // reads cannot hold its place for ever.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
  // The whole reply is written within this, however the client paces its reads (a reader taking
  // 64 KB every 25 s would otherwise hold a slot for hours); the wallet's own call limit.
  std::chrono::steady_clock::duration reply_time = std::chrono::seconds(120);
  // Connections of one host (an IPv4 address, an IPv6 /64) open at once.
  std::uint32_t max_per_host = RpcPlaces::kPerHost;
  // Request bytes that all connections may hold at once: a request over 64 KiB is read past its
  // header only once its declared length is taken from this, so 256 clients declaring 16 MiB each
  // wait their turn rather than park 4 GiB. One host holds at most a quarter of it: its further
  // large requests wait for its own, and the other three quarters stay for other hosts. Taken
  // whole (not as bytes arrive), so that requests never each hold part of what they need and wait
  // on one another for the rest.
  std::size_t read_budget = std::size_t{64} << 20;
  // After a reply the sending side is shut and the client's leftover bytes are read and dropped
  // for at most this long, so the kernel does not answer them with a reset that would destroy the
  // reply before the client reads it.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(1);
  // Longest wait between two looks at `running`; also the pause after an accept error.
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100);
};

// Routes one request text to a reply text; none ends the connection without a reply.
using RpcRequestHandler = std::function<std::expected<std::string, CellPoisoned>(std::string_view, const RpcContext&)>;

struct RpcServerOptions {
  RpcServerLimits limits;
  // Where handlers run. Must outlive every connection task.
  asio::thread_pool* blocking_pool = nullptr;
  // The threads of `blocking_pool`; one host's handlers run on at most half of them (at least one).
  std::size_t blocking_pool_threads = 0;
  // Without a blocking pool: the server's own pool of this many threads, kept until its last
  // connection task ends. Handlers hold the node's cells and read the block store, so a small pool
  // of the server's own keeps a burst of calls from taking the threads that serve peers.
  std::size_t own_pool_threads = 0;
  // Replaces handle_http_request (tests).
  RpcRequestHandler handler;
  // Unix seconds for the rate table (tests); empty means the system clock.
  RateLimitTable::Clock clock;
  // Told the endpoint the listener is bound to, before the first accept (tests bind port 0).
  std::function<void(const asio::ip::tcp::endpoint&)> on_listening;
};

// Binds `addr` (printed in the listening line as configured, so port 0 shows as 0), serves until `running` is found false (then prints the stop line, closes the
// listener and returns), or returns at once with "Fallo al vincular servidor RPC en {}: {}" when
// the bind fails. Connection tasks already started run on to their own end.
RpcTask<std::expected<void, std::string>> rpc_accept_task(SocketAddr addr, RpcContext ctx,
                                                          std::shared_ptr<std::atomic<bool>> running,
                                                          RpcServerOptions options);

// The task the daemon starts: rpc_accept_task, with its error text written as one line on
// standard error. The node goes on without an RPC server; nothing is retried.
RpcTask<void> rpc_server_task(SocketAddr addr, RpcContext ctx, std::shared_ptr<std::atomic<bool>> running,
                              RpcServerOptions options);

// What reading one request takes from the server's shares, and how long its body may stand still.
struct RequestReadShares {
  ByteBudget* budget = nullptr;       // request bytes held by all connections
  HostShares* host_budget = nullptr;  // ... and by one host, taken first
  RateLimitKey host;
  std::chrono::steady_clock::duration body_stall = std::chrono::steady_clock::duration::max();
};

// The request bytes one read holds.
struct RequestReadHold {
  BudgetHold host;
  BudgetHold all;
  void release() {
    all.release();
    host.release();
  }
};

// One request from the stream, under no time limit of its own for the whole (the caller sets it);
// a body that brings no byte for `body_stall` fails with BodyStalled. A request over 64 KiB takes
// its declared length from the budgets (into `hold`) before its body is read.
RpcTask<std::expected<std::string, RequestReadError>> read_rpc_http_request(asio::ip::tcp::socket& stream,
                                                                           const RequestReadShares& shares = {},
                                                                           RequestReadHold* hold = nullptr);

}  // namespace veko
