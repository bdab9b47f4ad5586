/*
 * Implements the depth-32 accumulator: tagged node hashing, zero hashes computed once, the
 * fixed-size MerkleBranch codec and its verification, and CommitmentTree. The tree stores the
 * leaves plus, at each level k, only the complete nodes (floor(count / 2^k) of them). append
 * pushes each newly completed parent up the levels, and compute_root and branch rebuild the
 * incomplete right edge through edge_nodes, using zero hashes where subtrees are empty. Every
 * append pushes one root into the recent-roots window, truncate pops them back, and rewind
 * replaces the tree's state from a Mark.
 */
#include "crypto-zk/accumulator/tree.hpp"

#include <cstring>

#include "common/le_codec.hpp"

namespace veko {

// Both spans are taken as exactly 64 bytes (one Hash512 each) and hashed as left || right under
// the node tag.
Hash512 accumulator_node(ByteSpan left, ByteSpan right) {
  std::uint8_t buf[128];
  std::memcpy(buf, left.data(), 64);
  std::memcpy(buf + 64, right.data(), 64);
  return hash512_tagged(kAccumulatorNodeTag, ByteSpan(buf, sizeof(buf)));
}

// The local static is built on first use, and C++ guarantees that initialisation happens once even
// across threads. z[i + 1] is a node over two empty subtrees of height i.
const std::array<Hash512, kAccumulatorDepth + 1>& accumulator_zero_hashes() {
  static const auto zeros = [] {
    std::array<Hash512, kAccumulatorDepth + 1> z;
    z[0] = hash512_tagged(kAccumulatorEmptyTag, as_bytes(kAccumulatorEmptyLeaf));
    for (std::size_t i = 0; i < kAccumulatorDepth; ++i) z[i + 1] = accumulator_node(z[i], z[i]);
    return z;
  }();
  return zeros;
}

// ---- MerkleBranch ----

Bytes MerkleBranch::encode() const {
  Bytes out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

// The layout is the index as little-endian u64 followed by 64 bytes per path entry. No count is
// stored, which is why decode requires exactly 32 entries.
void MerkleBranch::encode_to(Bytes& out) const {
  append_le64(out, leaf_index);
  for (const auto& h : auth_path) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
}

std::expected<MerkleBranch, ZkError> MerkleBranch::decode(ByteSpan bytes) {
  // A fixed length of 2056 is the only way a path count of 32 is enforced when decoding.
  if (bytes.size() != kEncodedSize) {
    return std::unexpected(ZkError::serialization(fmt::format(
        "Longitud de MerkleBranch inválida: esperados {} bytes, encontrados {}", kEncodedSize, bytes.size())));
  }
  MerkleBranch b;
  b.leaf_index = load_le64(bytes.data());
  // Capacity is 2^32, so any index with a bit above bit 31 is refused.
  if (b.leaf_index >= kAccumulatorCapacity) {
    return std::unexpected(ZkError::serialization(
        fmt::format("Índice de hoja fuera de rango en MerkleBranch deserializada: {} >= {} (profundidad {})",
                    b.leaf_index, kAccumulatorCapacity, kAccumulatorDepth)));
  }
  b.auth_path.resize(kAccumulatorDepth);
  for (std::size_t i = 0; i < kAccumulatorDepth; ++i) {
    // Entry i sits at offset 8 + 64i.
    std::memcpy(b.auth_path[i].bytes.data(), bytes.data() + 8 + 64 * i, 64);
  }
  return b;
}

// Bit i of leaf_index says whether the running node is a right child at level i. For index 6
// (binary 110), the node is a left child at level 0 and a right child at levels 1 and 2.
bool MerkleBranch::verify(const Commitment& leaf, const Hash512& root) const {
  if (leaf_index >= kAccumulatorCapacity || auth_path.size() != kAccumulatorDepth) return false;
  Hash512 node = leaf.to_hash();
  for (std::size_t i = 0; i < kAccumulatorDepth; ++i) {
    node = (leaf_index >> i) & 1 ? accumulator_node(auth_path[i], node) : accumulator_node(node, auth_path[i]);
  }
  return node == root;
}

// ---- CommitmentTree ----

CommitmentTree::CommitmentTree(std::uint64_t capacity) : capacity_(capacity) {
  // An empty tree's root is Z32, and the window starts out holding it.
  root_ = accumulator_zero_hashes()[kAccumulatorDepth];
  recent_roots_.push_back(root_);
}

// Level 0 is the leaves themselves, and levels_[0] is never filled.
std::uint64_t CommitmentTree::complete_count(std::size_t k) const {
  return k == 0 ? leaves_.size() : levels_[k].size();
}

Hash512 CommitmentTree::node_at(std::size_t k, std::uint64_t i) const {
  return k == 0 ? leaves_[i].to_hash() : levels_[k][i];
}

// Walks up from the leaves. has_edge[0] is never set, since leaves are never partial. With 5
// leaves, edge[1] = node(leaf 4, Z0), edge[2] = node(edge[1], Z1) and edge[3] = node(level-2 node
// 0, edge[2]). Each later level pairs the edge with that level's zero hash.
void CommitmentTree::edge_nodes(std::array<Hash512, kAccumulatorDepth + 1>& edge,
                                std::array<bool, kAccumulatorDepth + 1>& has_edge) const {
  const auto& zeros = accumulator_zero_hashes();
  has_edge.fill(false);
  for (std::size_t k = 0; k < kAccumulatorDepth; ++k) {
    const std::uint64_t len = complete_count(k);
    if (len % 2 == 1) {
      // The last complete node is a left child; its partner is the edge node or an empty subtree.
      edge[k + 1] = accumulator_node(node_at(k, len - 1), has_edge[k] ? edge[k] : zeros[k]);
      has_edge[k + 1] = true;
    } else if (has_edge[k]) {
      edge[k + 1] = accumulator_node(edge[k], zeros[k]);
      has_edge[k + 1] = true;
    }
  }
}

Hash512 CommitmentTree::compute_root() const {
  // A full tree already holds its single level-32 node, which is the root.
  if (!levels_[kAccumulatorDepth].empty()) return levels_[kAccumulatorDepth].front();
  std::array<Hash512, kAccumulatorDepth + 1> edge;
  std::array<bool, kAccumulatorDepth + 1> has_edge;
  edge_nodes(edge, has_edge);
  // Reaching here with no top edge means there are no leaves.
  return has_edge[kAccumulatorDepth] ? edge[kAccumulatorDepth] : accumulator_zero_hashes()[kAccumulatorDepth];
}

// The window drops its oldest root so that it never exceeds 2048 entries.
void CommitmentTree::push_recent(const Hash512& root) {
  if (recent_roots_.size() >= kAnchorWindow) recent_roots_.pop_front();
  recent_roots_.push_back(root);
}

std::expected<std::uint64_t, ZkError> CommitmentTree::append(const Commitment& commitment) {
  const std::uint64_t index = leaves_.size();
  // The capacity is checked before anything changes, so a refused append leaves the leaves, root
  // and window as they were.
  if (index >= capacity_ || index >= kAccumulatorCapacity) return std::unexpected(ZkError::accumulator_full());
  leaves_.push_back(commitment);
  // Each completed pair completes its parent, as far up as the count's trailing one bits reach.
  for (std::size_t k = 0; k < kAccumulatorDepth; ++k) {
    const std::uint64_t len = complete_count(k);
    // Once this level's count is odd, its last node still lacks a partner, so no higher node
    // completes. For example, going from 3 leaves to 4 adds one node at level 1 and one at level
    // 2, then stops at level 2, where the count is 1.
    if (len % 2 != 0) break;
    levels_[k + 1].push_back(accumulator_node(node_at(k, len - 2), node_at(k, len - 1)));
  }
  root_ = compute_root();
  push_recent(root_);
  return index;
}

// Asking for n at or above the current count changes nothing and pushes no root.
void CommitmentTree::truncate(std::uint64_t n) {
  const std::uint64_t old = leaves_.size();
  if (n >= old) return;
  leaves_.resize(n);
  // The complete nodes over the first n leaves are exactly the first n >> k at each level, so
  // cutting each level is enough.
  for (std::size_t k = 1; k <= kAccumulatorDepth; ++k) levels_[k].resize(n >> k);
  root_ = compute_root();
  // Each append pushed one root, so one root is popped per removed leaf. For example, after 5
  // appends the window is Z32, r0..r4, and truncate(3) pops r4 and r3, leaving r2 on top.
  for (std::uint64_t removed = old - n; removed > 0 && !recent_roots_.empty(); --removed) recent_roots_.pop_back();
  // The new root is pushed only when the remaining top differs from it, which happens when the
  // window had already lost the roots in between.
  if (!recent_roots_.empty() && recent_roots_.back() == root_) return;
  push_recent(root_);
}

void CommitmentTree::rewind(const Mark& m) {
  // Only removes leaves. A mark with more leaves than the tree holds leaves the leaves as they
  // are, while the root and window are still overwritten.
  if (m.leaf_count < leaves_.size()) {
    leaves_.resize(m.leaf_count);
    for (std::size_t k = 1; k <= kAccumulatorDepth; ++k) levels_[k].resize(m.leaf_count >> k);
  }
  root_ = m.root;
  recent_roots_ = m.recent_roots;
}

bool CommitmentTree::has_root(const Hash512& root) const {
  // A linear scan over at most 2048 roots.
  for (const auto& r : recent_roots_) {
    if (r == root) return true;
  }
  return false;
}

std::expected<MerkleBranch, ZkError> CommitmentTree::branch(std::uint64_t index) const {
  if (index >= leaves_.size()) return std::unexpected(ZkError::leaf_not_found(index));
  const auto& zeros = accumulator_zero_hashes();
  std::array<Hash512, kAccumulatorDepth + 1> edge;
  std::array<bool, kAccumulatorDepth + 1> has_edge;
  edge_nodes(edge, has_edge);
  MerkleBranch b;
  b.leaf_index = index;
  b.auth_path.reserve(kAccumulatorDepth);
  std::uint64_t p = index;
  for (std::size_t k = 0; k < kAccumulatorDepth; ++k, p >>= 1) {
    // p ^ 1 is the sibling of the running position at this level.
    const std::uint64_t sibling = p ^ 1;
    // A sibling before the complete count is stored. A sibling exactly at the count is the partial
    // right-end node when an edge exists there. Anything else is an empty subtree. With 5 leaves
    // and index 4, this gives Z0 at level 0 (no level-0 edge), Z1 at level 1 (sibling 3 is beyond
    // 2 nodes) and the stored level-2 node 0.
    if (sibling < complete_count(k)) {
      b.auth_path.push_back(node_at(k, sibling));
    } else if (sibling == complete_count(k) && has_edge[k]) {
      b.auth_path.push_back(edge[k]);
    } else {
      b.auth_path.push_back(zeros[k]);
    }
  }
  return b;
}

}  // namespace veko
