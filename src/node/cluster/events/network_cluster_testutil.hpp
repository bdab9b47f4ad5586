#pragma once
// Test support for the event handler and the pacemaker, without sockets.
//
// FakeNet: one node's NetworkHandle over a command channel whose receiving end the test reads, a
// fake clock, and a private io_context on which the test runs one handler call to its end.
//
// NetCluster: N nodes on their own data directories (the consensus harness's nodes), each with
// the real handler on an event loop, the real pacemaker on a fake clock, and a fake NetworkHandle.
// A router plays the network: broadcasts and relays become the other connected nodes' events,
// deduplicated by gossip identifier per node as the network's seen-cache does (a node relays the
// transaction gossip that was new to it at once, and consensus gossip once its handler reports it
// checked with GossipChecked), SendTo becomes the target's event, SetLocalHeight is remembered for the
// handshakes of later connections. Everything runs on one io_context driven by the test thread, so
// a run is deterministic. A tick advances the clock by the tick length, wakes every pacemaker once
// and runs until nothing is left to do.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/async/channel.hpp"
#include "common/async/runtime.hpp"
#include "common/running_flag.hpp"
#include "network/service/events.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/events/handler_state.hpp"
#include "node/cluster/events/network_handler.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "node/cluster/events/pacemaker_loop.hpp"
#include "node/cluster/worker/worker_testutil.hpp"

namespace veko::testing {

// A clock the test moves by hand.
struct FakeTime {
  std::uint64_t unix_secs = 1'800'000'000;
  std::chrono::steady_clock::time_point mono{};
  void advance(std::uint64_t secs) {
    unix_secs += secs;
    mono += std::chrono::seconds(secs);
  }
};

// unix_seconds and monotonic read `time`; sleep_secs must not be used.
NodeClock fake_clock(const std::shared_ptr<FakeTime>& time);

PeerAddr test_peer(std::uint16_t port);

// A short text of a command for table comparisons: "SetLocalHeight(3)", "BroadcastVote(#2)",
// "SendTo(127.0.0.1:9001) GetBlocks(1,3)", "AddKnownEndpoint(x:1)",
// "GossipChecked(127.0.0.1:9001) passed, relay vote #1", "GossipChecked(127.0.0.1:9001) failed",
// "GossipChecked(127.0.0.1:9001) ignored", ...
std::string describe(const NetworkCommand& command);
std::vector<std::string> describe_all(const std::vector<NetworkCommand>& commands);

// Console output captured by a test, one entry per line (without the line feeds).
using Lines = std::vector<std::string>;
Lines split_lines(const std::string& text);

// The event a peer's message becomes at its receiver (the network's inbound step, without checks);
// nothing for the messages the network answers itself.
std::optional<NetworkEvent> event_from(const PeerAddr& sender, NetworkMessage message);

// One node's worker with a fake handle.
class FakeNet {
 public:
  // The worker of `node` moves into a shared cell (the node keeps its other cells).
  // `capacity`: of the command channel; a small one makes sends wait until the test takes commands.
  // `lines_per_window`: the bound on a peer's lines (PeerLines), on the fake clock; by default none,
  // so that a test sees every line its events print.
  explicit FakeNet(TestNode& node, bool tor_only = false, std::optional<std::filesystem::path> peers_db = std::nullopt,
                   std::size_t capacity = 1 << 16, std::size_t lines_per_window = SIZE_MAX);

  // Runs handle_network_event to its end.
  void handle(NetworkEvent event);
  // Everything queued since the last call, in order.
  std::vector<NetworkCommand> take_commands();
  // Closes the command channel's receiving end: later commands fail with ChannelClosed.
  void close_network() { commands_rx_.reset(); }

  SharedCell<ConsensusWorker> worker;
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  // The handler's state; its request server runs requests on the handler's io_context, and its
  // peer exchange takes loopback endpoints (the node's configured peers would be loopback ones).
  HandlerState state;
  NodeClock clock;
  asio::io_context io;

  const NetworkHandle& network() const { return *handle_; }

