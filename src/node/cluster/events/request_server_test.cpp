// The request server: its bounds (in flight, queued, per peer), its answers on the blocking pool,
// the snapshot answer (read from the node's snapshot file once per height, off every commit lock,
// and paced per host), the requests of sessions that ended, and the signed challenge answer.
#include "node/cluster/events/request_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "common/async/runtime.hpp"
#include "consensus-types/signature_check.hpp"
#include "network/service/peer_auth.hpp"
#include "node/cluster/events/network_cluster_testutil.hpp"
#include "storage/block_store.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/temp_dir.hpp"

namespace veko::testing {
namespace {

ValidatorSet four() { return committee_of({1, 2, 3, 4}); }

// A node whose storage holds blocks 1..60 of a chain (62 built, so that 61 and 62 can come later).
class RequestServerTest : public FastDirTest {
 protected:
  void SetUp() override {
    FastDirTest::SetUp();
    factory_ = std::make_unique<ChainFactory>(funded_genesis_state());
    for (int i = 0; i < 62; ++i) factory_->extend(four());
    DataDir d = dir() / "server";
    std::filesystem::create_directories(d);
    init_data_dir_at(d, *factory_, 60, four());
    node_ = std::make_unique<TestNode>(d, NodeSetup(four(), 2));
  }

  std::unique_ptr<ChainFactory> factory_;
  std::unique_ptr<TestNode> node_;
};

// Waits (polling, the machine may be slow) until `done`; false after a minute.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Two requests in flight, sixteen waiting, four per peer; the rest is dropped at once, and every
// request taken is answered, on the blocking pool, with the stored blocks as the handler always
// answered them. The worker's lock, held by the test, keeps the first requests from finishing.
TEST_F(RequestServerTest, BoundedInFlightAndQueuedDroppedPastThem) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 4});
  auto worker = make_shared_cell<ConsensusWorker>(std::move(node_->worker()));
  auto [tx, rx] = make_channel<NetworkCommand>(1024);
  const NetworkHandle handle(std::move(tx));
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool(), .max_queued = 16});
  const AsyncExecutor ex = rt.context().get_executor();

  std::size_t taken = 0;
  ::testing::internal::CaptureStdout();  // the requests' console lines; nothing may return before it ends
  {
    auto hold = worker->lock();
    EXPECT_TRUE(hold.has_value());
    struct Row {
      std::string name;
      std::uint16_t peer;
      bool taken;
    };
    std::vector<Row> rows;
    for (std::uint16_t i = 0; i < 5; ++i) rows.push_back({"one peer's fifth request is dropped", 9001, i < 4});
    for (std::uint16_t i = 0; i < 20; ++i) {
      // 4 of the first peer, then 14 more fill the two tasks and the sixteen places.
      rows.push_back({"past the queue", static_cast<std::uint16_t>(9100 + i), i < 14});
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const bool accepted = server.submit(ex, NetworkEvent::GetBlocks{test_peer(row.peer), 1, 50}, worker, handle);
      EXPECT_EQ(accepted, row.taken) << row.peer;
      taken += accepted ? 1 : 0;
    }
    const RequestServer::Stats s = server.stats();
    EXPECT_EQ(s.in_flight, 2u);
    EXPECT_EQ(s.queued, 16u);
    EXPECT_EQ(s.dropped, rows.size() - taken);
  }
  const bool all_served = eventually([&] { return server.stats().served == taken; });
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(taken, 18u);
  ASSERT_TRUE(all_served);
  EXPECT_EQ(server.stats().in_flight, 0u);

  std::size_t answers = 0;
  while (auto command = rx.try_recv()) {
    const auto* send = command->get_if<NetworkCommand::SendTo>();
    ASSERT_NE(send, nullptr);
    const auto* blocks = send->message.get_if<NetworkMessage::BlocksResponse>();
    ASSERT_NE(blocks, nullptr);
    ASSERT_EQ(blocks->blocks.size(), 50u);
    for (std::uint64_t h = 1; h <= 50; ++h) EXPECT_EQ(blocks->blocks[h - 1].hash(), factory_->block(h).hash());
    ++answers;
  }
  EXPECT_EQ(answers, taken);
}

