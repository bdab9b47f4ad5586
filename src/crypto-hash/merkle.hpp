#pragma once
// Binary Merkle tree over Hash512 leaves. Leaves are used as they are; the odd node at the end of a
// level is promoted (hashed alone under its own tag) instead of being paired with itself, so a tree
// can never be confused with one whose last leaf was duplicated.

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
[[nodiscard]] std::expected<MerkleProof, HashError> merkle_proof(const MerkleTree& tree, std::uint64_t index);
// True when the path leads from `leaf` to `root` along the shape given by leaf_index/leaf_count.
[[nodiscard]] bool merkle_proof_verify(const MerkleProof& proof, const Hash512& root, const Hash512& leaf);

}  // namespace veko
