#pragma once
// The error of the consensus records (validator sets, votes, certificates, timeouts, blocks) and the
// display form of a view number.

#include <cstdint>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

class ConsensusTypesError {
 public:
  enum class Kind : std::uint8_t {
    kEmptyValidatorSet,
    kUnknownValidator,
    kInsufficientQuorum,
    kInvalidSignature,
    kInvalidBlockStructure,
    kInvalidValidatorKeyBinding,
    kDuplicateValidatorId,
    kDuplicateValidatorPublicKey,
    kInvalidValidatorPublicKey,
  };

  static ConsensusTypesError empty_validator_set() { return ConsensusTypesError(Kind::kEmptyValidatorSet); }
  static ConsensusTypesError unknown_validator(const Hash512& id);
  static ConsensusTypesError insufficient_quorum(std::uint64_t weight, std::uint64_t required);
  static ConsensusTypesError invalid_signature(const Hash512& voter, std::string reason);
  static ConsensusTypesError invalid_block_structure(std::string text);
  static ConsensusTypesError invalid_validator_key_binding(const Hash512& validator_id, const Hash512& expected_hash);
  static ConsensusTypesError duplicate_validator_id(const Hash512& id);
  static ConsensusTypesError duplicate_validator_public_key(Bytes public_key);
  static ConsensusTypesError invalid_validator_public_key(std::string text);

  Kind kind() const { return kind_; }
  // UnknownValidator, DuplicateValidatorId: the identifier; InvalidSignature: the voter;
  // InvalidValidatorKeyBinding: the validator_id.
  const Hash512& id() const { return id_; }
  const Hash512& expected_hash() const { return expected_; }  // InvalidValidatorKeyBinding
  std::uint64_t weight() const { return weight_; }            // InsufficientQuorum
  std::uint64_t required() const { return required_; }        // InsufficientQuorum
  // InvalidSignature: the reason; InvalidBlockStructure, InvalidValidatorPublicKey: the text.
  const std::string& text() const { return text_; }
  const Bytes& public_key() const { return key_; }  // DuplicateValidatorPublicKey

  std::string message() const;  // the display text
  std::string debug() const;    // variant name and payload, for unrecoverable stops
  bool operator==(const ConsensusTypesError&) const = default;

 private:
  explicit ConsensusTypesError(Kind k) : kind_(k) {}
  Kind kind_;
  Hash512 id_{};
  Hash512 expected_{};
  std::uint64_t weight_ = 0, required_ = 0;
  std::string text_;
  Bytes key_;
};

// A consensus view number, shown as "View(7)" in log lines.
struct View {
  std::uint64_t value = 0;
  std::string to_string() const;
  auto operator<=>(const View&) const = default;
};

}  // namespace veko

template <>
struct fmt::formatter<veko::View, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const veko::View& v, Ctx& ctx) const {
    std::string text = v.to_string();
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};