// A validator catching up is answered before the anonymous peers that filled the queue: its request
// takes the place of the newest anonymous one, and it is served as soon as a task is free, ahead of
// the fifteen anonymous requests that waited longer.
TEST_F(RequestServerTest, CommitteeRequestsGoFirstAndFindRoom) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 4});
  auto worker = make_shared_cell<ConsensusWorker>(std::move(node_->worker()));
  auto [tx, rx] = make_channel<NetworkCommand>(1024);
  const NetworkHandle handle(std::move(tx));
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool(), .max_in_flight = 1, .max_queued = 16});
  const AsyncExecutor ex = rt.context().get_executor();
  const PeerAddr validator = test_peer(9500);

  ::testing::internal::CaptureStdout();
  {
    auto hold = worker->lock();
    EXPECT_TRUE(hold.has_value());
    for (std::uint16_t i = 0; i < 17; ++i) {
      EXPECT_TRUE(server.submit(ex, NetworkEvent::GetBlocks{test_peer(9100 + i), 1, 50}, worker, handle)) << i;
    }
    EXPECT_FALSE(server.submit(ex, NetworkEvent::GetBlocks{test_peer(9200), 1, 50}, worker, handle));
    EXPECT_TRUE(server.submit(ex, NetworkEvent::GetBlocks{validator, 1, 50, true}, worker, handle));
    const RequestServer::Stats s = server.stats();
    EXPECT_EQ(s.in_flight, 1u);
    EXPECT_EQ(s.queued, 16u);
    EXPECT_EQ(s.dropped, 2u);  // the late anonymous request, and the one the validator's displaced
  }
  const bool all_served = eventually([&] { return server.stats().served == 17u; });
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all_served);

  std::vector<PeerAddr> answered;
  while (auto command = rx.try_recv()) answered.push_back(command->get_if<NetworkCommand::SendTo>()->peer);
  ASSERT_EQ(answered.size(), 17u);
  EXPECT_EQ(answered[0], test_peer(9100));  // in flight when the validator asked
  EXPECT_EQ(answered[1], validator);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), test_peer(9116)), 0);  // displaced
}

// Hosts are served in turn. Twenty hosts (four requests each, their per-peer bound) fill the queue
// with full GetBlocks ranges; a host asking later still gets a place, taken from the newest request
// of a host with the most waiting, and is answered after one turn of each host, not after all the
// requests that waited before it.
TEST_F(RequestServerTest, HostsAreServedInTurn) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 4});
  auto worker = make_shared_cell<ConsensusWorker>(std::move(node_->worker()));
  auto [tx, rx] = make_channel<NetworkCommand>(1024);
  const NetworkHandle handle(std::move(tx));
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool(), .max_in_flight = 1});
  const AsyncExecutor ex = rt.context().get_executor();
  auto flooder = [](std::uint8_t n) { return PeerAddr::v4({127, 0, 1, n}, 9001); };
  const PeerAddr honest = PeerAddr::v4({127, 0, 2, 1}, 9001);

  ::testing::internal::CaptureStdout();
  {
    auto hold = worker->lock();
    EXPECT_TRUE(hold.has_value());
    for (int round = 0; round < 4; ++round) {
      for (std::uint8_t n = 1; n <= 20; ++n) {
        (void)server.submit(ex, NetworkEvent::GetBlocks{flooder(n), 1, 50}, worker, handle);
      }
    }
    EXPECT_EQ(server.stats().queued, 64u);
    EXPECT_TRUE(server.submit(ex, NetworkEvent::GetBlocks{honest, 1, 50}, worker, handle));
    EXPECT_EQ(server.stats().queued, 64u);
  }
  const bool all_served = eventually([&] { return server.stats().served == 65u; });
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all_served);
  std::vector<PeerAddr> answered;
  while (auto command = rx.try_recv()) answered.push_back(command->get_if<NetworkCommand::SendTo>()->peer);
  ASSERT_EQ(answered.size(), 65u);
  const auto at = std::find(answered.begin(), answered.end(), honest);
  ASSERT_NE(at, answered.end());
  // The one in flight when it asked, then at most one of each host.
  EXPECT_LE(at - answered.begin(), 21);
  std::vector<PeerAddr> turn(answered.begin() + 1, at);
  for (const PeerAddr& p : turn) EXPECT_EQ(std::count(turn.begin(), turn.end(), p), 1);
}

