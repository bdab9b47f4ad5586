#pragma once
// The shielded pool's commitment accumulator: an append-only Merkle tree of fixed depth 32 whose
// missing subtrees stand in as the zero hash of their height, with the window of the 2048 most
// recent roots that transactions may name as their anchor.
//
// Leaves come from peers, so the tree never recomputes from all leaves: it keeps every complete
// node (each level holds floor(count / 2^k) of them), and the root, the window and any branch are
// derived from those plus the zero hashes in 32 steps. The results equal a full recomputation that
// pads each odd level with the zero hash of its height.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <vector>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/zk_error.hpp"

namespace veko {

inline constexpr std::string_view kAccumulatorEmptyTag = "VEKO-PQC-ACCUMULATOR-EMPTY-V1";
inline constexpr std::string_view kAccumulatorNodeTag = "VEKO-PQC-ACCUMULATOR-NODE-V1";
inline constexpr std::string_view kAccumulatorEmptyLeaf = "EMPTY_LEAF";
inline constexpr std::size_t kAccumulatorDepth = 32;
inline constexpr std::uint64_t kAccumulatorCapacity = std::uint64_t{1} << kAccumulatorDepth;
inline constexpr std::size_t kAnchorWindow = 2048;

// node(a, b) = hash512_tagged(node tag, a || b).
Hash512 accumulator_node(ByteSpan left, ByteSpan right);
// Z0 .. Z32: the roots of empty subtrees of each height.
const std::array<Hash512, kAccumulatorDepth + 1>& accumulator_zero_hashes();

struct MerkleBranch {
  static constexpr std::size_t kEncodedSize = 8 + 64 * kAccumulatorDepth;  // 2056
  std::vector<Hash512> auth_path;  // level 0 (the leaf's sibling) first; 32 in a usable branch
  std::uint64_t leaf_index = 0;

  Bytes encode() const;  // encoded_size() bytes
  void encode_to(Bytes& out) const;  // appends encode()
  std::size_t encoded_size() const { return 8 + 64 * auth_path.size(); }
  [[nodiscard]] static std::expected<MerkleBranch, ZkError> decode(ByteSpan bytes);
  // False (never an error) for a malformed branch: an index >= 2^32 or a path not of 32 entries.
  [[nodiscard]] bool verify(const Commitment& leaf, const Hash512& root) const;
  bool operator==(const MerkleBranch&) const = default;
};

class CommitmentTree {
 public:
  CommitmentTree() : CommitmentTree(kAccumulatorCapacity) {}
  // The capacity is a parameter only so that tests can reach the full-tree edge without 2^32 leaves;
  // the node uses the default, which is what a depth-32 tree holds.
  explicit CommitmentTree(std::uint64_t capacity);

  const std::vector<Commitment>& leaves() const { return leaves_; }
  std::uint64_t leaf_count() const { return leaves_.size(); }
  const Hash512& root() const { return root_; }
  // Oldest first; at most 2048 entries.
  const std::deque<Hash512>& recent_roots() const { return recent_roots_; }
  std::uint64_t capacity() const { return capacity_; }

  // The index of the new leaf, or AccumulatorFull with nothing changed.
  [[nodiscard]] std::expected<std::uint64_t, ZkError> append(const Commitment& commitment);
  // Back to the first n leaves; the window drops one root per removed leaf.
  void truncate(std::uint64_t n);

  // The tree as it stands, for rewind: its leaf count, root and window (at most 2048 roots).
  struct Mark {
    std::uint64_t leaf_count = 0;
    Hash512 root;
    std::deque<Hash512> recent_roots;
  };
  Mark mark() const { return Mark{leaf_count(), root_, recent_roots_}; }
  // Back to exactly the tree of `m`, window included: truncate alone cannot bring back the oldest
  // roots that appends pushed out of a full window, and a node whose window lost them refuses
  // anchors every other node accepts. Only appends may have happened since the mark was taken.
  void rewind(const Mark& m);
  // Whether `root` is an accepted anchor (one of the recent roots).
  [[nodiscard]] bool has_root(const Hash512& root) const;
  // The root over the current leaves (equal to root()).
  Hash512 compute_root() const;
  // The branch of leaf `index` against the current root; LeafNotFound past the end.
  [[nodiscard]] std::expected<MerkleBranch, ZkError> branch(std::uint64_t index) const;

 private:
  // Complete node at level k (k = 0: the leaves), position i.
  Hash512 node_at(std::size_t k, std::uint64_t i) const;
  std::uint64_t complete_count(std::size_t k) const;
  // edge[k] = the node at level k covering the incomplete right end (only where one exists).
  void edge_nodes(std::array<Hash512, kAccumulatorDepth + 1>& edge,
                  std::array<bool, kAccumulatorDepth + 1>& has_edge) const;
  void push_recent(const Hash512& root);

  std::uint64_t capacity_;
  std::vector<Commitment> leaves_;
  std::array<std::vector<Hash512>, kAccumulatorDepth + 1> levels_;  // levels_[0] unused: the leaves
  std::deque<Hash512> recent_roots_;
  Hash512 root_;
};

// The operations under the names the rest of the system uses.
inline CommitmentTree accumulator_new() { return CommitmentTree(); }
[[nodiscard]] inline std::expected<std::uint64_t, ZkError> accumulator_append(CommitmentTree& tree, const Commitment& c) {
  return tree.append(c);
}
inline void accumulator_truncate(CommitmentTree& tree, std::uint64_t n) { tree.truncate(n); }
[[nodiscard]] inline bool accumulator_has_root(const CommitmentTree& tree, const Hash512& root) { return tree.has_root(root); }
inline Hash512 accumulator_root(const CommitmentTree& tree) { return tree.compute_root(); }

}  // namespace veko
