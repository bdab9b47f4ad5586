/*
 * Builds each ConsensusTypesError kind through a factory that fills only the fields that kind
 * carries. Each error renders two ways: message for display, and debug as the variant name with
 * its payload. Unused fields keep their defaults, so the defaulted equality compares two errors of
 * the same kind by their payload alone.
 */
#include "consensus-types/error.hpp"

#include <utility>

namespace veko {

ConsensusTypesError ConsensusTypesError::unknown_validator(const Hash512& id) {
  ConsensusTypesError e(Kind::kUnknownValidator);
  e.id_ = id;
  return e;
}

// Weight is the signed weight gathered and required is the quorum. The tests expect, for example,
// insufficient_quorum(4, 5) when signers weighing 4 appear against a quorum of 5.
ConsensusTypesError ConsensusTypesError::insufficient_quorum(std::uint64_t weight, std::uint64_t required) {
  ConsensusTypesError e(Kind::kInsufficientQuorum);
  e.weight_ = weight;
  e.required_ = required;
  return e;
}

// Vote checks pass the signature layer's message in here, and equality compares it character for
// character.
ConsensusTypesError ConsensusTypesError::invalid_signature(const Hash512& voter, std::string reason) {
  ConsensusTypesError e(Kind::kInvalidSignature);
  e.id_ = voter;
  e.text_ = std::move(reason);
  return e;
}

ConsensusTypesError ConsensusTypesError::invalid_block_structure(std::string text) {
  ConsensusTypesError e(Kind::kInvalidBlockStructure);
  e.text_ = std::move(text);
  return e;
}

ConsensusTypesError ConsensusTypesError::invalid_validator_key_binding(const Hash512& validator_id,
                                                                       const Hash512& expected_hash) {
  ConsensusTypesError e(Kind::kInvalidValidatorKeyBinding);
  e.id_ = validator_id;
  e.expected_ = expected_hash;
  return e;
}

ConsensusTypesError ConsensusTypesError::duplicate_validator_id(const Hash512& id) {
  ConsensusTypesError e(Kind::kDuplicateValidatorId);
  e.id_ = id;
  return e;
}

// The whole key is stored and takes part in equality, but message omits it and debug shows only
// its length.
ConsensusTypesError ConsensusTypesError::duplicate_validator_public_key(Bytes public_key) {
  ConsensusTypesError e(Kind::kDuplicateValidatorPublicKey);
  e.key_ = std::move(public_key);
  return e;
}

ConsensusTypesError ConsensusTypesError::invalid_validator_public_key(std::string text) {
  ConsensusTypesError e(Kind::kInvalidValidatorPublicKey);
  e.text_ = std::move(text);
  return e;
}

// Each kind maps to one fixed text, with the identifier, weights or reason spliced in. The tests
// match these strings exactly, so changing the wording breaks them.
std::string ConsensusTypesError::message() const {
  switch (kind_) {
    case Kind::kEmptyValidatorSet:
      return "El conjunto de validadores no puede estar vacío";
    case Kind::kUnknownValidator:
      return fmt::format("Validador desconocido: {}", id_);
    case Kind::kInsufficientQuorum:
      return fmt::format("Quórum insuficiente: peso acumulado {} < requerido {}", weight_, required_);
    case Kind::kInvalidSignature:
      return fmt::format("Firma inválida del validador {}: {}", id_, text_);
    case Kind::kInvalidBlockStructure:
      return fmt::format("Estructura de bloque inválida: {}", text_);
    case Kind::kInvalidValidatorKeyBinding:
      return fmt::format("Discrepancia de clave: validator_id {} no coincide con hash(public_key) {}", id_, expected_);
    case Kind::kDuplicateValidatorId:
      return fmt::format("Validador duplicado por ID en el comité: {}", id_);
    case Kind::kDuplicateValidatorPublicKey:
      return "Clave pública duplicada en el comité de validadores";
    case Kind::kInvalidValidatorPublicKey:
      return fmt::format("Clave pública de validador inválida: {}", text_);
  }
  // Reached only when kind_ holds a value outside the enumerators, and then gives an empty string.
  return {};
}

std::string ConsensusTypesError::debug() const {
  switch (kind_) {
    case Kind::kEmptyValidatorSet:
      return "EmptyValidatorSet";
    case Kind::kUnknownValidator:
      return fmt::format("UnknownValidator({})", id_);
    case Kind::kInsufficientQuorum:
      // Doubled braces are fmt's escape for the literal braces around the field list.
      return fmt::format("InsufficientQuorum {{ weight: {}, required: {} }}", weight_, required_);
    case Kind::kInvalidSignature:
      return fmt::format("InvalidSignature {{ voter: {}, reason: \"{}\" }}", id_, text_);
    case Kind::kInvalidBlockStructure:
      return fmt::format("InvalidBlockStructure(\"{}\")", text_);
    case Kind::kInvalidValidatorKeyBinding:
      return fmt::format("InvalidValidatorKeyBinding {{ validator_id: {}, expected_hash: {} }}", id_, expected_);
    case Kind::kDuplicateValidatorId:
      return fmt::format("DuplicateValidatorId({})", id_);
    case Kind::kDuplicateValidatorPublicKey:
      return fmt::format("DuplicateValidatorPublicKey({} bytes)", key_.size());
    case Kind::kInvalidValidatorPublicKey:
      return fmt::format("InvalidValidatorPublicKey(\"{}\")", text_);
  }
  return {};
}

// Produces the text the fmt formatter for View forwards, so View{7} prints as View(7).
std::string View::to_string() const { return fmt::format("View({})", value); }

}  // namespace veko
