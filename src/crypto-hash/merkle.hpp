#pragma once
// Binary Merkle tree over Hash512 leaves. Leaves are used as they are; the odd node at the end of a
// level is promoted (hashed alone under its own tag) instead of being paired with itself, so a tree
// can never be confused with one whose last leaf was duplicated.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crypto-hash/hash512.hpp"

namespace veko {

inline constexpr std::string_view kMerkleNodeTag = "VEKO-MERKLE-NODE-V1";
inline constexpr std::string_view kMerklePromotedTag = "VEKO-MERKLE-PROMOTED-NODE-V1";

Hash512 merkle_node(const Hash512& left, const Hash512& right);
Hash512 merkle_promote(const Hash512& node);
// parents[i] = merkle_node(children[2i], children[2i + 1]) for i < count, many nodes per pass of
// the hash. parents may be children itself: each node is written after the children it reads.
void merkle_nodes(const Hash512* children, std::size_t count, Hash512* parents);

struct MerkleTree {
  std::vector<std::vector<Hash512>> levels;  // levels[0] = leaves, last = {root}
  Hash512 root() const { return levels.empty() ? Hash512{} : levels.back().front(); }
  std::size_t leaf_count() const { return levels.empty() ? 0 : levels.front().size(); }
};

enum class MerkleFlag : std::uint8_t { kSiblingLeft = 0, kSiblingRight = 1, kPromoted = 2 };

struct MerkleStep {
  static constexpr std::size_t kEncodedSize = 65;  // flag, then sibling
  std::uint8_t flag = 0;
  Hash512 sibling;
  bool operator==(const MerkleStep&) const = default;
};

struct MerkleProof {
  std::vector<MerkleStep> steps;  // lowest level first
  std::uint64_t leaf_index = 0;
  std::uint64_t leaf_count = 0;
  bool operator==(const MerkleProof&) const = default;
};

[[nodiscard]] std::expected<MerkleTree, HashError> merkle_build(std::span<const Hash512> leaves);
inline Hash512 merkle_root(const MerkleTree& tree) { return tree.root(); }

// The root merkle_build would give, computed from the leaves fed one at a time with one pending node
// per level: no copy of the leaves and no level is allocated. A root over a large set that grows by
// a little between calls (the UTXO root after every block) otherwise makes several buffers of the
// set's size each time, every one a little larger than the hole the last left in the heap.
// The leaf count is fixed up front; root() is defined once exactly that many leaves were added.
class MerkleRootStream {
 public:
  explicit MerkleRootStream(std::uint64_t leaf_count);
  void add(const Hash512& leaf) {
    batch_[batched_++] = leaf;
    if (batched_ == kBatch || added_ + batched_ == size_[0]) flush();
  }
  // The root, once leaf_count leaves were added (the all-zero hash for zero leaves).
  const Hash512& root() const { return root_; }

 private:
  static constexpr std::size_t kMaxLevels = 65;
  // Leaves are hashed in aligned runs of kBatch: such a run is a whole subtree (a level's odd last
  // node, the only one promoted, lies in the run that holds the last leaf), reduced many nodes at a
  // time to its root at level kBatchLevel. The last, partial run goes through push one by one.
  static constexpr std::size_t kBatchLevel = 8;
  static constexpr std::size_t kBatch = std::size_t{1} << kBatchLevel;
  void flush();
  void push(std::size_t level, Hash512 node);

  std::array<Hash512, kBatch> batch_{};
  std::size_t batched_ = 0;
  std::uint64_t added_ = 0;  // leaves flushed

  std::array<std::uint64_t, kMaxLevels> size_{};   // nodes the level has in all
  std::array<std::uint64_t, kMaxLevels> seen_{};   // nodes it has received so far
  std::array<Hash512, kMaxLevels> pending_{};      // its left node waiting for a right one
  Hash512 root_{};
};
[[nodiscard]] std::expected<MerkleProof, HashError> merkle_proof(const MerkleTree& tree, std::uint64_t index);
// True when the path leads from `leaf` to `root` along the shape given by leaf_index/leaf_count.
[[nodiscard]] bool merkle_proof_verify(const MerkleProof& proof, const Hash512& root, const Hash512& leaf);

}  // namespace veko
