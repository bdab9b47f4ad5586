#pragma once
// The quorum-certificate weight proof: a boundary-AIR proof over the prefix sums of the signers'
// weights, whose last row (the proved public value) is the total signed weight. It is bound to one
// vote digest and one committee root by carrying them; it lives in memory only.

#include <cstdint>
#include <expected>
#include <span>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/stark/air.hpp"
#include "crypto-zk/zk_error.hpp"

namespace veko {

inline constexpr std::uint64_t kQcFinalDegree = 8, kQcQueries = 24;

struct StarkQcProof {
  Bytes signer_bitmap;  // as given; not checked
  AirQuotientProof proof;
  Hash512 vote_digest;
  Hash512 committee_root;
  std::uint64_t signed_weight = 0;
  std::uint64_t threshold = 0;
  std::uint32_t signer_count = 0;

  // `weights` are those of the distinct signers, in any order.
  [[nodiscard]] static std::expected<StarkQcProof, ZkError> generate(const Hash512& vote_digest, const Hash512& committee_root,
                                                                    std::span<const std::uint64_t> weights,
                                                                    std::uint64_t threshold, Bytes signer_bitmap);
  [[nodiscard]] std::expected<void, ZkError> verify(const Hash512& vote_digest, const Hash512& committee_root) const;
};

// The trace length for c signers: the smallest power of two >= c, at least 16.
std::uint64_t qc_trace_len(std::uint64_t signers);

}  // namespace veko
