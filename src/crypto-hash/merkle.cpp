/*
 * Builds Merkle trees level by level, streams the same root with one pending node per level, and
 * makes and checks inclusion proofs. Each level pairs neighbours with merkle_node and promotes an
 * odd last node with merkle_promote. Builder, stream, prover and verifier all derive each level's
 * width as half rounded up, so they agree on the tree's shape.
 */
#include "crypto-hash/merkle.hpp"

#include <cstring>

namespace veko {

Hash512 merkle_node(const Hash512& left, const Hash512& right) {
  std::uint8_t buf[2 * Hash512::kSize];
  std::memcpy(buf, left.bytes.data(), Hash512::kSize);
  std::memcpy(buf + Hash512::kSize, right.bytes.data(), Hash512::kSize);
  // This is the same 128-byte input merkle_nodes hashes in each lane, so batched and single nodes
  // agree.
  return hash512_tagged(kMerkleNodeTag, ByteSpan(buf, sizeof(buf)));
}

Hash512 merkle_promote(const Hash512& node) { return hash512_tagged(kMerklePromotedTag, node.bytes); }

std::expected<MerkleTree, HashError> merkle_build(std::span<const Hash512> leaves) {
  if (leaves.empty()) return std::unexpected(HashError::empty_tree());
  MerkleTree tree;
  tree.levels.emplace_back(leaves.begin(), leaves.end());
  // Each level has half as many nodes, rounded up: 5 leaves give levels of 5, 3, 2 and 1.
  while (tree.levels.back().size() > 1) {
    const auto& cur = tree.levels.back();
    std::vector<Hash512> next;
    next.reserve((cur.size() + 1) / 2);
    next.resize(cur.size() / 2);
    merkle_nodes(cur.data(), next.size(), next.data());
    // Pairs fill the first cur.size()/2 slots; an odd last node is promoted, never paired.
    if (cur.size() % 2 == 1) next.push_back(merkle_promote(cur.back()));
    tree.levels.push_back(std::move(next));
  }
  return tree;
}

MerkleRootStream::MerkleRootStream(std::uint64_t leaf_count) {
  std::uint64_t n = leaf_count;
  for (std::size_t k = 0; k < kMaxLevels && n > 0; ++k) {
    size_[k] = n;
    if (n == 1) break;
    // Same width rule as merkle_build; zero leaves leave every size at 0.
    n = n / 2 + n % 2;
  }
}

void MerkleRootStream::flush() {
  if (batched_ == kBatch) {
    // A full aligned run is reduced in place, 128 parents, then 64, down to 1, and its root enters
    // at level 8.
    for (std::size_t n = kBatch / 2; n >= 1; n /= 2) merkle_nodes(batch_.data(), n, batch_.data());
    push(kBatchLevel, batch_[0]);
  } else {
    // The tail: its leaves start at position added_ of level 0, its nodes at added_ >> k of level k.
    for (std::size_t k = 0; k < kBatchLevel; ++k) seen_[k] = added_ >> k;
    for (std::size_t i = 0; i < batched_; ++i) push(0, batch_[i]);
  }
  // added_ counts only flushed leaves; add uses it to spot the last one.
  added_ += batched_;
  batched_ = 0;
}

void MerkleRootStream::push(std::size_t level, Hash512 node) {
  for (std::size_t k = level; k < kMaxLevels; ++k) {
    const std::uint64_t position = seen_[k]++;
    // A level of one node is the root level: store the node and stop.
    if (size_[k] == 1) {
      root_ = node;
      return;
    }
    if (position % 2 == 1) {
      node = merkle_node(pending_[k], node);
    } else if (position + 1 == size_[k]) {
      node = merkle_promote(node);  // the odd node at the end of the level
    } else {
      pending_[k] = node;
      return;
    }
  }
}

std::expected<MerkleProof, HashError> merkle_proof(const MerkleTree& tree, std::uint64_t index) {
  std::uint64_t leaves = tree.leaf_count();
  if (tree.levels.empty() || index >= leaves) {
    return std::unexpected(HashError::leaf_index_out_of_range(index, leaves));
  }
  MerkleProof proof;
  proof.leaf_index = index;
  proof.leaf_count = leaves;
  proof.steps.reserve(tree.levels.size() - 1);
  std::uint64_t p = index;
  for (std::size_t l = 0; l + 1 < tree.levels.size(); ++l) {
    const auto& level = tree.levels[l];
    if (p % 2 == 1) {
      proof.steps.push_back({0, level[p - 1]});
    } else if (p + 1 < level.size()) {
      proof.steps.push_back({1, level[p + 1]});
    } else {
      // Promoted steps carry the all-zero sibling, which the verifier requires.
      proof.steps.push_back({2, Hash512{}});
    }
    p /= 2;
  }
  return proof;
}

bool merkle_proof_verify(const MerkleProof& proof, const Hash512& root, const Hash512& leaf) {
  if (proof.leaf_count == 0 || proof.leaf_index >= proof.leaf_count) return false;
  Hash512 running = leaf;
  std::uint64_t p = proof.leaf_index, width = proof.leaf_count;
  std::size_t next = 0;
  while (width > 1) {
    // Running out of steps before the width reaches 1 rejects the proof.
    if (next >= proof.steps.size()) return false;
    const MerkleStep& step = proof.steps[next++];
    if (p % 2 == 1) {
      if (step.flag != 0) return false;
      running = merkle_node(step.sibling, running);
    } else if (p + 1 < width) {
      if (step.flag != 1) return false;
      running = merkle_node(running, step.sibling);
    } else {
      if (step.flag != 2 || !step.sibling.is_zero()) return false;
      running = merkle_promote(running);
    }
    p /= 2;
    // Width shrinks as in merkle_build, so the expected flags follow the builder's shape.
    width = width / 2 + width % 2;
  }
  // Leftover steps also reject the proof.
  if (next != proof.steps.size()) return false;
  return running == root;
}

}  // namespace veko