 private:
  std::optional<NetworkHandle> handle_;
  std::optional<Receiver<NetworkCommand>> commands_rx_;
};

// --- the cluster ---------------------------------------------------------------------------------

struct NetClusterOptions {
  std::size_t validators = 4;
  std::uint64_t block_time_secs = 4;
  std::uint64_t view_timeout_ticks = 3;
  // The staking pool's epoch: an election every this many blocks (of the same members, each with
  // the least stake). None: the test nodes' pool of 1,000-block epochs.
  std::optional<std::uint64_t> epoch_length;
};

// What the router does with one message from `from` to `to`: false drops it.
using NetRule = std::function<bool(std::size_t from, std::size_t to, const NetworkMessage& message)>;

class NetCluster {
 public:
  NetCluster(const std::filesystem::path& root, NetClusterOptions options);
  ~NetCluster();
  NetCluster(const NetCluster&) = delete;
  NetCluster& operator=(const NetCluster&) = delete;

  std::size_t size() const { return nodes_.size(); }
  // Starts node i (its tasks) without connecting it.
  void start(std::size_t i);
  // Connects every pair of running nodes not connected yet (PeerConnected on both sides).
  void connect_all();
  // Stops node i: its tasks end, its peers see PeerDisconnected; its directory stays.
  void stop(std::size_t i);
  // A stopped node built again from its directory (a restart), then started.
  void restart(std::size_t i);
  bool running(std::size_t i) const { return nodes_.at(i)->running; }

  // One pacemaker tick for every running node; then runs until nothing is left to do.
  void tick();
  // Runs ready work until nothing is left.
  void settle();
  // Ticks until every running node's committed height reaches `height`; false after `max_ticks`.
  bool run_until_committed(std::uint64_t height, int max_ticks);

  void set_rule(NetRule rule) { rule_ = std::move(rule); }

  std::uint64_t committed(std::size_t i);
  std::uint64_t view(std::size_t i);
  SharedCell<ConsensusWorker> worker(std::size_t i) { return nodes_.at(i)->worker; }
  TestNode& test_node(std::size_t i) { return *nodes_.at(i)->node; }
  // Commands node i has issued so far (all of them, in order).
  const std::vector<NetworkCommand>& commands(std::size_t i) const { return nodes_.at(i)->log; }
  // Votes node i has broadcast so far.
  std::size_t votes_sent(std::size_t i) const;
  // Hashes of the committed blocks of node i from its storage, by height 1..committed.
  std::vector<Hash512> chain(std::size_t i);
  // Tasks that ended with an exception (none expected).
  std::vector<std::string> failures() const;
  const FakeTime& time() const { return *time_; }

 private:
  struct Node {
    std::size_t index = 0;
    PeerAddr addr = PeerAddr::v4({127, 0, 0, 1}, 0);
    std::unique_ptr<TestNode> node;
    SharedCell<ConsensusWorker> worker;
    std::unique_ptr<HandlerState> state;
    std::optional<NetworkHandle> handle;
    std::shared_ptr<Receiver<NetworkCommand>> commands_rx;
    std::optional<Sender<NetworkEvent>> events_tx;
    std::shared_ptr<Receiver<NetworkEvent>> events_rx;
    std::optional<Sender<int>> ticks_tx;
    std::shared_ptr<Receiver<int>> ticks_rx;
    std::shared_ptr<RunningFlag> running_flag;
    std::vector<TaskHandle> tasks;
    bool running = false;
    std::uint64_t local_height = 0;
    std::set<std::size_t> peers;
    std::set<Hash512> seen;
    std::vector<NetworkCommand> log;
  };

  Task<void> event_loop(Node& n);
  Task<void> command_loop(Node& n);
  void route(Node& n, NetworkCommand command);
  // Gossip `message` arriving at `to` from `from`: new to `to` → its event, then relayed.
  void gossip(std::size_t from, std::size_t to, const NetworkMessage& message);
  void deliver(std::size_t from, std::size_t to, NetworkMessage message);
  void push_event(Node& to, NetworkEvent event);
  void connect(std::size_t a, std::size_t b);

  NetClusterOptions options_;
  ValidatorSet committee_;
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<Node>> nodes_;
  NetRule rule_;
  std::vector<TaskHandle> ended_tasks_;
};

}  // namespace veko::testing
