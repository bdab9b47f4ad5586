#pragma once
// The error type of the zero-knowledge component, and the 64-byte values it deals in: output
// commitments and nullifiers. Commitments here are hash values, never curve points; a few display
// texts still speak of Pedersen and Schnorr because peers and logs already know them by those words.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

class ZkError {
 public:
  // The order fixes the tags; variants that nothing produces any more keep their places.
  enum class Kind : std::uint8_t {
    kInvalidRistrettoPoint,
    kBalanceMismatch,
    kInvalidExcessSignature,
    kRangeProof,
    kSerializationError,
    kAccumulatorFull,
    kLeafNotFound,
    kInvalidMembershipProof,
    kUnknownAnchorRoot,
    kInvalidNullifier,
  };

  static ZkError invalid_ristretto_point() { return ZkError(Kind::kInvalidRistrettoPoint); }
  static ZkError balance_mismatch() { return ZkError(Kind::kBalanceMismatch); }
  static ZkError invalid_excess_signature() { return ZkError(Kind::kInvalidExcessSignature); }
  static ZkError range_proof(std::string text) { return ZkError(Kind::kRangeProof, std::move(text)); }
  static ZkError serialization(std::string text) { return ZkError(Kind::kSerializationError, std::move(text)); }
  static ZkError accumulator_full() { return ZkError(Kind::kAccumulatorFull); }
  static ZkError leaf_not_found(std::uint64_t index) { return ZkError(Kind::kLeafNotFound, {}, index); }
  static ZkError invalid_membership_proof() { return ZkError(Kind::kInvalidMembershipProof); }
  static ZkError unknown_anchor_root() { return ZkError(Kind::kUnknownAnchorRoot); }
  static ZkError invalid_nullifier(std::string text) { return ZkError(Kind::kInvalidNullifier, std::move(text)); }

  Kind kind() const { return kind_; }
  // The inner text of RangeProof, SerializationError and InvalidNullifier (empty for the others).
  const std::string& text() const { return text_; }
  std::uint64_t leaf_index() const { return index_; }  // LeafNotFound
  std::string message() const;
  bool operator==(const ZkError&) const = default;

 private:
  explicit ZkError(Kind k, std::string text = {}, std::uint64_t index = 0)
      : kind_(k), text_(std::move(text)), index_(index) {}
  Kind kind_;
  std::string text_;
  std::uint64_t index_;
};

// A 64-byte commitment: every 64-byte value is a valid one, compared byte by byte.
struct Commitment {
  static constexpr std::size_t kSize = 64;
  ByteArray<kSize> bytes{};

  static Commitment from_hash(const Hash512& h) { return Commitment{h.bytes}; }
  Hash512 to_hash() const { return Hash512{bytes}; }
  ByteSpan span() const { return bytes; }
  operator ByteSpan() const { return bytes; }
  auto operator<=>(const Commitment&) const = default;
  bool operator==(const Commitment&) const = default;
};

// Exactly 64 bytes, copied; any other length is a SerializationError naming the length.
[[nodiscard]] std::expected<Commitment, ZkError> commitment_from_slice(ByteSpan bytes);

// Marks a spent confidential output; a key of hash sets.
struct PqcNullifier {
  static constexpr std::size_t kSize = 64;
  ByteArray<kSize> bytes{};

  ByteSpan span() const { return bytes; }
  std::string debug() const;  // "PqcNullifier(" + 128 lower-case hex digits + ")"
  auto operator<=>(const PqcNullifier&) const = default;
  bool operator==(const PqcNullifier&) const = default;
};

}  // namespace veko

template <>
struct std::hash<veko::PqcNullifier> {
  std::size_t operator()(const veko::PqcNullifier& n) const noexcept {
    // Nullifiers are hash outputs, so any eight of their bytes are already uniform.
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof(v); ++i) v = v << 8 | n.bytes[i];
    return v;
  }
};

template <>
struct std::hash<veko::Commitment> {
  std::size_t operator()(const veko::Commitment& c) const noexcept {
    std::size_t v = 0;
    for (std::size_t i = 0; i < sizeof(v); ++i) v = v << 8 | c.bytes[i];
    return v;
  }
};
