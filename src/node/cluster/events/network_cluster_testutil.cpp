/*
 * Test support that runs the node's network event handler and pacemaker without sockets. FakeNet
 * runs one handler call at a time on its own io_context and gives the test the commands that call
 * queued. NetCluster builds one node per validator on data directories under a root. Each started
 * node gets three tasks on one shared io_context: an event loop feeding handle_network_event, a
 * command loop passing each command to route, and the pacemaker, whose sleeps wait on a tick
 * channel. route, gossip and deliver play the network, turning commands into other connected
 * nodes' events, and nothing advances except inside settle and tick, which the test thread calls.
 */
#include "node/cluster/events/network_cluster_testutil.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "network/message/gossip_id.hpp"
#include "storage/block_store.hpp"

namespace veko::testing {

namespace {

// Capacity of each of the three channels start opens per node (65536 entries); push_event reports
// a refused send as a test failure.
constexpr std::size_t kTestChannelCapacity = 1 << 16;

// Takes the event by value so the spawned coroutine owns it; the referenced worker, handle, state
// and clock must outlive the task, which FakeNet::handle ensures by running it to its end before
// returning.
Task<void> run_handler(NetworkEvent event, const SharedCell<ConsensusWorker>& worker, const NetworkHandle& handle,
                       HandlerState& state, const NodeClock& clock) {
  co_await handle_network_event(std::move(event), worker, handle, state, clock);
}

// The pacemaker's sleep in the cluster: one tick of the test. A closed tick channel means the node
// is stopping, and its running flag is already clear.
Task<void> wait_tick(std::shared_ptr<Receiver<int>> ticks) { (void)co_await ticks->recv(); }

// Rethrows to recover a message: a std::exception gives its what() text, anything else a fixed
// text.
std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Validators are built from seeds 1..n, the same numbers NetCluster passes to NodeSetup for node i
// as i + 1, so each node's key matches its committee entry.
ValidatorSet members_1_to(std::size_t n) {
  std::vector<Validator> members;
  for (std::size_t i = 0; i < n; ++i) members.push_back(validator(static_cast<std::uint8_t>(i + 1)));
  return validator_set_new(std::move(members)).value();
}

}  // namespace

// Each inbound message variant becomes the matching event tagged with the sender; variants not
// listed give nullopt, among them GetPeers, which deliver answers itself, and
// HandshakeChallengeResponse, which therefore never reaches a node.
std::optional<NetworkEvent> event_from(const PeerAddr& sender, NetworkMessage message) {
  using M = NetworkMessage;
  auto& v = message.value;
  if (auto* m = std::get_if<M::GossipTx>(&v)) return NetworkEvent::Transaction{sender, std::move(m->tx)};
  if (auto* m = std::get_if<M::GossipBlock>(&v)) return NetworkEvent::Block{sender, m->block};
  if (auto* m = std::get_if<M::GossipVote>(&v)) return NetworkEvent::Vote{sender, std::move(m->vote)};
  if (auto* m = std::get_if<M::GossipQc>(&v)) return NetworkEvent::Qc{sender, std::move(m->qc)};
  if (auto* m = std::get_if<M::GossipCrList>(&v)) return NetworkEvent::CrList{sender, std::move(m->transactions)};
  if (auto* m = std::get_if<M::GossipCompactBlock>(&v)) {
    return NetworkEvent::CompactBlock{sender, m->header, m->coinbase, std::move(m->short_tx_ids)};
  }
  if (auto* m = std::get_if<M::GossipTimeoutVote>(&v)) return NetworkEvent::TimeoutVote{sender, std::move(m->vote)};
  if (auto* m = std::get_if<M::GossipTimeoutCert>(&v)) return NetworkEvent::TimeoutCert{sender, std::move(m->cert)};
  if (auto* m = std::get_if<M::GetBlocks>(&v)) return NetworkEvent::GetBlocks{sender, m->from_height, m->count};
  if (auto* m = std::get_if<M::BlocksResponse>(&v)) return NetworkEvent::BlocksResponse{sender, std::move(m->blocks)};
  if (auto* m = std::get_if<M::GetBlockTxs>(&v)) {
    return NetworkEvent::GetBlockTxs{sender, m->block_hash, std::move(m->indexes)};
  }
  if (auto* m = std::get_if<M::BlockTxsResponse>(&v)) {
    return NetworkEvent::BlockTxsResponse{sender, m->block_hash, std::move(m->txs)};
  }
  if (auto* m = std::get_if<M::PeersList>(&v)) return NetworkEvent::PeersList{sender, std::move(m->endpoints)};
  // GetStateSnapshot carries no fields, so only its presence is tested.
  if (std::get_if<M::GetStateSnapshot>(&v) != nullptr) return NetworkEvent::GetStateSnapshot{sender};
  if (auto* m = std::get_if<M::StateSnapshotResponse>(&v)) {
    return NetworkEvent::StateSnapshotResponse{sender, m->height, m->state_root, std::move(m->snapshot)};
  }
  if (auto* m = std::get_if<M::HandshakeChallenge>(&v)) return NetworkEvent::HandshakeChallenge{sender, std::move(m->nonce)};
  return std::nullopt;
}

namespace {

// The gossip message a broadcast command becomes.
std::optional<NetworkMessage> gossip_of(const NetworkCommand& command) {
  using C = NetworkCommand;
  using M = NetworkMessage;
  // The command is const, so payloads are copied into the message; commands that are not
  // broadcasts (SendTo, SetLocalHeight, GossipChecked, ...) give nullopt and route handles them on
  // their own paths.
  const auto& v = command.value;
  if (auto* c = std::get_if<C::BroadcastTx>(&v)) return M::GossipTx{c->tx};
  if (auto* c = std::get_if<C::BroadcastBlock>(&v)) return M::GossipBlock{c->block};
  if (auto* c = std::get_if<C::BroadcastCompactBlock>(&v)) return M::GossipCompactBlock{c->header, c->coinbase, c->short_tx_ids};
  if (auto* c = std::get_if<C::BroadcastVote>(&v)) return M::GossipVote{c->vote};
  if (auto* c = std::get_if<C::BroadcastQc>(&v)) return M::GossipQc{c->qc};
  if (auto* c = std::get_if<C::BroadcastCrList>(&v)) return M::GossipCrList{c->transactions};
  if (auto* c = std::get_if<C::BroadcastTimeoutVote>(&v)) return M::GossipTimeoutVote{c->vote};
  if (auto* c = std::get_if<C::BroadcastTimeoutCert>(&v)) return M::GossipTimeoutCert{c->cert};
  return std::nullopt;
}

}  // namespace

// Both readers capture the shared FakeTime, so they see every later advance; sleep_secs records a
// non-fatal failure and returns at once, because a FakeNet handler run has no ticks to wait on,
// and NetCluster::start replaces it for the pacemaker.
NodeClock fake_clock(const std::shared_ptr<FakeTime>& time) {
  NodeClock clock;
  clock.unix_seconds = [time] { return time->unix_secs; };
  clock.monotonic = [time] { return time->mono; };
  clock.sleep_secs = [](std::uint64_t) -> Task<void> {
    ADD_FAILURE() << "the handler's clock is never asked to sleep";
    co_return;
  };
  return clock;
}

// Loopback address on the given port; NetCluster gives node i port 21000 + i.
PeerAddr test_peer(std::uint16_t port) { return PeerAddr::v4({127, 0, 0, 1}, port); }

namespace {

// The kind of a relayed gossip message: "vote #3", "compact block #2", "transaction 0a1b...", ...
std::string relay_kind(const NetworkMessage& message) {
  using M = NetworkMessage;
  // Used only for the relayed item of a passed GossipChecked; the {:.16} precision keeps the first
  // 16 hex characters of a transaction id, and unlisted variants fall back to their variant index.
  const auto& v = message.value;
  if (auto* m = std::get_if<M::GossipVote>(&v)) return fmt::format("vote #{}", m->vote.height);
  if (auto* m = std::get_if<M::GossipQc>(&v)) return fmt::format("certificate #{}", m->qc.height);
  if (auto* m = std::get_if<M::GossipBlock>(&v)) return fmt::format("block #{}", m->block->header().height);
  if (auto* m = std::get_if<M::GossipCompactBlock>(&v)) return fmt::format("compact block #{}", m->header->height);
  if (auto* m = std::get_if<M::GossipTimeoutVote>(&v)) return fmt::format("timeout vote {}", m->vote.view);
  if (auto* m = std::get_if<M::GossipTimeoutCert>(&v)) return fmt::format("timeout certificate {}", m->cert.view);
  if (auto* m = std::get_if<M::GossipTx>(&v)) return fmt::format("transaction {:.16}", tx_id(m->tx).to_hex());
  return fmt::format("message#{}", message.index());
}

// Short text of a SendTo payload; variants without a case fall back to "message#" and their
// variant index.
std::string describe_message(const NetworkMessage& message) {
  using M = NetworkMessage;
  const auto& v = message.value;
  if (std::get_if<M::GetPeers>(&v) != nullptr) return "GetPeers";
  if (auto* m = std::get_if<M::GetBlocks>(&v)) return fmt::format("GetBlocks({},{})", m->from_height, m->count);
  if (auto* m = std::get_if<M::BlocksResponse>(&v)) {
    // The empty case is checked first because front() and back() need at least one block;
    // otherwise the text spans first to last height, e.g. "BlocksResponse(#4..#6)".
    if (m->blocks.empty()) return "BlocksResponse()";
    return fmt::format("BlocksResponse(#{}..#{})", m->blocks.front().header().height, m->blocks.back().header().height);
  }
  if (auto* m = std::get_if<M::GetBlockTxs>(&v)) return fmt::format("GetBlockTxs([{}])", fmt::join(m->indexes, ", "));
  if (auto* m = std::get_if<M::BlockTxsResponse>(&v)) {
    // Shows each returned transaction's index in response order, e.g. "BlockTxsResponse([0, 2])".
    std::vector<std::uint32_t> idx;
    for (const auto& t : m->txs) idx.push_back(t.index);
    return fmt::format("BlockTxsResponse([{}])", fmt::join(idx, ", "));
  }
  if (auto* m = std::get_if<M::StateSnapshotResponse>(&v)) return fmt::format("StateSnapshotResponse(#{})", m->height);
  if (auto* m = std::get_if<M::GossipQc>(&v)) return fmt::format("Qc(#{})", m->qc.height);
  if (std::get_if<M::HandshakeChallengeResponse>(&v) != nullptr) return "HandshakeChallengeResponse";
  if (auto* m = std::get_if<M::HandshakeChallenge>(&v)) return fmt::format("HandshakeChallenge({} bytes)", m->nonce.size());
  if (auto* m = std::get_if<M::PeersList>(&v)) return fmt::format("PeersList({})", m->endpoints.size());
  return fmt::format("message#{}", message.index());
}

}  // namespace

// Unknown command variants fall back to "command#" and their variant index, so a table comparison
// still shows which kind slipped in.
std::string describe(const NetworkCommand& command) {
  using C = NetworkCommand;
  const auto& v = command.value;
  if (auto* c = std::get_if<C::SetLocalHeight>(&v)) return fmt::format("SetLocalHeight({})", c->height);
  if (auto* c = std::get_if<C::SendTo>(&v)) return fmt::format("SendTo({}) {}", c->peer, describe_message(c->message));
  if (auto* c = std::get_if<C::BroadcastVote>(&v)) return fmt::format("BroadcastVote(#{})", c->vote.height);
  if (auto* c = std::get_if<C::BroadcastQc>(&v)) return fmt::format("BroadcastQc(#{})", c->qc.height);
  if (auto* c = std::get_if<C::BroadcastTimeoutVote>(&v)) return fmt::format("BroadcastTimeoutVote({})", c->vote.view);
  if (auto* c = std::get_if<C::BroadcastTimeoutCert>(&v)) return fmt::format("BroadcastTimeoutCert({})", c->cert.view);
  if (auto* c = std::get_if<C::BroadcastCompactBlock>(&v)) {
    return fmt::format("BroadcastCompactBlock(#{},{})", c->header->height, c->short_tx_ids.size());
  }
  if (auto* c = std::get_if<C::AddKnownEndpoint>(&v)) return fmt::format("AddKnownEndpoint({})", c->endpoint);
  if (auto* c = std::get_if<C::Connect>(&v)) return fmt::format("Connect({})", c->endpoint);
  if (auto* c = std::get_if<C::GossipChecked>(&v)) {
    // Three outcomes: not passed gives "ignored" or "failed" by the ignored flag; passed without a
    // relay item gives "passed"; passed with one names the item via relay_kind.
    if (!c->passed) return fmt::format("GossipChecked({}) {}", c->source, c->ignored ? "ignored" : "failed");
    if (!c->relay) return fmt::format("GossipChecked({}) passed", c->source);
    return fmt::format("GossipChecked({}) passed, relay {}", c->source, relay_kind(*c->relay));
  }
  return fmt::format("command#{}", command.index());
}

// One text per command, in the same order, for comparison against an expected table.
std::vector<std::string> describe_all(const std::vector<NetworkCommand>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(describe(c));
  return out;
}

// --- FakeNet -------------------------------------------------------------------------------------

FakeNet::FakeNet(TestNode& node, bool tor_only, std::optional<std::filesystem::path> peers_db, std::size_t capacity,
                 std::size_t lines_per_window)
    : worker(make_shared_cell<ConsensusWorker>(std::move(node.worker()))),
      // A node of a test cluster on loopback; snapshots paced on the fake clock.
      state(KnownPeerStore(std::move(peers_db), tor_only, {}),
            RequestServerOptions{.clock = [t = time] { return t->mono; },
                                 .lines = std::make_shared<PeerLines>(
                                     [t = time] { return t->mono; }, PeerLines::Writer{}, lines_per_window,
                                     lines_per_window == SIZE_MAX ? SIZE_MAX : PeerLines::kMemberLinesPerWindow)},
            PeerExchange(PeerExchangeSettings{.allow_loopback = true})),
      clock(fake_clock(time)) {
  // The sending half goes into the NetworkHandle the handler writes to and the receiving half
  // stays for take_commands; the clock lambdas above capture `time`, which is declared before
  // `state` and `clock` and so is already set.
  auto [tx, rx] = make_channel<NetworkCommand>(capacity);
  handle_.emplace(std::move(tx));
  commands_rx_.emplace(std::move(rx));
}

// If the handler awaits something that never becomes ready, such as room in a full command
// channel, run() returns with the task unfinished and the assertion fails; ASSERT_TRUE returns
// from this function, so the error check is skipped then.
void FakeNet::handle(NetworkEvent event) {
  TaskHandle task = spawn(io, run_handler(std::move(event), worker, *handle_, state, clock));
  // restart is needed because the previous run() ran out of work and left the context stopped,
  // which would make this run() return at once.
  io.restart();
  io.run();
  ASSERT_TRUE(task.is_finished()) << "the handler waits for something that never comes";
  if (auto e = task.error()) FAIL() << "the handler failed: " << failure_text(e);
}

// Drains without waiting; after close_network the receiver is gone and the result is always empty.
std::vector<NetworkCommand> FakeNet::take_commands() {
  std::vector<NetworkCommand> out;
  if (!commands_rx_) return out;
  while (auto c = commands_rx_->try_recv()) out.push_back(std::move(*c));
  return out;
}

// --- NetCluster ----------------------------------------------------------------------------------

NetCluster::NetCluster(const std::filesystem::path& root, NetClusterOptions options)
    : options_(options), committee_(members_1_to(options.validators)), io_(std::make_unique<asio::io_context>()) {
  // The work guard keeps the io_context from running out of work, so it never stops and settle's
  // repeated poll calls need no restart.
  work_.emplace(asio::make_work_guard(*io_));
  // Every data directory starts from this one funded genesis, so all nodes share a chain.
  const UtxoState genesis = funded_genesis_state();
  for (std::size_t i = 0; i < options_.validators; ++i) {
    // Directories are one-based: node1, node2, ...
    DataDir d = root / fmt::format("node{}", i + 1);
    std::filesystem::create_directories(d);
    std::optional<StakingSnapshot> pool;
    // A staking snapshot is written only when an epoch length is given; otherwise init_data_dir
    // gets nullopt and the test nodes' own pool applies.
    if (options_.epoch_length) pool = pool_record(committee_, *options_.epoch_length);
    init_data_dir(d, genesis, pool);
    auto n = std::make_unique<Node>();
    n->index = i;
    n->addr = test_peer(static_cast<std::uint16_t>(21000 + i));
    n->node = std::make_unique<TestNode>(d, NodeSetup(committee_, static_cast<std::uint8_t>(i + 1)));
    nodes_.push_back(std::move(n));
  }
}

// Teardown order: clear each running node's flag and cancel its tasks, settle so they run to their
// ends, drop senders and handles, then release task handles, the work guard and finally the
// io_context.
NetCluster::~NetCluster() {
  for (auto& n : nodes_) {
    if (!n->running) continue;
    n->running_flag->clear();
    for (auto& t : n->tasks) t.cancel();
  }
  // Lets the cancelled tasks finish while every channel and node they refer to still exists.
  settle();
  for (auto& n : nodes_) {
    n->ticks_tx.reset();
    n->events_tx.reset();
    n->handle.reset();
  }
  // Task handles keep their strands, which must go before the io_context.
  for (auto& n : nodes_) n->tasks.clear();
  // Tasks kept by stop hold strands too, so they also go before the io_context.
  ended_tasks_.clear();
  work_.reset();
  io_.reset();  // destroys what is still suspended while the nodes it refers to exist
}

// A no-op for a running node; otherwise everything per run is built afresh, so a restarted node
// starts with empty channels, no peers and an empty seen-set.
void NetCluster::start(std::size_t i) {
  Node& n = *nodes_.at(i);
  if (n.running) return;
  // The TestNode's worker moves into a new cell each start, including after restart rebuilds the
  // node.
  n.worker = make_shared_cell<ConsensusWorker>(std::move(n.node->worker()));
  // Peer store with no database file, not Tor-only, and no configured peers.
  n.state = std::make_unique<HandlerState>(KnownPeerStore(std::nullopt, false, std::span<const std::string>{}));
  auto [ctx, crx] = make_channel<NetworkCommand>(kTestChannelCapacity);
  n.handle.emplace(std::move(ctx));
  n.commands_rx = std::make_shared<Receiver<NetworkCommand>>(std::move(crx));
  auto [etx, erx] = make_channel<NetworkEvent>(kTestChannelCapacity);
  n.events_tx.emplace(std::move(etx));
  n.events_rx = std::make_shared<Receiver<NetworkEvent>>(std::move(erx));
  auto [ttx, trx] = make_channel<int>(kTestChannelCapacity);
  n.ticks_tx.emplace(std::move(ttx));
  n.ticks_rx = std::make_shared<Receiver<int>>(std::move(trx));
  n.running_flag = std::make_shared<RunningFlag>();
  n.seen.clear();
  n.peers.clear();
  {
    // The inner scope releases the worker lock before the tasks are spawned, so they can take it
    // when settle runs them.
    auto w = n.worker->lock().value();
    n.local_height = w->committed_height();
  }
  NodeClock clock = fake_clock(time_);
  // Every pacemaker sleep, whatever its length, waits for exactly one tick; only tick() sends
  // ticks.
  clock.sleep_secs = [ticks = n.ticks_rx](std::uint64_t) { return wait_tick(ticks); };
  PacemakerSettings settings;
  settings.block_time_secs = options_.block_time_secs;
  settings.view_timeout_ticks = options_.view_timeout_ticks;
  n.tasks.clear();
  // The loops take the Node by reference; nodes live behind unique_ptr, so their addresses stay
  // fixed as nodes_ grows.
  n.tasks.push_back(spawn(*io_, event_loop(n)));
  n.tasks.push_back(spawn(*io_, command_loop(n)));
  n.tasks.push_back(spawn(*io_, pacemaker_task(settings, n.worker, *n.handle, n.running_flag, std::move(clock))));
  n.running = true;
  // Runs the new tasks until each waits on its channel.
  settle();
}

// A no-op for a stopped node. The flag is cleared and the tasks cancelled, then settle lets them
// end; their handles move to ended_tasks_ so failures() still reports their errors.
void NetCluster::stop(std::size_t i) {
  Node& n = *nodes_.at(i);
  if (!n.running) return;
  n.running_flag->clear();
  for (auto& t : n.tasks) t.cancel();
  settle();
  for (auto& t : n.tasks) ended_tasks_.push_back(t);
  n.tasks.clear();
  n.running = false;
  // Peers forget the stopped node and receive PeerDisconnected with its address; the final settle
  // lets them handle it.
  for (std::size_t p : n.peers) {
    nodes_[p]->peers.erase(i);
    push_event(*nodes_[p], NetworkEvent::PeerDisconnected{n.addr});
  }
  n.peers.clear();
  n.ticks_tx.reset();
  n.events_tx.reset();
  n.handle.reset();
  n.commands_rx.reset();
  n.events_rx.reset();
  n.ticks_rx.reset();
  n.state.reset();
  n.worker.reset();
  settle();
}

// stop comes first because start returns early on a running node; the TestNode is rebuilt from its
// directory in between.
void NetCluster::restart(std::size_t i) {
  stop(i);
  nodes_.at(i)->node->restart();
  start(i);
}

// No-op if either node is stopped or the pair is already connected. Each side gets PeerConnected
// with the other's address and the last height the router knows for it, from start or
// SetLocalHeight; nothing runs until the caller settles.
void NetCluster::connect(std::size_t a, std::size_t b) {
  Node& na = *nodes_[a];
  Node& nb = *nodes_[b];
  if (!na.running || !nb.running || na.peers.contains(b)) return;
  na.peers.insert(b);
  nb.peers.insert(a);
  push_event(na, NetworkEvent::PeerConnected{nb.addr, nb.local_height});
  push_event(nb, NetworkEvent::PeerConnected{na.addr, na.local_height});
}

// Visits each unordered pair once (a < b); one settle at the end handles all the PeerConnected
// events.
void NetCluster::connect_all() {
  for (std::size_t a = 0; a < nodes_.size(); ++a) {
    for (std::size_t b = a + 1; b < nodes_.size(); ++b) connect(a, b);
  }
  settle();
}

// A stopped node has no sender, so its events are dropped silently; try_send never waits, and a
// refused send becomes a non-fatal failure naming the one-based node number.
void NetCluster::push_event(Node& to, NetworkEvent event) {
  if (!to.events_tx) return;
  auto sent = to.events_tx->try_send(std::move(event));
  if (!sent) ADD_FAILURE() << "event channel of node" << to.index + 1 << " refused an event";
}

// The loop keeps its own copy of the receiver pointer, so stop resetting n.events_rx does not free
// it mid-await; a closed channel yields an empty result and ends the loop. Awaiting the handler
// keeps events in order, one at a time.
Task<void> NetCluster::event_loop(Node& n) {
  const NodeClock clock = fake_clock(time_);
  auto events = n.events_rx;
  for (;;) {
    auto event = co_await events->recv();
    if (!event) co_return;
    co_await handle_network_event(std::move(*event), n.worker, *n.handle, *n.state, clock);
  }
}

// Same shape as event_loop; route runs synchronously, so a command's deliveries are queued before
// the next command is taken.
Task<void> NetCluster::command_loop(Node& n) {
  auto commands = n.commands_rx;
  for (;;) {
    auto command = co_await commands->recv();
    if (!command) co_return;
    route(n, std::move(*command));
  }
}

// Every command is logged before routing, so commands() and votes_sent include items the rule
// later drops. A broadcast marks its own gossip id as seen, so echoes relayed back are dropped.
void NetCluster::route(Node& n, NetworkCommand command) {
  n.log.push_back(command);
  if (auto message = gossip_of(command)) {
    if (auto id = gossip_id(*message)) n.seen.insert(*id);
    for (std::size_t p : std::set<std::size_t>(n.peers)) gossip(n.index, p, *message);
    return;
  }
  // Finds the target among connected peers by address; an unconnected target leaves the message
  // undelivered.
  if (auto* send = command.get_if<NetworkCommand::SendTo>()) {
    for (std::size_t p : n.peers) {
      if (nodes_[p]->addr == send->peer) {
        deliver(n.index, p, std::move(send->message));
        return;
      }
    }
    return;  // not connected: dropped, as the service does
  }
  // Remembered only for the PeerConnected events of later connections.
  if (auto* height = command.get_if<NetworkCommand::SetLocalHeight>()) n.local_height = height->height;
  if (auto* checked = command.get_if<NetworkCommand::GossipChecked>(); checked != nullptr && checked->relay) {
    // A checked item goes on to every peer but its source.
    if (auto id = gossip_id(*checked->relay)) n.seen.insert(*id);
    for (std::size_t p : std::set<std::size_t>(n.peers)) {
      if (nodes_[p]->addr != checked->source) gossip(n.index, p, *checked->relay);
    }
  }
}

// Drops the message if `to` is stopped, not connected to `from`, refused by the rule, or already
// holds its gossip id; a message without a gossip id is never deduplicated.
void NetCluster::gossip(std::size_t from, std::size_t to, const NetworkMessage& message) {
  Node& dst = *nodes_[to];
  if (!dst.running || !dst.peers.contains(from)) return;
  if (rule_ && !rule_(from, to, message)) return;
  if (auto id = gossip_id(message)) {
    if (!dst.seen.insert(*id).second) return;
  }
  if (auto event = event_from(nodes_[from]->addr, message)) push_event(dst, std::move(*event));
  // Transaction gossip goes on at once; consensus gossip once the node has checked it (GossipChecked).
  if (!message.is<NetworkMessage::GossipTx>() && !message.is<NetworkMessage::GossipCrList>()) return;
  // Recursion stops at nodes that have seen the id. Example with A, B, C all connected: A's send
  // reaches B, which relays to C; C relays to its peers other than B, reaching only A, which
  // marked the id in route; A's later direct copy to C is then dropped, so B and C get one event
  // each.
  for (std::size_t q : std::set<std::size_t>(dst.peers)) {
    if (q != from) gossip(to, q, message);
  }
}

// Messages with a gossip id take the gossip path, with its deduplication and relay, where the rule
// is checked again.
void NetCluster::deliver(std::size_t from, std::size_t to, NetworkMessage message) {
  if (rule_ && !rule_(from, to, message)) return;
  if (gossip_id(message)) {
    gossip(from, to, message);
    return;
  }
  Node& dst = *nodes_[to];
  if (message.is<NetworkMessage::GetPeers>()) {
    // The network answers itself, with the addresses of its other peers.
    NetworkMessage::PeersList list;
    for (std::size_t p : dst.peers) {
      if (p != from) list.endpoints.push_back(nodes_[p]->addr.to_string());
    }
    // The PeersList goes back from `to` to `from` through deliver, so the rule can drop the answer
    // too.
    deliver(to, from, std::move(list));
    return;
  }
  // Messages event_from does not map are dropped.
  if (auto event = event_from(nodes_[from]->addr, std::move(message))) push_event(dst, std::move(*event));
}

// poll runs only handlers that are ready and returns how many it ran; those handlers can make more
// work ready, so polling repeats until a pass runs none.
void NetCluster::settle() {
  for (;;) {
    if (io_->poll() == 0) break;
  }
}

void NetCluster::tick() {
  // The clock moves by the block time but at least one second, so a zero block time still advances
  // it; with the default 4 each tick adds 4 seconds.
  time_->advance(std::max<std::uint64_t>(options_.block_time_secs, 1));
  for (auto& n : nodes_) {
    // One tick per running pacemaker; a refused send is ignored.
    if (n->running) (void)n->ticks_tx->try_send(1);
  }
  settle();
}

// With no running node the minimum stays UINT64_MAX and the call returns true at once. The height
// is checked before each tick and once after the last, so at most max_ticks ticks run; max_ticks 0
// only checks.
bool NetCluster::run_until_committed(std::uint64_t height, int max_ticks) {
  auto low = [&] {
    std::uint64_t m = UINT64_MAX;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]->running) m = std::min(m, committed(i));
    }
    return m;
  };
  for (int t = 0; t < max_ticks; ++t) {
    if (low() >= height) return true;
    tick();
  }
  return low() >= height;
}

