// What a junk vote costs a node, and how far it travels.
//
// BM_JunkVoteHandled: one vote a peer made up, through the event handler as the daemon's event loop
// runs it (the worker's lock, its checks, the console line, the commands it queues), all from one
// peer. Two kinds (random_id 0 and 1):
//   0  a committee member's id and a signature of the right length that does not verify; each
//      iteration a vote of its own, so no remembered failure helps;
//   1  an id of no committee member.
// Counters, per vote: `signature_checks` (the worker's count), `log_bytes` written to standard output
// (redirected to a file while the benchmark runs), and `commands` queued to the network (the
// network disconnects a session once kGossipJunkBudget of its items failed: not measured here).
//
// BM_JunkVoteRelayed: the network's side, with `peers` sessions registered: one junk vote read from
// one of them through the inbound handling. `copies` counts the messages queued to the other peers
// per vote on arrival: a node that relays a vote before checking it sends it to all its peers, each
// of which does the same, so one junk copy reaches every node of a connected network.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <asio/io_context.hpp>

#include "bench_keys.hpp"
#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/le_codec.hpp"
#include "monetary/emission.hpp"
#include "network/service/peer_map.hpp"
#include "network/service/server.hpp"
#include "node/cluster/events/network_handler.hpp"
#include "storage/utxo_store.hpp"

namespace {

using namespace veko;

using bench::committee;
using bench::key;
using bench::scratch_dir;

// Standard output into a file for the lifetime of the object; its size is what was written.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::filesystem::path& path) : path_(path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::uintmax_t bytes() const {
    std::fflush(stdout);
    return std::filesystem::file_size(path_);
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

enum class Junk : int { kMemberBadSignature = 0, kRandomId = 1 };

// Vote n of a kind: a real signature of member 1 (made once) with bytes changed, over a block hash of
// its own, so that every vote is a new message and fails its check.
Vote junk_vote(Junk kind, std::uint64_t n, std::uint64_t view) {
  static const Bytes signature = [] {
    Bytes s = key(1).sign(as_bytes(std::string_view("cualquier cosa"))).value();
    s[0] ^= 0xFF;
    return s;
  }();
  Vote v{hash512(fmt::format("bloque-{}", n)), view, 1, hash512(key(1).public_key().bytes()), signature};
  store_le64(v.signature.data() + 8, n);
  if (kind == Junk::kRandomId) v.validator_id = hash512(fmt::format("nadie-{}", n));
  return v;
}

void BM_JunkVoteHandled(benchmark::State& state) {
  const auto kind = static_cast<Junk>(state.range(0));
  const ValidatorSet set = committee(4);
  const std::filesystem::path dir = scratch_dir();
  auto storage = make_shared_cell<Storage>(Storage::open(dir).value());
  auto utxo = make_shared_cell<UtxoState>();
  auto mempool = make_shared_cell<Mempool>(MempoolConfig{});
  auto worker = make_shared_cell<ConsensusWorker>(consensus_worker_new(
      load_safety_state(set, key(0).copy(), dir).value(), storage, utxo, mempool, kNodeEmissionHorizon));
  std::uint64_t view = 0;
  {
    auto w = worker->lock().value();
    view = w->view();
  }
  auto [commands_tx, commands_rx] = make_channel<NetworkCommand>(kNetworkChannelCapacity);
  NetworkHandle handle(commands_tx);
  HandlerState handler(KnownPeerStore(std::nullopt, false, {}));
  const PeerAddr attacker = PeerAddr::v4({127, 0, 0, 2}, 40000);
  asio::io_context io;

  std::uint64_t checks_before = 0;
  {
    auto w = worker->lock().value();
    checks_before = w->signature_checks();
  }
  std::uint64_t commands = 0;
  std::uint64_t n = 0;
  std::uintmax_t log_bytes = 0;
  {
    StdoutToFile out(dir / "stdout.log");
    for (auto _ : state) {
      NetworkEvent event = NetworkEvent::Vote{attacker, junk_vote(kind, n++, view)};
      (void)spawn(io, handle_network_event(std::move(event), worker, handle, handler));
      io.restart();
      io.run();
      while (commands_rx.try_recv()) ++commands;
    }
    log_bytes = out.bytes();
  }
  std::uint64_t checks = 0;
  {
    auto w = worker->lock().value();
    checks = w->signature_checks() - checks_before;
  }
  const double votes = static_cast<double>(n);
  state.counters["signature_checks"] = static_cast<double>(checks) / votes;
  state.counters["log_bytes"] = static_cast<double>(log_bytes) / votes;
  state.counters["commands"] = static_cast<double>(commands) / votes;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JunkVoteHandled)->ArgName("random_id")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_JunkVoteRelayed(benchmark::State& state) {
  const std::size_t peers = static_cast<std::size_t>(state.range(0));
  auto [events_tx, events_rx] = make_network_events(kNetworkChannelCapacity);
  SessionSettings settings;
  settings.genesis_hash = hash512(std::string_view("genesis"));
  settings.max_peers = peers + 1;
  auto shared = std::make_shared<NetworkShared>(settings, std::move(events_tx), 0);
  std::vector<std::shared_ptr<SessionRecord>> records;
  std::vector<PeerQueueReceiver> queues;
  for (std::size_t i = 0; i < peers; ++i) {
    auto [tx, own, rx] = make_peer_queue();
    SessionRecord::Start start;
    start.addr = PeerAddr::v4({10, 0, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200 + 1)}, 9001);
    Registration r = register_session(*shared, std::move(start), std::move(tx), std::move(own), std::nullopt);
    if (!r.record) state.SkipWithError("registration refused");
    records.push_back(std::move(r.record));
    queues.push_back(std::move(rx));
  }
  asio::io_context io;
  std::uint64_t copies = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    NetworkMessage message = NetworkMessage::GossipVote{junk_vote(Junk::kMemberBadSignature, n++, 1)};
    (void)spawn(io, handle_inbound_message(std::move(message), records.front(), shared));
    io.restart();
    io.run();
    while (events_rx.try_recv()) {
    }
    for (auto& q : queues) {
      while (q.messages.try_recv()) ++copies;
    }
  }
  state.counters["copies"] = static_cast<double>(copies) / static_cast<double>(n);
}
BENCHMARK(BM_JunkVoteRelayed)->ArgName("peers")->Arg(4)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
