// The event handler and the pacemaker of several nodes together, over a router instead of sockets.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "node/cluster/events/network_cluster_testutil.hpp"
#include "storage/block_store.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "types/amount.hpp"

namespace veko::testing {
namespace {

class NetClusterTest : public FastDirTest {};

TEST_F(NetClusterTest, FourNodesFinaliseOverCompactBlocks) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
  cluster.connect_all();
  ASSERT_TRUE(cluster.run_until_committed(5, 40));
  EXPECT_TRUE(cluster.failures().empty());
  const auto reference = cluster.chain(0);
  for (std::size_t i = 1; i < 4; ++i) {
    auto c = cluster.chain(i);
    const std::size_t n = std::min(c.size(), reference.size());
    EXPECT_TRUE(std::equal(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n), reference.begin())) << "node" << i + 1;
  }
}

// The view of the first block node `i` votes for after view `after`; nothing when it never did.
std::optional<std::uint64_t> first_vote_after(const NetCluster& c, std::size_t i, std::uint64_t after) {
  for (const auto& cmd : c.commands(i)) {
    if (const auto* v = cmd.get_if<NetworkCommand::BroadcastVote>(); v != nullptr && v->vote.view > after) return v->vote.view;
  }
  return std::nullopt;
}

std::uint64_t max_view(NetCluster& c) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c.running(i)) v = std::max(v, c.view(i));
  }
  return v;
}

// Ticks until node `i` votes for a block of a view after `after`, at most `views` views on.
std::optional<std::uint64_t> tick_until_vote(NetCluster& c, std::size_t i, std::uint64_t after, std::uint64_t views) {
  for (int t = 0; t < 200 && max_view(c) <= after + views; ++t) {
    if (auto v = first_vote_after(c, i, after); v && *v <= after + views) return v;
    c.tick();
  }
  auto v = first_vote_after(c, i, after);
  if (v && *v <= after + views) return v;
  return std::nullopt;
}

// Every running node's chain is a prefix of the longest one.
void expect_one_chain(NetCluster& c) {
  std::vector<Hash512> longest;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!c.running(i)) continue;
    auto chain = c.chain(i);
    if (chain.size() > longest.size()) longest = chain;
  }
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!c.running(i)) continue;
    auto chain = c.chain(i);
    EXPECT_TRUE(std::equal(chain.begin(), chain.end(), longest.begin())) << "node" << i + 1;
  }
}

// A node that misses one proposal holds the next one for its unknown parent, asks the proposer
// for the blocks in between and votes again within a few views, without a new connection.
TEST_F(NetClusterTest, NodeThatMissesACompactBlockVotesAgain) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
  cluster.connect_all();
  ASSERT_TRUE(cluster.run_until_committed(3, 40));
  std::optional<std::uint64_t> lost_view;
  cluster.set_rule([&](std::size_t, std::size_t to, const NetworkMessage& m) {
    const auto* compact = m.get_if<NetworkMessage::GossipCompactBlock>();
    if (compact == nullptr || to != 3) return true;
    if (!lost_view) lost_view = compact->header->view;
    return compact->header->view != *lost_view;
  });
  for (int t = 0; t < 10 && !lost_view; ++t) cluster.tick();
  ASSERT_TRUE(lost_view.has_value());
  auto voted = tick_until_vote(cluster, 3, *lost_view, 4);
  EXPECT_TRUE(voted.has_value()) << "node 4 did not vote within 4 views of view " << *lost_view;
  const std::uint64_t target = cluster.committed(0) + 2;
  ASSERT_TRUE(cluster.run_until_committed(target, 40));
  expect_one_chain(cluster);
  EXPECT_TRUE(cluster.failures().empty());
}

// Down for 30 views, then restarted: caught up through its peers' blocks and voting within 8
// views of its reconnection.
TEST_F(NetClusterTest, RestartedNodeVotesAgain) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
  cluster.connect_all();
  ASSERT_TRUE(cluster.run_until_committed(2, 40));
  cluster.stop(3);
  const std::uint64_t down_at = max_view(cluster);
  for (int t = 0; t < 400 && max_view(cluster) < down_at + 30; ++t) cluster.tick();
  ASSERT_GE(max_view(cluster), down_at + 30);
  cluster.restart(3);
  cluster.connect_all();
  const std::uint64_t back_at = max_view(cluster);
  auto voted = tick_until_vote(cluster, 3, back_at, 8);
  EXPECT_TRUE(voted.has_value()) << "node 4 did not vote within 8 views of view " << back_at;
  ASSERT_TRUE(cluster.run_until_committed(cluster.committed(0) + 1, 40));
  expect_one_chain(cluster);
  EXPECT_TRUE(cluster.failures().empty());
}

