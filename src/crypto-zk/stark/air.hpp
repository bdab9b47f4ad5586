#pragma once
// AIR quotient proofs over a single-column trace t_0..t_{n-1}: the constraint polynomial built from
// the trace polynomial T vanishes on H_n, so it equals (x^n - 1) * Q(x). T and Q are committed on
// H_4n, one FRI proof shows that T + beta*Q has low degree, and T and Q are opened at the FRI query
// points so that the verifier checks C(x) = (x^n - 1) * Q(x) there.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-zk/stark/fri.hpp"
#include "crypto-zk/stark/goldilocks.hpp"
#include "crypto-zk/zk_error.hpp"

namespace veko {

inline constexpr std::string_view kAirQuotientTag = "VEKO-AIR-QUOTIENT-V1";
inline constexpr std::uint64_t kAirBlowup = 4;
inline constexpr FieldElement kAirCosetShift = 7;
inline constexpr std::uint64_t kAirMinTraceLen = 16;
// The longest trace a proof may declare. Its committed domain of 4n points travels as a 32-bit
// count, so no proof decoded from bytes has more; the prover and the verifier hold every proof to
// it, so the longest valid encoding (air_proof_max_encoded_size) is a bound for any proof at hand.
inline constexpr std::uint64_t kAirMaxTraceLen = std::uint64_t{1} << 29;
// "VEKOPAD" followed by 0x01, read big-endian.
inline constexpr FieldElement kRangeAirConstant = 0x56454b4f50414401ULL;

struct AirQueryOpening {
  FieldElement trace_pos = 0;  // T(x), x = w_4n^i with i the first FRI step's index
  FieldElement trace_neg = 0;  // T(-x)
  std::vector<Hash512> trace_proof_pos;
  std::vector<Hash512> trace_proof_neg;
  FieldElement quotient_pos = 0;
  FieldElement quotient_neg = 0;
  std::vector<Hash512> quotient_proof_pos;
  std::vector<Hash512> quotient_proof_neg;
  bool operator==(const AirQueryOpening&) const = default;
};

struct AirQuotientProof {
  std::uint64_t trace_len = 0;
  Hash512 trace_root;
  Hash512 quotient_root;
  std::vector<AirQueryOpening> openings;  // one per FRI query, in its order
  FriProof fri;

  Bytes encode() const;
  void encode_to(Bytes& out) const;  // appends encode()
  // encode().size(), without building it.
  std::size_t encoded_size() const;
  // Field elements are reduced; trace_len and counts are left to the verifiers; bytes after the FRI
  // proof are ignored.
  [[nodiscard]] static std::expected<AirQuotientProof, ZkError> decode(ByteSpan bytes);
  bool operator==(const AirQuotientProof&) const = default;
};

// The longest encoding of an AIR quotient proof of `trace_len` rows (a power of two) that verifies
// with these parameters: one opening per query, four values and four paths of log2(4n) siblings
// each, then the longest FRI proof over the 4n points. A proof's length is a function of its trace
// length and FRI shape; the prover picks both within what the verifier takes.
constexpr std::size_t air_proof_max_encoded_size(std::uint64_t trace_len, std::uint64_t final_degree,
                                                 std::uint64_t query_count) {
  const std::uint64_t domain = kAirBlowup * trace_len;
  const std::uint64_t depth = static_cast<std::uint64_t>(std::countr_zero(domain));
  return 4 + 64 + 64 + 4 + query_count * (4 * 8 + 4 * (4 + 64 * depth)) + 4 +
         fri_proof_max_encoded_size(domain, final_degree, query_count);
}

// A u32 count then that many hashes, starting at `pos`, which is advanced past them.
[[nodiscard]] std::expected<std::vector<Hash512>, ZkError> decode_hash_vec(ByteSpan bytes, std::size_t& pos);

// The constraint value C(x) given T(x) = t.
using AirConstraint = std::function<FieldElement(FieldElement x, FieldElement t)>;

// The boundary AIR: the row m-1 of the trace equals `public_value`.
[[nodiscard]] std::expected<AirQuotientProof, ZkError> air_prove(std::span<const FieldElement> trace, std::uint64_t final_degree,
                                                                 std::uint64_t query_count, std::uint64_t selector_size,
                                                                 FieldElement public_value);
[[nodiscard]] std::expected<void, ZkError> air_verify_boundary(const AirQuotientProof& proof, std::uint64_t final_degree,
                                                               std::uint64_t query_count, std::uint64_t selector_size,
                                                               FieldElement public_value);
// The range AIR: rows below `bits` are 0 or 1, the rest satisfy t*(t - 1 + K) = 0.
[[nodiscard]] std::expected<void, ZkError> air_verify_range(const AirQuotientProof& proof, std::uint64_t final_degree,
                                                            std::uint64_t query_count, std::uint64_t selector_size,
                                                            std::uint64_t bits);
FieldElement range_air_constraint(FieldElement x, FieldElement t, std::uint64_t m, std::uint64_t bits);

// The steps shared by every AIR, for a constraint given as a function. The system proves only the
// boundary AIR; tests use this to build range proofs.
[[nodiscard]] std::expected<AirQuotientProof, ZkError> air_prove_with(std::span<const FieldElement> trace,
                                                                      std::uint64_t final_degree, std::uint64_t query_count,
                                                                      const AirConstraint& constraint);
[[nodiscard]] std::expected<void, ZkError> air_verify_with(const AirQuotientProof& proof, std::uint64_t final_degree,
                                                           std::uint64_t query_count, const AirConstraint& constraint);

}  // namespace veko
