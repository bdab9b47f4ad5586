// Seeded property test of the commit rule together with the safety rules: forests of blocks grown by
// a committee of four (one of them faulty) that votes under check_safe_node, delivered to several
// trees in random orders, never commit two blocks at one height.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "consensus/block_tree.hpp"
#include "consensus/safety_rules.hpp"
#include "consensus/tree_testutil.hpp"
#include "ledger/keyed_hash.hpp"

namespace veko {
namespace {

using testing::certificate_for;
using testing::make_block;

constexpr int kMembers = 4;
constexpr int kQuorum = 3;  // floor(2 * 4 / 3) + 1

struct Forest {
  std::vector<Block> blocks;
  std::vector<QuorumCertificate> certificates;
  std::unordered_map<Hash512, const Block*, ProcessKeyedHash> by_hash;
};

// Grows a forest over `rounds` proposals. Leaders sometimes skip views, build a few certificates
// back or equivocate (two blocks in one view); members sometimes miss a proposal or a certificate.
// With `honest`, members 0-2 vote only what check_safe_node allows (locking on the justify
// certificate, then recording the vote, as a validator does) and member 3 votes for everything;
// without it all four vote for everything. The rates are tuned so that dropping either the lock
// test of check_safe_node or the consecutive-view test of commit_on_qc makes most seeds fork.
Forest grow_forest(std::mt19937_64& rng, bool honest, int rounds) {
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  std::vector<SafetyRules> members(kMembers);
  std::vector<QuorumCertificate> known{QuorumCertificate::genesis()};
  Forest forest;
  forest.blocks.reserve(2 * rounds);
  std::uint64_t view = 0;
  for (int round = 0; round < rounds; ++round) {
    view += chance(10) ? 2 : 1;
    const int proposals = chance(15) ? 2 : 1;
    for (int p = 0; p < proposals; ++p) {
      const QuorumCertificate& highest =
          *std::ranges::max_element(known, {}, [](const QuorumCertificate& q) { return q.view; });
      // A leader that missed the latest certificates builds a few certificates back.
      std::size_t back = chance(50) ? 1 : rng() % 5;
      if (back >= known.size()) back = 0;
      const QuorumCertificate justify = chance(70) ? known[known.size() - 1 - back] : highest;
      forest.blocks.push_back(make_block(justify.block_hash, justify, justify.height + 1, view,
                                         static_cast<std::uint64_t>(round * 2 + p)));
      const Block& block = forest.blocks.back();

      int votes = 0;
      for (int m = 0; m < kMembers; ++m) {
        if (chance(10)) continue;  // did not receive the proposal
        const bool faulty = !honest || m == kMembers - 1;
        if (!faulty) {
          if (!check_safe_node(members[m], block)) continue;
          EXPECT_TRUE(update_locked_qc(members[m], justify));
          EXPECT_TRUE(record_vote(members[m], view));
        }
        ++votes;
      }
      if (votes < kQuorum) continue;
      const QuorumCertificate qc = certificate_for(block);
      known.push_back(qc);
      forest.certificates.push_back(qc);
      for (auto& member : members) {
        if (chance(10)) {
          EXPECT_TRUE(update_locked_qc(member, qc));  // saw the new certificate
        }
      }
    }
  }
  for (const Block& b : forest.blocks) forest.by_hash.emplace(b.hash(), &b);
  return forest;
}

// The committed set of one tree is a prefix of one chain: every committed block's parent is
// committed (or is genesis), and no two committed blocks share a height. `chain` collects, across
// all trees of one forest, the block committed at each height; a second block at a height is a fork.
// Returns false on the first violation.
bool committed_is_chain_prefix(const BlockTree& tree, const Forest& forest, std::map<std::uint64_t, Hash512>& chain) {
  std::map<std::uint64_t, Hash512> heights;
  for (const Hash512& h : tree.committed_history()) {
    const BlockHeader& header = forest.by_hash.at(h)->header();
    if (!heights.emplace(header.height, h).second) return false;
    if (!header.parent_hash.is_zero() && !tree.is_committed(header.parent_hash)) return false;
    auto [it, fresh] = chain.emplace(header.height, h);
    if (!fresh && it->second != h) return false;
  }
  return true;
}

// Delivers the forest to `trees` fresh trees, blocks and certificates interleaved at random, then
// every certificate once more. Returns false when some tree ever held a committed set that is not a
// prefix of the one chain; `committed` receives the final committed count of the first tree.
bool deliver(const Forest& forest, std::mt19937_64& rng, int trees, std::size_t& committed) {
  struct Event {
    const Block* block = nullptr;
    const QuorumCertificate* qc = nullptr;
  };
  std::vector<Event> events;
  for (const Block& b : forest.blocks) events.push_back({&b, nullptr});
  for (const QuorumCertificate& q : forest.certificates) events.push_back({nullptr, &q});

  std::map<std::uint64_t, Hash512> chain;
  std::vector<std::vector<Hash512>> finals;
  for (int t = 0; t < trees; ++t) {
    BlockTree tree;
    std::ranges::shuffle(events, rng);
    for (const Event& e : events) {
      if (e.block != nullptr) {
        tree.insert_block(*e.block);
      } else {
        tree.commit_on_qc(*e.qc);
      }
      if (!committed_is_chain_prefix(tree, forest, chain)) return false;
    }
    std::vector<const QuorumCertificate*> again;
    for (const QuorumCertificate& q : forest.certificates) again.push_back(&q);
    std::ranges::shuffle(again, rng);
    for (const QuorumCertificate* q : again) {
      tree.commit_on_qc(*q);
      if (!committed_is_chain_prefix(tree, forest, chain)) return false;
    }
    std::vector<Hash512> final_set(tree.committed_history().begin(), tree.committed_history().end());
    std::ranges::sort(final_set, {}, [](const Hash512& h) { return h.bytes; });
    finals.push_back(std::move(final_set));
  }
  // With every block held, every certificate ends up applied, whatever the order before.
  for (const auto& f : finals) EXPECT_EQ(f, finals.front());
  committed = finals.front().size();
  return true;
}

TEST(CommitProperty, SafeVotersNeverCommitTwoBlocksAtOneHeight) {
  std::size_t total_committed = 0, forests_with_forks = 0;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const Forest forest = grow_forest(rng, /*honest=*/true, 30);
    // Count forests in which the leaders really forked: two certified blocks at one height.
    std::map<std::uint64_t, int> certified_at;
    for (const auto& q : forest.certificates) ++certified_at[q.height];
    if (std::ranges::any_of(certified_at, [](const auto& e) { return e.second > 1; })) ++forests_with_forks;

    std::size_t committed = 0;
    ASSERT_TRUE(deliver(forest, rng, 3, committed));
    total_committed += committed;
  }
  // The property is not vacuous: chains get long, and forks were certified along the way.
  EXPECT_GT(total_committed, 300u * 5);
  EXPECT_GT(forests_with_forks, 30u);
}

TEST(CommitProperty, CheckerCatchesForksWhenVotersIgnoreTheRules) {
  int caught = 0;
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    std::mt19937_64 rng(seed);
    const Forest forest = grow_forest(rng, /*honest=*/false, 30);
    std::size_t committed = 0;
    if (!deliver(forest, rng, 1, committed)) ++caught;
  }
  EXPECT_GT(caught, 10);
}

}  // namespace
}  // namespace veko
