// The held-block table's room rules: a proposal that waits for its leader's vote always finds a
// place, blocks that catch-up can bring again give way first (oldest first), a synced block takes
// only a free place, and no host holds more than a quarter of the table.

#include "node/cluster/worker/held_blocks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "common/bytes.hpp"

namespace veko {
namespace {

constexpr auto kWaiting = HeldReason::kLeaderVoteNotSeen;
constexpr auto kSynced = HeldReason::kCommitProofIncomplete;
constexpr auto kParentUnknown = HeldReason::kParentUnknown;

// A distinct block per salt; the table looks at nothing but the hash, the height and the view.
Block block_at(std::uint64_t view, std::uint64_t salt) {
  static const Transaction coinbase =
      Transaction::coinbase(1, Amount(1), hash512("acuñador"), as_bytes(std::string_view("test"))).value();
  std::vector<Transaction> txs{coinbase};
  BlockHeader h;
  h.height = 7;
  h.view = view;
  h.timestamp = salt;
  h.tx_merkle_root = tx_merkle_root(txs);
  return Block::create(std::move(h), std::move(txs)).value();
}

std::string peer(int n) { return fmt::format("10.0.0.{}:9000", n); }

// Four peers fill the table with synced blocks, 16 each; then 64 proposals, from peers of their own,
// each take a place, pushing out the synced blocks oldest first.
TEST(HeldBlocksRoom, ProposalsWaitingForTheirVoteAlwaysFindAPlace) {
  HeldBlocks table;
  std::vector<Hash512> synced;
  std::uint64_t salt = 0;
  for (int p = 1; p <= 4; ++p) {
    for (int k = 0; k < 16; ++k) {
      Block b = block_at(3, ++salt);
      synced.push_back(b.hash());
      ASSERT_TRUE(table.put(std::move(b), kSynced, peer(p)));
    }
  }
  ASSERT_EQ(table.size(), HeldBlocks::kCapacity);
  EXPECT_FALSE(table.put(block_at(3, ++salt), kSynced, peer(5))) << "a synced block takes only a free place";

  for (std::size_t k = 0; k < synced.size(); ++k) {
    Block proposal = block_at(100 + k, ++salt);
    const Hash512 hash = proposal.hash();
    ASSERT_TRUE(table.put(std::move(proposal), kWaiting, peer(10 + static_cast<int>(k % 8)))) << k;
    EXPECT_NE(table.find(hash), nullptr);
    EXPECT_EQ(table.find(synced[k]), nullptr) << "the oldest synced block gives way first";
    if (k + 1 < synced.size()) {
      EXPECT_NE(table.find(synced[k + 1]), nullptr);
    }
    EXPECT_EQ(table.size(), HeldBlocks::kCapacity);
  }
  // Only proposals are left: the next one pushes out the lowest view among them.
  ASSERT_TRUE(table.put(block_at(500, ++salt), kWaiting, peer(20)));
  std::uint64_t low_view = UINT64_MAX;
  table.for_each([&](const HeldBlock& e) { low_view = std::min(low_view, e.block.header().view); });
  EXPECT_EQ(low_view, 101u);
}

// One peer's entries stop at 16 while the table has room: its next synced block is refused, its
// next proposal replaces one of its own (a synced block first, oldest first; then its lowest-view
// proposal). Another peer's entries are never touched.
TEST(HeldBlocksRoom, OneSenderHoldsAQuarterAtMost) {
  HeldBlocks table;
  std::uint64_t salt = 0;
  std::vector<Hash512> own_synced;
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(table.put(block_at(3, ++salt), kSynced, peer(2)));
  for (int k = 0; k < 16; ++k) {
    Block b = block_at(3, ++salt);
    own_synced.push_back(b.hash());
    ASSERT_TRUE(table.put(std::move(b), kSynced, peer(1)));
  }
  EXPECT_FALSE(table.put(block_at(3, ++salt), kSynced, peer(1)));
  EXPECT_EQ(table.count_from(peer(1)), HeldBlocks::kPerSender);

  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(table.put(block_at(50 + k, ++salt), kWaiting, peer(1)));
    EXPECT_EQ(table.count_from(peer(1)), HeldBlocks::kPerSender);
    EXPECT_EQ(table.count_from(peer(2)), 8u);
    if (k < 16) {
      EXPECT_EQ(table.find(own_synced[k]), nullptr);
    }
  }
  // After 20 proposals its 16 places hold its newest ones, views 54 to 69.
  std::uint64_t low_view = UINT64_MAX;
  table.for_each([&](const HeldBlock& e) {
    if (e.sender == peer(1)) low_view = std::min(low_view, e.block.header().view);
  });
  EXPECT_EQ(low_view, 54u);
}

// A share is a host's, not a connection's: new ports of one address, or new addresses of one IPv6
// /64, never buy more than a quarter of the table, and room for a host's next proposal comes from
// its own entries, whichever of its connections sent them.
TEST(HeldBlocksRoom, AHostsConnectionsShareOneQuarter) {
  struct Case {
    std::string_view name;
    std::function<std::string(int)> connection;  // the host's k-th connection
  };
  const Case kCases[] = {
      {"ports of one IPv4 address", [](int k) { return fmt::format("10.0.0.7:{}", 20000 + k); }},
      {"addresses of one IPv6 /64", [](int k) { return fmt::format("[2001:db8:1:2::{:x}]:9000", k + 1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HeldBlocks table;
    std::uint64_t salt = 0;
    const Block other = block_at(3, ++salt);
    ASSERT_TRUE(table.put(other, kWaiting, peer(2)));
    for (int k = 0; k < 40; ++k) {
      ASSERT_TRUE(table.put(block_at(100 + k, ++salt), kWaiting, c.connection(k)));
      EXPECT_LE(table.count_from(c.connection(k)), HeldBlocks::kPerSender) << k;
    }
    EXPECT_EQ(table.count_from(c.connection(0)), HeldBlocks::kPerSender);
    EXPECT_EQ(table.size(), HeldBlocks::kPerSender + 1);
    EXPECT_NE(table.find(other.hash()), nullptr);
  }
}

// Junk proposals from many connections cannot push out the one proposal an honest peer sent: room
// comes from the sender holding the most entries, however high or low the junk's views.
TEST(HeldBlocksRoom, JunkFromManySendersCannotPushOutAnHonestProposal) {
  HeldBlocks table;
  std::uint64_t salt = 0;
  for (int p = 1; p <= 4; ++p) {
    for (int k = 0; k < 16; ++k) {
      ++salt;
      ASSERT_TRUE(table.put(block_at(1'000'000 + salt, salt), kWaiting, peer(p)));
    }
  }
  const Block honest = block_at(40, ++salt);
  ASSERT_TRUE(table.put(honest, kWaiting, peer(9)));
  for (int k = 0; k < 100; ++k) {
    // Views below and above the honest one, from the full senders and from fresh ones.
    const std::uint64_t view = k % 2 == 0 ? 1 : 2'000'000;
    ASSERT_TRUE(table.put(block_at(view, ++salt), kWaiting, peer(1 + k % 7)));
    ASSERT_NE(table.find(honest.hash()), nullptr) << k;
    ASSERT_EQ(table.size(), HeldBlocks::kCapacity);
  }
}

// A block held again keeps its sender and its place and takes the new reason; a reason that
// changes forgets the last proof check.
TEST(HeldBlocksRoom, AHeldBlockPutAgainTakesTheNewReason) {
  HeldBlocks table;
  const Block b = block_at(9, 1);
  ASSERT_TRUE(table.put(b, kWaiting, peer(1)));
  table.mark_proof_checked(b.hash(), 5);
  ASSERT_TRUE(table.put(b, kParentUnknown, peer(2)));
  const HeldBlock* e = table.find(b.hash());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason, kParentUnknown);
  EXPECT_EQ(e->sender, peer(1));
  EXPECT_EQ(e->arrival, 0u);
  EXPECT_EQ(e->proof_checked, HeldBlock::kNeverChecked);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace veko