// Node 3 stopped while the others commit a few blocks, then node 4 frozen and node 3 restarted: the
// chain needs node 3's vote, and node 3 needs the blocks the others hold above its committed height
// (committed and certified there, but proven committed only by blocks not made yet). Catch-up hands
// those over with their certificates; node 3 votes and the chain moves on.
TEST_F(NetClusterTest, ARestartedValidatorBehindRejoinsWhileAnotherIsFrozen) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
  cluster.connect_all();
  ASSERT_TRUE(cluster.run_until_committed(3, 40));
  cluster.stop(2);
  const std::uint64_t left_at = cluster.committed(0);
  for (int t = 0; t < 100 && cluster.committed(0) < left_at + 4; ++t) cluster.tick();
  ASSERT_GE(cluster.committed(0), left_at + 4);
  cluster.stop(3);
  cluster.restart(2);
  const std::uint64_t frozen_at = std::max(cluster.committed(0), cluster.committed(1));
  ASSERT_LT(cluster.committed(2), frozen_at);  // behind when it comes back
  cluster.connect_all();
  // run_until_committed looks at the running nodes: 1, 2 and the restarted 3.
  ASSERT_TRUE(cluster.run_until_committed(frozen_at + 3, 150))
      << "committed: " << cluster.committed(0) << ", " << cluster.committed(1) << ", " << cluster.committed(2);
  expect_one_chain(cluster);
  EXPECT_TRUE(cluster.failures().empty());
}

// Elections every ten blocks. A validator stopped at or just below the election's block and started
// again while the others stand one to three blocks past it needs the blocks its peers hold above
// what they have committed, certified, before it can commit the election and tell which committee
// certifies the next block; its requests at the connection bring them. Where those answers are lost,
// the proposals, votes and certificates it then hears stand on blocks it lacks, on the far side of
// an election it has not committed: it asks their senders for those blocks. Either way it is back at
// the others' height within a few ticks, with no new connection.
TEST_F(NetClusterTest, AValidatorRestartedJustPastAnElectionCatchesUpByItself) {
  constexpr std::uint64_t kEpoch = 10;
  constexpr std::uint64_t kElection = 2 * kEpoch;
  // A tick is 4 s: the node asks again on the next proposal it hears (within a tick), where a retry
  // that waited for five quiet seconds would take two or more.
  constexpr int kTicksToCatchUp = 4;
  struct Row {
    std::uint64_t stopped_below;  // the restarted node's committed height: the election's minus this
    std::uint64_t others_past;    // the others' committed height at the restart: the election's plus this
    bool answers_lost;            // the answers to its requests at the connection never reach it
  };
  const Row rows[] = {{0, 1, false}, {1, 2, false}, {2, 3, false}, {0, 1, true}, {1, 1, true}, {2, 2, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("stopped at e-{}, others at e+{}{}", row.stopped_below, row.others_past,
                             row.answers_lost ? ", its first answers lost" : ""));
    NetCluster cluster(dir() / fmt::format("below{}-past{}-{}", row.stopped_below, row.others_past, row.answers_lost),
                       {.epoch_length = kEpoch});
    bool losing = false;
    cluster.set_rule([&](std::size_t, std::size_t to, const NetworkMessage& m) {
      return !(losing && to == 3 && m.is<NetworkMessage::BlocksResponse>());
    });
    for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
    cluster.connect_all();
    for (int t = 0; t < 200 && cluster.committed(3) < kElection - row.stopped_below; ++t) cluster.tick();
    const std::uint64_t stopped_at = cluster.committed(3);
    ASSERT_GE(stopped_at, kElection - row.stopped_below);
    ASSERT_LE(stopped_at, kElection);
    cluster.stop(3);
    auto others_low = [&] { return std::min({cluster.committed(0), cluster.committed(1), cluster.committed(2)}); };
    for (int t = 0; t < 200 && others_low() < kElection + row.others_past; ++t) cluster.tick();
    const std::uint64_t others_at = others_low();
    ASSERT_GE(others_at, kElection + row.others_past);
    ASSERT_LE(others_at, kElection + 3);
    losing = row.answers_lost;
    cluster.restart(3);
    cluster.connect_all();
    losing = false;
    int ticks = 0;
    while (ticks < kTicksToCatchUp && cluster.committed(3) < others_at) {
      cluster.tick();
      ++ticks;
    }
    fmt::print("node 4 stopped at #{}, back with the others at #{}{}: at #{} after {} tick(s) (the others at #{})\n",
               stopped_at, others_at, row.answers_lost ? " (its first answers lost)" : "", cluster.committed(3), ticks,
               others_low());
    EXPECT_GE(cluster.committed(3), others_at) << "node 4 stayed behind after " << ticks << " ticks";
    if (cluster.committed(3) < others_at) continue;
    // And it goes on with the others.
    ASSERT_TRUE(cluster.run_until_committed(others_low() + 2, 40));
    expect_one_chain(cluster);
    EXPECT_TRUE(cluster.failures().empty());
  }
}

