// A JSON-RPC server with an empty context, for the process-level tests in this folder. It serves
// what the node's server serves, plus three paths that only the tests use:
//   GET /big     a 200 reply of --big-reply bytes (a client that never reads stalls its write)
//   GET /poison  the outcome of a method that met a poisoned cell: no reply at all
//   GET /slow    the health reply after holding its handler thread for --slow-ms milliseconds
// With --data-dir DIR the methods answer over that data directory, with cells loaded as the daemon
// loads them (UTXO snapshot and log, staking snapshot, accounts rebuilt from the UTXO set) and a
// broadcast callback that prints "broadcast TXID" on standard output.
// Usage: rpc_test_server ADDR [--scale N] [--max-connections N] [--big-reply BYTES] [--slow-ms MS]
//                       [--data-dir DIR]
// ADDR is 127.0.0.1:PORT or [::1]:PORT; port 0 binds a free port, which is printed as
// "bound-port N" after the server's own listening line. SIGINT or SIGTERM clears `running`.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "common/socket_addr.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/utxo_store.hpp"
#include "rpc/router.hpp"
#include "rpc/server.hpp"

namespace {

bool load_data_dir(const std::string& dir, veko::RpcContext& ctx) {
  using namespace veko;
  auto storage = Storage::open(dir);
  auto loaded = storage ? load_utxo_state(*storage) : std::unexpected(storage.error());
  auto staking = load_staking_snapshot(dir);
  if (!loaded || !staking || !*staking) {
    std::fputs("cannot load the data directory\n", stderr);
    return false;
  }
  AccountStore accounts;
  accounts.rebuild_from_utxos(loaded->state, loaded->covered_height.value_or(0));
  ctx.storage = make_shared_cell<Storage>(std::move(*storage));
  ctx.utxo = make_shared_cell<UtxoState>(std::move(loaded->state));
  ctx.mempool = make_shared_cell<Mempool>(MempoolConfig{});
  ctx.staking = make_shared_cell<StakingPool>(StakingPool::from_snapshot(std::move(**staking)));
  ctx.accounts = make_shared_cell<AccountStore>(std::move(accounts));
  ctx.broadcast_tx = std::make_shared<const BroadcastTx>([](Transaction tx) {
    fmt::print("broadcast {}\n", tx_id(tx));
    std::fflush(stdout);
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs("usage: rpc_test_server ADDR [--scale N] [--max-connections N] [--big-reply BYTES] [--slow-ms MS] "
               "[--data-dir DIR]\n",
               stderr);
    return 2;
  }
  auto addr = veko::parse_socket_addr(argv[1]);
  if (!addr) {
    std::fputs("bad address\n", stderr);
    return 2;
  }
  veko::RpcServerOptions options;
  std::size_t big = 8 << 20;
  unsigned long slow_ms = 0;
  std::string data_dir;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--data-dir") {
      data_dir = argv[i + 1];
      continue;
    }
    const unsigned long value = std::stoul(argv[i + 1]);
    if (flag == "--scale") {
      auto& l = options.limits;
      l.request_time /= value;
      l.body_stall /= value;
      l.write_stall /= value;
      l.reply_time /= value;
      l.drain /= value;
    } else if (flag == "--max-connections") {
      options.limits.max_connections = value;
    } else if (flag == "--big-reply") {
      big = value;
    } else if (flag == "--slow-ms") {
      slow_ms = value;
    }
  }
  auto big_reply = std::make_shared<const std::string>(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", big) +
      std::string(big, 'x'));
  options.handler = [big_reply, slow_ms](std::string_view request,
                                         const veko::RpcContext& ctx) -> std::expected<std::string, veko::CellPoisoned> {
    if (request.starts_with("GET /big ")) return *big_reply;
    if (request.starts_with("GET /poison ")) return std::unexpected(veko::CellPoisoned{});
    if (request.starts_with("GET /slow ")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
      return veko::handle_http_request("GET /health HTTP/1.1\r\n\r\n", ctx);
    }
    return veko::handle_http_request(request, ctx);
  };
  options.on_listening = [](const asio::ip::tcp::endpoint& bound) {
    fmt::print("bound-port {}\n", bound.port());
    std::fflush(stdout);
  };

  asio::io_context io;
  asio::thread_pool blocking(4);
  options.blocking_pool = &blocking;
  options.blocking_pool_threads = 4;
  auto running = std::make_shared<std::atomic<bool>>(true);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([running](std::error_code ec, int) {
    if (!ec) running->store(false);
  });

  veko::RpcContext ctx;
  ctx.chain_id = "veko-mainnet-1";
  ctx.pruning = veko::PruningConfig::daemon_default();
  if (!data_dir.empty() && !load_data_dir(data_dir, ctx)) return 1;
  auto work = asio::make_work_guard(io);
  asio::co_spawn(asio::make_strand(io), veko::rpc_server_task(*addr, ctx, running, std::move(options)),
                 [&](std::exception_ptr) {
                   signals.cancel();
                   work.reset();
                   io.stop();
                 });

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  blocking.join();
  return 0;
}