// A session that ends leaves no work behind: its requests still waiting, anonymous or a committee
// member's, are dropped before their answers are built, and its per-peer bound is given back; the
// one in flight runs to its end, and the requests of the peers still there are served as before.
TEST_F(RequestServerTest, EndedSessionsRequestsAreDroppedUnbuilt) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 4});
  auto worker = make_shared_cell<ConsensusWorker>(std::move(node_->worker()));
  auto [tx, rx] = make_channel<NetworkCommand>(1024);
  const NetworkHandle handle(std::move(tx));
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool(), .max_in_flight = 1});
  const AsyncExecutor ex = rt.context().get_executor();
  const PeerAddr first = PeerAddr::v4({127, 0, 1, 1}, 9001);
  const PeerAddr replaced = PeerAddr::v4({127, 0, 1, 1}, 9002);  // the same host, another session
  const PeerAddr left = PeerAddr::v4({127, 0, 1, 2}, 9001);
  const PeerAddr stays = PeerAddr::v4({127, 0, 1, 3}, 9001);
  const PeerAddr validator = test_peer(9500);
  auto ask = [&](const PeerAddr& peer, bool committee = false) {
    return server.submit(ex, NetworkEvent::GetBlocks{peer, 1, 50, committee}, worker, handle);
  };

  ::testing::internal::CaptureStdout();
  {
    auto hold = worker->lock();
    EXPECT_TRUE(hold.has_value());
    EXPECT_TRUE(ask(first));
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(ask(replaced));
      EXPECT_TRUE(ask(left));
    }
    EXPECT_TRUE(ask(stays));
    EXPECT_TRUE(ask(stays));
    EXPECT_TRUE(ask(validator, true));
    EXPECT_FALSE(ask(replaced));  // its per-peer bound
    EXPECT_EQ(server.stats().queued, 11u);

    for (const PeerAddr& peer : {first, replaced, left, validator}) server.forget(peer);
    const RequestServer::Stats s = server.stats();
    EXPECT_EQ(s.in_flight, 1u);
    EXPECT_EQ(s.queued, 2u);
    EXPECT_EQ(s.dropped, 10u);  // the one past the bound, and the nine that waited
    // An address that comes back asks anew, within its bound again.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ask(replaced)) << i;
    server.forget(replaced);
    EXPECT_EQ(server.stats().queued, 2u);
  }
  const bool all_served = eventually([&] {
    const RequestServer::Stats s = server.stats();
    return s.in_flight == 0 && s.queued == 0;
  });
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(all_served);
  EXPECT_EQ(server.stats().served, 3u);
  std::vector<PeerAddr> answered;
  while (auto command = rx.try_recv()) answered.push_back(command->get_if<NetworkCommand::SendTo>()->peer);
  EXPECT_EQ(answered, (std::vector<PeerAddr>{first, stays, stays}));
}

// The node's own snapshot file, as a commit at a snapshot height writes it, covering `height`.
void write_snapshot_file(const DataDir& dir, const UtxoState& state, std::uint64_t height) {
  ASSERT_TRUE(write_utxo_snapshot_file(dir, state, height).has_value());
}

