// Two nodes on loopback under transaction load, each with the real sessions, queues and service loop,
// and an event loop of the daemon's shape on small channels: every event is handled to its end, and
// handling one waits for room in the command channel. With every wait of that ring allowed to be
// endless (a session that stops reading for a full event channel, the event loop waiting on the
// command channel, the service loop waiting on a peer's queue or on the event channel), the nodes
// stall each other for good; consensus messages must get through however many transactions flow.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "network/service/service_test_support.hpp"

namespace veko {
namespace {

using namespace test_support;

constexpr std::size_t kSmallChannels = 16;

SessionSettings settings() {
  // 20 s of waiting for a peer's queue -> 2 s; 45 s of silence -> 4.5 s.
  return SessionSettings{.genesis_hash = genesis_a(), .max_peers = 8, .ping_interval_secs = 15,
                         .time_scale = TimeScale::divided_by(10)};
}

// What one node's event loop saw.
struct Seen {
  std::mutex mu;
  std::vector<std::uint64_t> votes;  // heights, in arrival order
  std::atomic<std::uint64_t> events{0};
  std::atomic<std::uint64_t> txs{0};
};

// The daemon's loop in small: one event at a time, a little work, then a command it waits to queue
// (as a vote's SetLocalHeight is).
void run_slow_event_loop(TestNode& node, Seen& seen) {
  node.run_event_loop([&node, &seen](NetworkEvent e) -> Task<void> {
    if (const auto* v = e.get_if<NetworkEvent::Vote>()) {
      std::lock_guard lock(seen.mu);
      seen.votes.push_back(v->vote.height);
    }
    seen.txs += e.is<NetworkEvent::Transaction>() ? 1 : 0;
    const std::uint64_t n = ++seen.events;
    co_await sleep_for(2ms);
    NetworkCommand command = NetworkCommand::SetLocalHeight{n};
    (void)co_await node.commands().send(std::move(command));
  });
}

// Local transactions as fast as the node's command channel takes them.
Task<void> flood(const Sender<NetworkCommand>& commands, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t i = first; i < first + count; ++i) {
    NetworkCommand command = NetworkCommand::BroadcastTx{transfer(i, 20'000)};
    if (!co_await commands.send(std::move(command))) co_return;
  }
}

TEST(LoadCycle, TransactionFloodsBothWaysNeverHoldUpVotes) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  TestNode a(rt, settings(), 0, kSmallChannels);
  TestNode b(rt, settings(), 0, kSmallChannels);
  Seen seen_a, seen_b;
  run_slow_event_loop(a, seen_a);
  run_slow_event_loop(b, seen_b);
  a.dial(b.port);
  for (int i = 0; i < 500 && (a.connected() == 0 || b.connected() == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(a.connected(), 1u);
  ASSERT_EQ(b.connected(), 1u);

  // About 40 MB each way: far more than the socket buffers, queues and channels hold together.
  constexpr std::uint64_t kTxs = 2'000;
  constexpr std::uint64_t kVotes = 30;
  std::atomic<bool> votes_sent{false};
  rt.spawn(flood(a.commands(), 0, kTxs));
  rt.spawn(flood(b.commands(), 1'000'000, kTxs));
  rt.spawn([](const Sender<NetworkCommand>& commands, std::atomic<bool>& done) -> Task<void> {
    for (std::uint64_t h = 1; h <= kVotes; ++h) {
      co_await sleep_for(20ms);
      NetworkCommand command = NetworkCommand::BroadcastVote{vote(h)};
      if (!co_await commands.send(std::move(command))) co_return;
    }
    done = true;
  }(a.commands(), votes_sent));
  RuntimeStop stop_first{rt};  // the tasks above use this test's locals

  auto votes_at_b = [&] {
    std::lock_guard lock(seen_b.mu);
    return seen_b.votes.size();
  };
  const auto start = Clock::now();
  while (votes_at_b() < kVotes && Clock::now() - start < 30s) std::this_thread::sleep_for(20ms);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(votes_sent.load());
  {
    std::lock_guard lock(seen_b.mu);
    std::vector<std::uint64_t> want;
    for (std::uint64_t h = 1; h <= kVotes; ++h) want.push_back(h);
    EXPECT_EQ(seen_b.votes, want) << "votes stuck after " << took << " s";
  }
  // Nobody was dropped for being slow: the transactions that found no room were.
  EXPECT_TRUE(a.ended().empty());
  EXPECT_TRUE(b.ended().empty());
  std::printf("load cycle: %zu of %llu votes through in %.1f s; transaction events handled: %llu at A, %llu at B "
              "of %llu each way\n",
              votes_at_b(), static_cast<unsigned long long>(kVotes), took, static_cast<unsigned long long>(seen_a.txs.load()),
              static_cast<unsigned long long>(seen_b.txs.load()), static_cast<unsigned long long>(kTxs));
}

// A local transaction's broadcast never waits: it takes at most half the command channel, leaving
// the rest to the consensus commands, and fails only when the service is gone.
TEST(LocalBroadcast, TakesHalfTheCommandChannelAtMostAndNeverWaits) {
  auto [tx, rx] = make_channel<NetworkCommand>(8);
  std::optional<Receiver<NetworkCommand>> service(std::move(rx));
  const NetworkHandle handle(tx);
  std::vector<bool> queued;
  for (std::uint64_t i = 0; i < 6; ++i) queued.push_back(handle.broadcast_tx(transfer(i)).value_or(true));
  EXPECT_EQ(queued, (std::vector<bool>{true, true, true, true, false, false}));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(NetworkCommand::SetLocalHeight{1}));  // consensus room
  EXPECT_FALSE(tx.try_send(NetworkCommand::SetLocalHeight{2}));
  service.reset();
  auto gone = handle.broadcast_tx(transfer(9));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), NetworkError::Kind::kChannelClosed);
}

}  // namespace
}  // namespace veko
