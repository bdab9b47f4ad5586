/*
 * Sorts a MempoolError by what it says of the refused transaction and turns it into readable
 * Spanish text. standing() decides from the kind first and, for a ledger refusal, from the wrapped
 * LedgerError's kind. message() prints the fields that the kind's factory filled in. Several kinds
 * store numbers other than fee rates in rate_ and minimum_.
 */
#include "mempool/mempool_error.hpp"

#include <fmt/format.h>

namespace veko {

// The five kinds here depend on the transaction alone, at any height, so they are for good.
// StakeRefused may pass later. UtxoValidation falls through to the ledger's own kind. Every other
// kind (room, conflicts, repeats, threshold and declared-outpoint failures, StakePending) says
// nothing of the transaction.
MempoolError::Standing MempoolError::standing() const {
  switch (kind_) {
    case Kind::kInsufficientFeeRate:
    case Kind::kCrListViolation:
    case Kind::kSignatureHashWork:
    case Kind::kDust:
    case Kind::kTooHeavy:
      return Standing::kForGood;
    case Kind::kStakeRefused:
      // The staking pool moves with every block, and a peer's may stand a block apart from ours.
      return Standing::kMayPassLater;
    case Kind::kUtxoValidation:
      break;
    default:
      return Standing::kNotItsOwn;
  }
  // A UtxoValidation without an attached ledger error gives nothing to judge the transaction by.
  if (!ledger_) return Standing::kNotItsOwn;
  // These refusals rest on state that may still change at this node: missing or spent inputs,
  // nullifiers, anchors, lock times and maturity. A failed signature is its own standing. Every
  // other ledger rule holds for good.
  switch (ledger_->kind()) {
    case LedgerError::Kind::kSignatureFailure:
      return Standing::kBadSignature;
    case LedgerError::Kind::kUtxoNotFound:
    case LedgerError::Kind::kDoubleSpend:
    case LedgerError::Kind::kImmatureCoinbase:
    case LedgerError::Kind::kNullifierSpent:
    case LedgerError::Kind::kInvalidMembershipProof:
    case LedgerError::Kind::kUnknownAnchor:
    case LedgerError::Kind::kTimeLocked:
      return Standing::kMayPassLater;
    default:
      return Standing::kForGood;
  }
}

// SignatureHashWork, Dust and TooHeavy keep their byte count, amount or weight and its bound in
// rate_ and minimum_, so they are printed through format_u128 like a fee rate.
std::string MempoolError::message() const {
  switch (kind_) {
    case Kind::kAlreadyExists:
      return fmt::format("La transacción ya existe en mempool: {}", id_);
    case Kind::kOutpointConflict:
      return fmt::format("Conflicto de outpoint {}: ya reclamado en mempool por {}", outpoint_, id_);
    case Kind::kNullifierConflict:
      return fmt::format("Conflicto de Nullifier {}: ya reclamado en mempool por {}", nullifier_.debug(), id_);
    case Kind::kFull:
      return "La mempool está saturada";
    case Kind::kInsufficientFeeRate:
      return fmt::format("Tasa de comisión insuficiente: {} sat/B < mínimo {} sat/B", format_u128(rate_),
                         format_u128(minimum_));
    case Kind::kUtxoValidation:
      return fmt::format("Validación UTXO fallida: {}", ledger_ ? ledger_->message() : std::string());
    case Kind::kCrListViolation:
      return fmt::format("Violación de regla anti-censura crList: transacción {} omitida ({})", id_, text_);
    case Kind::kThreshold:
      return fmt::format("Error de criptografía por umbral en mempool: {}", text_);
    case Kind::kDeclaredOutpointNotFound:
      return fmt::format("Outpoint declarado no encontrado en conjunto UTXO: {}", outpoint_);
    case Kind::kMissingOwnershipProof:
      return fmt::format("Falta prueba de propiedad para outpoint declarado: {}", outpoint_);
    case Kind::kOwnershipVerificationFailed:
      return fmt::format("Verificación de propiedad fallida para outpoint: {}", outpoint_);
    case Kind::kSignatureHashWork:
      return fmt::format("Verificar las firmas exigiría hashear {} bytes (máximo {})", format_u128(rate_),
                         format_u128(minimum_));
    case Kind::kDust:
      return fmt::format("Salida #{} de {} Brenmar por debajo del umbral de polvo de {} Brenmar: gastarla costaría más "
                         "comisión de la que vale",
                         output_index_, format_u128(rate_), format_u128(minimum_));
    case Kind::kTooHeavy:
      return fmt::format("La transacción pesa {} B, más de lo que cabe en un bloque ({} B)", format_u128(rate_),
                         format_u128(minimum_));
    case Kind::kStakeRefused:
      // The staking step's refusal text is passed on unchanged.
      return text_;
    case Kind::kStakePending:
      return fmt::format("Otra transacción de stake de la misma clave espera en mempool: {}; espere a que se confirme",
                         id_);
  }
  // Each enumerator's case returns, so this is reached only by a Kind value outside the
  // enumerators; it yields an empty string.
  return {};
}

}  // namespace veko