// Reads through the worker cell that start created for the node.
std::uint64_t NetCluster::committed(std::size_t i) {
  auto w = nodes_.at(i)->worker->lock().value();
  return w->committed_height();
}

std::uint64_t NetCluster::view(std::size_t i) {
  auto w = nodes_.at(i)->worker->lock().value();
  return w->view();
}

// Counts BroadcastVote entries in the log, including votes the rule kept from reaching anyone.
std::size_t NetCluster::votes_sent(std::size_t i) const {
  std::size_t n = 0;
  for (const auto& c : nodes_.at(i)->log) n += c.is<NetworkCommand::BroadcastVote>() ? 1 : 0;
  return n;
}

// A height with no stored header yields a default Hash512, so the vector always has one entry per
// committed height, position k holding height k + 1.
std::vector<Hash512> NetCluster::chain(std::size_t i) {
  std::vector<Hash512> out;
  const std::uint64_t top = committed(i);
  for (std::uint64_t h = 1; h <= top; ++h) {
    auto header = load_header_by_height(nodes_.at(i)->node->dir(), h);
    out.push_back(header ? header->hash() : Hash512{});
  }
  return out;
}

// Covers the current tasks of every node and the tasks kept by earlier stops.
std::vector<std::string> NetCluster::failures() const {
  std::vector<std::string> out;
  auto look = [&](const TaskHandle& t) {
    if (auto e = t.error()) out.push_back(failure_text(e));
  };
  for (const auto& n : nodes_) {
    for (const auto& t : n->tasks) look(t);
  }
  for (const auto& t : ended_tasks_) look(t);
  return out;
}

// Example: "a\nb\n" gives {"a","b"} and "a\n\nb" gives {"a","","b"}; a final line feed adds no
// empty entry, and empty text gives no lines.
Lines split_lines(const std::string& text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace veko::testing
