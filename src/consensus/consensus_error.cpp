/*
 * Builds the error values whose payload is more than plain text and renders every kind as a
 * Spanish display message. Each factory starts from the private Kind-only constructor and fills
 * just the fields its kind uses. message() switches on kind_ and reads those same fields, so a new
 * kind needs both a factory and a case here.
 */
#include "consensus/consensus_error.hpp"

#include <utility>

namespace veko {

ConsensusError ConsensusError::stale_view(std::uint64_t proposal_view, std::uint64_t current_view) {
  // Both views are kept so the message can show them, e.g. proposal 5 against current 7 reads
  // "propuesta (5) < vista actual (7)".
  ConsensusError e(Kind::kStaleView);
  e.proposal_view_ = proposal_view;
  e.current_view_ = current_view;
  return e;
}

ConsensusError ConsensusError::invalid_qc(ConsensusTypesError error) {
  ConsensusError e(Kind::kInvalidQc);
  e.qc_error_ = std::move(error);
  return e;
}

ConsensusError ConsensusError::double_vote(const Hash512& voter) {
  ConsensusError e(Kind::kDoubleVote);
  // id_ holds the voter here but the expected leader in unauthorized_leader; the kind decides how
  // message() labels it.
  e.id_ = voter;
  return e;
}

ConsensusError ConsensusError::unauthorized_leader(const Hash512& expected, const Hash512& proposer) {
  ConsensusError e(Kind::kUnauthorizedLeader);
  e.id_ = expected;
  e.proposer_ = proposer;
  return e;
}

std::string ConsensusError::message() const {
  switch (kind_) {
    case Kind::kInvalidProposal:
      return fmt::format("Propuesta BFT inválida: {}", text_);
    case Kind::kStaleView:
      return fmt::format("Vista atrasada: propuesta ({}) < vista actual ({})", proposal_view_, current_view_);
    case Kind::kSafeNodeViolation:
      return fmt::format("Violación de regla SafeNode BFT: {}", text_);
    case Kind::kInvalidQc:
      // qc_error_ is set only through invalid_qc; if it is empty, nothing follows the colon.
      return fmt::format("Certificado QC inválido: {}", qc_error_ ? qc_error_->message() : std::string());
    case Kind::kDoubleVote:
      return fmt::format("Intento de doble voto por el validador: {}", id_);
    case Kind::kUnauthorizedLeader:
      return fmt::format("Líder no autorizado: se esperaba {}, propuso {}", id_, proposer_);
    case Kind::kLedger:
      return fmt::format("Error en el libro mayor UTXO durante consenso: {}", text_);
    case Kind::kCrList:
      return fmt::format("Error de censura en crList: {}", text_);
    case Kind::kThreshold:
      return fmt::format("Error de criptografía por umbral en consenso: {}", text_);
    case Kind::kZeroKnowledge:
      return fmt::format("Error de prueba Zero-Knowledge en consenso: {}", text_);
    case Kind::kPersistence:
      return fmt::format("Error de persistencia del consenso: {}", text_);
  }
  // Reached only when kind_ holds a value outside the enumerators, such as one cast from a raw
  // byte, and yields an empty message.
  return {};
}

}  // namespace veko
