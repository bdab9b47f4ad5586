#pragma once
// FRI low-degree proofs with folding factor 2 over power-of-two subgroups of the Goldilocks field.
// Layers are committed with Merkle trees of tagged leaf hashes; every challenge comes from the
// transcript below, so proving is deterministic and a verifier replays it exactly.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-hash/merkle.hpp"
#include "crypto-zk/stark/goldilocks.hpp"
#include "crypto-zk/zk_error.hpp"

namespace veko {

inline constexpr std::string_view kFriLeafTag = "VEKO-FRI-LEAF-V1";
inline constexpr std::string_view kFriTranscriptTag = "VEKO-FRI-TRANSCRIPT-V1";

struct FriStep {
  std::uint64_t index = 0;  // q in a layer of w values, q < w/2
  FieldElement value = 0;   // layer[q]
  FieldElement paired = 0;  // layer[q + w/2]
  std::vector<Hash512> proof_pos;
  std::vector<Hash512> proof_neg;
  bool operator==(const FriStep&) const = default;
};

struct FriQuery {
  std::vector<FriStep> steps;  // one per layer root
  bool operator==(const FriQuery&) const = default;
};

struct FriProof {
  std::uint64_t domain_size = 0;
  std::vector<Hash512> layer_roots;
  std::vector<FieldElement> final_poly;
  std::vector<FriQuery> queries;

  // domain_size and indices are written as their low 32 bits.
  Bytes encode() const;
  void encode_to(Bytes& out) const;
  // encode().size(), without building it.
  std::size_t encoded_size() const;
  // Reduces field elements; bytes after the last query are ignored.
  [[nodiscard]] static std::expected<FriProof, ZkError> decode(ByteSpan bytes);
  bool operator==(const FriProof&) const = default;
};

// The longest encoding of a FRI proof over `domain_size` points (a power of two) that fri_verify
// accepts with these parameters. The length follows from the shape alone: a layer root per layer,
// one step per layer in every query, two paths of log2(w) siblings in a step at a layer of w points
// (the Merkle check takes no more and no fewer), and the final coefficients. The prover picks the
// shape within what the verifier takes: at most one layer per halving of the domain (folding down to
// a single point is the longest) and at most 2 * final_degree coefficients.
constexpr std::size_t fri_proof_max_encoded_size(std::uint64_t domain_size, std::uint64_t final_degree,
                                                 std::uint64_t query_count) {
  const std::uint64_t layers = static_cast<std::uint64_t>(std::countr_zero(domain_size));
  const std::uint64_t siblings_per_path = layers * (layers + 1) / 2;  // over all the layers of a query
  const std::uint64_t coefficients = std::bit_floor(2 * final_degree);
  return 4 + 4 + 64 * layers + 4 + 8 * coefficients + 4 +
         query_count * (4 + layers * (4 + 8 + 8 + 4 + 4) + 2 * 64 * siblings_per_path);
}

// A u32 count, then the hashes: the form of every sibling list in FRI and AIR proofs.
void encode_hash_vec(Bytes& out, std::span<const Hash512> hashes);

Hash512 fri_leaf_hash(FieldElement v);
std::vector<Hash512> fri_leaf_hashes(std::span<const FieldElement> values);
[[nodiscard]] std::expected<MerkleTree, ZkError> commit_fri_leaves(std::span<const FieldElement> values);
// The path's sibling hashes, lowest level first.
std::vector<Hash512> merkle_siblings(const MerkleTree& tree, std::uint64_t index);
// True when `siblings` lead from the leaf hash of `value` at `index` to `root` in a tree of
// `leaf_count` leaves; the sibling sides follow from the index bits.
[[nodiscard]] bool verify_fri_leaf_opening(const Hash512& root, std::uint64_t leaf_count, std::uint64_t index,
                                           FieldElement value, std::span<const Hash512> siblings);

// Transcript steps shared by prover and verifier.
Hash512 fri_transcript_start(std::uint64_t domain_size);
FieldElement fri_transcript_absorb_root(Hash512& state, const Hash512& root);  // returns the layer's challenge
void fri_transcript_absorb_coefficient(Hash512& state, FieldElement c);
// `count` indices below N/2, advancing the state; N >= 2.
std::vector<std::uint64_t> fri_query_indices(Hash512& state, std::uint64_t domain_size, std::uint64_t count);

[[nodiscard]] std::expected<FriProof, ZkError> fri_prove(std::span<const FieldElement> values, std::uint64_t final_degree,
                                                         std::uint64_t query_count);
[[nodiscard]] std::expected<void, ZkError> fri_verify(const FriProof& proof, std::uint64_t final_degree, std::uint64_t query_count);

}  // namespace veko