// The snapshot answer is the node's own snapshot file, at the height it covers, with the root of
// that very payload (which a receiver recomputes), built once per height: requests from other hosts
// share it, commits that only log leave it, a new file at a new height builds anew, and the same
// height written again does not.
TEST_F(RequestServerTest, SnapshotIsTheFileAtItsHeightBuiltOncePerHeight) {
  FakeNet net(*node_);
  std::uint8_t host = 0;
  auto snapshot = [&]() -> std::optional<NetworkMessage::StateSnapshotResponse> {
    net.handle(NetworkEvent::GetStateSnapshot{PeerAddr::v4({10, 0, 0, ++host}, 9001)});  // a host of its own each time
    auto commands = net.take_commands();
    if (commands.empty()) return std::nullopt;
    EXPECT_EQ(commands.size(), 1u);
    const auto* answer = commands[0].get_if<NetworkCommand::SendTo>()->message.get_if<NetworkMessage::StateSnapshotResponse>();
    if (answer == nullptr) return std::nullopt;
    return *answer;
  };
  const std::filesystem::path file = utxo_snapshot_path(node_->dir());
  auto builds = [&] { return net.state.requests.stats().snapshot_builds; };
  // What a receiver checks: the payload decodes to the state whose root it was told.
  auto consistent = [](const NetworkMessage::StateSnapshotResponse& a) {
    auto decoded = decode_utxo_snapshot(a.snapshot);
    return decoded.has_value() && decoded->state.state_root() == a.state_root && decoded->covered_height == a.height;
  };

  const auto first = snapshot();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->height, 60u);
  EXPECT_EQ(first->state_root, factory_->state_after(60).state_root());
  EXPECT_EQ(first->snapshot, read_checked_file(file).value());
  EXPECT_TRUE(consistent(*first));
  EXPECT_EQ(builds(), 1u);
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(builds(), 1u);

  {
    // Commits between snapshot heights only append to the log: the file, and the answer, stay.
    auto w = net.worker->lock().value();
    ASSERT_TRUE(deliver_certified(*w, *factory_, 61).has_value());
    ASSERT_TRUE(deliver_certified(*w, *factory_, 62).has_value());
    ASSERT_EQ(w->committed_height(), 61u);
  }
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(builds(), 1u);

  write_snapshot_file(node_->dir(), factory_->state_after(61), 61);
  const auto second = snapshot();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->height, 61u);
  EXPECT_EQ(second->state_root, factory_->state_after(61).state_root());
  EXPECT_TRUE(consistent(*second));
  EXPECT_EQ(builds(), 2u);
  write_snapshot_file(node_->dir(), factory_->state_after(61), 61);  // the same height again
  EXPECT_EQ(snapshot(), second);
  EXPECT_EQ(builds(), 2u);

  // A damaged or missing file gives no answer, and nothing is built from it.
  Bytes damaged = read_raw(file);
  damaged.back() ^= 1;
  write_raw(file, damaged);
  EXPECT_FALSE(snapshot().has_value());
  std::filesystem::remove(file);
  EXPECT_FALSE(snapshot().has_value());
  EXPECT_EQ(builds(), 2u);
}

// One snapshot per host every 30 s, whichever request brings it: GetStateSnapshot and a GetBlocks
// from a pruned height draw on the same turn, every connection and port of a host shares it (an
// IPv6 host by its /64), and other hosts have their own. Blocks that are stored are not paced.
TEST_F(RequestServerTest, SnapshotsArePacedPerHostAcrossBothRequests) {
  {
    auto store = node_->storage_cell->lock().value();
    ASSERT_TRUE(prune_blocks_below(node_->dir(), 10).has_value());
  }
  FakeNet net(*node_);
  const PeerAddr a1 = PeerAddr::v4({10, 0, 0, 1}, 9001);
  const PeerAddr a2 = PeerAddr::v4({10, 0, 0, 1}, 40000);  // the same host, another connection
  const PeerAddr b = PeerAddr::v4({10, 0, 0, 2}, 9001);
  const PeerAddr v6a = PeerAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9001);
  const PeerAddr v6a2 = PeerAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0xab, 0, 0, 0, 0, 0, 0, 2}, 9001);
  const PeerAddr v6b = PeerAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 9001);
  auto snapshot_request = [](const PeerAddr& p) { return NetworkEvent{NetworkEvent::GetStateSnapshot{p}}; };
  auto pruned_blocks = [](const PeerAddr& p) { return NetworkEvent{NetworkEvent::GetBlocks{p, 5, 50}}; };
  auto stored_blocks = [](const PeerAddr& p) { return NetworkEvent{NetworkEvent::GetBlocks{p, 20, 2}}; };
  struct Row {
    const char* name;
    std::uint64_t advance_secs;
    NetworkEvent event;
    const char* answer;  // the message type answered, or null for none
  };
  const Row rows[] = {
      {"a host's first snapshot", 0, snapshot_request(a1), "StateSnapshotResponse(#60)"},
      {"a pruned GetBlocks from another connection of it", 0, pruned_blocks(a2), nullptr},
      {"a snapshot request from that one", 0, snapshot_request(a2), nullptr},
      {"stored blocks are not paced", 0, stored_blocks(a2), "BlocksResponse(#20..#21)"},
      {"another host, by a pruned GetBlocks", 0, pruned_blocks(b), "StateSnapshotResponse(#60)"},
      {"an IPv6 host", 0, snapshot_request(v6a), "StateSnapshotResponse(#60)"},
      {"another address in its /64", 0, pruned_blocks(v6a2), nullptr},
      {"another /64", 0, snapshot_request(v6b), "StateSnapshotResponse(#60)"},
      {"29 s later", 29, pruned_blocks(a2), nullptr},
      {"30 s later", 1, pruned_blocks(a2), "StateSnapshotResponse(#60)"},
      {"and then not again", 0, snapshot_request(a1), nullptr},
  };
  std::uint64_t paced = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net.time->advance(row.advance_secs);
    net.handle(row.event);
    const Lines commands = describe_all(net.take_commands());
    if (row.answer == nullptr) {
      EXPECT_TRUE(commands.empty());
      ++paced;
    } else {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_TRUE(commands[0].ends_with(row.answer)) << commands[0];
    }
    EXPECT_EQ(net.state.requests.stats().snapshots_paced, paced);
  }
  EXPECT_EQ(net.state.requests.stats().snapshot_builds, 1u);
}

