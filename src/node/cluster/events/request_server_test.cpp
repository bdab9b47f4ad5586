// The request server: its bounds (in flight, queued, per peer), its answers on the blocking pool,
// the snapshot answer built once per committed height, and the signed challenge answer.
#include "node/cluster/events/request_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool()});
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
  RequestServer server(RequestServerOptions{.pool = &rt.blocking_pool(), .max_in_flight = 1});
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

// The snapshot answer is built once per committed height: a second request gets the same payload
// without a second build and without writing the node's snapshot file again. The payload is what
// exporting the state gives; a new committed height builds (and writes) anew.
TEST_F(RequestServerTest, SnapshotBuiltOncePerHeight) {
  FakeNet net(*node_);
  const PeerAddr p = test_peer(9001);
  auto snapshot = [&]() -> NetworkMessage::StateSnapshotResponse {
    net.handle(NetworkEvent::GetStateSnapshot{p});
    auto commands = net.take_commands();
    EXPECT_EQ(commands.size(), 1u);
    if (commands.empty()) return {};
    const auto* send = commands[0].get_if<NetworkCommand::SendTo>();
    const auto* answer = send->message.get_if<NetworkMessage::StateSnapshotResponse>();
    EXPECT_NE(answer, nullptr);
    return answer ? *answer : NetworkMessage::StateSnapshotResponse{};
  };
  const std::filesystem::path file = utxo_snapshot_path(node_->dir());

  const auto first = snapshot();
  EXPECT_EQ(first.height, 60u);
  EXPECT_EQ(net.state.requests.stats().snapshot_builds, 1u);
  ASSERT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove(file);
  const auto second = snapshot();
  EXPECT_EQ(second, first);
  EXPECT_EQ(net.state.requests.stats().snapshot_builds, 1u);
  EXPECT_FALSE(std::filesystem::exists(file));  // not written again for the same height

  {
    auto w = net.worker->lock().value();
    auto state = w->utxo_state()->lock().value();
    auto store = w->storage()->lock().value();
    EXPECT_EQ(first.state_root, state->state_root());
    EXPECT_EQ(first.snapshot, export_utxo_snapshot(*store, *state, 60).value());
    EXPECT_EQ(first.state_root, factory_->state_after(60).state_root());
  }

  {
    auto w = net.worker->lock().value();
    ASSERT_TRUE(deliver_certified(*w, *factory_, 61).has_value());
    ASSERT_TRUE(deliver_certified(*w, *factory_, 62).has_value());
    ASSERT_EQ(w->committed_height(), 61u);
  }
  std::filesystem::remove(file);
  const auto third = snapshot();
  EXPECT_EQ(third.height, 61u);
  EXPECT_EQ(third.state_root, factory_->state_after(61).state_root());
  EXPECT_EQ(net.state.requests.stats().snapshot_builds, 2u);
  EXPECT_TRUE(std::filesystem::exists(file));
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