// A node started three views after the others.
TEST_F(NetClusterTest, LateNodeVotes) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 3; ++i) cluster.start(i);
  cluster.connect_all();
  for (int t = 0; t < 100 && max_view(cluster) < 4; ++t) cluster.tick();
  cluster.start(3);
  cluster.connect_all();
  const std::uint64_t joined_at = max_view(cluster);
  auto voted = tick_until_vote(cluster, 3, joined_at, 8);
  EXPECT_TRUE(voted.has_value()) << "node 4 did not vote within 8 views of view " << joined_at;
  ASSERT_TRUE(cluster.run_until_committed(cluster.committed(0) + 1, 40));
  expect_one_chain(cluster);
  EXPECT_TRUE(cluster.failures().empty());
}

// A transfer only the first node holds: its proposal carries the short identifier, the others
// fetch the transaction from it and every node commits it.
TEST_F(NetClusterTest, MissingTransactionsAreFetchedFromTheProposer) {
  NetCluster cluster(dir(), {});
  for (std::size_t i = 0; i < 4; ++i) cluster.start(i);
  cluster.connect_all();
  const UtxoState genesis = funded_genesis_state();
  const UtxoRecord funds = genesis.utxos_of(wallet(1).address).front();
  const u128 amount = 5 * kBrenmarPerVeko;
  const Transaction transfer =
      build(genesis, {{funds.outpoint, &wallet(1)}},
            {pay(wallet(2).address, amount), pay(wallet(1).address, funds.amount - amount - kBrenmarPerVeko / 100)});
  {
    auto w = cluster.worker(0)->lock().value();
    ASSERT_TRUE(w->admit_transaction(transfer, cluster.time().unix_secs).has_value());
  }
  const Hash512 id = tx_id(transfer);
  auto committed_everywhere = [&] {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto chain = cluster.chain(i);
      bool found = false;
      for (std::uint64_t h = 1; h <= chain.size() && !found; ++h) {
        auto block = load_block_by_height(cluster.test_node(i).dir(), h);
        if (!block) continue;
        for (const auto& tx : block->regular_transactions()) found = found || tx_id(tx) == id;
      }
      if (!found) return false;
    }
    return true;
  };
  bool done = false;
  for (int t = 0; t < 30 && !done; ++t) {
    cluster.tick();
    done = committed_everywhere();
  }
  EXPECT_TRUE(done);
  std::size_t fetched = 0;
  for (std::size_t i = 1; i < 4; ++i) {
    for (const auto& c : cluster.commands(i)) {
      const auto* send = c.get_if<NetworkCommand::SendTo>();
      fetched += send != nullptr && send->message.is<NetworkMessage::GetBlockTxs>() ? 1 : 0;
    }
  }
  EXPECT_GE(fetched, 1u);
  expect_one_chain(cluster);
  EXPECT_TRUE(cluster.failures().empty());
}

}  // namespace
}  // namespace veko::testing
