#pragma once
// The JSON-RPC front door: the listener, its admission limits (256 connections at a time, 120 per
// client address per minute) and the task that serves one admitted connection: one request read
// under a time limit, one reply, then the connection is closed.
//
// Tasks: the accept loop is one task; every connection it takes gets a detached task of its own
// (connection, busy or rate-limited). Method handlers take the node's blocking mutex cells and read
// files, so they run on the blocking pool, never on a reactor thread. The permit pool is the only
// object the loop shares with the connection tasks; the rate table is the loop's alone.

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

#include "common/async/wait_node.hpp"
#include "common/socket_addr.hpp"
#include "rpc/context.hpp"
#include "rpc/http_request.hpp"
#include "rpc/rate_limit.hpp"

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
  // A reply write that moves no byte for this long ends the connection, so a client that never
  // reads cannot hold its permit for ever.
  std::chrono::steady_clock::duration write_stall = std::chrono::seconds(30);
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

// One request from the stream, under no time limit of its own (the caller sets it).
RpcTask<std::expected<std::string, RequestReadError>> read_rpc_http_request(asio::ip::tcp::socket& stream);

}  // namespace veko
