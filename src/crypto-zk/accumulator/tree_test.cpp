/*
 * Checks the incremental CommitmentTree against a direct recomputation. naive_levels hashes every
 * level from all leaves, naive_root and naive_branch read from it, and NaiveTree copies the window
 * rules. The tests compare roots and branches at many leaf counts, random mixes of append and
 * truncate, the window as it slides past 2048 roots, rewind after the window fills, the capacity
 * limit, the empty tree and malformed branches.
 */
#include "crypto-zk/accumulator/tree.hpp"

#include <gtest/gtest.h>

#include <random>

namespace veko {
namespace {

// Z()[k] is the zero hash of height k.
const auto& Z = accumulator_zero_hashes;

// Each leaf is fixed by its seed, and each of its bytes is the low 8 bits of one mt19937_64 draw.
Commitment leaf(std::uint64_t seed) {
  Commitment c;
  std::mt19937_64 rng(seed);
  for (auto& b : c.bytes) b = static_cast<std::uint8_t>(rng());
  return c;
}

Hash512 node(const Hash512& a, const Hash512& b) { return accumulator_node(a, b); }

// The direct recomputation: every level from all leaves, a missing right partner replaced by the
// zero hash of the level below.
std::vector<std::vector<Hash512>> naive_levels(const std::vector<Commitment>& leaves) {
  std::vector<std::vector<Hash512>> levels(1);
  for (const auto& l : leaves) levels[0].push_back(l.to_hash());
  // Always builds all 32 levels above the leaves, so an empty input gives empty levels up to the
  // top.
  for (std::size_t i = 1; i <= 32; ++i) {
    const auto& cur = levels.back();
    std::vector<Hash512> next;
    for (std::size_t k = 0; k < cur.size(); k += 2) {
      // A missing right partner at level i − 1 becomes Z[i − 1], the padding that the header says
      // the incremental tree must match.
      next.push_back(node(cur[k], k + 1 < cur.size() ? cur[k + 1] : Z()[i - 1]));
    }
    levels.push_back(std::move(next));
  }
  return levels;
}

Hash512 naive_root(const std::vector<Commitment>& leaves) {
  // With no leaves, level 32 is empty, so the zero root is returned directly.
  if (leaves.empty()) return Z()[32];
  return naive_levels(leaves)[32][0];
}

MerkleBranch naive_branch(const std::vector<Commitment>& leaves, std::uint64_t index) {
  const auto levels = naive_levels(leaves);
  MerkleBranch b;
  b.leaf_index = index;
  std::uint64_t p = index;
  for (std::size_t k = 0; k < 32; ++k, p >>= 1) {
    const std::uint64_t s = p ^ 1;
    // Because the naive levels include the partial right-end nodes, only siblings beyond a level's
    // end need the zero hash.
    b.auth_path.push_back(s < levels[k].size() ? levels[k][s] : Z()[k]);
  }
  return b;
}

// The first two zero hashes are checked against hash512_tagged called directly. The empty tree
// must report Z32, hold a one-root window and refuse branch(0).
TEST(Accumulator, ZeroHashesAndTheEmptyTree) {
  EXPECT_EQ(Z()[0], hash512_tagged("VEKO-PQC-ACCUMULATOR-EMPTY-V1", as_bytes("EMPTY_LEAF")));
  Bytes pair(Z()[0].bytes.begin(), Z()[0].bytes.end());
  append(pair, Z()[0].bytes);
  EXPECT_EQ(Z()[1], hash512_tagged("VEKO-PQC-ACCUMULATOR-NODE-V1", pair));
  const CommitmentTree tree = accumulator_new();
  EXPECT_EQ(tree.leaf_count(), 0u);
  EXPECT_EQ(tree.root(), Z()[32]);
  EXPECT_EQ(accumulator_root(tree), Z()[32]);
  ASSERT_EQ(tree.recent_roots().size(), 1u);
  EXPECT_TRUE(accumulator_has_root(tree, Z()[32]));
  EXPECT_EQ(tree.capacity(), std::uint64_t{1} << 32);
  EXPECT_EQ(tree.branch(0).error(), ZkError::leaf_not_found(0));
}

TEST(Accumulator, OneAppendFoldsTheLeafWithZeroHashes) {
  CommitmentTree tree;
  const Commitment c = leaf(1);
  EXPECT_EQ(accumulator_append(tree, c).value(), 0u);
  Hash512 want = c.to_hash();
  for (std::size_t i = 0; i < 32; ++i) want = node(want, Z()[i]);
  EXPECT_EQ(tree.root(), want);
  EXPECT_TRUE(tree.has_root(Z()[32]));
  EXPECT_TRUE(tree.has_root(want));
  EXPECT_EQ(tree.leaves(), std::vector<Commitment>{c});
}

// Checkpoints cover every count from 1 to 70, p − 1, p and p + 1 for powers p from 128 to 2048,
// and 12 random counts between 71 and 2970.
TEST(Accumulator, RootsAndBranchesEqualTheDirectRecomputation) {
  CommitmentTree tree;
  std::vector<Commitment> leaves;
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> checkpoints;
  for (std::uint64_t n = 1; n <= 70; ++n) checkpoints.push_back(n);
  for (std::uint64_t p = 128; p <= 2048; p *= 2) checkpoints.insert(checkpoints.end(), {p - 1, p, p + 1});
  for (int i = 0; i < 12; ++i) checkpoints.push_back(71 + rng() % 2900);
  std::sort(checkpoints.begin(), checkpoints.end());
  std::size_t next = 0;
  for (std::uint64_t n = 1; n <= 3000; ++n) {
    leaves.push_back(leaf(n));
    ASSERT_EQ(tree.append(leaves.back()).value(), n - 1);
    if (next < checkpoints.size() && checkpoints[next] == n) {
      while (next < checkpoints.size() && checkpoints[next] == n) ++next;
      SCOPED_TRACE(n);
      const Hash512 want = naive_root(leaves);
      ASSERT_EQ(tree.root(), want);
      ASSERT_EQ(tree.compute_root(), want);
      // Checks the first, last, middle and a random leaf at each checkpoint.
      for (std::uint64_t i : {std::uint64_t{0}, n - 1, n / 2, rng() % n}) {
        const MerkleBranch b = tree.branch(i).value();
        ASSERT_EQ(b, naive_branch(leaves, i));
        EXPECT_TRUE(b.verify(leaves[i], want));
      }
    }
  }
  EXPECT_EQ(tree.leaves(), leaves);
}

// The window starts with Z32, so Z32 is still there after 2047 appends and is pushed out by the
// 2048th. After 2100 appends, it holds roots[53..2100], which is 2100 − 53 + 1 = 2048 roots.
TEST(Accumulator, AnchorWindowHoldsTheLast2048Roots) {
  CommitmentTree tree;
  std::vector<Commitment> leaves;
  std::vector<Hash512> roots{Z()[32]};  // roots[k] = root after k appends
  for (std::uint64_t n = 1; n <= 2100; ++n) {
    leaves.push_back(leaf(n + 7));
    tree.append(leaves.back()).value();
    roots.push_back(tree.root());
    if (n == 2047) {
      EXPECT_TRUE(tree.has_root(Z()[32]));
    }
    if (n == 2048) {
      EXPECT_FALSE(tree.has_root(Z()[32]));
      EXPECT_TRUE(tree.has_root(roots[1]));
      EXPECT_TRUE(tree.has_root(roots[2048]));
    }
  }
  ASSERT_EQ(tree.recent_roots().size(), 2048u);
  EXPECT_EQ(tree.recent_roots(), std::deque<Hash512>(roots.begin() + 53, roots.end()));
  EXPECT_FALSE(tree.has_root(roots[52]));
  EXPECT_TRUE(tree.has_root(roots[53]));
  // The window holds the roots of the direct recomputation, sampled across it.
  for (std::uint64_t k : {std::uint64_t{53}, std::uint64_t{1000}, std::uint64_t{2100}}) {
    EXPECT_TRUE(tree.has_root(naive_root({leaves.begin(), leaves.begin() + k})));
  }
  EXPECT_FALSE(tree.has_root(naive_root({leaves.begin(), leaves.begin() + 52})));
}

// The whole tree as the direct model would keep it: leaves, window and recomputed root.
struct NaiveTree {
  std::vector<Commitment> leaves;
  // Starts like CommitmentTree's constructor, with the empty root already in the window.
  std::deque<Hash512> recent{Z()[32]};
  Hash512 root = Z()[32];
  void push(const Hash512& r) {
    if (recent.size() == 2048) recent.pop_front();
    recent.push_back(r);
  }
  void append(const Commitment& c) {
    leaves.push_back(c);
    root = naive_root(leaves);
    push(root);
  }
  // Repeats truncate's rules independently, so any drift between the two shows up as a window
  // mismatch.
  void truncate(std::uint64_t n) {
    if (n >= leaves.size()) return;
    const std::uint64_t removed = leaves.size() - n;
    leaves.resize(n);
    root = naive_root(leaves);
    for (std::uint64_t i = 0; i < removed && !recent.empty(); ++i) recent.pop_back();
    if (!recent.empty() && recent.back() == root) return;
    push(root);
  }
};

TEST(Accumulator, RandomAppendsAndTruncationsMatchTheModel) {
  std::mt19937_64 rng(5);
  CommitmentTree tree;
  NaiveTree model;
  for (int op = 0; op < 600; ++op) {
    SCOPED_TRACE(op);
    // About one operation in ten truncates, and n is drawn from 0..size + 2, so some truncations
    // are no-ops.
    if (rng() % 10 == 0 && model.leaves.size() > 0) {
      const std::uint64_t n = rng() % (model.leaves.size() + 3);
      tree.truncate(n);
      model.truncate(n);
    } else {
      const Commitment c = leaf(rng());
      ASSERT_EQ(tree.append(c).value(), model.leaves.size());
      model.append(c);
    }
    // Root, window, leaves and one random branch are all compared after every operation.
    ASSERT_EQ(tree.root(), model.root);
    ASSERT_EQ(tree.recent_roots(), model.recent);
    ASSERT_EQ(tree.leaves(), model.leaves);
    if (!model.leaves.empty()) {
      const std::uint64_t i = rng() % model.leaves.size();
      ASSERT_EQ(tree.branch(i).value(), naive_branch(model.leaves, i));
    }
  }
}

TEST(Accumulator, TruncateRestoresTheEarlierWindow) {
  CommitmentTree tree;
  std::vector<Hash512> roots;
  for (int i = 0; i < 5; ++i) {
    tree.append(leaf(i)).value();
    roots.push_back(tree.root());
  }
  // After 5 appends the window is Z32 and roots[0..4], so dropping two leaves pops roots[4] and
  // roots[3].
  const auto window_after_three = std::deque<Hash512>{Z()[32], roots[0], roots[1], roots[2]};
  tree.truncate(3);
  EXPECT_EQ(tree.leaf_count(), 3u);
  EXPECT_EQ(tree.root(), roots[2]);
  EXPECT_EQ(tree.recent_roots(), window_after_three);
  tree.truncate(3);
  // Truncating to the current count and beyond it change nothing.
  tree.truncate(10);
  EXPECT_EQ(tree.recent_roots(), window_after_three);
  // Dropping three leaves pops back to Z32, which equals the new root, so nothing is pushed.
  tree.truncate(0);
  EXPECT_EQ(tree.root(), Z()[32]);
  EXPECT_EQ(tree.recent_roots(), std::deque<Hash512>{Z()[32]});
}

// With a full window, appends push the oldest roots out and truncate cannot bring them back;
// rewind to a mark can, and the tree then goes on exactly as one that never saw the appends.
TEST(Accumulator, RewindRestoresAFullWindow) {
  CommitmentTree tree, untouched;
  for (int i = 0; i < 2100; ++i) {
    tree.append(leaf(i)).value();
    untouched.append(leaf(i)).value();
  }
  ASSERT_EQ(tree.recent_roots().size(), 2048u);
  // After 2100 appends, the oldest root is the one after 53 appends.
  const Hash512 oldest = tree.recent_roots().front();
  const CommitmentTree::Mark mark = tree.mark();
  for (int i = 0; i < 5; ++i) tree.append(leaf(5000 + i)).value();
  EXPECT_FALSE(tree.has_root(oldest));

  CommitmentTree truncated = tree;
  // Truncating pops the five newest roots. The remaining top equals the root, so nothing is pushed
  // and the five lost old roots stay lost.
  truncated.truncate(2100);
  EXPECT_FALSE(truncated.has_root(oldest));  // what rewind is for

  tree.rewind(mark);
  EXPECT_TRUE(tree.has_root(oldest));
  EXPECT_EQ(tree.leaves(), untouched.leaves());
  EXPECT_EQ(tree.root(), untouched.root());
  EXPECT_EQ(tree.recent_roots(), untouched.recent_roots());
  // After rewind, a further append and a branch must match a tree that never saw the five extra
  // appends.
  tree.append(leaf(7000)).value();
  untouched.append(leaf(7000)).value();
  EXPECT_EQ(tree.recent_roots(), untouched.recent_roots());
  EXPECT_EQ(tree.branch(2099).value(), untouched.branch(2099).value());
}

TEST(Accumulator, CapacityEdge) {
  // A small injected capacity stands for 2^32: the last free index is accepted, the next append is
  // refused and changes nothing.
  CommitmentTree tree(5);
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(tree.append(leaf(i)).value(), i);
  const Hash512 root = tree.root();
  const auto window = tree.recent_roots();
  auto full = tree.append(leaf(99));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), ZkError::accumulator_full());
  EXPECT_EQ(tree.leaf_count(), 5u);
  EXPECT_EQ(tree.root(), root);
  EXPECT_EQ(tree.recent_roots(), window);
  // A capacity above what depth 32 holds is still bounded by it.
  EXPECT_EQ(CommitmentTree(std::uint64_t{1} << 40).append(leaf(1)).value(), 0u);
}

