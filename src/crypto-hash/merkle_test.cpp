#include <gtest/gtest.h>

#include "crypto-hash/merkle.hpp"

namespace veko {
namespace {

std::vector<Hash512> leaves(std::size_t n) {
  std::vector<Hash512> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(hash512(fmt::format("hoja {}", i)));
  return v;
}

TEST(MerkleBuild, ShapesOfSmallTrees) {
  auto l = leaves(5);
  // One leaf: the root is the leaf itself, not hashed.
  auto t1 = *merkle_build(std::span(l).first(1));
  EXPECT_EQ(t1.root(), l[0]);
  EXPECT_TRUE(merkle_proof(t1, 0)->steps.empty());

  auto t2 = *merkle_build(std::span(l).first(2));
  EXPECT_EQ(t2.root(), merkle_node(l[0], l[1]));

  auto t3 = *merkle_build(std::span(l).first(3));
  EXPECT_EQ(t3.root(), merkle_node(merkle_node(l[0], l[1]), merkle_promote(l[2])));

  auto t5 = *merkle_build(l);
  Hash512 a = merkle_node(l[0], l[1]), b = merkle_node(l[2], l[3]);
  EXPECT_EQ(t5.root(), merkle_node(merkle_node(a, b), merkle_promote(merkle_promote(l[4]))));

  std::vector<Hash512> same{l[0], l[0]};
  EXPECT_EQ(merkle_build(same)->root(), merkle_node(l[0], l[0]));
  EXPECT_EQ(merkle_build(std::span<const Hash512>{}).error(), HashError::empty_tree());
}

// Roots computed by the independent Python reference (testdata/stark/reference_prover.py), so that a
// wrong node or promotion tag cannot hide behind the shape test above, which uses the same helpers.
TEST(MerkleBuild, RootsMatchTheIndependentReference) {
  struct Case {
    std::size_t leaves;
    const char* root;
  };
  const Case cases[] = {
      {3, "c1d891b376368977c9d423e7f92c2e6b9bceac96b327abceb34b33c32a2993c03b74e51291ab9cfbe4b0f21145a870aa97906343409579c5affb4cee725d1ac1"},
      {5, "80380880620430514fb30edf0314f4e714f7569d80b89bec325d2c4bbd4ea3e569daf333fb21edf992dbd58bb75dcdfaa51e2e60de95939cd98f9c50b329b49d"},
      {6, "b429153e5cbc7b018aeb74a3e37734875f298e697483dc8d6fb0775c7dc867e90ff230b272503f640c8dd185a5d97f6b521625aefdbfd9b46854d07bad19194c"},
      {7, "d56680fd469f188cedc7c4b60fe57e545cbb6693a39d896638089fe1241d1c1b705ea8f692fdab10203a0470e0ccb5e817753482d37a654f1f065192c34afa5d"},
  };
  const auto l = leaves(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaves);
    EXPECT_EQ(merkle_build(std::span(l).first(c.leaves))->root().to_hex(), c.root);
  }
}

// The root level by level, one merkle_node or merkle_promote at a time.
Hash512 root_node_by_node(std::vector<Hash512> level) {
  while (level.size() > 1) {
    std::vector<Hash512> next;
    for (std::size_t j = 0; 2 * j < level.size(); ++j) {
      next.push_back(2 * j + 1 < level.size() ? merkle_node(level[2 * j], level[2 * j + 1]) : merkle_promote(level[2 * j]));
    }
    level = std::move(next);
  }
  return level.front();
}

// Many nodes per pass, in every lane count and for runs longer than one pass, into a fresh array
// and over the children themselves.
TEST(MerkleNodes, EqualsOneNodeAtATime) {
  const auto l = leaves(2 * 40);
  for (std::size_t count = 0; count <= 40; ++count) {
    SCOPED_TRACE(count);
    std::vector<Hash512> expected;
    for (std::size_t i = 0; i < count; ++i) expected.push_back(merkle_node(l[2 * i], l[2 * i + 1]));
    std::vector<Hash512> fresh(count);
    merkle_nodes(l.data(), count, fresh.data());
    EXPECT_EQ(fresh, expected);
    std::vector<Hash512> in_place(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(2 * count));
    merkle_nodes(in_place.data(), count, in_place.data());
    in_place.resize(count);
    EXPECT_EQ(in_place, expected);
  }
}

// The streamed and the built root must equal the node-by-node one for every shape: each count up to
// 130 (every mix of odd levels that low), the powers of two and their neighbours further up (the
// stream hashes whole runs of 256 leaves at once), and counts whose levels are odd all the way.
TEST(MerkleRootStream, EqualsTheRootNodeByNodeForEveryShape) {
  std::vector<std::size_t> counts;
  for (std::size_t n = 1; n <= 130; ++n) counts.push_back(n);
  for (std::size_t p : {256u, 512u, 1024u, 4096u}) counts.insert(counts.end(), {p - 1, p, p + 1});
  counts.insert(counts.end(), {2731, 3 * 256 + 1, 5 * 256});
  const auto l = leaves(4097);
  for (std::size_t n : counts) {
    SCOPED_TRACE(n);
    const std::vector<Hash512> first(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n));
    const Hash512 expected = root_node_by_node(first);
    MerkleRootStream stream(n);
    for (std::size_t i = 0; i < n; ++i) stream.add(l[i]);
    EXPECT_EQ(stream.root(), expected);
    EXPECT_EQ(merkle_build(first)->root(), expected);
  }
  EXPECT_EQ(MerkleRootStream(0).root(), Hash512::zero());
}

