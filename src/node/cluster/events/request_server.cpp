#include "node/cluster/events/request_server.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/runtime.hpp"
#include "network/message/frame.hpp"
#include "network/service/peer_auth.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "node/cluster/events/peer_address.hpp"
#include "node/cluster/events/snapshot_cache.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/worker/hold.hpp"
#include "storage/block_store.hpp"
#include "storage/state_files.hpp"

namespace veko {

namespace {

constexpr std::uint64_t kMaxSyncBatch = ConsensusWorker::kMaxSyncBatch;

struct Job {
  RequestServer::Request request;
  SharedCell<ConsensusWorker> worker;
  NetworkHandle handle;
};

PeerAddr sender_of(const RequestServer::Request& request) {
  return std::visit([](const auto& r) { return r.sender; }, request);
}

bool from_committee(const RequestServer::Request& request) {
  return std::visit([](const auto& r) { return r.committee; }, request);
}

}  // namespace

std::optional<NetworkMessage::HandshakeChallengeResponse> PeerSigner::answer(ByteSpan nonce) const {
  return sign_peer_auth(key_, nonce);
}

struct RequestServer::State {
  explicit State(RequestServerOptions o) : options(o) {}

  const RequestServerOptions options;
  SnapshotCache snapshots;

  std::mutex mu;
  // Guarded by mu. Committee members' requests wait in their own queue, served first. The others
  // wait in one queue per host (`host_key`), and the hosts are served in turn, one request each, so
  // that hosts asking without pause cannot keep another host's requests waiting behind theirs.
  // Together the queues hold at most max_queued; a request that finds them full takes the place of
  // the newest request of the host with the most waiting, when that host has more waiting than its
  // own (a committee request: whenever any other waits).
  std::deque<Job> committee_queue;
  std::unordered_map<HostKey, std::deque<Job>, HostKeyHash> host_queues;
  std::deque<HostKey> turns;  // the hosts with requests waiting, next to be served first
  std::size_t host_queued = 0;
  std::size_t in_flight = 0;  // serving tasks running
  std::unordered_map<PeerAddr, std::size_t, PeerAddrHash> per_peer;  // in flight and queued, per sender
  std::uint64_t served = 0;
  std::uint64_t dropped = 0;
  // Guarded by mu: when each host last had a snapshot (at most kMaxPacedHosts of them), and where
  // the node's snapshot file is (learnt once from the storage).
  std::unordered_map<HostKey, std::chrono::steady_clock::time_point, HostKeyHash> snapshot_at;
  std::uint64_t snapshots_paced = 0;
  std::optional<std::filesystem::path> snapshot_file;

  std::mutex signer_mu;
  std::shared_ptr<const PeerSigner> signer;  // guarded by signer_mu; made at the first challenge

