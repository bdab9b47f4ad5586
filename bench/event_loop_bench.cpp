// How long a vote waits on the daemon's event loop behind peers' requests.
//
// The event channel holds 1,024 GetBlocks (each for 50 stored blocks from height 1, as a catch-up
// request asks) and then one vote of a committee member; the daemon's event loop
// (daemon_event_loop, with the handler and the handler state the daemon gives it: requests served
// on the runtime's blocking pool) takes them in order. The figure is the time from the loop's start
// until the vote has been handled: its SetLocalHeight reaches the command channel, which a thread
// of the bench drains as the network service would. `answers_before_vote` counts the requests
// answered by then; `served` and `dropped` what the request server did with the 1,024 in the end.
// Each block is a coinbase with 4 KB of extra data. Files go to a directory under /dev/shm when
// there is one.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "bench_keys.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "consensus-types/qc.hpp"
#include "monetary/emission.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "storage/block_store.hpp"
#include "storage/utxo_store.hpp"

namespace {

using namespace veko;

constexpr std::size_t kRequests = 1024;
constexpr std::uint64_t kStoredBlocks = 50;
constexpr std::size_t kCoinbaseExtra = 4096;

using bench::committee;
using bench::key;
using bench::scratch_dir;

// Blocks 1..kStoredBlocks on disk, each its coinbase alone.
void store_blocks(const std::filesystem::path& dir) {
  Hash512 parent{};
  for (std::uint64_t h = 1; h <= kStoredBlocks; ++h) {
    std::vector<Transaction> txs;
    txs.push_back(
        Transaction::coinbase(h, Amount(1), hash512(std::string_view("miner")), Bytes(kCoinbaseExtra, 0x5C)).value());
    BlockHeader header;
    header.height = h;
    header.view = h;
    header.parent_hash = parent;
    header.timestamp = 1'800'000'000 + h;
    header.tx_merkle_root = tx_merkle_root(txs);
    Block block = Block::create(header, std::move(txs)).value();
    parent = block.hash();
    if (!store_block(dir, block)) throw std::runtime_error("store_block");
  }
}

void BM_VoteBehindQueuedGetBlocks(benchmark::State& state) {
  const ValidatorSet set = committee(4);
  const std::filesystem::path dir = scratch_dir();
  store_blocks(dir);
  auto storage = make_shared_cell<Storage>(Storage::open(dir).value());
  auto utxo = make_shared_cell<UtxoState>();
  auto mempool = make_shared_cell<Mempool>(MempoolConfig{});
  auto worker = make_shared_cell<ConsensusWorker>(consensus_worker_new(
      load_safety_state(set, key(0).copy(), dir).value(), storage, utxo, mempool, kNodeEmissionHorizon));
  Runtime rt({.worker_threads = 4, .blocking_threads = kDefaultBlockingThreads});
  // The requests come from one peer, or each from a peer of its own.
  const std::size_t peers = static_cast<std::size_t>(state.range(0));
  auto peer = [&](std::size_t i) { return PeerAddr::v4({127, 0, 0, 2}, static_cast<std::uint16_t>(9001 + i % peers)); };

  std::uint64_t view = 1;
  for (auto _ : state) {
    ++view;
    // One lane for everything, as before the network gave consensus events a lane of their own: the
    // vote queues behind the requests.
    auto [events_tx, one_lane] = make_channel<HeldEvent>(kRequests + 1);
    NetworkEventReceiver events_rx(make_channel<HeldEvent>(1).second, std::move(one_lane));
    auto [commands_tx, commands_rx] = make_channel<NetworkCommand>(kNetworkChannelCapacity);
    for (std::size_t i = 0; i < kRequests; ++i) {
      if (!events_tx.try_send(NetworkEvent::GetBlocks{peer(i), 1, static_cast<std::uint32_t>(kStoredBlocks)})) {
        state.SkipWithError("event channel full");
      }
    }
    Vote vote{hash512(fmt::format("bloque-{}", view)), view, view, hash512(key(1).public_key().bytes()), {}};
    vote.signature = key(1).sign(vote.digest().span()).value();
    if (!events_tx.try_send(NetworkEvent::Vote{peer(0), std::move(vote)})) state.SkipWithError("event channel full");

    auto running = std::make_shared<RunningFlag>();
    std::atomic<bool> vote_seen{false};
    std::chrono::steady_clock::time_point seen_at;
    std::size_t answers = 0;
    // The network service's side: every command taken at once; the first SetLocalHeight is the vote's.
    std::thread drain([&] {
      while (running->is_set()) {
        auto command = commands_rx.try_recv();
        if (!command) {
          std::this_thread::yield();
          continue;
        }
        if (command->is<NetworkCommand::SendTo>()) ++answers;
        if (command->is<NetworkCommand::SetLocalHeight>() && !vote_seen) {
          seen_at = std::chrono::steady_clock::now();
          vote_seen = true;
          running->clear();
        }
      }
    });
    NetworkHandle handle(commands_tx);
    HandlerState handler(KnownPeerStore(std::nullopt, false, {}), RequestServerOptions{.pool = &rt.blocking_pool()});
    const auto start = std::chrono::steady_clock::now();
    (void)rt.block_on(daemon_event_loop(events_rx, worker, handle, handler, running, nullptr, nullptr));
    drain.join();
    if (!vote_seen) state.SkipWithError("the vote was never handled");
    state.SetIterationTime(std::chrono::duration<double>(seen_at - start).count());
    state.counters["answers_before_vote"] = static_cast<double>(answers);
    // The requests taken are served before the next round starts.
    for (;;) {
      const RequestServer::Stats s = handler.requests.stats();
      while (commands_rx.try_recv()) {
      }
      if (s.served + s.dropped == kRequests) {
        state.counters["served"] = static_cast<double>(s.served);
        state.counters["dropped"] = static_cast<double>(s.dropped);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VoteBehindQueuedGetBlocks)
    ->ArgName("peers")
    ->Arg(1)
    ->Arg(kRequests)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
