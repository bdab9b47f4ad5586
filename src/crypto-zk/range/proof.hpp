#pragma once
// Range proofs (a confidential output's amount fits its bit width) and the balance proof of a
// confidential transaction (ExcessSignature). Both are AIR quotient proofs tied by a binding hash to
// the commitments they speak for; the node only decodes, re-encodes and verifies them.

#include <cstdint>
#include <expected>
#include <span>

#include "common/bytes.hpp"
#include "common/u128.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/stark/air.hpp"
#include "crypto-zk/zk_error.hpp"

namespace veko {

inline constexpr std::string_view kRangeBindingTag = "VEKO-RANGE-STARK-AIR-V4";
inline constexpr std::string_view kBalanceBindingTag = "VEKO-BALANCE-STARK-AIR-V3";
inline constexpr std::uint64_t kRangeFinalDegree = 8, kRangeQueries = 24;
inline constexpr std::uint64_t kBalanceFinalDegree = 4, kBalanceQueries = 12;

struct RangeProof {
  std::uint32_t bits = 0;  // 8, 16, 32, 64 or 128 in a valid proof
  Hash512 binding;
  AirQuotientProof proof;

  Bytes encode() const;
  void encode_to(Bytes& out) const;                                       // appends encode()
  std::size_t encoded_size() const { return 72 + proof.encoded_size(); }  // encode().size()
  // Bytes after the declared proof are ignored; `bits` is checked by the verifier, not here.
  [[nodiscard]] static std::expected<RangeProof, ZkError> decode(ByteSpan bytes);
  bool operator==(const RangeProof&) const = default;
};

// The binding a range proof for `commitment` must carry.
Hash512 range_proof_binding(const Commitment& commitment, std::uint32_t bits, const Hash512& trace_root);
// The trace length a range proof of `bits` must have: bits, but at least 16.
constexpr std::uint64_t range_trace_len(std::uint32_t bits) { return bits >= 16 ? bits : 16; }

[[nodiscard]] std::expected<void, ZkError> range_proof_verify(const RangeProof& proof, const Commitment& commitment);

struct RangeProofItem {
  const RangeProof& proof;
  const Commitment& commitment;
};

// The first failure in list order, or success. More than three items are checked on a bounded pool
// of threads; the items are only read and must outlive the call, which returns after every check
// has ended.
[[nodiscard]] std::expected<void, ZkError> verify_range_proofs(std::span<const RangeProofItem> items);

Hash512 balance_proof_binding(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                              u128 public_value, ByteSpan message);

struct ExcessSignature {
  Hash512 binding;
  AirQuotientProof proof;

  Bytes encode() const;
  void encode_to(Bytes& out) const;                                       // appends encode()
  std::size_t encoded_size() const { return 68 + proof.encoded_size(); }  // encode().size()
  [[nodiscard]] static std::expected<ExcessSignature, ZkError> decode(ByteSpan bytes);
  // Every failure is BalanceMismatch.
  [[nodiscard]] std::expected<void, ZkError> verify(std::span<const Commitment> inputs, std::span<const Commitment> outputs,
                                                    u128 public_value, ByteSpan message) const;
  bool operator==(const ExcessSignature&) const = default;
};

// The longest encodings of a range proof and of a balance proof that verify. Neither length is fixed
// by what the proof speaks for: a range proof's trace length follows from its `bits` (8 to 128, the
// prover's choice for any commitment), a balance proof's trace length is its own choice up to
// kAirMaxTraceLen, and either may fold its FRI proof further than the usual prover does. These are
// the lengths of the longest shape the verifiers take: 128 bits, and the longest trace.
inline constexpr std::size_t kRangeProofMaxEncodedSize =
    72 + air_proof_max_encoded_size(range_trace_len(128), kRangeFinalDegree, kRangeQueries);
inline constexpr std::size_t kBalanceProofMaxEncodedSize =
    68 + air_proof_max_encoded_size(kAirMaxTraceLen, kBalanceFinalDegree, kBalanceQueries);

}  // namespace veko