  std::size_t count_of(const PeerAddr& peer) const {
    auto it = per_peer.find(peer);
    return it == per_peer.end() ? 0 : it->second;
  }
  void release_peer(const PeerAddr& peer) {
    std::lock_guard lock(mu);
    ++served;
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
  // The next queued request for a task that finished one; nothing, and the task's slot given back,
  // when none waits. One step under the lock, so that a request queued meanwhile always finds a
  // task.
  std::optional<Job> next_or_release(bool& released) {
    std::lock_guard lock(mu);
    if (!committee_queue.empty()) {
      Job job = std::move(committee_queue.front());
      committee_queue.pop_front();
      return job;
    }
    if (turns.empty()) {
      --in_flight;
      released = true;
      return std::nullopt;
    }
    const HostKey host = turns.front();
    turns.pop_front();
    auto it = host_queues.find(host);
    Job job = std::move(it->second.front());
    it->second.pop_front();
    --host_queued;
    if (it->second.empty()) {
      host_queues.erase(it);
    } else {
      turns.push_back(host);
    }
    return job;
  }
  std::size_t queued() const { return committee_queue.size() + host_queued; }
  void push_host(Job job) {
    const HostKey host = host_key(sender_of(job.request));
    auto& q = host_queues[host];
    if (q.empty()) turns.push_back(host);
    q.push_back(std::move(job));
    ++host_queued;
  }
  // The newest request of the host with the most waiting, when it has more than `than`: taken out.
  std::optional<Job> take_from_most_waiting(std::size_t than) {
    auto most = host_queues.end();
    for (auto it = host_queues.begin(); it != host_queues.end(); ++it) {
      if (most == host_queues.end() || it->second.size() > most->second.size()) most = it;
    }
    if (most == host_queues.end() || most->second.size() <= than) return std::nullopt;
    Job job = std::move(most->second.back());
    most->second.pop_back();
    --host_queued;
    if (most->second.empty()) {
      std::erase(turns, most->first);
      host_queues.erase(most);
    }
    return job;
  }
  std::size_t waiting_of(const HostKey& host) const {
    auto it = host_queues.find(host);
    return it == host_queues.end() ? 0 : it->second.size();
  }
  void forget_one(const PeerAddr& peer) {
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }

  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  // Takes `peer`'s host's snapshot turn: false while its last one is less than kSnapshotInterval
  // old, or while the table is full of hosts whose turn is that recent.
  bool take_snapshot_turn(const PeerAddr& peer) {
    const auto t = now();
    const HostKey host = host_key(peer);
    std::lock_guard lock(mu);
    auto recent = [&](std::chrono::steady_clock::time_point at) { return t - at < RequestServer::kSnapshotInterval; };
    if (auto it = snapshot_at.find(host); it != snapshot_at.end()) {
      if (recent(it->second)) {
        ++snapshots_paced;
        return false;
      }
      it->second = t;
      return true;
    }
    if (snapshot_at.size() >= RequestServer::kMaxPacedHosts) {
      std::erase_if(snapshot_at, [&](const auto& entry) { return !recent(entry.second); });
      if (snapshot_at.size() >= RequestServer::kMaxPacedHosts) {
        ++snapshots_paced;
        return false;
      }
    }
    snapshot_at.emplace(host, t);
    return true;
  }

  // The node's snapshot file; its path is asked of the storage once, under a brief hold.
  std::filesystem::path snapshot_path(const SharedCell<ConsensusWorker>& worker) {
    {
      std::lock_guard lock(mu);
      if (snapshot_file) return *snapshot_file;
    }
    SharedCell<Storage> storage = hold(worker, "worker")->storage();
    std::filesystem::path path = utxo_snapshot_path(hold(storage, "storage")->dir());
    std::lock_guard lock(mu);
    snapshot_file = path;
    return path;
  }

  // A paced snapshot answer for `peer`: nothing when its host's turn has not come or the file gives
  // no answer.
  std::optional<SnapshotAnswer> snapshot_for(const PeerAddr& peer, const SharedCell<ConsensusWorker>& worker) {
    if (!take_snapshot_turn(peer)) return std::nullopt;
    return snapshots.get(snapshot_path(worker));
  }

  std::shared_ptr<const PeerSigner> signer_for(const SharedCell<ConsensusWorker>& worker) {
    std::lock_guard lock(signer_mu);
    if (!signer) {
      MlDsa87KeyPair key = hold(worker, "worker")->copy_key_pair();
      signer = std::make_shared<const PeerSigner>(std::move(key));
    }
    return signer;
  }
};

namespace {

using State = RequestServer::State;

// A line about a peer's request: bounded per peer (peer_lines.hpp).
template <typename... Args>
void request_line(const State& st, const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
  if (st.options.lines) {
    st.options.lines->out(peer, format, std::forward<Args>(args)...);
  } else {
    line_out(format, std::forward<Args>(args)...);
  }
}

// What one request is answered with, in order.
using Answer = std::vector<NetworkMessage>;

// Blocks from `from_height`, at most 50, the longest stored run, within one frame; or the UTXO
// snapshot when that first height is pruned. A run that reaches the committed tip goes on with the
// certified blocks above it, preceded by the highest certificate, which certifies the last of them:
// a peer that restarted a few blocks behind cannot vote on the next block without them, and the
// chain may need its vote to make the blocks that would prove them committed.
Answer blocks_answer(State& st, const SharedCell<ConsensusWorker>& worker, const NetworkEvent::GetBlocks& e) {
  request_line(st, e.sender, "  [Sync] Solicitud de sincronización de {}: {} bloques desde #{}", e.sender, e.count,
               e.from_height);
  SharedCell<Storage> storage = hold(worker, "worker")->storage();
  bool pruned = false;
  {
    auto store = hold(storage, "storage");
    pruned = is_block_pruned(store->dir(), e.from_height);
  }
  if (pruned) {
    auto snapshot = st.snapshot_for(e.sender, worker);
    if (!snapshot) return {};
    request_line(st, e.sender, "  [State Sync] Bloques antiguos podados; enviando snapshot UTXO en altura #{} a {}",
                 snapshot->height, e.sender);
    Answer answer;
    answer.emplace_back(NetworkMessage::StateSnapshotResponse{snapshot->height, snapshot->state_root, *snapshot->payload});
    return answer;
  }
  std::vector<Block> blocks;
  const std::uint64_t limit = std::min<std::uint64_t>(e.count, kMaxSyncBatch);
  std::size_t payload = 4;  // the count
  for (std::uint64_t i = 0; i < limit; ++i) {
    if (e.from_height > std::numeric_limits<std::uint64_t>::max() - i) break;
    // One file under the storage's lock at a time: a commit waits for one read at most.
    auto block = [&] {
      auto store = hold(storage, "storage");
      return load_block_by_height(store->dir(), e.from_height + i);
    }();
    if (!block) break;
    // The answer must fit one frame, or the network drops it whole.
    payload += 4 + encoded_block_size(*block);
    if (payload > kMaxSealedPlaintext) break;
    blocks.push_back(std::move(*block));
  }
  Answer answer;
  if (blocks.size() < limit) {
    std::vector<Block> certified;
    QuorumCertificate high;
    {
      auto w = hold(worker, "worker");
      certified = w->certified_above_committed();
      high = w->high_qc();
    }
    bool extended = false;
    for (Block& block : certified) {
      const std::uint64_t next = e.from_height + blocks.size();
      if (blocks.size() >= limit || next < e.from_height) break;
      if (block.header().height < next) continue;
      if (block.header().height > next) break;
      payload += 4 + encoded_block_size(block);
      if (payload > kMaxSealedPlaintext) break;
      blocks.push_back(std::move(block));
      extended = true;
    }
    if (extended) answer.emplace_back(NetworkMessage::GossipQc{std::move(high)});
  }
  if (blocks.empty()) return {};
  request_line(st, e.sender, "  [Sync] Transfiriendo {} bloques históricos a {}", blocks.size(), e.sender);
  answer.emplace_back(NetworkMessage::BlocksResponse{std::move(blocks)});
  return answer;
}

// Transactions of a block the block tree holds whole, one in the held table (a relaying peer asks
// whoever relayed the compact block to it, which may still hold the block for its leader's vote), or
// one in storage: a committed block, once applied, is held in the tree by its header alone. One
// block file is read at most, whatever the request asks.
std::optional<NetworkMessage> block_txs_answer(const SharedCell<ConsensusWorker>& worker,
                                               const NetworkEvent::GetBlockTxs& e) {
  std::optional<Block> block;
  SharedCell<Storage> storage;
  {
    auto w = hold(worker, "worker");
    if (const Block* b = w->find_block(e.block_hash)) {
      block = *b;
    } else if (const HeldBlock* held = w->find_held(e.block_hash)) {
      block = held->block;
    }
    storage = w->storage();
  }
  if (!block) {
    auto store = hold(storage, "storage");
    if (auto b = load_block_by_hash(store->dir(), e.block_hash)) block = std::move(*b);
  }
  if (!block) return std::nullopt;
  auto txs = block_txs(*block, e.indexes);
  if (txs.empty()) return std::nullopt;
  return NetworkMessage::BlockTxsResponse{e.block_hash, std::move(txs)};
}

Answer one(std::optional<NetworkMessage> message) {
  Answer answer;
  if (message) answer.push_back(std::move(*message));
  return answer;
}

Answer build_answer(State& st, const Job& job) {
  const auto& r = job.request;
  if (const auto* e = std::get_if<NetworkEvent::GetBlocks>(&r)) return blocks_answer(st, job.worker, *e);
  if (const auto* e = std::get_if<NetworkEvent::GetBlockTxs>(&r)) return one(block_txs_answer(job.worker, *e));
  if (const auto* e = std::get_if<NetworkEvent::GetStateSnapshot>(&r)) {
    auto snapshot = st.snapshot_for(e->sender, job.worker);
    if (!snapshot) return {};
    return one(NetworkMessage::StateSnapshotResponse{snapshot->height, snapshot->state_root, *snapshot->payload});
  }
  if (const auto* e = std::get_if<NetworkEvent::HandshakeChallenge>(&r)) {
    auto answer = st.signer_for(job.worker)->answer(e->nonce);
    if (!answer) return {};
    return one(std::move(*answer));
  }
  return {};
}

// One serving task: the request it was started with, then queued ones until none waits.
Task<void> serve_requests(std::shared_ptr<State> st, Job first) {
  // The task's slot goes back on every way out, an exception included.
  struct Slot {
    State* st;
    bool released = false;
    ~Slot() {
      if (released) return;
      std::lock_guard lock(st->mu);
      --st->in_flight;
    }
  } slot{st.get()};
  std::optional<Job> job(std::move(first));
  while (job) {
    const PeerAddr sender = sender_of(job->request);
    struct PeerSlot {
      State* st;
      PeerAddr peer;
      ~PeerSlot() { st->release_peer(peer); }
    } peer_slot{st.get(), sender};
    Answer answer;
    if (st->options.pool != nullptr) {
      answer = co_await run_blocking(*st->options.pool, [&st, &job] { return build_answer(*st, *job); });
    } else {
      answer = build_answer(*st, *job);
    }
    for (NetworkMessage& message : answer) (void)co_await job->handle.send_to(sender, std::move(message));
    job = st->next_or_release(slot.released);
  }
}

}  // namespace

RequestServer::RequestServer(RequestServerOptions options) : state_(std::make_shared<State>(options)) {}

bool RequestServer::submit(const AsyncExecutor& ex, Request request, const SharedCell<ConsensusWorker>& worker,
                           const NetworkHandle& handle) {
  State& st = *state_;
  const PeerAddr sender = sender_of(request);
  const bool committee = from_committee(request);
  std::optional<Job> displaced;  // released after the lock
  {
    std::lock_guard lock(st.mu);
    const bool start = st.in_flight < st.options.max_in_flight;
    if (st.count_of(sender) >= st.options.max_per_peer) {
      ++st.dropped;
      return false;
    }
    if (!start && st.queued() >= st.options.max_queued) {
      // Anonymous peers cannot crowd out a validator catching up, nor a host that asks less than
      // they do: the request takes the place of the newest of the host with the most waiting.
      displaced = st.take_from_most_waiting(committee ? 0 : st.waiting_of(host_key(sender)) + 1);
      if (!displaced) {
        ++st.dropped;
        return false;
      }
      st.forget_one(sender_of(displaced->request));
      ++st.dropped;
    }
    ++st.per_peer[sender];
    if (!start) {
      Job job{std::move(request), worker, handle};
      if (committee) {
        st.committee_queue.push_back(std::move(job));
      } else {
        st.push_host(std::move(job));
      }
      return true;
    }
    ++st.in_flight;
  }
  (void)spawn(ex, serve_requests(state_, Job{std::move(request), worker, handle}));
  return true;
}

void RequestServer::forget(const PeerAddr& peer) {
  State& st = *state_;
  auto from_peer = [&](const Job& job) { return sender_of(job.request) == peer; };
  std::lock_guard lock(st.mu);
  std::size_t gone = std::erase_if(st.committee_queue, from_peer);
  const HostKey host = host_key(peer);
  if (auto it = st.host_queues.find(host); it != st.host_queues.end()) {
    const std::size_t of_host = std::erase_if(it->second, from_peer);
    st.host_queued -= of_host;
    gone += of_host;
    if (it->second.empty()) {
      std::erase(st.turns, host);
      st.host_queues.erase(it);
    }
  }
  for (std::size_t i = 0; i < gone; ++i) st.forget_one(peer);
  st.dropped += gone;
}

RequestServer::Stats RequestServer::stats() const {
  Stats s;
  {
    std::lock_guard lock(state_->mu);
    s.in_flight = state_->in_flight;
    s.queued = state_->queued();
    s.served = state_->served;
    s.dropped = state_->dropped;
    s.snapshots_paced = state_->snapshots_paced;
  }
  s.snapshot_builds = state_->snapshots.builds();
  return s;
}

void RequestServer::set_snapshot_build_hook(std::function<void()> hook) {
  state_->snapshots.set_build_hook(std::move(hook));
}

}  // namespace veko