TEST(MerkleProof, PathsOfSmallTrees) {
  auto l = leaves(3);
  auto t2 = *merkle_build(std::span(l).first(2));
  EXPECT_EQ(merkle_proof(t2, 0)->steps, (std::vector<MerkleStep>{{1, l[1]}}));
  EXPECT_EQ(merkle_proof(t2, 1)->steps, (std::vector<MerkleStep>{{0, l[0]}}));
  auto t3 = *merkle_build(l);
  EXPECT_EQ(merkle_proof(t3, 2)->steps, (std::vector<MerkleStep>{{2, Hash512{}}, {0, merkle_node(l[0], l[1])}}));
  EXPECT_EQ(merkle_proof(t3, 3).error(), HashError::leaf_index_out_of_range(3, 3));
  EXPECT_EQ(merkle_proof(MerkleTree{}, 0).error(), HashError::leaf_index_out_of_range(0, 0));
}

TEST(MerkleProof, EveryLeafVerifiesForManySizes) {
  for (std::size_t n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33}) {
    auto l = leaves(n);
    auto t = *merkle_build(l);
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(fmt::format("n={} i={}", n, i));
      auto p = *merkle_proof(t, i);
      EXPECT_TRUE(merkle_proof_verify(p, t.root(), l[i]));
      EXPECT_FALSE(merkle_proof_verify(p, t.root(), l[(i + 1) % n]) && n > 1);
    }
  }
}

TEST(MerkleProofVerify, RefusesTamperedPaths) {
  auto l = leaves(5);
  auto t = *merkle_build(l);
  const Hash512 root = t.root();
  const MerkleProof good4 = *merkle_proof(t, 4);  // promoted twice, then left sibling
  const MerkleProof good1 = *merkle_proof(t, 1);
  ASSERT_TRUE(merkle_proof_verify(good4, root, l[4]));

  struct Case {
    std::string name;
    MerkleProof proof;
    Hash512 leaf;
    Hash512 root;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, MerkleProof p, Hash512 leaf, Hash512 r) {
    cases.push_back({std::move(name), std::move(p), leaf, r});
  };
  {
    auto p = good1;
    p.steps.pop_back();
    add("step removed", p, l[1], root);
  }
  {
    auto p = good1;
    p.steps.push_back({1, l[0]});
    add("extra step", p, l[1], root);
  }
  {
    auto p = good1;
    p.steps[0].flag = 1;
    add("flag 1 where p is odd", p, l[1], root);
  }
  {
    auto p = good4;
    p.steps[0].sibling.bytes[0] = 1;
    add("promoted step with non-zero sibling", p, l[4], root);
  }
  {
    auto p = good1;
    p.leaf_index = 0;
    add("leaf index altered", p, l[1], root);
  }
  {
    auto p = good4;
    p.leaf_count = 6;
    add("leaf count altered", p, l[4], root);
  }
  {
    auto p = good1;
    p.leaf_count = 0;
    add("leaf count zero", p, l[1], root);
  }
  {
    auto p = good1;
    p.steps[0].flag = 7;
    add("unknown flag", p, l[1], root);
  }
  Hash512 leaf_flip = l[1];
  leaf_flip.bytes[63] ^= 1;
  add("leaf differs", good1, leaf_flip, root);
  Hash512 root_flip = root;
  root_flip.bytes[0] ^= 0x80;
  add("root differs", good1, l[1], root_flip);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(merkle_proof_verify(c.proof, c.root, c.leaf));
  }
}

TEST(MerkleProof, SingleLeafChecksOnlyAgainstItself) {
  auto l = leaves(2);
  auto t = *merkle_build(std::span(l).first(1));
  auto p = *merkle_proof(t, 0);
  EXPECT_TRUE(merkle_proof_verify(p, l[0], l[0]));
  EXPECT_FALSE(merkle_proof_verify(p, l[1], l[0]));
}

}  // namespace
}  // namespace veko