// Building a snapshot holds no lock that a commit takes: while a build is held up halfway (the file
// read, not yet decoded), the node commits a block (worker, UTXO state and storage locks, files
// written) on another thread, and the snapshot is then answered from what was read.
TEST_F(RequestServerTest, ACommitProceedsWhileASnapshotIsBuilt) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto worker = make_shared_cell<ConsensusWorker>(std::move(node_->worker()));
  auto [tx, rx] = make_channel<NetworkCommand>(16);
  const NetworkHandle handle(std::move(tx));
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool()});
  std::promise<void> building;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  server.set_snapshot_build_hook([&building, released] {
    building.set_value();
    released.wait();
  });
  ASSERT_TRUE(server.submit(rt.context().get_executor(), NetworkEvent::GetStateSnapshot{test_peer(9001)}, worker, handle));
  ASSERT_EQ(building.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);

  auto commit = std::async(std::launch::async, [&] {
    auto w = worker->lock().value();
    EXPECT_TRUE(deliver_certified(*w, *factory_, 61).has_value());
    EXPECT_TRUE(deliver_certified(*w, *factory_, 62).has_value());
    return w->committed_height();
  });
  const bool committed = commit.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  go_on.set_value();
  ASSERT_TRUE(committed) << "the commit waited for the snapshot's build";
  EXPECT_EQ(commit.get(), 61u);

  ASSERT_TRUE(eventually([&] { return server.stats().served == 1u; }));
  auto command = rx.try_recv();
  ASSERT_TRUE(command.has_value());
  const auto* answer = command->get_if<NetworkCommand::SendTo>()->message.get_if<NetworkMessage::StateSnapshotResponse>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->height, 60u);
  EXPECT_EQ(answer->state_root, factory_->state_after(60).state_root());
}

// The challenge's answer is signed with the node's key, off the worker: it verifies as the network
// checks it, for the nonce asked.
TEST_F(RequestServerTest, ChallengeAnswerVerifies) {
  FakeNet net(*node_);
  const Bytes nonce(32, 0x6B);
  net.handle(NetworkEvent::HandshakeChallenge{test_peer(9001), nonce});
  auto commands = net.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto* answer =
      commands[0].get_if<NetworkCommand::SendTo>()->message.get_if<NetworkMessage::HandshakeChallengeResponse>();
  ASSERT_NE(answer, nullptr);
  const Hash512 id = validator_id(2);
  EXPECT_EQ(answer->validator_id, Bytes(id.bytes.begin(), id.bytes.end()));
  const Hash512 digest = peer_auth_digest(nonce, answer->validator_id);
  EXPECT_TRUE(verify_signature(answer->public_key, answer->signature, digest.span()).has_value());
}

}  // namespace
}  // namespace veko::testing