// Uses leaf 6 of a 9-leaf tree. A path one entry short or one entry long, an index of 2^32, and
// index 7 (which reverses the level-0 order) must all return false instead of failing.
TEST(MerkleBranchVerify, MalformedBranchesAreFalse) {
  CommitmentTree tree;
  for (int i = 0; i < 9; ++i) tree.append(leaf(i)).value();
  const Commitment l6 = tree.leaves()[6];
  const MerkleBranch good = tree.branch(6).value();
  EXPECT_TRUE(good.verify(l6, tree.root()));
  EXPECT_FALSE(good.verify(leaf(100), tree.root()));
  EXPECT_FALSE(good.verify(l6, Z()[32]));
  MerkleBranch b = good;
  b.auth_path.pop_back();
  EXPECT_FALSE(b.verify(l6, tree.root()));
  b = good;
  b.auth_path.push_back(Z()[0]);
  EXPECT_FALSE(b.verify(l6, tree.root()));
  b = good;
  b.leaf_index = std::uint64_t{1} << 32;
  EXPECT_FALSE(b.verify(l6, tree.root()));
  b = good;
  b.leaf_index = 7;
  EXPECT_FALSE(b.verify(l6, tree.root()));
  // Decoding the encoding gives the same verdict.
  EXPECT_TRUE(MerkleBranch::decode(good.encode()).value().verify(l6, tree.root()));
}

}  // namespace
}  // namespace veko
