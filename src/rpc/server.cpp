#include "rpc/server.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include <asio/ip/v6_only.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/async/endpoint.hpp"
#include "common/async/runtime.hpp"
#include "rpc/router.hpp"

namespace veko {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Duration = std::chrono::steady_clock::duration;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kListenBacklog = 1024;

// What every connection task of one server shares; read-only once the loop runs.
struct Shared {
  RpcServerLimits limits;
  std::shared_ptr<asio::thread_pool> own_pool;  // when the server was given none
  asio::thread_pool* pool = nullptr;
  RpcRequestHandler handler;
  std::shared_ptr<ByteBudget> read_budget;
  std::shared_ptr<HostShares> host_read_budget;  // a quarter of read_budget per host
  std::shared_ptr<HostShares> host_calls;        // half the handler threads per host
};

RpcTask<std::size_t> write_some(tcp::socket& stream, std::string_view data) {
  auto [ec, n] = co_await stream.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
  co_return ec ? 0 : n;
}

// Writes the whole reply; gives up (false) on an error or when no byte moves for `stall`.
RpcTask<bool> write_reply(tcp::socket& stream, std::string_view reply, Duration stall) {
  while (!reply.empty()) {
    auto n = co_await with_deadline(write_some(stream, reply), stall);
    if (!n || *n == 0) co_return false;
    reply.remove_prefix(*n);
  }
  co_return true;
}

using ReadResult = std::pair<std::error_code, std::size_t>;

RpcTask<ReadResult> read_some(tcp::socket& stream, asio::mutable_buffer into) {
  auto [ec, n] = co_await stream.async_read_some(into, kTuple);
  co_return ReadResult{ec, n};
}

RpcTask<void> read_until_end(tcp::socket& stream) {
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

// Half-close, drop what the client still sends until it closes (at most `drain`), then close.
RpcTask<void> close_gracefully(tcp::socket& stream, Duration drain) {
  std::error_code ignored;
  stream.shutdown(tcp::socket::shutdown_send, ignored);
  if (!ignored) co_await with_deadline(read_until_end(stream), drain);
  stream.close(ignored);
}

// A fixed reply written before anything is read. Failures are ignored.
RpcTask<void> write_fixed_reply(tcp::socket stream, std::string_view reply, std::optional<RpcPlaces::Place> place,
                                std::shared_ptr<const Shared> shared) {
  co_await write_reply(stream, reply, shared->limits.write_stall);
  place.reset();
  co_await close_gracefully(stream, shared->limits.drain);
}

RpcTask<void> rpc_reject_busy_task(tcp::socket stream, std::shared_ptr<const Shared> shared) {
  co_await write_fixed_reply(std::move(stream), kBusyReply, std::nullopt, std::move(shared));
}

RpcTask<void> rpc_reject_rate_limited_task(tcp::socket stream, std::optional<RpcPlaces::Place> place,
                                           std::shared_ptr<const Shared> shared) {
  co_await write_fixed_reply(std::move(stream), kRateLimitedReply, std::move(place), std::move(shared));
}

// A request as read, with what it holds until it is served.
struct ReceivedRequest {
  // Nothing: the request time ran out.
  std::optional<std::expected<std::string, RequestReadError>> read;
  RequestReadHold hold;
  BudgetHold turn;  // one of the host's handler threads, once the request is read
};

// Reads the request under the request time, then (for a request to serve) waits for its host's
// turn at the handler threads.
RpcTask<ReceivedRequest> receive_request(tcp::socket& stream, RateLimitKey host, const Shared& shared) {
  ReceivedRequest got;
  const RequestReadShares shares{shared.read_budget.get(), shared.host_read_budget.get(), host,
                                 shared.limits.body_stall};
  got.read = co_await with_deadline(read_rpc_http_request(stream, shares, &got.hold), shared.limits.request_time);
  if (got.read && *got.read) got.turn = co_await shared.host_calls->acquire(host, 1);
  co_return got;
}

// The reply to one request: the method runs on the pool; a submission that joined the batched
// admission is then awaited here, with no thread held. Nothing: a poisoned cell.
RpcTask<std::optional<std::string>> serve_request(std::string request, const RpcContext& ctx, const Shared& shared,
                                                  RequestReadHold hold, BudgetHold turn) {
  if (shared.handler) {
    auto handled = co_await run_blocking(*shared.pool, [&] { return shared.handler(request, ctx); });
    if (!handled) co_return std::nullopt;
    co_return std::move(*handled);
  }
  auto routed = co_await run_blocking(*shared.pool, [&] { return route_http_request(request, ctx); });
  turn.release();
  std::string().swap(request);  // up to 16 MiB that a slow reader would otherwise keep alive
  hold.release();
  if (!routed) co_return std::nullopt;
  if (auto* done = std::get_if<std::string>(&*routed)) co_return std::move(*done);
  PendingResponse& pending = std::get<PendingResponse>(*routed);
  auto outcome = co_await pending.outcome.recv();
  auto reply = finish_http_reply(pending.id, std::move(outcome));
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

RpcTask<void> rpc_connection_task(tcp::socket stream, RpcContext ctx, std::optional<RpcPlaces::Place> place,
                                  RateLimitKey host, std::shared_ptr<const Shared> shared) {
  const RpcServerLimits& limits = shared->limits;
  // Until its request is in and its handler may start, a newcomer can take the connection's place.
  auto awaited = co_await (receive_request(stream, host, *shared) || place->wait_taken());
  std::optional<ReceivedRequest> got;
  if (awaited.index() == 0) got.emplace(std::move(std::get<0>(awaited)));

  std::optional<std::string> reply;
  if (!got || !place->keep()) {
    reply = std::string(kBusyReply);
  } else if (!got->read) {
    reply = std::string(kTimeoutReply);
  } else if (!*got->read) {
    if (auto fixed = reply_for_read_error(got->read->error())) reply = std::string(*fixed);
  } else {
    // A poisoned cell leaves no reply: the connection just ends.
    reply = co_await serve_request(std::move(**got->read), ctx, *shared, std::move(got->hold), std::move(got->turn));
  }
  got.reset();

  bool written = false;
  if (reply) {
    auto w = co_await with_deadline(write_reply(stream, *reply, limits.write_stall), limits.reply_time);
    written = w && *w;
  }
  const bool replied = reply.has_value();
  reply.reset();  // a large reply is not kept while the client drains
  place.reset();  // the place is free while the client's leftovers are drained
  std::error_code ignored;
  if (replied && written) {
    co_await close_gracefully(stream, limits.drain);
  } else {
    // A reply cut short is dropped with what the kernel still queues of it (a reset, not a
    // close that goes on sending megabytes to the reader that was too slow).
    if (replied) stream.set_option(asio::socket_base::linger(true, 0), ignored);
    stream.close(ignored);
  }
}

RateLimitKey rate_key(const asio::ip::address& address) {
  if (address.is_v4()) return RateLimitKey::v4_address(address.to_v4().to_bytes());
  return RateLimitKey::v6_address(address.to_v6().to_bytes());
}

// Returns once `running` reads false, looking every `poll`.
RpcTask<void> until_stopped(const std::atomic<bool>& running, Duration poll) {
  while (running.load(std::memory_order_relaxed)) co_await sleep_for(poll);
}

void print_line(std::FILE* out, std::string_view line) {
  fmt::print(out, "{}\n", line);
  std::fflush(out);
}

}  // namespace

RpcTask<std::expected<std::string, RequestReadError>> read_rpc_http_request(tcp::socket& stream,
                                                                           const RequestReadShares& shares,
                                                                           RequestReadHold* hold) {
  HttpRequestAssembler assembler;
  std::array<std::uint8_t, kHttpReadChunk> scratch;
  bool budgeted = hold == nullptr;
  for (;;) {
    const std::optional<std::size_t> total = assembler.declared_total();
    // Small requests (every ordinary call) never wait behind large ones: up to 16 MiB for all
    // 256 connections together, of which one host holds at most its share.
    if (!budgeted && total && *total > kHttpMaxHeaderBuffer) {
      budgeted = true;
      if (shares.host_budget != nullptr) hold->host = co_await shares.host_budget->acquire(shares.host, *total);
      if (shares.budget != nullptr) hold->all = co_await shares.budget->acquire(*total);
    }
    auto want = assembler.next_read_size();
    if (!want) co_return std::unexpected(want.error());
    std::optional<ReadResult> got;
    if (total) {
      got = co_await with_deadline(read_some(stream, asio::buffer(scratch.data(), *want)), shares.body_stall);
      if (!got) co_return std::unexpected(RequestReadError::body_stalled());
    } else {
      got = co_await read_some(stream, asio::buffer(scratch.data(), *want));
    }
    auto [ec, n] = *got;
    if (ec == asio::error::eof) co_return std::unexpected(assembler.end_of_stream());
    if (ec) co_return std::unexpected(RequestReadError::io(ec.value()));
    auto done = assembler.append(ByteSpan(scratch.data(), n));
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return assembler.request_text();
  }
}

RpcTask<std::expected<void, std::string>> rpc_accept_task(SocketAddr addr, RpcContext ctx,
                                                          std::shared_ptr<std::atomic<bool>> running,
                                                          RpcServerOptions options) {
  const std::string addr_text = addr.to_string();
  const tcp::endpoint endpoint = to_endpoint(addr);
  if (options.blocking_pool == nullptr && options.own_pool_threads == 0) {
    co_return std::unexpected(fmt::format("Fallo al vincular servidor RPC en {}: sin hilos para los métodos", addr_text));
  }
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // An IPv6 listener serves IPv6 only; IPv4 clients are the business of an IPv4 address.
  if (!ec && !addr.is_v4()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) co_return std::unexpected(fmt::format("Fallo al vincular servidor RPC en {}: {}", addr_text, ec.message()));

  print_line(stdout, fmt::format("[Veko RPC] Servidor JSON-RPC 2.0 escuchando en http://{}", addr_text));
  if (options.on_listening) options.on_listening(acceptor.local_endpoint());

  auto shared = std::make_shared<Shared>();
  shared->limits = options.limits;
  shared->pool = options.blocking_pool;
  if (shared->pool == nullptr) {
    shared->own_pool = std::make_shared<asio::thread_pool>(options.own_pool_threads);
    shared->pool = shared->own_pool.get();
  }
  shared->handler = std::move(options.handler);
  shared->read_budget = ByteBudget::create(options.limits.read_budget);
  // Entries of hosts that hold nothing are dropped only past twice the connections, so a sweep
  // runs once in as many new hosts as there can be connections.
  const std::size_t prune_above = 2 * options.limits.max_connections;
  shared->host_read_budget = std::make_shared<HostShares>(options.limits.read_budget / 4, prune_above);
  const std::size_t threads = options.blocking_pool != nullptr ? options.blocking_pool_threads : options.own_pool_threads;
  shared->host_calls = std::make_shared<HostShares>(std::max<std::size_t>(1, threads / 2), prune_above);
  auto places = RpcPlaces::create(options.limits.max_connections, options.limits.max_per_host);
  RateLimitTable rate_table(options.clock ? options.clock : RateLimitTable::Clock(RateLimitTable::system_unix_seconds));
  const Duration poll = options.limits.poll;

  for (;;) {
    if (!running->load(std::memory_order_relaxed)) break;
    // The accept is given up only when `running` is cleared: an accept cancelled on a timer could
    // lose a connection the kernel had already handed over.
    const auto pass_start = std::chrono::steady_clock::now();
    auto next = co_await (acceptor.async_accept(kTuple) || until_stopped(*running, poll));
    if (next.index() == 1) break;
    auto [accept_error, stream] = std::move(std::get<0>(next));
    if (accept_error) {
      // Out of descriptors, typically: retrying at once would spin at full CPU until one frees up.
      const auto spent = std::chrono::steady_clock::now() - pass_start;
      co_await sleep_for(spent < poll ? poll - spent : Duration::zero());
      continue;
    }

    std::error_code peer_error;
    const tcp::endpoint peer = stream.remote_endpoint(peer_error);
    if (peer_error) continue;  // reset before it could be looked at: nobody to answer
    const auto ex = stream.get_executor();
    const RateLimitKey host = rate_key(peer.address());
    auto place = places->try_take(host);
    bool counted = false;
    if (!place && places->can_take_over(host)) {
      // A connection still waiting for its request gives its place up only to a newcomer that its
      // host's rate limit lets in.
      if (!rate_limit_check(rate_table, host)) {
        spawn(ex, rpc_reject_rate_limited_task(std::move(stream), std::nullopt, shared));
        continue;
      }
      counted = true;
      place = places->take_over(host);
    }
    if (!place) {
      spawn(ex, rpc_reject_busy_task(std::move(stream), shared));
    } else if (!counted && !rate_limit_check(rate_table, host)) {
      spawn(ex, rpc_reject_rate_limited_task(std::move(stream), std::move(place), shared));
    } else {
      spawn(ex, rpc_connection_task(std::move(stream), ctx, std::move(place), host, shared));
    }
  }

  print_line(stdout, "[Veko RPC] Servidor JSON-RPC detenido ordenadamente.");
  acceptor.close(ec);
  co_return std::expected<void, std::string>{};
}

RpcTask<void> rpc_server_task(SocketAddr addr, RpcContext ctx, std::shared_ptr<std::atomic<bool>> running,
                              RpcServerOptions options) {
  auto served = co_await rpc_accept_task(addr, std::move(ctx), std::move(running), std::move(options));
  if (!served) print_line(stderr, served.error());
}

}  // namespace veko
